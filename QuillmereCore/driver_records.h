// The driver and update records that the Backend interface carries: a
// driver's running state (DriverStatus), facts about one mount engine's
// driver (DriverInformation), the facts of the driver update rules
// (DriverUpdateFacts) and the operations the app's updater calls
// (QuillmereUpdateSystem).  The update logic that reads them lives with the
// updater; here are the records, the demo values and the protocol default.
#ifndef QM_QUILLMERECORE_DRIVER_RECORDS_H_
#define QM_QUILLMERECORE_DRIVER_RECORDS_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "QuillmereCore/core_types.h"
#include "QuillmereHelperKit/helper_status.h"

namespace qm::core {

enum class DriverStatus : uint8_t { running, notRunning, unknown };

struct DriverInformation {
  struct Installed {
    std::optional<std::string> version;
    friend bool operator==(const Installed&, const Installed&) = default;
  };
  struct NotInstalled {
    friend bool operator==(const NotInstalled&, const NotInstalled&) = default;
  };
  struct Unavailable {
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  using Installation = std::variant<Installed, NotInstalled, Unavailable>;
  struct LoadedDriver {
    std::optional<std::string> version;
    std::optional<UUID> uuid;
    friend bool operator==(const LoadedDriver&, const LoadedDriver&) = default;
  };
  struct KextInformation {
    std::optional<LoadedDriver> loaded;
    std::optional<UUID> installedKextUUID;
    // The kernel runs another build than the one on disk: both UUIDs known
    // and different.
    bool restartNeeded() const;
    friend bool operator==(const KextInformation&, const KextInformation&) = default;
  };

  FileSystemEngine engine = FileSystemEngine::kext;
  Installation installation = NotInstalled{};
  DriverStatus status = DriverStatus::unknown;
  std::optional<std::string> lookupNotice;
  KextInformation kext;

  // The demo record: kext "0.8.7" installed and running, loaded with the
  // installed kext's UUID.
  static DriverInformation mock();
  // The demo record with another kext installed than the one loaded, so
  // that a restart is needed.
  static DriverInformation mockMismatch();

  bool restartNeeded() const { return kext.restartNeeded(); }
  // Installed, not running and nothing loaded.
  bool isIdle() const;
  // The first 8 characters of the loaded driver's UUID.
  std::optional<std::string> loadedUUIDPrefix() const;
  // "Driver not installed", "Driver ready", "Driver running", "Driver not
  // running" or "Driver status unavailable".
  std::string summary() const;

  friend bool operator==(const DriverInformation&, const DriverInformation&) = default;
};

// The UUID of the demo's kext.
UUID mockKextUUID();

// The text shown for an installation state.
std::string installationLabel(const DriverInformation::Installation& installation);

// The installation state from the bytes of a driver bundle's
// Contents/Info.plist: `missing` when the bundle is not there, no bytes
// when the file could not be read.
DriverInformation::Installation driverInstallation(const std::optional<std::string>& infoPlist, bool missing);

// The product's kext in the kernel's loaded-extension listing ("index refs
// address size wired bundle-id (version) UUID <links>"), the identifier in
// any column; none when it is not listed, no details when the line has no
// "(...)".
std::optional<DriverInformation::LoadedDriver> loadedDriverFromListing(std::string_view listing);

struct DriverUpdateFacts {
  std::optional<UUID> bundledKext;
  std::optional<std::string> bundledVersion;
  std::optional<std::string> bundledFS;
  bool loadedKnown = true;
  std::optional<UUID> loadedKext;
  std::optional<std::string> loadedVersion;
  std::optional<UUID> installedKext;
  std::optional<std::string> installedFS;
  std::optional<std::string> pendingFS;
  std::optional<std::string> installedQuillmere;
  std::optional<bool> installedBeforeBoot;

  static DriverUpdateFacts noDriver();
  static DriverUpdateFacts mockCurrent();

  friend bool operator==(const DriverUpdateFacts&, const DriverUpdateFacts&) = default;
};

// The operations the app's updater calls, possibly from a thread of its
// own.  Each throws what the helper client throws.
struct QuillmereUpdateSystem {
  using Authorization = std::vector<uint8_t>;
  std::function<helperkit::HelperStatus()> readHelper;
  // Runs `body` with the authorization data got after showing `prompt`.
  std::function<void(const std::string& prompt, const std::function<void(const Authorization&)>& body)> authorize;
  std::function<void()> restartForUpdate;
  // Installs the driver with the given kext UUID; a text of what was done.
  std::function<std::string(const Authorization&, const UUID& kextUUID)> installDriver;
  std::function<void(std::chrono::nanoseconds)> sleep;

  // The operations against the installed helper over its socket: status
  // (5 s, falling back to the legacy socket), restart (10 s), driver
  // install (150 s), and the destructive right asked of the user.
  static QuillmereUpdateSystem live();
  // Each operation throws HelperClientError::unavailable ("offline");
  // sleep returns at once.
  static QuillmereUpdateSystem offline();
};

}  // namespace qm::core

namespace qm::helperkit {
template <>
struct EnumTraits<core::DriverStatus> {
  static constexpr std::array<EnumCase<core::DriverStatus>, 3> kCases{{
      {core::DriverStatus::running, "running"},
      {core::DriverStatus::notRunning, "notRunning"},
      {core::DriverStatus::unknown, "unknown"},
  }};
};
}  // namespace qm::helperkit

#endif  // QM_QUILLMERECORE_DRIVER_RECORDS_H_
