/*
 * Makes sure a module identifier stands in two settings files, restarts the per-user agent when
 * the enabled list had to change, and reports whether an installed module is enabled. Both jobs
 * load their lists through readList, which also notes the file format so that serialize can write
 * the list back in kind. File access, the restart and the module listing are functions held in an
 * Environment, so tests can replace them. Both files are read before either is written, and the
 * restart comes last.
 */
#include "QuillmereCore/automount_module_enablement.h"

#include <algorithm>

#include "QuillmereCore/failure_codes.h"
#include "QuillmereHelperKit/property_list.h"
#include "QuillmereHelperKit/safe_file.h"
#include "platform/unicode/utf8.h"

namespace qm::core {
namespace {

using helperkit::PropertyList;

enum class ListFormat : uint8_t { xml, binary };

struct SettingsList {
  std::vector<std::string> ids;
  ListFormat format = ListFormat::binary;
};

// Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole path comes back.
std::string lastComponent(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// For "/a.plist" the result is empty, and adding "/probeOrder.plist" to it still names a file in
// the root folder.
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Throws FileMissing through `read` as given; Failure F142 for content that
// is no XML or binary array of texts.
SettingsList readList(const FSKitModuleEnablement::Environment& env, const std::string& path) {
  std::string bytes;
  try {
    bytes = env.read(path);
  } catch (const FSKitModuleEnablement::FileMissing&) {
    // A missing file counts as an empty list in the default binary format, so callers never see
    // FileMissing. Other exceptions from `read` pass through, which keeps an unreadable file from
    // being taken for an empty one and overwritten.
    return {};
  }
  std::optional<PropertyList> plist = PropertyList::parse(bytes);
  if (!plist) throw FSKitModuleEnablement::Failure(lastComponent(path) + " is not a property list.", MDCode::F142);
  const std::string shapeError = lastComponent(path) + " must be an XML or binary array of bundle IDs.";
  const auto* array = std::get_if<PropertyList::Array>(&plist->value);
  if (!array) throw FSKitModuleEnablement::Failure(shapeError, MDCode::F142);
  SettingsList out;
  // The format comes from the raw bytes: rfind with position 0 can match only at the very start.
  // Whatever else parsed is treated as XML.
  out.format = bytes.rfind("bplist00", 0) == 0 ? ListFormat::binary : ListFormat::xml;
  for (const PropertyList& item : *array) {
    const auto* text = std::get_if<std::string>(&item.value);
    // One item that is not a text rejects the whole file, so a rewrite cannot silently drop it.
    if (!text) throw FSKitModuleEnablement::Failure(shapeError, MDCode::F142);
    out.ids.push_back(*text);
  }
  return out;
}

std::string serialize(const std::vector<std::string>& ids, ListFormat format) {
  return format == ListFormat::xml ? FSKitModuleEnablement::xmlList(ids) : FSKitModuleEnablement::binaryList(ids);
}

// Writes the low `bytes` bytes of v, highest first: 303 in two bytes gives 01 2F. Higher bytes are
// dropped, so the width must fit the value.
void appendBigEndian(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; i--) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// An object marker with its count: in the low nibble below 15, else 0xF
// followed by an integer object.
void appendMarker(std::string& out, uint8_t type, uint64_t count) {
  // The nibble 0xF announces a separate count, so 14 is the largest count stored here. Three items
  // of type 0xA give the single byte A3.
  if (count < 15) {
    out += static_cast<char>((type << 4) | count);
    return;
  }
  out += static_cast<char>((type << 4) | 0xF);
  // 0x10, 0x11 and 0x12 mark integers of 1, 2 and 4 bytes. A 40-character ASCII text starts with
  // 5F 10 28, an array of 303 items with AF 11 01 2F.
  if (count <= 0xFF) {
    out += static_cast<char>(0x10);
    appendBigEndian(out, count, 1);
  } else if (count <= 0xFFFF) {
    out += static_cast<char>(0x11);
    appendBigEndian(out, count, 2);
  } else {
    out += static_cast<char>(0x12);
    appendBigEndian(out, count, 4);
  }
}

int bytesFor(uint64_t v) { return v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFFFFu ? 4 : 8; }

}  // namespace

FSKitModuleEnablement::FSKitModuleEnablement(Environment env) : env_(std::move(env)) {
  // From here on probeOrder holds a value, which ensureEnabledWithCode relies on when it
  // dereferences it unchecked.
  if (!env_.probeOrder) env_.probeOrder = folderOf(env_.enabledModules) + "/probeOrder.plist";
}

std::string FSKitModuleEnablement::xmlList(const std::vector<std::string>& ids) {
  PropertyList::Array items;
  for (const std::string& id : ids) items.push_back(PropertyList{id});
  return PropertyList{std::move(items)}.xml();
}

// Lays out header, array object, text objects, offset table and a 32-byte trailer. For {"a"} the
// array A1 01 sits at offset 8, the text 51 61 at 10 and the table 08 0A at 12, which makes 46
// bytes in all.
std::string FSKitModuleEnablement::binaryList(const std::vector<std::string>& ids) {
  const uint64_t objects = ids.size() + 1;  // the array, then one object per text
  // References are object indexes and the highest is objects - 1, so 255 texts still fit one-byte
  // references while 256 need two.
  const int refSize = bytesFor(objects - 1);
  std::string out = "bplist00";
  std::vector<uint64_t> offsets;
  offsets.push_back(out.size());
  appendMarker(out, 0xA, ids.size());
  for (uint64_t i = 1; i < objects; i++) appendBigEndian(out, i, refSize);
  for (const std::string& id : ids) {
    offsets.push_back(out.size());
    bool ascii = std::all_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
      appendMarker(out, 0x5, id.size());
      out += id;
      continue;
    }
    // A text that does not decode is stored as the single character U+FFFD.
    std::vector<uint32_t> cps = unicode::DecodeUTF8(id).value_or(std::vector<uint32_t>{0xFFFD});
    // The count is in UTF-16 units, not bytes or code points, so a character above U+FFFF counts
    // twice.
    appendMarker(out, 0x6, unicode::UTF16Length(cps));
    for (uint32_t cp : cps) {
      if (cp >= 0x10000) {
        // Splits the code point into a surrogate pair: U+1F4BE leaves 0xF4BE, which becomes D83D
        // DCBE.
        cp -= 0x10000;
        appendBigEndian(out, 0xD800 + (cp >> 10), 2);
        appendBigEndian(out, 0xDC00 + (cp & 0x3FF), 2);
      } else {
        appendBigEndian(out, cp, 2);
      }
    }
  }
  const uint64_t tableOffset = out.size();
  // Offsets only grow, so the last one decides the width for the whole table.
  const int offsetSize = bytesFor(offsets.back());
  for (uint64_t o : offsets) appendBigEndian(out, o, offsetSize);
  out.append(6, '\0');
  out += static_cast<char>(offsetSize);
  out += static_cast<char>(refSize);
  appendBigEndian(out, objects, 8);
  appendBigEndian(out, 0, 8);  // the top object: the array
  appendBigEndian(out, tableOffset, 8);
  return out;
}

std::pair<FSKitModuleEnablement::Result, std::optional<MDCode>> FSKitModuleEnablement::ensureEnabledWithCode(
    const std::string& moduleID) const {
  // A code carried by the exception wins over the fallback, so a malformed file reports F142 even
  // though the read step falls back to F143.
  auto failed = [](const std::string& prefix, const std::exception& e, MDCode fallback) {
    return std::make_pair(Result{Result::Kind::failed, prefix + e.what()}, appFailureCode(e).value_or(fallback));
  };
  const std::string couldNot = "Could not enable FSKit module: ";
  SettingsList enabled, probe;
  try {
    enabled = readList(env_, env_.enabledModules);
    probe = readList(env_, *env_.probeOrder);
  } catch (const std::exception& e) {
    return failed(couldNot, e, MDCode::F143);
  }
  const bool inEnabled = std::find(enabled.ids.begin(), enabled.ids.end(), moduleID) != enabled.ids.end();
  const bool inProbe = std::find(probe.ids.begin(), probe.ids.end(), moduleID) != probe.ids.end();
  try {
    std::string enabledData;
    if (!inEnabled) {
      enabled.ids.push_back(moduleID);
      // Serialized before the probe order is written, so an exception here leaves both files
      // untouched.
      enabledData = serialize(enabled.ids, enabled.format);
    }
    if (!inProbe) {
      probe.ids.insert(probe.ids.begin(), moduleID);
      env_.write(serialize(probe.ids, probe.format), *env_.probeOrder);
    }
    // Written last because this list decides whether a later call does the work: if this write
    // fails, a retry still finds the module absent, writes the list and restarts the agent.
    if (!inEnabled) env_.write(enabledData, env_.enabledModules);
  } catch (const std::exception& e) {
    return failed(couldNot, e, MDCode::F144);
  }
  // No restart here, even when the probe order was just changed.
  if (inEnabled) return {Result{Result::Kind::alreadyEnabled, {}}, std::nullopt};
  try {
    env_.restartAgent();
  } catch (const std::exception& e) {
    return failed("FSKit settings saved, but agent restart failed: ", e, MDCode::F103);
  }
  return {Result{Result::Kind::enabled, {}}, std::nullopt};
}

void FSKitModuleEnablement::restartUserAgent(process::ProcessRunner& runner, const std::string& launchctl,
                                             uid_t uid) {
  process::ProcessSpec spec;
  spec.path = launchctl;
  spec.arguments = {"kickstart", "-k", "user/" + std::to_string(uid) + "/com.apple.fskit.fskit_agent"};
  spec.deadlineSeconds = kAgentRestartSeconds;
  process::ProcessOutcome o = runner.run(spec);
  if (!o.started) throw Failure(o.launchError.value_or("launchctl could not be started."), MDCode::F104);
  // Tested before the exit status, because a process killed at the deadline can also carry a
  // signal. The text spells out the 10 seconds of kAgentRestartSeconds, so the two must change
  // together.
  if (o.timedOut || o.stuck) throw Failure("launchctl kickstart timed out after 10 seconds.", MDCode::F105);
  if (o.exitCode == 0) return;
  std::string how = o.signal ? "signal " + std::to_string(*o.signal)
                             : "exit " + std::to_string(o.exitCode.value_or(-1));
  throw Failure("launchctl kickstart ended with " + how + ".", MDCode::F103);
}

FSKitModuleEnablement::Environment FSKitModuleEnablement::forUser(const std::string& home,
                                                                  process::ProcessRunner& runner,
                                                                  std::string launchctl, uid_t uid) {
  Environment env;
  env.enabledModules = home + "/Library/Group Containers/group.com.apple.fskit.settings/enabledModules.plist";
  // Only the missing status becomes FileMissing, which readList turns into an empty list. The
  // other errors carry no code and surface as F143.
  env.read = [](const std::string& path) {
    helperkit::CappedRead r = helperkit::readFileCapped(path, kMaxSettingsBytes);
    switch (r.status) {
      case helperkit::CappedRead::Status::ok: return r.bytes;
      case helperkit::CappedRead::Status::missing: throw FileMissing(path);
      case helperkit::CappedRead::Status::tooLarge:
        throw std::runtime_error(lastComponent(path) + " is larger than 1 MiB.");
      default: throw std::runtime_error(lastComponent(path) + " could not be read.");
    }
  };
  env.write = [](const std::string& bytes, const std::string& path) {
    helperkit::SafeWriteOptions options;
    options.folderOwner = std::nullopt;
    options.createFolders = 0755;
    helperkit::writeFileAtomically(path, bytes, options);
  };
  // The runner is held by reference and must outlive every copy of the environment; the launchctl
  // path and uid are stored in the closure.
  env.restartAgent = [&runner, launchctl = std::move(launchctl), uid] { restartUserAgent(runner, launchctl, uid); };
  return env;
}

std::optional<bool> FSKitModuleState::ourModuleEnabled(const Environment& env, const std::string& moduleID) {
  // The version is checked first, so an older system never runs the listing. Major is compared
  // before minor: 14.9 is too old, 26.0 is not.
  if (env.system < kFirstWithModuleList || !env.installedModules) return std::nullopt;
  std::optional<std::vector<InstalledModule>> modules = env.installedModules();
  if (!modules) return std::nullopt;
  for (const InstalledModule& m : *modules)
    if (m.bundleIdentifier == moduleID) return m.isEnabled;
  return std::nullopt;
}

FSKitModuleState::Environment FSKitModuleState::fromRegistry(SystemVersion system,
                                                             FSKitModuleEnablement::Environment settings,
                                                             foreign_drivers::ToolRun run,
                                                             foreign_drivers::FileRead read) {
  Environment env;
  env.system = system;
  // Nothing is cached: each call runs the tool and reads the enabled list again, so a change on
  // disk shows in the next answer.
  env.installedModules = [settings = std::move(settings), run = std::move(run),
                          read = std::move(read)]() -> std::optional<std::vector<InstalledModule>> {
    std::optional<std::string> listing = run("/usr/bin/pluginkit", {"-m", "-p", "com.apple.fskit.fsmodule", "-v"});
    if (!listing) return std::nullopt;
    SettingsList enabled;
    try {
      enabled = readList(settings, settings.enabledModules);
    } catch (const std::runtime_error&) {  // unreadable or malformed: the flags are not known
      return std::nullopt;
    }
    std::vector<InstalledModule> out;
    for (const std::string& bundle : foreign_drivers::modulePaths(*listing)) {
      std::optional<std::string> bytes = read(bundle + "/Contents/Info.plist");
      // An unreadable file, content that does not parse and a root that is no dictionary all end
      // as no identifier, and the loop skips that bundle.
      std::optional<PropertyList> info = bytes ? PropertyList::parse(*bytes) : std::nullopt;
      std::optional<std::string> id = info && info->dictionary() ? info->text("CFBundleIdentifier") : std::nullopt;
      if (!id || id->empty()) continue;
      bool on = std::find(enabled.ids.begin(), enabled.ids.end(), *id) != enabled.ids.end();
      out.push_back({*id, on});
    }
    return out;
  };
  return env;
}

}  // namespace qm::core
