/*
 * Finds out which engine is chosen and keeps the bundle's directories under the names that fit it.
 * The state lives in the folder itself: a step looks at which names exist and then renames or
 * removes directories, so the order of renames decides what a failure leaves behind. The boot-time
 * check leads into the pending swap, which replaces the bundle under its current name and then
 * calls the parking step to correct that name. Copying with normalised modes and installing with
 * an undo are separate entry points for a staged bundle.
 */
#include "QuillmereHelper/fs_bundle.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "QuillmereHelper/failure_codes.h"
#include "QuillmereHelperKit/product_ids.h"
#include "QuillmereHelperKit/property_list.h"
#include "QuillmereHelperKit/safe_file.h"

namespace qm::helper {

using helperkit::FileSystemEngine;
using helperkit::MDCode;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& text, MDCode code = MDCode::K101) { throw UpdateError(code, text); }

// Uses lstat, so a dangling link counts as present. A failed lstat, whatever its cause, reads as
// absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool isRealDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// RENAME_NOREPLACE makes the call fail when `to` exists, where a plain rename could replace an
// empty directory. On failure errno is left for the caller's message.
bool renameExclusively(const std::string& from, const std::string& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

std::optional<FileSystemEngine> engineNamed(const std::string& text) {
  if (text == "kext") return FileSystemEngine::kext;
  if (text == "fskit") return FileSystemEngine::fskit;
  return std::nullopt;
}

}  // namespace

// Tries the domains in order and the module's key before the active-engine key. The two sources
// differ on a value that names no engine: in a file it ends the search with none, while from
// `preferences` it moves on to the next domain.
std::optional<FileSystemEngine> activeEngineIn(
    const std::string& home, const std::function<std::optional<helperkit::Json>(const std::string&)>& preferences) {
  const std::string engineKey = helperkit::FileSystemModule::ntfs().engineKey();
  const std::string activeKey(helperkit::FileSystemModules::activeEngineKey);
  for (std::string_view domain : {helperkit::ProductIDs::app, helperkit::ProductIDs::legacyApp}) {
    const std::string name(domain);
    std::optional<helperkit::PropertyList> plist;
    if (auto bytes = helperkit::readWholeFileCapped(home + "/Library/Preferences/" + name + ".plist",
                                                    helperkit::PropertyList::kMaxBytes)) {
      plist = helperkit::PropertyList::parse(*bytes);
    }
    // A file that is missing, unreadable or not a dictionary leads here. A readable dictionary
    // without either key does not: its domain is skipped without asking `preferences`.
    if (!plist || !plist->dictionary()) {
      std::optional<helperkit::Json> values = preferences ? preferences(name) : std::nullopt;
      if (!values || !values->is_object()) continue;
      const helperkit::Json* v = values->contains(engineKey) ? &(*values)[engineKey]
                                 : values->contains(activeKey) ? &(*values)[activeKey]
                                                               : nullptr;
      if (v && v->is_string()) {
        if (auto e = engineNamed(v->get<std::string>())) return e;
      }
      continue;
    }
    const helperkit::PropertyList* v = plist->find(engineKey);
    if (!v) v = plist->find(activeKey);
    if (!v) continue;
    const std::string* text = std::get_if<std::string>(&v->value);
    return text ? engineNamed(*text) : std::nullopt;
  }
  return std::nullopt;
}

// Passes no `preferences`, so only the files in the home folder count. `pw.pw_dir` points into
// `buf`, which must stay alive until activeEngineIn returns. An unknown user gives a zero result
// with `found` null, hence both checks.
std::optional<FileSystemEngine> activeEngine(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir) return std::nullopt;
  return activeEngineIn(pw.pw_dir);
}

std::optional<int64_t> bootTime() {
  // The "btime" line of /proc/stat.
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) != 0) continue;
    // strtoll reports overflow only through errno and does not clear it on success, so an old
    // value has to be reset first. The offset 6 is the length of "btime ", and `end` still
    // standing there means no number was read.
    errno = 0;
    char* end = nullptr;
    long long seconds = std::strtoll(line.c_str() + 6, &end, 10);
    if (errno != 0 || end == line.c_str() + 6) return std::nullopt;
    return seconds;
  }
  return std::nullopt;
}

// Works in two steps: first it resolves the case where both names exist, in favour of the bundle
// under its own name, then it renames the one that sits under the wrong name for the engine. With
// both present and FSKit, .parked becomes .parked.prev and P becomes .parked.
bool reconcileParkedFSBundle(std::optional<FileSystemEngine> engine, const std::string& folder, const BundleLog& log,
                             const std::function<void()>& onRenamed) {
  if (!engine) return false;
  const std::string p = folder + "/" + kFSBundleName;
  const std::string parked = p + ".parked";
  if (exists(p) && exists(parked)) {
    if (!isRealDirectory(parked)) fail("FS bundle is not a regular directory: " + parked);
    // rename cannot replace a directory that has contents, so an older .parked.prev has to go
    // first.
    if (exists(parked + ".prev")) {
      std::error_code ec;
      fs::remove_all(parked + ".prev", ec);
      if (ec) fail("cannot remove " + parked + ".prev: " + ec.message());
    }
    if (::rename(parked.c_str(), (parked + ".prev").c_str()) != 0) {
      fail(std::string("cannot set aside the stale parked FS bundle: ") + std::strerror(errno));
    }
    if (log) log("both quillmere.fs and quillmere.fs.parked existed; the parked one is now quillmere.fs.parked.prev");
    // For the kernel extension P is already in place. Going on would find no parked source and
    // return false, although a rename was made.
    if (*engine == FileSystemEngine::kext) {
      if (onRenamed) onRenamed();
      return true;
    }
  }
  const bool park = *engine == FileSystemEngine::fskit;
  const std::string source = park ? p : parked;
  const std::string target = park ? parked : p;
  // No source means that the bundle already has the right name or that there is none, so the
  // callback is not run.
  if (!exists(source)) return false;
  if (!isRealDirectory(source)) fail("FS bundle is not a regular directory: " + source);
  if (!renameExclusively(source, target)) fail(std::string("cannot rename FS bundle: ") + std::strerror(errno));
  if (log) log("renamed " + source + " to " + target);
  if (onRenamed) onRenamed();
  return true;
}

bool applyPendingFSBundle(const std::string& folder, std::optional<FileSystemEngine> engine, const BundleLog& log,
                          const std::function<void()>& onApplied) {
  const std::string p = folder + "/" + kFSBundleName;
  // The swap happens under the name now in use, so a parked bundle is replaced while parked and
  // its old copy becomes .parked.prev. With neither name present the new bundle goes in as P.
  const std::string current = exists(p) ? p : exists(p + ".parked") ? p + ".parked" : p;
  const std::string pending = p + ".pending";
  const std::string prev = current + ".prev";
  auto say = [&](const std::string& line) {
    if (log) log(line);
  };
  if (!exists(pending)) return false;
  if (!isRealDirectory(pending)) {
    say("pending quillmere.fs not applied: it is not a regular directory");
    return false;
  }
  const bool hadCurrent = exists(current);
  if (hadCurrent) {
    // Errors are ignored here; if an old .prev with contents survives, the rename below fails and
    // the current bundle stays untouched.
    discardIfPresent(prev);
    if (::rename(current.c_str(), prev.c_str()) != 0) {
      say(std::string("pending quillmere.fs not applied: cannot keep the current one as .prev: ") + std::strerror(errno));
      return false;
    }
  }
  if (::rename(pending.c_str(), current.c_str()) != 0) {
    // The text is taken before the rollback, whose own rename may change errno.
    const std::string error = std::strerror(errno);
    if (hadCurrent) ::rename(prev.c_str(), current.c_str());
    say("pending quillmere.fs not applied, the current one is back: " + error);
    return false;
  }
  say("pending quillmere.fs applied, the old one kept as .prev");
  // The swap is already done, so a failure here is only logged and the result stays true.
  // Reconciling gets no callback, which leaves `onApplied` as the single notification.
  try {
    reconcileParkedFSBundle(engine, folder, log);
  } catch (const std::exception& e) {
    say(std::string("pending FS bundle reconciliation failed: ") + e.what());
  }
  if (onApplied) onApplied();
  return true;
}

bool applyPendingFSBundleIfStagedBeforeBoot(std::optional<int64_t> boot, const std::string& folder,
                                            std::optional<FileSystemEngine> engine, const BundleLog& log,
                                            const std::function<void()>& onApplied) {
  if (!boot) return false;
  struct stat st {};
  if (::lstat((folder + "/" + kFSBundleName + ".pending").c_str(), &st) != 0) return false;
  // Equality counts as this boot: with a boot time of 1000, a stamp of 999 is applied and 1000
  // waits. The stamp is the modification time of the pending entry itself.
  if (static_cast<int64_t>(st.st_mtim.tv_sec) >= *boot) return false;
  return applyPendingFSBundle(folder, engine, log, onApplied);
}

// Notes whether anything was removed, so that a failure on a later path still runs `onRemoved` for
// the earlier ones before the error goes on. The .prev copies are not touched.
void removeKextFSBundles(const std::string& folder, const std::function<void()>& onRemoved) {
  const std::string p = folder + "/" + kFSBundleName;
  bool removed = false;
  try {
    for (const std::string& path : {p, p + ".parked", p + ".pending"}) {
      if (!exists(path)) continue;
      std::error_code ec;
      fs::remove_all(path, ec);
      if (ec) fail("cannot remove " + path + ": " + ec.message(), MDCode::A106);
      removed = true;
    }
  } catch (...) {
    if (removed && onRemoved) onRemoved();
    throw;
  }
  if (removed && onRemoved) onRemoved();
}

// Copies first and then checks and changes the copy, so the source keeps its modes. Links are
// copied as links, which lets the lstat below see and refuse them. A throw leaves what was copied
// at `destination`.
void fixBundleOwnership(const std::string& source, const std::string& destination, bool changesOwner) {
  std::error_code ec;
  fs::copy(source, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) fail("cannot copy " + source + ": " + ec.message());
  // The empty entry stands for the copy's root, which the iterator does not list.
  std::vector<std::string> subpaths{""};
  for (fs::recursive_directory_iterator it(destination, ec), end; !ec && it != end; it.increment(ec)) {
    subpaths.push_back(it->path().lexically_relative(destination).string());
  }
  if (ec) fail("cannot list " + destination + ": " + ec.message());
  for (const std::string& sub : subpaths) {
    const std::string path = sub.empty() ? destination : destination + "/" + sub;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) fail("cannot read " + path);
    // Must come before the chmod, which would follow a link to its target.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) fail(sub + " in " + source + " is a link or a special file");
    if (changesOwner && ::lchown(path.c_str(), 0, 0) != 0) fail("cannot own " + path);
    // Directories get 0755 outright; files only lose bits, so 0666 becomes 0644 and a file that
    // was not executable stays so.
    const mode_t mode = S_ISDIR(st.st_mode) ? 0755 : (st.st_mode & 0755);
    if (::chmod(path.c_str(), mode) != 0) fail("cannot set the mode of " + path);
  }
}

// Either the staged bundle is in place on return, or it throws after trying to put the old one
// back. Both paths must be on one file system, as rename does not cross them.
std::function<void()> installStagedBundle(const std::string& staged, const std::string& destination) {
  const std::string prev = destination + ".prev";
  const bool hadOld = exists(destination);
  if (hadOld) {
    discardIfPresent(prev);
    if (::rename(destination.c_str(), prev.c_str()) != 0) {
      fail("cannot keep " + destination + " as .prev: " + std::strerror(errno));
    }
  }
  if (::rename(staged.c_str(), destination.c_str()) != 0) {
    const std::string error = std::strerror(errno);
    if (hadOld) ::rename(prev.c_str(), destination.c_str());
    fail("cannot install " + destination + ": " + error);
  }
  // Holds its paths by value, so it can outlive this call. Run it at most once: a second run would
  // delete the bundle that the first one restored.
  return [destination, prev, hadOld] {
    discardIfPresent(destination);
    if (hadOld) ::rename(prev.c_str(), destination.c_str());
  };
}

void discardIfPresent(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace qm::helper
