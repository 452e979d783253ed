/*
 * Runs the stager end to end on real archives, manifests and folders below a temporary root. The
 * fixture builds and seals an app, zips it, signs a manifest for the bytes and lets a counting
 * downloader copy the zip in place of a network fetch. Tests then compare the returned journal,
 * the journal file, the staging folder and the number of downloads. stager() makes a new object on
 * each call, so what carries over within a test is on disk or in the shared downloader. The last
 * tests exercise the local file copy, the bundle check and the release channel lookup directly.
 */
#include "QuillmereHelper/update_stager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "QuillmereHelper/failure_codes.h"
#include "QuillmereHelper/testing/update_fixture.h"
#include "QuillmereHelper/update_stage_error.h"
#include "QuillmereHelperKit/testing/code_seal_support.h"

namespace qm::helper {
namespace {

using helperkit::AddonTrust;
using helperkit::P256PrivateKey;
using helperkit::ReleaseChannel;
using helperkit::SealedCodeSignatures;
using helperkit::UpdateJournal;
using helperkit::UpdateOffer;
using helperkit::testing::putFile;
using helperkit::testing::readText;
using helperkit::testing::TempFolder;
using helperkit::testing::TestTrustStore;
using helperkit::testing::writeText;
using testing::AppRecipe;
using testing::ZipEntry;
using Phase = UpdateJournal::Phase;
namespace fs = std::filesystem;

const std::string kApp = testing::kAppFolderName;

// Counts the copies it makes; can hold the first one until released.
class CountingDownloader final : public UpdateDownloading {
 public:
  explicit CountingDownloader(std::string source) : local_(std::move(source)) {}
  void download(const std::string& url, const std::string& destination, int64_t maxBytes) override {
    // Counted before the wait, so a test can tell that a staging has reached its download while
    // the gate still holds it there.
    ++count;
    // A shared future stays ready once released, so later downloads pass the gate without
    // stopping. It must be set before a staging starts, as nothing guards it.
    if (gate) gate->wait();
    local_.download(url, destination, maxBytes);
  }
  std::atomic<int> count{0};
  std::optional<std::shared_future<void>> gate;

 private:
  LocalFileDownloader local_;
};

class UpdateStagerTest : public ::testing::Test {
 protected:
  UpdateStagerTest() {
    // Both teams are registered in the store, so the case sealed by the stranger differs from a
    // good app in its team and not in having an unregistered key.
    store_.trust(testing::kUpdateTeam, team_);
    store_.trust(kStrangerTeam, stranger_);
    mkdir((root_ / "Applications").c_str(), 0755);
    // Stands outside the staging folder as the target of escaping archive entries. Seen from
    // "unpacked", "../../../sentinel/x" climbs over the staging folder and Applications to the
    // root, and would land here.
    putFile(root_ / "sentinel/keep", "untouched");
  }

  // A sealed release of `recipe`, built in its own folder.
  std::vector<ZipEntry> release(const AppRecipe& recipe, const P256PrivateKey* key = nullptr) {
    // The counter gives each release a folder of its own, "build-1", "build-2" and so on, so files
    // of one recipe do not end up under the seal of another.
    const std::string app = root_ / ("build-" + std::to_string(++builds_)) + "/" + kApp;
    testing::buildApp(app, recipe);
    // Sealing has to come after building: a file added later breaks the seal, as the bundle check
    // test shows.
    testing::sealApp(app, key ? *key : team_);
    return testing::appEntries(app);
  }

  UpdateStager stager(ArchiveLimits limits = {}, std::optional<std::string> channel = "test") {
    UpdateStagerSettings s;
    s.staging = staging();
    s.journalPath = journalPath();
    // One key id is accepted. A manifest that names another id fails as unknownKey, and one that
    // names this id but was signed with a different key fails as invalidSignature.
    s.trusted = {{"rel-1", release_.publicKey()}};
    s.ownTeam = testing::kUpdateTeam;
    // One below the default recipe's build 101, so a default offer is just new enough and a recipe
    // with build 100 is not.
    s.runningBuild = 100;
    s.bundleID = testing::kUpdateBundleID;
    // The patch level matters: a minimum of "14.0.5" is just met and "14.1" is not.
    s.osVersion = {14, 0, 5};
    s.downloader = downloader_;
    s.unpacker = std::make_shared<ArchiveUnpacker>(limits);
    s.checker = std::make_shared<SystemUpdateBundleChecker>(trust_, std::move(channel));
    // A fixed clock, so that the journal's timestamp does not depend on when the tests run.
    s.now = [] { return helperkit::UTCSeconds(std::chrono::seconds(1800000000)); };
    // Returned as a temporary that is built in the caller's place. The mutex inside makes
    // UpdateStager neither copyable nor movable, so returning a named local would not compile.
    return UpdateStager(std::move(s));
  }

  // Stages `zip` as the download of an offer whose manifest signs
  // `signedZip` (the same bytes unless given).
  UpdateJournal stageZip(const std::string& zip, const AppRecipe& recipe = {},
                         const std::optional<std::string>& signedZip = std::nullopt, ArchiveLimits limits = {}) {
    // The downloader copies from this path whatever the offer says. The offer's URL still has to
    // pass verifyOffer() before the copy is reached.
    writeText(archivePath(), zip);
    // Signing other bytes than those delivered makes the size or hash check fail. With the same
    // bytes that check passes, and a bad archive has to be caught by a later step.
    const std::string manifest = testing::signManifest(signedZip.value_or(zip), recipe, release_);
    return stager(limits).stage(testing::offerFor(recipe, manifest));
  }

  std::string staging() const { return root_ / "Applications/.Marrowby Drive Update"; }
  std::string payload() const { return staging() + "/payload"; }
  std::string journalPath() const { return root_ / "Update/journal.json"; }
  std::string archivePath() const { return root_ / "offered.zip"; }
  // Lists paths only, so comparing two lists shows files that were added or removed. A changed
  // content has to be checked separately.
  std::vector<std::string> sentinel() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "sentinel")) names.push_back(e.path().string());
    return names;
  }

  static inline const std::string kStrangerTeam = "ZZZZZ99999";
  // Members are initialised in this order, and it matters: archivePath() reads root_ for
  // downloader_, signatures_ needs store_, and trust_ needs signatures_.
  TempFolder root_;
  TestTrustStore store_;
  P256PrivateKey team_ = P256PrivateKey::generate();
  P256PrivateKey stranger_ = P256PrivateKey::generate();
  P256PrivateKey release_ = P256PrivateKey::generate();
  SealedCodeSignatures signatures_{store_.path(), "/nonexistent"};
  AddonTrust trust_{signatures_};
  std::shared_ptr<CountingDownloader> downloader_ = std::make_shared<CountingDownloader>(archivePath());
  int builds_ = 0;
};

TEST_F(UpdateStagerTest, AReleaseIsStagedOwnedByRootWithoutWriteBitsAndTheRestCleanedUp) {
  std::vector<ZipEntry> entries = release({});
  // Loose modes in the archive are tightened: group and other write go.
  for (ZipEntry& e : entries) {
    if (e.name == kApp + "/Contents/Resources/readme.txt") e.perm = 0666;
    if (e.name == kApp + "/Contents/MacOS/QuillmereApp") e.perm = 0777;
  }
  UpdateJournal j = stageZip(testing::writeZip(entries));
  ASSERT_EQ(j.phase, Phase::staged) << j.error.value_or("");
  EXPECT_EQ(j.stagedApp, payload());
  EXPECT_EQ(j.build, 101);
  EXPECT_EQ(j.version, "1.0.1");
  EXPECT_FALSE(j.error);
  // Holds because persist() sets the time in the same journal that it writes and stage() returns.
  EXPECT_EQ(UpdateJournal::read(journalPath()), j);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(staging())) left.push_back(e.path().filename());
  // archive.zip and the "unpacked" folder must be gone once the app has been moved out and
  // checked.
  EXPECT_EQ(left, std::vector<std::string>{"payload"});
  struct stat st {};
  ASSERT_EQ(stat((payload() + "/Contents/Resources/readme.txt").c_str(), &st), 0);
  // 0666 without the write bits for group and others (022) is 0644, and 0777 becomes 0755 the same
  // way. The mask 07777 also shows that no set-id or sticky bit is present.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat((payload() + "/Contents/MacOS/QuillmereApp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat(payload().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Handing files to root takes root's rights, so the owner is checked only when the test has
  // them.
  if (geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 0u);
  }
  // The line ends in a space because the separator before the absent error is still written.
  EXPECT_EQ(journalSummary(j), "staged 1.0.1 101 ");

  // The same offer again fetches nothing; once the payload is gone it does.
  const UpdateOffer offer = testing::offerFor({}, *j.manifest);
  // This is a new stager, so it can only know of the staged app from the journal file and the
  // payload folder.
  EXPECT_EQ(stager().stage(offer).phase, Phase::staged);
  EXPECT_EQ(downloader_->count, 1);
  // The journal still says staged, but run() also looks for the folder, so this sends the offer
  // through the whole staging again.
  fs::remove_all(payload());
  EXPECT_EQ(stager().stage(offer).phase, Phase::staged);
  EXPECT_EQ(downloader_->count, 2);
}

// Every archive here must end failed with its code, leave no staging folder
// and write nothing outside it.
TEST_F(UpdateStagerTest, HostileOrDamagedArchivesFailCleanly) {
  const std::vector<ZipEntry> good = release({});
  const std::string goodZip = testing::writeZip(good);
  const std::string outside = root_ / "sentinel";
  // Adds entries to an otherwise good app, so the added ones are the only reason for the archive
  // to fail.
  auto with = [&](std::vector<ZipEntry> extra) {
    std::vector<ZipEntry> all = good;
    all.insert(all.end(), extra.begin(), extra.end());
    return testing::writeZip(all);
  };
  std::string flipped = goodZip;
  // Flipping one bit leaves the length alone, so the size check passes and the hash has to catch
  // it.
  flipped[flipped.size() / 2] ^= 0x01;
  std::string corrupt = goodZip;
  // Overwrites 20 bytes in place. The manifest is signed for these damaged bytes, so size and hash
  // agree and it falls to the unpacker to refuse them.
  corrupt.replace(corrupt.size() - 40, 20, std::string(20, 'x'));  // the central directory
  std::vector<ZipEntry> many = good;
  // The 60 small files exceed the limit of 50 entries set below while adding only 60 bytes, so the
  // entry limit is hit and not the size limit.
  for (int i = 0; i < 60; ++i) many.push_back({kApp + "/Contents/f" + std::to_string(i), S_IFREG, 0644, "x"});

  struct Case {
    const char* what;
    std::string zip;
    std::optional<std::string> signedZip;  // when the manifest signs other bytes
    const char* code;
    const char* text;  // part of the error
  };
  // The expected text tells which step refused the archive. Cases with signedZip stop at the size
  // or hash check, the others at the unpacker, at the look at the unpacked contents or at the
  // seal. In the top-level case the names come back in byte order, "." before "M" before "_".
  const Case cases[] = {
      {"truncated", goodZip.substr(0, goodZip.size() / 2), goodZip, "archive", "size"},
      {"one byte flipped", flipped, goodZip, "archive", "SHA-256"},
      {"one byte short", goodZip.substr(0, goodZip.size() - 1), goodZip, "archive", "size"},
      {"one byte long", goodZip + "x", goodZip, "archive", "size"},
      {"signed but corrupt", corrupt, std::nullopt, "archive", "not a readable zip"},
      {"extra top-level entry", with({{"__MACOSX/", S_IFDIR, 0755, ""}, {"._" + kApp, S_IFREG, 0644, "rsrc"}}),
       std::nullopt, "archive", "unexpected contents [\"._Marrowby Drive.app\", \"Marrowby Drive.app\", \"__MACOSX\"]"},
      {"the app a link", testing::writeZip({{kApp, S_IFLNK, 0777, "/"}}), std::nullopt, "archive", "link entry"},
      {"the app a plain file", testing::writeZip({{kApp, S_IFREG, 0644, "plain"}}), std::nullopt, "archive",
       "not a folder"},
      {"dot-dot", with({{"../../../sentinel/x", S_IFREG, 0644, "evil"}}), std::nullopt, "archive", "unsafe path"},
      {"absolute", with({{outside + "/x", S_IFREG, 0644, "evil"}}), std::nullopt, "archive", "absolute path"},
      {"dot-dot inside the app", with({{kApp + "/../../../sentinel/x", S_IFREG, 0644, "evil"}}), std::nullopt,
       "archive", "unsafe path"},
      {"a link out and a file through it",
       with({{kApp + "/Contents/out", S_IFLNK, 0777, outside}, {kApp + "/Contents/out/x", S_IFREG, 0644, "evil"}}),
       std::nullopt, "archive", "link entry"},
      // The zip reader gives a FIFO entry as a plain file; the seal refuses it.
      {"FIFO", with({{kApp + "/Contents/pipe", S_IFIFO, 0644, ""}}), std::nullopt, "bundle", "code signature"},
      {"device", with({{kApp + "/Contents/disk", S_IFCHR, 0644, ""}}), std::nullopt, "archive", "special file"},
      {"set-uid file", with({{kApp + "/Contents/MacOS/su", S_IFREG, 04755, "x"}}), std::nullopt, "archive",
       "set-uid"},
      {"zeros bomb", with({{kApp + "/Contents/zeros", S_IFREG, 0644, std::string(4 << 20, '\0')}}), std::nullopt,
       "archive", "larger than"},
      {"too many entries", testing::writeZip(many), std::nullopt, "archive", "more than 50 entries"},
  };
  ArchiveLimits limits;
  // 1 MiB in total, which the 4 MiB of zeros exceeds although they compress to very little.
  limits.maxTotalBytes = 1 << 20;
  limits.maxEntries = 50;
  const std::vector<std::string> before = sentinel();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateJournal j = stageZip(c.zip, {}, c.signedZip, limits);
    EXPECT_EQ(j.phase, Phase::failed);
    EXPECT_EQ(j.errorCode, c.code);
    EXPECT_NE(j.error.value_or("").find(c.text), std::string::npos) << j.error.value_or("");
    EXPECT_FALSE(j.stagedApp);
    // Looks at the name itself, so even a dangling link left in place of the staging folder would
    // fail the test.
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging())));
    EXPECT_EQ(sentinel(), before);
    EXPECT_EQ(readText(outside + "/keep"), "untouched");
    // A failure has to reach the file as well, with the same error and code as the returned
    // journal.
    EXPECT_EQ(UpdateJournal::read(journalPath()), j);
  }
}

TEST_F(UpdateStagerTest, OffersAreCheckedBeforeAnythingIsFetched) {
  const std::string zip = testing::writeZip(release({}));
  // Changes one property of the manifest at a time. The zip stays the same because these offers
  // are meant to be refused before its bytes matter.
  auto manifest = [&](const AppRecipe& recipe, const std::string& minimum = "14.0",
                      const std::string& team = testing::kUpdateTeam, const P256PrivateKey* key = nullptr,
                      const std::string& kid = "rel-1") {
    return testing::signManifest(zip, recipe, key ? *key : release_, kid, minimum, team);
  };
  const P256PrivateKey testKey = P256PrivateKey::generate();
  AppRecipe sameBuild;
  // Equal to the running build, the closest case that must still be refused as not newer.
  sameBuild.build = 100;
  AppRecipe otherID;
  otherID.bundleID = "com.example.other";
  const std::string good = manifest({});
  // Pairs any manifest with the default recipe's offer, so a difference between the two comes from
  // the manifest or from an edit made afterwards.
  auto offer = [&](std::string m) { return testing::offerFor({}, std::move(m)); };
  auto at = [&](std::string url) {
    UpdateOffer o = offer(good);
    o.url = std::move(url);
    return o;
  };
  const std::string base = "https://downloads.marrowbylabs.example/downloads/drive/";
  struct Case {
    const char* what;
    UpdateOffer offer;
    const char* code;
    const char* error;  // the whole sentence, or empty to skip
  };
  UpdateOffer otherVersion = offer(good);
  // Edited after signing: the offer now says 1.0.2 while its manifest still says 1.0.1.
  otherVersion.version = "1.0.2";
  UpdateOffer otherBuild = offer(good);
  otherBuild.build = 102;
  // Each offer passes the checks that verifyOffer() makes before the one it is meant to fail, so
  // the code identifies that check. The address cases therefore carry a manifest that is good in
  // every other respect, because the URL is looked at last.
  const Case cases[] = {
      {"version differs", otherVersion, "offerMismatch", "The update offer does not match its manifest (version)."},
      {"build differs", otherBuild, "offerMismatch", "The update offer does not match its manifest (build)."},
      {"not newer", testing::offerFor(sameBuild, manifest(sameBuild)), "notNewer",
       "The offered build is not newer than the running one."},
      {"other bundle id", testing::offerFor(otherID, manifest(otherID)), "wrongProduct",
       "The update is not for this app (bundle id com.example.other)."},
      {"other team", offer(manifest({}, "14.0", kStrangerTeam)), "wrongProduct",
       "The update is not for this app (team ZZZZZ99999)."},
      {"system too old", offer(manifest({}, "14.1")), "macOSTooOld", "This update needs macOS 14.1 or later."},
      {"a key this channel does not trust", offer(manifest({}, "14.0", testing::kUpdateTeam, &testKey, "reltest-1")),
       "unknownKey", ""},
      {"signed by another key", offer(manifest({}, "14.0", testing::kUpdateTeam, &testKey)), "invalidSignature", ""},
      {"http", at("http://downloads.marrowbylabs.example/downloads/drive/MarrowbyDrive-1.0.1.zip"), "badURL",
       "The update download address is not ours."},
      {"a port", at("https://downloads.marrowbylabs.example:8443/d/MarrowbyDrive-1.0.1.zip"), "badURL", ""},
      {"a user", at("https://x@downloads.marrowbylabs.example/d/MarrowbyDrive-1.0.1.zip"), "badURL", ""},
      {"another host", at("https://downloads.example.org/d/MarrowbyDrive-1.0.1.zip"), "badURL", ""},
      {"another archive name", at(base + "MarrowbyDrive-1.0.0.zip"), "badURL", ""},
  };
  writeText(archivePath(), zip);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateJournal j = stager().stage(c.offer);
    EXPECT_EQ(j.phase, Phase::failed);
    EXPECT_EQ(j.errorCode, c.code);
    // An empty string starts with its terminating zero, so cases without a sentence skip the
    // comparison.
    if (*c.error) {
      EXPECT_EQ(j.error, c.error);
    }
    EXPECT_FALSE(j.version);  // a refused offer leaves the journal's release fields alone
  }
  // The downloader counts before it copies, so zero means that it was never called, not merely
  // that a copy failed.
  EXPECT_EQ(downloader_->count, 0);
  EXPECT_FALSE(fs::exists(staging()));

  // Minimum versions "14" and "14.0.5" pass on 14.0.5, as does a percent-encoded name.
  for (const char* minimum : {"14", "13", "14.0.5"}) {
    SCOPED_TRACE(minimum);
    // "14" is read as 14.0.0 and "13" has a lower major number. "14.0.5" equals the running
    // system, which is not older than itself.
    EXPECT_NO_THROW(stager().verifyOffer(offer(manifest({}, minimum))));
  }
  UpdateOffer encoded = offer(good);
  // "%2D" decodes to 2 * 16 + 13 = 45, the hyphen, and "?x=1" is cut off before the name is
  // compared.
  encoded.url = base + "MarrowbyDrive%2D1.0.1.zip?x=1";
  EXPECT_NO_THROW(stager().verifyOffer(encoded));
}

TEST_F(UpdateStagerTest, WithoutAnOfferASettledJournalGoesBackToIdleAndAnInstallIsLeftAlone) {
  UpdateJournal staged;
  staged.phase = Phase::staged;
  // 100 >= 100 counts as settled, so the equal build is the boundary at which the journal is
  // reset.
  staged.build = 100;  // not newer than the running build
  staged.stagedApp = payload();
  staged.lastResult = helperkit::UpdateResult{};
  staged.lastResult->outcome = helperkit::UpdateResult::Outcome::done;
  staged.write(journalPath());
  // Gives the reset something to delete, so that the missing folder below proves removeStaging()
  // ran.
  putFile(payload() + "/x", "old");
  UpdateJournal j = stager().stage(std::nullopt);
  EXPECT_EQ(j.phase, Phase::idle);
  EXPECT_FALSE(j.build);
  // The last result is the one field copied into the fresh journal; the build and the staged path
  // are not.
  EXPECT_EQ(j.lastResult, staged.lastResult);
  EXPECT_FALSE(fs::exists(staging()));

  staged.build = 101;  // newer: kept, only stamped again
  // Cleared so that the time found afterwards can only come from persist() in this call.
  staged.updatedAt.reset();
  staged.write(journalPath());
  j = stager().stage(std::nullopt);
  EXPECT_EQ(j.phase, Phase::staged);
  EXPECT_EQ(j.build, 101);
  EXPECT_TRUE(j.updatedAt);

  // Both phases count as installing, an unknown one included, so a phase the helper cannot
  // interpret is left alone as well.
  for (Phase installing : {Phase::swapping, Phase::unknown}) {
    UpdateJournal busy;
    busy.phase = installing;
    busy.build = 90;
    busy.write(journalPath());
    const std::string bytes = readText(journalPath());
    EXPECT_EQ(stager().stage(std::nullopt).phase, installing);
    // "x" is no valid manifest and would fail at parsing. The unchanged phase shows that run()
    // returns before it looks at the offer.
    EXPECT_EQ(stager().stage(testing::offerFor({}, "x")).phase, installing);
    // Comparing the bytes also rules out a rewrite that changes nothing but the timestamp.
    EXPECT_EQ(readText(journalPath()), bytes);
  }
}

TEST_F(UpdateStagerTest, ASecondStageJoinsTheOneInFlight) {
  const std::string zip = testing::writeZip(release({}));
  writeText(archivePath(), zip);
  std::promise<void> open;
  downloader_->gate = open.get_future().share();
  // Both calls must use this one object, because the staging in flight is remembered per stager.
  UpdateStager s = stager();
  const UpdateOffer offer = testing::offerFor({}, testing::signManifest(zip, {}, release_));
  auto first = std::async(std::launch::async, [&] { return s.stage(offer); });
  while (downloader_->count == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Passes no offer, which differs from the first call, so the result shows whose request was
  // carried out.
  auto second = std::async(std::launch::async, [&] { return s.stage(std::nullopt); });
  // Gives the second call time to find the staging in flight and wait on it while the gate is
  // still closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  open.set_value();
  EXPECT_EQ(first.get().phase, Phase::staged);
  EXPECT_EQ(second.get().phase, Phase::staged);  // the offer's result, not an idle reset
  EXPECT_EQ(downloader_->count, 1);
}

TEST_F(UpdateStagerTest, LocalArchivesMustBeRegularFilesOpenedWithoutBlocking) {
  const std::string fifo = root_ / "fifo";
  // Nothing ever writes to this FIFO, so an ordinary open for reading would wait forever and hang
  // the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string link = root_ / "link";
  writeText(archivePath(), "zip");
  fs::create_symlink(archivePath(), link);
  for (const std::string& source : {fifo, link, std::string("/dev/zero")}) {
    SCOPED_TRACE(source);
    LocalFileDownloader d(source);
    // The link is refused by open() itself. The FIFO and /dev/zero do open and are then turned
    // away for not being regular files.
    EXPECT_ANY_THROW(d.download("", root_ / "out.zip", 10));
  }
  // A large file is copied only up to one byte past the expected size.
  writeText(archivePath(), std::string(1000, 'z'));
  LocalFileDownloader(archivePath()).download("", root_ / "out.zip", 10);
  // 10 + 1 bytes out of 1000: enough for a later size check to notice the excess.
  EXPECT_EQ(fs::file_size(root_ / "out.zip"), 11u);
}

TEST_F(UpdateStagerTest, TheBundleCheckNamesWhatDiffers) {
  // Fills in the fields by hand without signing, since the checker is given an already parsed
  // manifest and does not see its signature.
  auto manifestFor = [](const AppRecipe& recipe) {
    helperkit::ReleaseManifest m;
    m.version = recipe.version;
    m.build = recipe.build;
    m.bundleID = recipe.bundleID;
    m.teamID = testing::kUpdateTeam;
    return m;
  };
  const std::string signature = SystemUpdateBundleChecker::kSignatureFailure;
  const std::string version = SystemUpdateBundleChecker::kVersionFailure;
  const std::string channel = "another release channel (this app: test)";
  AppRecipe live;
  // The app and its module both get the other channel, so the two agree with each other and differ
  // only from the helper's.
  live.channel = live.moduleChannel = "live";
  AppRecipe noModulePlist;
  noModulePlist.moduleChannel.reset();
  AppRecipe build120;
  build120.build = 120;
  AppRecipe otherID;
  otherID.bundleID = "com.example.other";
  struct Case {
    const char* what;
    AppRecipe built;
    // Changes the app once it is sealed; a null function leaves it as built. Sealing it again here
    // replaces the first seal with one by another team or under another identifier.
    std::function<void(const std::string& app)> change;  // after sealing
    std::optional<std::string> checkerChannel;
    std::string expected;  // the payload, empty when the app passes
  };
  const P256PrivateKey& stranger = stranger_;
  const P256PrivateKey& team = team_;
  const Case cases[] = {
      {"a good app", {}, nullptr, "test", ""},
      {"sealed by another team",
       {},
       [&](const std::string& app) { testing::sealApp(app, stranger, testing::kUpdateBundleID, kStrangerTeam); },
       "test",
       signature},
      {"sealed under another identifier",
       {},
       [&](const std::string& app) { testing::sealApp(app, team, "com.example.other"); },
       "test",
       signature},
      {"unsealed", {}, [](const std::string& app) { fs::remove_all(app + "/Contents/_CodeSignature"); }, "test",
       signature},
      {"a file added after sealing", {}, [](const std::string& app) { putFile(app + "/Contents/extra", "x"); },
       "test", signature},
      {"build 120 against 121", build120, nullptr, "test", version},
      {"another identifier in Info.plist", otherID, nullptr, "test", version},
      {"a live app for a test helper", live, nullptr, "test", channel},
      {"the module without Info.plist", noModulePlist, nullptr, "test", channel},
      {"no channel to compare", live, nullptr, std::nullopt, ""},
  };
  AppRecipe wanted;
  wanted.build = 121;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string app = root_ / ("check-" + std::to_string(++builds_)) + "/" + kApp;
    AppRecipe recipe = c.built;
    // A recipe still at the default build is raised to 121 to match the manifest. build120 keeps
    // its own number and so stays the one case that differs in build.
    if (recipe.build == AppRecipe{}.build) recipe.build = 121;
    testing::buildApp(app, recipe);
    testing::sealApp(app, team_);
    if (c.change) c.change(app);
    AppRecipe expectedRecipe = wanted;
    // The manifest asks for the usual bundle id whatever the app was built with, so the case with
    // another identifier is a real mismatch.
    expectedRecipe.bundleID = testing::kUpdateBundleID;
    SystemUpdateBundleChecker checker(trust_, c.checkerChannel);
    try {
      checker.check(app, manifestFor(expectedRecipe), testing::kUpdateTeam);
      // Reached only when the check passes, so a case that expects a failure fails here. In the
      // catch below, an empty expectation cannot match a real error in the same way.
      EXPECT_EQ(c.expected, "");
    } catch (const UpdateStageError& e) {
      EXPECT_EQ(e, UpdateStageError::bundle(c.expected));
    }
  }
  // The platform's assessment runs last, when there is one.
  const std::string app = root_ / ("assessed/" + kApp);
  AppRecipe recipe;
  recipe.build = 121;
  testing::buildApp(app, recipe);
  testing::sealApp(app, team_);
  // The app is good in every other respect, so the refusal can only come from this callback. Its
  // error must be the assessment's own.
  SystemUpdateBundleChecker refusing(trust_, "test", [](const std::string&) { return false; });
  EXPECT_EQ(helperkit::testing::errorOf<UpdateStageError>([&] {
              refusing.check(app, manifestFor(recipe), std::nullopt);
            }),
            UpdateStageError::bundle(SystemUpdateBundleChecker::kAssessmentFailure));
}

TEST(UpdateReleaseChannel, AMissingEntryInsideABundleIsLiveAndOtherValuesAreErrors) {
  TempFolder dir;
  // The location counts as much as the plist: the channel is read from Info.plist only for a
  // program inside an .app folder.
  const std::string exe = dir / "Marrowby Drive.app/Contents/MacOS/quillmere-helper";
  putFile(exe, "x", 0755);
  struct Case {
    const char* what;
    std::optional<std::string> plist;  // none: no Info.plist
    std::optional<ReleaseChannel> expected;  // none: an error
  };
  const Case cases[] = {
      {"test", helperkit::testing::infoPlistText({{"MarrowbyReleaseChannel", "test"}}), ReleaseChannel::test},
      {"live", helperkit::testing::infoPlistText({{"MarrowbyReleaseChannel", "live"}}), ReleaseChannel::live},
      {"no entry", helperkit::testing::infoPlistText({{"CFBundleVersion", "100"}}), ReleaseChannel::live},
      {"capital L", helperkit::testing::infoPlistText({{"MarrowbyReleaseChannel", "Live"}}), std::nullopt},
      {"not a property list", std::string("garbage"), std::nullopt},
      {"no Info.plist", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the file of the case before, or the case without Info.plist would read a leftover
    // one.
    fs::remove(dir / "Marrowby Drive.app/Contents/Info.plist");
    if (c.plist) putFile(dir / "Marrowby Drive.app/Contents/Info.plist", *c.plist);
    if (c.expected) {
      // The fallback passed in is test, so a result of live for the missing entry shows that the
      // fallback does not apply inside a bundle.
      EXPECT_EQ(releaseChannelOf(exe, ReleaseChannel::test), *c.expected);
    } else {
      // An unreadable or unknown value must be an error and must not fall back quietly to a
      // channel. "Live" with a capital is such a value.
      EXPECT_THROW(releaseChannelOf(exe, ReleaseChannel::test), UpdateError);
    }
  }
  // Outside a bundle the caller's choice holds.
  for (ReleaseChannel outside : {ReleaseChannel::test, ReleaseChannel::live}) {
    EXPECT_EQ(releaseChannelOf(dir / "bin/quillmere-helper", outside), outside);
    // The folders look like a bundle's, but the outer one lacks the .app ending, so the caller's
    // choice still holds. The same goes for a missing path.
    EXPECT_EQ(releaseChannelOf(dir / "Marrowby Drive/Contents/MacOS/x", outside), outside);
    EXPECT_EQ(releaseChannelOf(std::nullopt, outside), outside);
  }
}

}  // namespace
}  // namespace qm::helper
