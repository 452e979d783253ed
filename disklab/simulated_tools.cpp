/*
 * Answers the command lines of five macOS tools from a state folder instead of running them.
 * RunSimulatedTool picks a handler by tool name, and the handler checks its arguments before it
 * touches any state, then returns exit status, standard output and standard error together.
 * mdutil, tmutil and security load their JSON through ReadState, and only mdutil -i and tmutil
 * stopbackup write it back. pluginkit scans a folder of bundles instead, and kmutil reads nothing.
 * ApfsListPlist stands apart and returns a fixed property list.
 */
#include "disklab/simulated_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "disklab/plist_writer.h"

namespace qm::disklab {
namespace {

using helperkit::PropertyList;

// Callers can tell failures apart by status: 64 for a command line of the wrong form, 44 for no
// matching keychain item, 1 (from Refused) for the rest.
constexpr int kUsage = 64;
constexpr int kKeychainItemNotFound = 44;
constexpr size_t kMaxStateBytes = 1 << 20;

SimulatedRun Usage(const std::string& tool, const std::string& forms) {
  return {kUsage, "",
          "usage: " + forms + "\n(" + tool +
              " of the disk lab: simulated from the lab's state files; Linux has no such facility)\n"};
}

SimulatedRun Refused(const std::string& why) { return {1, "", why + "\n"}; }

// The JSON of a state file; null when the file is missing; none (with `why`)
// when it cannot be read or is no JSON.
std::optional<nlohmann::json> ReadState(const std::string& path, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nlohmann::json();
  // Asks for one byte more than the limit: a file of 1048576 bytes passes, while a longer one
  // yields 1048577 and is refused without reading the rest.
  std::string text(kMaxStateBytes + 1, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  text.resize(size_t(in.gcount()));
  if (text.size() > kMaxStateBytes) {
    *why = path + " is larger than 1 MiB";
    return std::nullopt;
  }
  // The false turns exceptions off, so bad text comes back as a discarded value. An empty file is
  // refused here too, unlike a missing one, which gave null above.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    *why = path + " is not valid JSON";
    return std::nullopt;
  }
  return j;
}

// Fills a sibling file and renames it over the old one, so a reader never opens path while it is
// being filled. The inner block closes the stream before the rename.
bool WriteState(const std::string& path, const nlohmann::json& j) {
  std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << j.dump() << "\n";
    if (!out) return false;
  }
  return rename(temporary.c_str(), path.c_str()) == 0;
}

SimulatedRun Mdutil(const std::vector<std::string>& a, const std::string& state) {
  const char* forms = "mdutil -s PATH\n       mdutil -i on|off PATH";
  bool status = a.size() == 2 && a[0] == "-s";
  bool change = a.size() == 3 && a[0] == "-i" && (a[1] == "on" || a[1] == "off");
  if (!status && !change) return Usage("mdutil", forms);
  const std::string& path = a.back();
  struct stat st;
  // The path must exist on this machine, but the state is keyed by its text as given: /mnt/a and
  // /mnt/a/ are separate entries.
  if (path.empty() || path[0] != '/' || stat(path.c_str(), &st) != 0)
    return Refused("Error: unable to resolve the path " + path);
  std::string file = state + "/spotlight.json";
  std::string why;
  auto j = ReadState(file, &why);
  if (!j) return Refused(why);
  if (j->is_null()) *j = nlohmann::json::object();
  if (!j->is_object()) return Refused(file + " is not an object of paths");
  if (change) {
    (*j)[path] = a[1];
    if (!WriteState(file, *j)) return Refused("cannot write " + file);
  }
  // After a change this reads back the value just stored, so -i answers as a later -s would. A
  // path with no string entry counts as off; "excluded" can only come from the file, since -i
  // takes just on and off.
  std::string word = j->contains(path) && (*j)[path].is_string() ? (*j)[path].get<std::string>() : "off";
  const char* line = word == "on"         ? "Indexing enabled."
                     : word == "excluded" ? "Indexing and searching disabled."
                                          : "Indexing disabled.";
  return {0, path + ":\n\t" + line + "\n", ""};
}

SimulatedRun Tmutil(const std::vector<std::string>& a, const std::string& state) {
  const char* forms = "tmutil status [-X]\n       tmutil destinationinfo -X\n       tmutil stopbackup";
  std::string verb = a.empty() ? "" : a[0];
  bool plist = a.size() == 2 && a[1] == "-X";
  if (!((verb == "status" && (a.size() == 1 || plist)) || (verb == "destinationinfo" && plist) ||
        (verb == "stopbackup" && a.size() == 1)))
    return Usage("tmutil", forms);
  std::string file = state + "/timemachine.json";
  std::string why;
  auto j = ReadState(file, &why);
  if (!j) return Refused(why);
  if (j->is_null()) *j = nlohmann::json::object();
  if (!j->is_object()) return Refused(file + " is not an object");
  // Only a JSON true counts; the number 1 or the string "true" compares unequal and reads as not
  // running.
  bool running = j->contains("running") && (*j)["running"] == true;
  // Stopping when nothing runs succeeds and leaves the file untouched, so the call can be
  // repeated.
  if (verb == "stopbackup") {
    if (running) {
      (*j)["running"] = false;
      if (!WriteState(file, *j)) return Refused("cannot write " + file);
    }
    return {0, "", ""};
  }
  if (verb == "status") {
    if (plist) {
      PropertyList::Dictionary d;
      Put(d, "ClientID", {std::string("com.apple.backupd")});
      Put(d, "Running", {int64_t(running ? 1 : 0)});
      return {0, PropertyList{d}.xml(), ""};
    }
    // A running backup writes to the first destination.
    std::string destination;
    const nlohmann::json& listed = j->contains("destinations") ? (*j)["destinations"] : nlohmann::json::array();
    // The order matters: the list must have a first entry, and that entry must be an object,
    // before value() is called, which throws on other types. If a test fails, the status just
    // lacks the destination line.
    if (running && listed.is_array() && !listed.empty() && listed[0].is_object() &&
        listed[0].value("mountPoint", nlohmann::json()).is_string()) {
      std::string point = listed[0]["mountPoint"].get<std::string>();
      std::string quoted;
      // Escapes quotes and backslashes so the path stays one quoted string: /a"b prints as /a\"b.
      for (char c : point) quoted += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
      destination = "    DestinationMountPoint = \"" + quoted + "\";\n";
    }
    return {0,
            "Backup session status:\n{\n    ClientID = \"com.apple.backupd\";\n" + destination + "    Running = " +
                (running ? "1" : "0") + ";\n}\n",
            ""};
  }
  PropertyList::Array destinations;
  const nlohmann::json& listed = j->contains("destinations") ? (*j)["destinations"] : nlohmann::json::array();
  if (!listed.is_array()) return Refused(file + ": destinations is not a list");
  for (const auto& entry : listed) {
    // One nameless entry refuses the whole list instead of giving a partial one. A missing
    // mountPoint is allowed and only leaves its key out.
    if (!entry.is_object() || !entry.value("name", nlohmann::json()).is_string())
      return Refused(file + ": a destination without a name");
    PropertyList::Dictionary d;
    Put(d, "Kind", {std::string("Local")});
    Put(d, "Name", {entry["name"].get<std::string>()});
    if (entry.contains("mountPoint") && entry["mountPoint"].is_string())
      Put(d, "MountPoint", {entry["mountPoint"].get<std::string>()});
    destinations.push_back({d});
  }
  PropertyList::Dictionary top;
  Put(top, "Destinations", {destinations});
  return {0, PropertyList{top}.xml(), ""};
}

SimulatedRun Security(const std::vector<std::string>& a, const std::string& state) {
  const char* forms = "security find-generic-password -s SERVICE -a ACCOUNT -w [KEYCHAIN]";
  if (a.empty() || a[0] != "find-generic-password") return Usage("security", forms);
  std::optional<std::string> service, account;
  bool password = false;
  size_t i = 1;
  // Options may come in any order, and a repeated -s or -a keeps the last value. The loop stops at
  // the first word it cannot take, with i on it: for "find-generic-password -s X -a Y -w K", i
  // ends at 6 of 7 words, so one is left and passes as the keychain. Two left over, or one
  // starting with a dash, give the usage text.
  for (; i < a.size(); ++i) {
    if ((a[i] == "-s" || a[i] == "-a") && i + 1 < a.size()) {
      (a[i] == "-s" ? service : account) = a[i + 1];
      ++i;
    } else if (a[i] == "-w") {
      password = true;
    } else {
      break;
    }
  }
  // One keychain path may follow; it is not read (the lab has one keychain).
  if (!service || !account || !password || a.size() - i > 1 || (i < a.size() && a[i].rfind("-", 0) == 0))
    return Usage("security", forms);
  std::string file = state + "/keychain.json";
  std::string why;
  auto j = ReadState(file, &why);
  if (!j) return Refused(why);
  if (!j->is_null() && !j->is_array()) return Refused(file + " is not a list of items");
  for (const auto& item : j->is_array() ? *j : nlohmann::json::array()) {
    if (!item.is_object()) continue;
    // An absent field falls back to null, which equals no string, so the item is passed over. The
    // first full match wins.
    if (item.value("service", nlohmann::json()) == *service && item.value("account", nlohmann::json()) == *account &&
        item.value("password", nlohmann::json()).is_string())
      return {0, item["password"].get<std::string>() + "\n", ""};
  }
  return {kKeychainItemNotFound, "",
          "security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain.\n"};
}

SimulatedRun Kmutil(const std::vector<std::string>& a) {
  if (a != std::vector<std::string>{"showloaded", "--list-only"})
    return Usage("kmutil", "kmutil showloaded --list-only");
  return {0, "", ""};
}

SimulatedRun Pluginkit(const std::vector<std::string>& a, const std::string& state) {
  if (a != std::vector<std::string>{"-m", "-p", "com.apple.fskit.fsmodule", "-v"})
    return Usage("pluginkit", "pluginkit -m -p com.apple.fskit.fsmodule -v");
  std::vector<std::string> modules;
  std::error_code ec;
  // With the error_code form a missing folder gives an empty range, so the answer is success with
  // no lines.
  for (const auto& entry : std::filesystem::directory_iterator(state + "/fskit-modules", ec))
    if (entry.path().extension() == ".appex") modules.push_back(entry.path().string());
  // Directory order is unspecified; sorting keeps the output the same from run to run.
  std::sort(modules.begin(), modules.end());
  std::string out;
  for (const std::string& path : modules) {
    std::ifstream in(path + "/Contents/Info.plist", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto info = PropertyList::parse(text.str());
    if (!info || !info->dictionary()) continue;  // not a module pluginkit would list
    std::string identifier = info->text("CFBundleIdentifier").value_or("");
    // Tabs separate the fields and a newline ends the entry, so a bundle whose identifier or path
    // holds either is left out.
    if (identifier.empty() || identifier.find_first_of("\t\n") != std::string::npos ||
        path.find_first_of("\t\n") != std::string::npos)
      continue;
    out += "+    " + identifier + "(" + info->text("CFBundleVersion").value_or("1") +
           ")\t00000000-0000-0000-0000-000000000000\t2000-01-01 00:00:00 +0000\t" + path + "\n";
  }
  return {0, out, ""};
}

}  // namespace

SimulatedRun RunSimulatedTool(const std::string& tool, const std::vector<std::string>& args,
                              const std::string& stateFolder) {
  if (args.size() == 1 && args[0] == "--help") {
    // Each handler rejects an empty argument list with its usage text in err; --help moves that
    // text to standard output with status 0. The inner call has no arguments, so it cannot recurse
    // again.
    SimulatedRun help = RunSimulatedTool(tool, {}, stateFolder);
    return {0, help.err, ""};
  }
  if (tool == "mdutil") return Mdutil(args, stateFolder);
  if (tool == "tmutil") return Tmutil(args, stateFolder);
  if (tool == "security") return Security(args, stateFolder);
  if (tool == "kmutil") return Kmutil(args);
  if (tool == "pluginkit") return Pluginkit(args, stateFolder);
  return Refused("the lab simulates no tool named " + tool);
}

std::string ApfsListPlist() {
  PropertyList::Dictionary d;
  Put(d, "Containers", {PropertyList::Array{}});
  return PropertyList{d}.xml();
}

}  // namespace qm::disklab
