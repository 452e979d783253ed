/*
 * Holds the process-wide path root and composes the product's paths under it. The root may be set
 * repeatedly until current is first called; from then on configure throws. Every path getter goes
 * through resolve and so through current, which means that asking for any one path fixes the root
 * for all of them. Startup code must therefore configure the root before it touches a path.
 */
#include "QuillmereHelperKit/product_ids.h"

#include <sys/stat.h>

#include <mutex>
#include <optional>

#include "QuillmereHelperKit/safe_file.h"

namespace qm::helperkit {

namespace {

constexpr size_t kConfigurationFileMax = 4096;

struct RootState {
  std::mutex mu;
  std::string root;   // guarded by mu; "" is the real layout
  bool used = false;  // guarded by mu; a path was composed under `root`
};

// A function-local static is built on first use, so the state is ready even for callers that run
// during static initialization.
RootState& rootState() {
  static RootState state;
  return state;
}

// The normal form of a root, or a PathRootError.
std::string normalRoot(std::string_view root) {
  if (root.empty() || root.front() != '/') {
    throw PathRootError("the path root must be an absolute path");
  }
  for (unsigned char c : root) {
    if (c < 0x20 || c == 0x7f) {
      throw PathRootError("the path root holds a control character");
    }
  }
  // Walks the components between slashes. For "/a/.." it sees "a" and then "..", which throws;
  // empty components from doubled or trailing slashes pass.
  size_t pos = 1;
  while (pos <= root.size()) {
    size_t end = root.find('/', pos);
    if (end == std::string_view::npos) end = root.size();
    std::string_view part = root.substr(pos, end - pos);
    if (part == "." || part == "..") {
      throw PathRootError("the path root must not hold \".\" or \"..\"");
    }
    pos = end + 1;
  }
  // "/srv/qm/" becomes "/srv/qm", and "/" becomes the empty string, so an absolute path can simply
  // be appended.
  std::string out(root);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string composed(std::string_view absolute) { return PathRoot::resolve(absolute); }

}  // namespace

void PathRoot::configure(std::string_view root) {
  // Checked before the lock is taken, so a malformed root throws without touching the state.
  std::string normal = normalRoot(root);
  RootState& state = rootState();
  std::lock_guard<std::mutex> lock(state.mu);
  if (state.used) throw PathRootError("the path root is already in use");
  state.root = std::move(normal);
}

bool PathRoot::configureFromFile(const std::string& file, uid_t owner) {
  std::optional<std::string> text;
  try {
    text = readTrustedFile(file, owner, S_IWGRP | S_IWOTH, kConfigurationFileMax);
  } catch (const SafeFileError& e) {
    throw PathRootError(e.what());
  }
  if (!text) return false;
  // Drops one newline only. Any other is a control character to normalRoot, so a second line makes
  // configure throw.
  if (!text->empty() && text->back() == '\n') text->pop_back();
  configure(*text);
  return true;
}

const std::string& PathRoot::current() {
  RootState& state = rootState();
  std::lock_guard<std::mutex> lock(state.mu);
  // Once this is set configure changes nothing more, which is why the reference may be used after
  // the lock is released.
  state.used = true;
  return state.root;
}

std::string PathRoot::resolve(std::string_view absolutePath) {
  return current() + std::string(absolutePath);
}

const std::string& ProductIDs::socket() {
  // Composed once and kept, so later calls return the same string object.
  static const std::string path = composed("/var/run/" + std::string(helper) + ".sock");
  return path;
}

const std::string& ProductIDs::sleepState() {
  static const std::string path = composed("/var/db/" + std::string(helper) + "-sleep.json");
  return path;
}

const std::string& ProductIDs::spotlightState() {
  static const std::string path = composed("/var/db/" + std::string(helper) + "-spotlight.json");
  return path;
}

const std::string& ProductIDs::mountChecks() {
  static const std::string path = composed("/var/db/com.marrowbylabs.quillmere/mount-checks");
  return path;
}

const std::string& ProductIDs::legacySocket() {
  static const std::string path = composed("/var/run/com.local.quillmere.helper.sock");
  return path;
}

const std::string& ProductIDs::legacySleepState() {
  static const std::string path = composed("/var/db/com.local.quillmere.helper-sleep.json");
  return path;
}

const std::string& ProductIDs::legacySpotlightState() {
  static const std::string path = composed("/var/db/com.local.quillmere.helper-spotlight.json");
  return path;
}

bool ProductIDs::isLoadedKext(std::string_view bundleID) {
  return bundleID == kext || bundleID == legacyKext;
}

// Returns one of its arguments by reference, so both strings must outlive the result. lstat does
// not follow links, hence a dangling link still selects `current`.
const std::string& ProductIDs::stateReadPath(const std::string& current,
                                             const std::string& legacy) {
  struct stat st;
  return lstat(current.c_str(), &st) == 0 ? current : legacy;
}

}  // namespace qm::helperkit
