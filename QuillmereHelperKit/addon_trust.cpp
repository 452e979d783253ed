/*
 * Checks signatures over an add-on and its driver, and remembers the outcome for the installed
 * one. A lookup stamps four paths, returns the remembered answer if path and stamp are unchanged,
 * and otherwise parses the folder and verifies it against the running program's team. Verification
 * goes from the outer bundle to the two driver bundles and then to the Mach-O files found inside
 * them, stopping at the first failure. The driver source is chosen on top of that lookup.
 */
#include "QuillmereHelperKit/addon_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "QuillmereHelperKit/digest.h"
#include "QuillmereHelperKit/driver_files.h"
#include "QuillmereHelperKit/tree_walk.h"

namespace qm::helperkit {

namespace {

// The first four bytes of thin 64- and 32-bit Mach-O files in either byte
// order, and of universal files with 32- and 64-bit slice tables.
constexpr std::array<std::string_view, 8> kMachOStarts{
    "cffaedfe", "cefaedfe", "feedfacf", "feedface", "cafebabe", "bebafeca", "cafebabf", "bfbafeca"};

bool looksLikeMachO(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  uint8_t head[4];
  ssize_t n;
  // A signal may interrupt the read before any byte arrives; without the retry that would look
  // like a file with no start.
  do {
    n = read(fd, head, sizeof head);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n < 0) n = 0;  // a read error counts as no bytes
  // A file shorter than four bytes gives fewer than eight digits, so it equals none of the starts:
  // three bytes make six digits.
  std::string hex = lowerHex(head, static_cast<size_t>(n));
  // A match is not proof of Mach-O: Java class files also begin with cafebabe, and such a file
  // then needs a valid signature too.
  for (std::string_view start : kMachOStarts) {
    if (hex == start) return true;
  }
  return false;
}

}  // namespace

AddonTrust::AddonTrust(const CodeSignatures& signatures) : signatures_(signatures) {}

AddonTrust& AddonTrust::system() {
  // One instance per process, so all callers of system() share one remembered answer.
  static AddonTrust trust(CodeSignatures::system());
  return trust;
}

bool AddonTrust::teamsMatch(const std::optional<std::string>& own,
                            const std::optional<std::string>& addon) const {
  // With a team on one side only, both lines come out false, even where unteamed code is allowed.
  if (own && addon) return *own == *addon;
  return !own && !addon && signatures_.allowsUnteamed();
}

bool AddonTrust::codeVerifies(const std::string& path, const std::optional<std::string>& ownTeam,
                              const std::optional<std::string>& identifier) const {
  std::optional<CodeSigningInformation> info = signatures_.validSignature(path);
  if (!info) return false;
  // Only the outer add-on is held to a fixed identifier; the driver's bundles and programs pass
  // none and are judged by signature and team.
  if (identifier && info->identifier != *identifier) return false;
  return teamsMatch(ownTeam, info->teamIdentifier);
}

bool AddonTrust::verifies(const std::string& addon,
                          const std::optional<std::string>& ownTeam) const {
  const std::string driver = addon + "/" + std::string(DriverFiles::bundledFolder);
  return codeVerifies(addon, ownTeam, std::string(AddonDescriptor::identifier())) &&
         driverVerifies(driver + "/" + std::string(DriverFiles::kextName),
                        driver + "/" + std::string(DriverFiles::fsName), ownTeam);
}

bool AddonTrust::driverVerifies(const std::string& kext, const std::string& fs,
                                const std::optional<std::string>& ownTeam) const {
  for (const std::string& bundle : {kext, fs}) {
    if (!codeVerifies(bundle, ownTeam, std::nullopt)) return false;
    // Every Mach-O file inside, found by its first bytes; nothing but files
    // and folders.
    TreeWalkLimits limits{AddonDescriptor::kMaxDepth, AddonDescriptor::kMaxEntries};
    if (!walkTree(bundle, limits, [&](const std::string& relative, const struct stat& st) {
          // Returning true for a folder keeps the walk going; false at any entry ends it and fails
          // the bundle.
          if (S_ISDIR(st.st_mode)) return true;
          if (!S_ISREG(st.st_mode)) return false;
          const std::string path = bundle + "/" + relative;
          return !looksLikeMachO(path) || codeVerifies(path, ownTeam, std::nullopt);
        })) {
      return false;
    }
  }
  return true;
}

std::optional<AddonDescriptor> AddonTrust::installed(const std::string& path) {
  // The stamp is taken before parsing. If one of the stamped entries changes while the work runs,
  // the answer is stored under the old stamp and the next call misses instead of reusing it.
  CacheKey key{path, {}};
  for (const std::string& p : {path, path + "/Contents", path + "/Contents/Info.plist",
                               path + "/" + std::string(DriverFiles::bundledFolder)}) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return std::nullopt;  // the cache is left alone
    // Six numbers for each of four paths, 24 in all; equal keys need the same path and the same
    // numbers in the same order.
    key.stamp.insert(key.stamp.end(),
                     {static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                      static_cast<int64_t>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec});
  }
  {
    std::lock_guard<std::mutex> lock(cacheLock_);
    if (cache_ && cache_->first == key) return cache_->second;
  }
  std::optional<AddonDescriptor> answer = AddonDescriptor::parse(path);
  if (answer && !verifies(path, ownTeam())) answer.reset();
  std::lock_guard<std::mutex> lock(cacheLock_);
  // emplace discards the previous entry, so there is never more than one. A none from parsing or
  // verifying is stored as well, which spares repeating the work for an unchanged bad add-on.
  cache_.emplace(std::move(key), answer);
  return answer;
}

std::optional<std::string> AddonDriverSource::resolve(const std::optional<std::string>& bundled,
                                                      AddonTrust& trust) {
  if (std::optional<AddonDescriptor> installed = trust.installed(AddonDescriptor::installedURL())) {
    return installed->driverFolder;
  }
  // Reached when no installed add-on parses and verifies; a link to a folder does not count as a
  // real one and gives none.
  if (bundled && AddonDescriptor::realDirectory(*bundled)) return bundled;
  return std::nullopt;
}

}  // namespace qm::helperkit
