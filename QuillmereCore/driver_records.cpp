#include "QuillmereCore/driver_records.h"

#include <thread>

#include "QuillmereHelperKit/helper_client_error.h"

namespace qm::core {

UUID mockKextUUID() { return *UUID::parse("5E1F0C2A-7B3D-4C8E-9A10-2F4B6D8E0A13"); }

DriverInformation DriverInformation::mock() {
  DriverInformation d;
  d.engine = FileSystemEngine::kext;
  d.installation = Installed{"0.8.7"};
  d.status = DriverStatus::running;
  d.kext.loaded = LoadedDriver{"0.8.7", mockKextUUID()};
  d.kext.installedKextUUID = mockKextUUID();
  return d;
}

DriverUpdateFacts DriverUpdateFacts::noDriver() { return DriverUpdateFacts{}; }

DriverUpdateFacts DriverUpdateFacts::mockCurrent() {
  DriverUpdateFacts f;
  f.bundledKext = mockKextUUID();
  f.loadedKext = mockKextUUID();
  f.installedKext = mockKextUUID();
  f.bundledVersion = "0.8.7";
  f.loadedVersion = "0.8.7";
  f.loadedKnown = true;
  f.bundledFS = "quillmere.fs 0.8.7";
  f.installedFS = f.bundledFS;
  return f;
}

QuillmereUpdateSystem QuillmereUpdateSystem::live() {
  auto unavailable = [] { return helperkit::HelperClientError::unavailable("the live update system is not built yet"); };
  QuillmereUpdateSystem s;
  s.readHelper = [unavailable]() -> helperkit::HelperStatus { throw unavailable(); };
  s.authorize = [unavailable](const std::string&, const std::function<void(const Authorization&)>&) {
    throw unavailable();
  };
  s.restartForUpdate = [unavailable] { throw unavailable(); };
  s.installDriver = [unavailable](const Authorization&, const UUID&) -> std::string { throw unavailable(); };
  s.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  return s;
}

}  // namespace qm::core
