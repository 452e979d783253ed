// Staging an update: an offer (version, build, archive address and signed
// release manifest) becomes a checked app in the staging folder, waiting
// for the installer, with every step recorded in the update journal.
//
// stage() checks the manifest's signature and fields against the offer and
// the running app before anything is fetched, makes a fresh staging folder
// (0755), fetches "archive.zip" (at most the manifest's size), checks its
// size and SHA-256, unpacks it into "unpacked" (update_archive.h), moves
// the one app folder to "payload", gives it root's ownership and checks
// its seal, identity, version and channel (update_bundle_check.h).  Only
// "payload" survives a staging that succeeds; one that fails removes the
// whole staging folder and records phase failed with the error's sentence
// and its case name as errorCode.  stage() never throws.
//
// A journal in an installing phase is returned untouched.  Without an
// offer a staged, failed or done journal whose build is not newer than the
// running one goes back to idle, keeping its last result.
//
// One staging runs at a time per stager: a stage() call while one runs
// waits for it and returns its journal.  Any thread may call.

#ifndef QM_QUILLMEREHELPER_UPDATE_STAGER_H_
#define QM_QUILLMEREHELPER_UPDATE_STAGER_H_

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QuillmereHelper/update_archive.h"
#include "QuillmereHelper/update_bundle_check.h"
#include "QuillmereHelperKit/release_manifest.h"
#include "QuillmereHelperKit/update_journal.h"
#include "QuillmereHelperKit/update_records.h"

namespace qm::helper {

// The maker's download site: offered archives must come from it.
inline constexpr const char* kUpdateDownloadHost = "downloads.marrowbylabs.example";

class UpdateDownloading {
 public:
  virtual ~UpdateDownloading() = default;
  // Fetches `url` into the file `destination` (replaced), writing at most
  // `maxBytes` + 1 bytes so that an oversized archive fails its size check
  // without filling the disk.  Throws on failure.
  virtual void download(const std::string& url, const std::string& destination, int64_t maxBytes) = 0;
};

// Copies a local archive a user named, ignoring the URL: the file is
// opened without following a link at its path and without blocking (a
// FIFO or device is refused, not waited on), and must be a regular file.
class LocalFileDownloader final : public UpdateDownloading {
 public:
  explicit LocalFileDownloader(std::string source) : source_(std::move(source)) {}
  void download(const std::string& url, const std::string& destination, int64_t maxBytes) override;

 private:
  std::string source_;
};

class UpdateUnpacking {
 public:
  virtual ~UpdateUnpacking() = default;
  // Unpacks `archive` into the folder `destination`, made afresh (0755).
  virtual void unpack(const std::string& archive, const std::string& destination) = 0;
};

class ArchiveUnpacker final : public UpdateUnpacking {
 public:
  explicit ArchiveUnpacker(ArchiveLimits limits = {}) : limits_(limits) {}
  void unpack(const std::string& archive, const std::string& destination) override;

 private:
  ArchiveLimits limits_;
};

struct OSVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
};

struct UpdateStagerSettings {
  std::string staging;      // the staging folder
  std::string journalPath;  // the update journal
  helperkit::TrustedKeys trusted;
  std::optional<std::string> ownTeam;
  int64_t runningBuild = 0;
  std::string bundleID;
  OSVersion osVersion;
  std::string downloadHost = kUpdateDownloadHost;
  std::shared_ptr<UpdateDownloading> downloader;
  std::shared_ptr<UpdateUnpacking> unpacker;
  std::shared_ptr<const UpdateBundleChecking> checker;
  std::function<helperkit::UTCSeconds()> now;
  std::function<void(const std::string& line)> log;  // may be empty
};

class UpdateStager {
 public:
  explicit UpdateStager(UpdateStagerSettings settings);

  helperkit::UpdateJournal stage(const std::optional<helperkit::UpdateOffer>& offer);
  // The manifest of an acceptable offer.  Throws UpdateStageError or
  // helperkit::ReleaseManifestError.
  helperkit::ReleaseManifest verifyOffer(const helperkit::UpdateOffer& offer) const;

 private:
  helperkit::UpdateJournal run(const std::optional<helperkit::UpdateOffer>& offer);
  void stageOffer(const helperkit::UpdateOffer& offer, const helperkit::ReleaseManifest& manifest,
                  helperkit::UpdateJournal& journal);
  void persist(helperkit::UpdateJournal& journal) const;
  void removeStaging() const;

  const UpdateStagerSettings settings_;
  std::mutex lock_;
  std::optional<std::shared_future<helperkit::UpdateJournal>> inFlight_;  // guarded by lock_
};

// The journal's summary for an answer: phase, version, build and error,
// separated by single spaces (an absent field is empty).
std::string journalSummary(const helperkit::UpdateJournal& journal);

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_UPDATE_STAGER_H_
