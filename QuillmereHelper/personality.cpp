/*
 * Replaces the installed file-system bundle when its fingerprint differs from that of the bundled
 * one. A request enters at reconcileFSBundleAnswer, which asks begin for leave, parks or restores
 * the other bundle, and then calls reconcilePersonality. That compares the two fingerprints and
 * hands a difference to installPersonality, which builds the new copy beside the destination and
 * swaps it in by renames. The outcome travels in the state variable of the caller, which is stored
 * even when an exception leaves; the request handler turns exceptions into a failure event.
 */
#include "QuillmereHelper/personality.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "QuillmereHelper/failure_codes.h"
#include "QuillmereHelper/fs_bundle.h"
#include "QuillmereHelper/helper_server.h"
#include "QuillmereHelperKit/digest.h"

namespace qm::helper {

using helperkit::MDCode;
using helperkit::PersonalityState;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void personalityFailure(const std::string& text) { throw UpdateError(MDCode::F135, text); }

void walk(const std::string& path, std::vector<PersonalityItem>& out) {
  struct stat st {};
  // lstat describes a link itself, so the next check can refuse it; stat would report the target
  // instead.
  if (::lstat(path.c_str(), &st) != 0) personalityFailure("cannot read " + path);
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) personalityFailure("qntfs.fs contains a link or special file: " + path);
  out.push_back({path, st.st_mode});
  if (!S_ISDIR(st.st_mode)) return;
  std::vector<std::string> names;
  std::error_code ec;
  // An iteration error ends the loop through ec and is reported below, so a partly read folder
  // does not pass for a complete one.
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) personalityFailure("cannot read " + path + ": " + ec.message());
  // Directory iteration has no defined order, and the fingerprint hashes items in list order;
  // unsorted, two equal bundles could differ.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) walk(path + "/" + n, out);
}

// The SHA-256 of a regular file, read without following a link.
helperkit::SHA256Digest fileDigest(const std::string& path) {
  // The open fails if the file has become a link since the walk, and O_NONBLOCK keeps it from
  // waiting should a FIFO stand there.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) personalityFailure("cannot read " + path);
  helperkit::SHA256Stream hash;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal delivered no data and is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      personalityFailure("cannot read " + path);
    }
    if (n == 0) break;
    hash.update(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return hash.finish();
}

// Runs `step`; any error that is not an UpdateError becomes one (MD-F135).
template <typename F>
void wrapped(F&& step) {
  try {
    step();
  } catch (const UpdateError&) {
    throw;
  } catch (const std::exception& e) {
    personalityFailure(e.what());
  }
}

}  // namespace

std::optional<std::string> personalitySource(const std::optional<std::string>& executable) {
  if (!executable) return std::nullopt;
  // Works on the path text alone, without looking at the disk. For
  // /opt/X.app/Contents/MacOS/quillmere-helper, contents becomes /opt/X.app/Contents.
  const fs::path exe = fs::path(*executable).lexically_normal();
  const fs::path contents = exe.parent_path().parent_path();
  if (exe.filename() != "quillmere-helper" || exe.parent_path().filename() != "MacOS" ||
      contents.filename() != "Contents" || contents.parent_path().extension() != ".app") {
    return std::nullopt;
  }
  return (contents / "Resources/Filesystems" / kPersonalityName).string();
}

std::vector<PersonalityItem> personalityTree(const std::string& bundle) {
  std::vector<PersonalityItem> items;
  walk(bundle, items);
  // walk either adds the bundle itself first or throws, so front() exists here.
  if (!S_ISDIR(items.front().mode)) personalityFailure("qntfs.fs is not a regular directory");
  return items;
}

std::string personalityFingerprint(const std::string& bundle) {
  // The walk covers the whole bundle, so a link outside the hashed parts refuses it too.
  const std::vector<PersonalityItem> items = personalityTree(bundle);
  const std::string info = bundle + "/Contents/Info.plist";
  const std::string resources = bundle + "/Contents/Resources";
  auto has = [&](const std::string& path, bool folder) {
    return std::any_of(items.begin(), items.end(), [&](const PersonalityItem& i) {
      return i.path == path && (folder ? S_ISDIR(i.mode) : S_ISREG(i.mode));
    });
  };
  if (!has(info, false) || !has(resources, true)) personalityFailure("qntfs.fs is missing Info.plist or Resources");
  helperkit::SHA256Stream hash;
  for (const PersonalityItem& i : items) {
    // rfind from position 0 is a prefix test; the added slash keeps out a sibling such as
    // Contents/Resources2.
    if (i.path != info && i.path.rfind(resources + "/", 0) != 0) continue;
    // Paths are hashed relative to the bundle, so the staged and installed copies can match the
    // source although they lie elsewhere.
    const std::string relative = i.path.substr(bundle.size());
    hash.update(relative.data(), relative.size());
    // The zero byte ends the path, which cannot contain one, and the second byte tells a folder
    // (1) from a file (2). With the fixed-size digest after a file, the hashed stream can be split
    // into items in just one way.
    const uint8_t kind[2] = {0, static_cast<uint8_t>(S_ISDIR(i.mode) ? 1 : 2)};
    hash.update(kind, 2);
    if (S_ISREG(i.mode)) {
      helperkit::SHA256Digest d = fileDigest(i.path);
      hash.update(d.data(), d.size());
    }
  }
  return helperkit::lowerHex(hash.finish());
}

void removeIfPresent(const std::string& path) {
  // With lstat a dangling link counts as present, and remove_all deletes the link rather than its
  // target.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    personalityFailure("cannot inspect " + path);
  }
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) personalityFailure("cannot remove " + path + ": " + ec.message());
}

void renameExclusive(const std::string& from, const std::string& to) {
  // The kernel refuses an existing target in the same step as the rename, so no gap opens between
  // a check and the move.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    personalityFailure("cannot rename " + from + " to " + to + ": " + std::strerror(errno));
  }
}

// Tries the error code first, then the message, because wrapped and renameExclusive turn a system
// error into an UpdateError that carries its reason as text.
bool isPermissionRefusal(const std::exception& error) {
  if (const auto* f = dynamic_cast<const fs::filesystem_error*>(&error)) {
    if (f->code() == std::errc::permission_denied || f->code() == std::errc::operation_not_permitted) return true;
  }
  const std::string text = error.what();
  for (const char* s : {"Operation not permitted", "don\u2019t have permission", "Permission denied"}) {
    if (text.find(s) != std::string::npos) return true;
  }
  return false;
}

void installPersonality(const PersonalityInstall& in) {
  struct stat st {};
  if (::lstat(in.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    personalityFailure("filesystems folder is not a regular directory: " + in.folder);
  }
  // Both working names sit in the destination's own folder, so the swap needs no copying between
  // file systems.
  const std::string staged = in.destination + ".new";
  const std::string prev = in.destination + ".prev";
  // Leftovers of an interrupted run would otherwise mix with the new copy.
  removeIfPresent(staged);
  try {
    // copy_symlinks keeps a link a link, so the fingerprint walk on the staged copy meets it and
    // refuses.
    wrapped([&] { fs::copy(in.source, staged, fs::copy_options::recursive | fs::copy_options::copy_symlinks); });
    if (personalityFingerprint(staged) != in.sourceFingerprint) personalityFailure("staged qntfs.fs fingerprint differs from source");
    for (const PersonalityItem& i : personalityTree(staged)) {
      if (in.changesOwner && ::lchown(i.path.c_str(), 0, 0) != 0) personalityFailure("cannot own " + i.path);
      // The mask also strips the file-type bits that st_mode carries: 0664 becomes 0644, and 04777
      // becomes 0755.
      if (::chmod(i.path.c_str(), i.mode & 0755) != 0) personalityFailure("cannot set mode of " + i.path);
    }
    bool hadOld = false;
    if (::lstat(in.destination.c_str(), &st) == 0) {
      hadOld = true;
      // The copy kept by an earlier install has to go first, since renameExclusive refuses an
      // existing target.
      removeIfPresent(prev);
      wrapped([&] { in.rename(in.destination, prev); });
    } else if (errno != ENOENT) {
      personalityFailure("cannot inspect installed qntfs.fs");
    }
    try {
      in.rename(staged, in.destination);
    } catch (const std::exception& renameError) {
      // Without an old copy there is nothing to put back.
      if (hadOld) {
        try {
          in.rename(prev, in.destination);
        } catch (const std::exception& back) {
          personalityFailure("qntfs.fs rollback failed; old copy remains at " + prev + ": " + back.what());
        }
      }
      // Even after a successful rollback the caller gets the error of the failed rename, not a
      // success.
      throw;
    }
    if (in.log) in.log(std::string("qntfs.fs installed") + (hadOld ? ", old copy kept as qntfs.fs.prev" : ""));
    if (in.onInstalled) in.onInstalled();
    std::error_code ec;
    fs::remove_all(staged, ec);
  } catch (...) {
    // The cleanup result is dropped so that it cannot replace the error under way.
    std::error_code ec;
    fs::remove_all(staged, ec);
    throw;
  }
}

void reconcilePersonality(const PersonalitySettings& s, std::optional<PersonalityState>& state) {
  if (!s.source) {
    state = PersonalityState::notBundled;
    return;
  }
  struct stat st {};
  if (::lstat(s.source->c_str(), &st) != 0) {
    if (errno == ENOENT) {
      state = PersonalityState::notBundled;
      return;
    }
    personalityFailure(std::string("cannot read bundled qntfs.fs: ") + std::strerror(errno));
  }
  const std::string sourceFingerprint = personalityFingerprint(*s.source);
  const std::string destination = s.filesystemsFolder + "/" + kPersonalityName;
  std::optional<std::string> installed;
  // An absent or unreadable installed copy leaves `installed` empty, which equals no fingerprint
  // and so leads to a fresh install.
  try {
    installed = personalityFingerprint(destination);
  } catch (const std::exception&) {
  }
  if (installed == sourceFingerprint) {
    state = PersonalityState::installed;
    return;
  }
  // Set before the attempt, so that the right state remains if the install throws.
  state = ::lstat(destination.c_str(), &st) == 0 ? PersonalityState::outdated : PersonalityState::missing;
  try {
    installPersonality({*s.source, sourceFingerprint, destination, s.filesystemsFolder, s.onInstalled, s.changesOwner,
                        s.rename, s.log});
  } catch (const std::exception& e) {
    if (!isPermissionRefusal(e)) throw;
    if (s.log) s.log(std::string("qntfs.fs: direct copy refused (") + e.what() + "); offer installation in the app");
    state = PersonalityState::refused;
    return;
  }
  state = PersonalityState::installed;
}

helperkit::HelperEvent reconcileFSBundleAnswer(const FSBundleRequest& r) {
  if (auto refusal = r.begin()) return helperkit::HelperEvent::failure(refusal->first, refusal->second);
  // Built after begin has accepted, so a refused request does not call end, while each later
  // return does.
  struct End {
    const FSBundleRequest& r;
    ~End() { r.end(); }
  } end{r};
  try {
    const bool renamed = reconcileParkedFSBundle(r.engine(), r.filesystemsFolder, r.log, r.restartStorageKit);
    std::optional<PersonalityState> state = r.state();
    try {
      reconcilePersonality(r.personality, state);
    } catch (...) {
      // reconcilePersonality may have moved the state to outdated or missing before it threw.
      r.setState(state);
      throw;
    }
    r.setState(state);
    helperkit::HelperEvent e{.kind = helperkit::HelperEvent::Kind::result, .ok = true};
    e.fsBundleRenamed = renamed;
    return e;
  } catch (const std::exception& e) {
    if (r.log) r.log(std::string("FS bundle reconciliation failed: ") + e.what());
    return helperkit::HelperEvent::failure(failureCode(e), e.what());
  }
}

// The callbacks hold references to `server` and `log`, so both must outlive the returned request.
FSBundleRequest liveFSBundleRequest(HelperServer& server, const HelperLog& log) {
  const HelperConfiguration& c = server.configuration();
  FSBundleRequest r;
  r.begin = [&server]() -> std::optional<std::pair<MDCode, std::string>> {
    // The lock is released when this step returns and is not held during the file work.
    std::lock_guard<std::mutex> g(server.lock());
    if (auto refusal = server.beginAddonChangeLocked()) return std::make_pair(refusal->code, refusal->text);
    return std::nullopt;
  };
  r.end = [&server] { server.endUpdateStep(); };
  r.engine = [uid = c.allowedUID] { return activeEngine(uid); };
  r.filesystemsFolder = c.filesystemsFolder;
  r.restartStorageKit = [] {};
  r.log = [&log](const std::string& line) { log.write(line); };
  r.personality.source = personalitySource(helperkit::FileSystemModules::executableURL());
  r.personality.filesystemsFolder = c.filesystemsFolder;
  // Changing the owner to root takes root's rights; for another user the lchown would fail the
  // install.
  r.personality.changesOwner = ::geteuid() == 0;
  r.personality.log = r.log;
  r.state = [&server] { return server.personalityState(); };
  r.setState = [&server](std::optional<PersonalityState> s) { server.setPersonalityState(s); };
  return r;
}

}  // namespace qm::helper
