/*
 * Turns an update offer into a checked app folder while keeping the journal in step with it.
 * stage() lets one caller do the work and gives its result to those who arrive meanwhile. run()
 * decides from the journal whether there is work at all, then calls verifyOffer() before
 * stageOffer(). Both of these report trouble by throwing, and run() turns the exception into a
 * failed journal in one place. A single UpdateJournal is passed through the steps and handed to
 * persist() at each change of phase, so that the file shows how far a staging got.
 */
#include "QuillmereHelper/update_stager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "QuillmereHelper/update_stage_error.h"

namespace qm::helper {

using helperkit::ReleaseManifest;
using helperkit::ReleaseManifestError;
using helperkit::UpdateJournal;
using helperkit::UpdateOffer;
using Phase = UpdateJournal::Phase;

namespace {

// Reads errno, so it has to run before another library call can overwrite the value.
std::system_error posixError(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

// "14.1" as {14, 1, 0}: non-numeric pieces are skipped, zeros fill up.
OSVersion parseVersion(const std::string& text) {
  // A skipped piece leaves no gap: "14.x.2" gives {14, 2, 0}. Empty text gives {0, 0, 0}, and
  // numbers after the third are dropped.
  std::vector<int64_t> numbers;
  size_t start = 0;
  while (start <= text.size()) {
    size_t dot = text.find('.', start);
    if (dot == std::string::npos) dot = text.size();
    std::string piece = text.substr(start, dot - start);
    // The limit of nine digits keeps std::stoll within range, so a very long number is skipped
    // like any other odd piece instead of throwing.
    bool digits = !piece.empty() && piece.size() <= 9 &&
                  piece.find_first_not_of("0123456789") == std::string::npos;
    if (digits) numbers.push_back(std::stoll(piece));
    start = dot + 1;
  }
  numbers.resize(std::max<size_t>(numbers.size(), 3), 0);
  return {numbers[0], numbers[1], numbers[2]};
}

bool olderThan(const OSVersion& a, const OSVersion& b) {
  if (a.major != b.major) return a.major < b.major;
  if (a.minor != b.minor) return a.minor < b.minor;
  return a.patch < b.patch;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether `url` is https on `host` with no user or port and a path whose
// last component (percent-decoded) is `archive`.
bool urlIsOurs(const std::string& url, const std::string& host, const std::string& archive) {
  const std::string scheme = "https://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  std::string rest = url.substr(scheme.size());
  // The query and fragment go first, otherwise a slash inside them would be taken for the last one
  // of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  const size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  if (authority != host || slash == std::string::npos) return false;  // also refuses "@" and ":"
  // The path is split before it is decoded, so an encoded slash ("%2F") ends up inside the name
  // and cannot act as a separator.
  const std::string encoded = rest.substr(rest.rfind('/') + 1);
  std::string last;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%') {
      // Both hex digits must be there: in "a%2" the index is 1 and 1 + 2 reaches the size 3, so
      // the URL is refused.
      if (i + 2 >= encoded.size()) return false;
      int hi = hexValue(encoded[i + 1]), lo = hexValue(encoded[i + 2]);
      if (hi < 0 || lo < 0) return false;
      last += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      last += encoded[i];
    }
  }
  return !last.empty() && last == archive;
}

// The journal's errorCode for an error: the case name of the system's own
// errors, else the description up to its first "(".
std::string errorCodeOf(const std::exception& error) {
  if (auto* e = dynamic_cast<const UpdateStageError*>(&error)) return e->caseName();
  if (auto* e = dynamic_cast<const ReleaseManifestError*>(&error)) {
    switch (e->kind()) {
      case ReleaseManifestError::Kind::unknownKey: return "unknownKey";
      case ReleaseManifestError::Kind::invalidPayload: return "invalidPayload";
      case ReleaseManifestError::Kind::archiveMismatch: return "archiveMismatch";
      case ReleaseManifestError::Kind::invalidFormat: return "invalidFormat";
      case ReleaseManifestError::Kind::invalidSignature: return "invalidSignature";
    }
  }
  std::string text = error.what();
  return text.substr(0, text.find('('));
}

}  // namespace

void LocalFileDownloader::download(const std::string&, const std::string& destination, int64_t maxBytes) {
  int in = open(source_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) throw posixError("cannot open " + source_);
  struct stat st {};
  // The open descriptor is examined, not the path, so the file that was checked is the very one
  // that gets read.
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    throw UpdateStageError::archive("not a regular file " + source_);
  }
  // Removing the old name and then insisting on O_EXCL means the bytes go into a new file, not
  // into whatever the name led to before.
  unlink(destination.c_str());
  int out = open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    // close() may change errno, which posixError() still needs for the real reason.
    int saved = errno;
    close(in);
    errno = saved;
    throw posixError("cannot create " + destination);
  }
  std::vector<char> buffer(1 << 20);
  // Reaching this limit is not an error here. The copy just stops one byte over, and
  // manifest.verifyArchive() in stageOffer() then finds the size wrong.
  int64_t left = maxBytes + 1;
  bool ok = true;
  while (ok && left > 0) {
    ssize_t n = read(in, buffer.data(), static_cast<size_t>(std::min<int64_t>(left, buffer.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    left -= n;
    // write() may take fewer bytes than asked, so the rest of the block is offered again until all
    // n are out.
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) done += w;
    }
  }
  int saved = errno;
  close(in);
  // close(out) stands first so that it runs even after a failed copy; with the operands swapped
  // the descriptor would leak.
  ok = close(out) == 0 && ok;
  if (!ok) {
    errno = saved;
    throw posixError("cannot copy " + source_);
  }
}

void ArchiveUnpacker::unpack(const std::string& archive, const std::string& destination) {
  std::error_code ec;
  std::filesystem::remove_all(destination, ec);
  // The removal's own error is ignored because mkdir fails on anything left under this name.
  if (mkdir(destination.c_str(), 0755) != 0) throw posixError("cannot create " + destination);
  unpackUpdateArchive(archive, destination, std::string(UpdateJournal::archivedAppName), limits_);
}

UpdateStager::UpdateStager(UpdateStagerSettings settings) : settings_(std::move(settings)) {}

UpdateJournal UpdateStager::stage(const std::optional<UpdateOffer>& offer) {
  std::unique_lock<std::mutex> hold(lock_);
  if (inFlight_) {
    // A joining call's own offer is not looked at. The future is copied under the lock and waited
    // on without it, since the running stage() needs lock_ to finish.
    std::shared_future<UpdateJournal> running = *inFlight_;
    hold.unlock();
    return running.get();
  }
  std::promise<UpdateJournal> promise;
  inFlight_ = promise.get_future().share();
  hold.unlock();
  // Whatever happens, the callers waiting on this staging are released and
  // the next call starts afresh.
  try {
    UpdateJournal journal = run(offer);
    promise.set_value(journal);
    // The result is published before inFlight_ is cleared, so a call arriving in between gets this
    // journal and does not start a second staging.
    hold.lock();
    inFlight_.reset();
    return journal;
  } catch (...) {
    promise.set_exception(std::current_exception());
    if (!hold.owns_lock()) hold.lock();
    inFlight_.reset();
    throw;
  }
}

ReleaseManifest UpdateStager::verifyOffer(const UpdateOffer& offer) const {
  // Parsing comes first because the later checks rely on the manifest's fields, which count only
  // once its signature has been accepted.
  ReleaseManifest m = ReleaseManifest::parse(offer.manifest, settings_.trusted);
  if (m.version != offer.version) throw UpdateStageError::offerMismatch("version");
  if (m.build != offer.build) throw UpdateStageError::offerMismatch("build");
  // An equal build is refused too: running 100 and offered 100 is not an update.
  if (settings_.runningBuild >= m.build) throw UpdateStageError::notNewer();
  if (m.bundleID != settings_.bundleID) throw UpdateStageError::wrongProduct("bundle id " + m.bundleID);
  if (settings_.ownTeam && m.teamID != *settings_.ownTeam) {
    throw UpdateStageError::wrongProduct("team " + m.teamID);
  }
  if (olderThan(settings_.osVersion, parseVersion(m.minMacOS))) throw UpdateStageError::macOSTooOld(m.minMacOS);
  if (!urlIsOurs(offer.url, settings_.downloadHost, m.archive)) throw UpdateStageError::badURL();
  return m;
}

UpdateJournal UpdateStager::run(const std::optional<UpdateOffer>& offer) {
  UpdateJournal journal = UpdateJournal::read(settings_.journalPath).value_or(UpdateJournal{});
  // Returns before persist(), so that not even the timestamp of an installation in progress is
  // changed.
  if (UpdateJournal::isInstalling(journal.phase)) return journal;
  if (!offer) {
    const bool settled = journal.phase == Phase::staged || journal.phase == Phase::failed || journal.phase == Phase::done;
    // With build 100 running, a journal for 100 is reset and one for 101 is kept for the
    // installer. A missing build counts as 0 and is therefore reset.
    if (settled && settings_.runningBuild >= journal.build.value_or(0)) {
      removeStaging();
      UpdateJournal fresh;
      fresh.lastResult = journal.lastResult;
      journal = fresh;
    }
    persist(journal);
    return journal;
  }
  const std::string payload = settings_.staging + "/" + std::string(UpdateJournal::stagedName);
  std::error_code ec;
  // symlink_status does not follow links, so a link named like the payload does not pass for a
  // staged app and the offer is staged anew.
  if (journal.phase == Phase::staged && journal.build == offer->build && journal.stagedApp &&
      *journal.stagedApp == payload && std::filesystem::is_directory(std::filesystem::symlink_status(payload, ec))) {
    persist(journal);
    return journal;
  }
  try {
    // Must precede the assignments below: when the offer is refused, the journal keeps the release
    // fields it had.
    ReleaseManifest manifest = verifyOffer(*offer);
    journal.version = offer->version;
    journal.build = offer->build;
    journal.url = offer->url;
    journal.manifest = offer->manifest;
    journal.stagedApp.reset();
    journal.error.reset();
    journal.errorCode.reset();
    stageOffer(*offer, manifest, journal);
  } catch (const std::exception& e) {
    // This also removes an app staged earlier, which is why stagedApp is cleared even if
    // verifyOffer() was what threw.
    removeStaging();
    journal.phase = Phase::failed;
    journal.stagedApp.reset();
    journal.error = e.what();
    journal.errorCode = errorCodeOf(e);
    persist(journal);
    if (settings_.log) settings_.log("update: " + offer->version + " not staged: " + e.what());
  }
  return journal;
}

void UpdateStager::stageOffer(const UpdateOffer& offer, const ReleaseManifest& manifest, UpdateJournal& journal) {
  const std::string& staging = settings_.staging;
  removeStaging();
  std::filesystem::create_directories(std::filesystem::path(staging).parent_path());
  // mkdir's mode is narrowed by the umask, so chmod sets the exact bits. mkdir also fails if
  // removeStaging() could not remove the old folder.
  if (mkdir(staging.c_str(), 0755) != 0 || chmod(staging.c_str(), 0755) != 0) {
    throw posixError("cannot create " + staging);
  }
  journal.phase = Phase::downloading;
  persist(journal);
  const std::string archive = staging + "/archive.zip";
  settings_.downloader->download(offer.url, archive, manifest.size);
  try {
    manifest.verifyArchive(archive);
  } catch (const ReleaseManifestError& e) {
    // Rethrown as an archive error so that errorCodeOf() reports "archive" here, and the
    // manifest's own codes stay reserved for a bad manifest.
    throw UpdateStageError::archive(e.detail());
  }
  journal.phase = Phase::verifying;
  persist(journal);
  const std::string unpacked = staging + "/unpacked";
  settings_.unpacker->unpack(archive, unpacked);

  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be opened yields no names and is then refused as "[]". Sorting makes the
  // message independent of directory order.
  for (const auto& e : std::filesystem::directory_iterator(unpacked, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  if (names.size() != 1 || names[0] != UpdateJournal::archivedAppName) {
    std::string list = "[";
    for (const std::string& n : names) list += (list.size() > 1 ? ", \"" : "\"") + n + "\"";
    throw UpdateStageError::archive("unexpected contents " + list + "]");
  }
  const std::string app = unpacked + "/" + std::string(UpdateJournal::archivedAppName);
  struct stat st {};
  // lstat is used so that a link to a folder is not accepted as the app.
  if (lstat(app.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw UpdateStageError::archive("the app is not a folder");
  }
  const std::string payload = staging + "/" + std::string(UpdateJournal::stagedName);
  if (rename(app.c_str(), payload.c_str()) != 0) throw posixError("cannot move the app");
  // Ownership is settled before the check, so the checker judges the payload in the state and
  // place the installer will find it.
  normaliseStagedOwnership(payload);
  settings_.checker->check(payload, manifest, settings_.ownTeam);

  std::filesystem::remove_all(unpacked, ec);
  std::filesystem::remove(archive, ec);
  // The phase changes only after the checker has passed, because a staged journal lets run() reuse
  // the payload without checking it again.
  journal.phase = Phase::staged;
  journal.stagedApp = payload;
  persist(journal);
  if (settings_.log) {
    settings_.log("update: " + offer.version + " (" + std::to_string(offer.build) + ") staged");
  }
}

void UpdateStager::persist(UpdateJournal& journal) const {
  // Stamps the caller's journal, so the one stage() returns carries the same time as the file.
  journal.updatedAt = settings_.now ? settings_.now()
                                    : std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  try {
    journal.write(settings_.journalPath);
  } catch (const std::exception& e) {
    // A failed write is only logged: the outcome of the staging stands, and the caller still gets
    // it in the returned journal.
    if (settings_.log) settings_.log(std::string("update: journal not written: ") + e.what());
  }
}

void UpdateStager::removeStaging() const {
  std::error_code ec;
  std::filesystem::remove_all(settings_.staging, ec);
}

std::string journalSummary(const UpdateJournal& journal) {
  return std::string(helperkit::rawValue(journal.phase)) + " " + journal.version.value_or("") + " " +
         (journal.build ? std::to_string(*journal.build) : "") + " " + journal.error.value_or("");
}

}  // namespace qm::helper
