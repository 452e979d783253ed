/*
 * Exercises the trust decisions on temporary files: requirements for callers, the check of a
 * running program, the seal of the bundled checker, the loading of tool profiles and the policy
 * file of the destructive right. Processes are played by a folder laid out like /proc, and seals
 * come from an object that gives one fixed answer whatever the path. Tests that depend on root's
 * ownership of files are skipped for other users. The registration test builds up one policy file
 * step by step, so its steps depend on their order.
 */
#include "QuillmereHelper/caller_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QuillmereHelper/helper_configuration.h"
#include "QuillmereHelper/testing/daemon_sandbox.h"
#include "QuillmereHelperKit/base64.h"
#include "QuillmereHelperKit/helper_protocol.h"

namespace qm::helper {
namespace {

namespace fs = std::filesystem;
using helperkit::CodeSigningInformation;
using helperkit::MDCode;

// Returns the same seal for every path, so a verdict depends on the given seal and on the files a
// test lays out. Its own team equals the default team of the check helper below.
class FixedSignatures final : public helperkit::CodeSignatures {
 public:
  explicit FixedSignatures(std::optional<CodeSigningInformation> info) : info_(std::move(info)) {}
  std::optional<CodeSigningInformation> validSignature(const std::string&) const override { return info_; }
  std::optional<std::string> ownTeam() const override { return "ABCDE12345"; }
  bool allowsUnteamed() const override { return false; }

 private:
  std::optional<CodeSigningInformation> info_;
};

TEST(CallerRequirementTest, OnlyForAPlainTeam) {
  // The expected text is spelled out and not built from the program's constants, so a change of
  // wording there fails here.
  EXPECT_EQ(callerRequirement(std::string("ABCDE12345")),
            "anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\" and (identifier "
            "\"com.marrowbylabs.quillmere\" or identifier \"com.marrowbylabs.quillmere.helper\")");
  // A hyphen is enough to have the team refused.
  EXPECT_EQ(callerRequirement(std::string("AB-CD")), std::nullopt);
  EXPECT_EQ(callerRequirement(std::string("")), std::nullopt);
  EXPECT_EQ(callerRequirement(std::nullopt), std::nullopt);
}

// A fake /proc with one process whose exe link points where a test says.
class CallerCodeCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-proc-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::create_directories(root + "/77");
    program = root + "/app";
    std::ofstream(program) << "program";
    // The link leads to an existing file, so the running image and the file at its path are one
    // inode and the check gets as far as the seal.
    fs::create_symlink(program, root + "/77/exe");
  }
  void TearDown() override { fs::remove_all(root); }
  std::optional<MDCode> check(const std::optional<CodeSigningInformation>& info, pid_t pid = 77,
                              const std::string& team = "ABCDE12345") {
    // Dereferences the requirement without a test, so the team given has to be non-empty and made
    // of letters and digits.
    return callerCodeCheck(*callerRequirement(team), pid, FixedSignatures(info), root);
  }
  std::string root, program;
};

TEST_F(CallerCodeCheckTest, Verdicts) {
  CodeSigningInformation app{"com.marrowbylabs.quillmere", "ABCDE12345"};
  CodeSigningInformation helper{"com.marrowbylabs.quillmere.helper", "ABCDE12345"};
  CodeSigningInformation other{"com.example.other", "ABCDE12345"};
  CodeSigningInformation otherTeam{"com.marrowbylabs.quillmere", "ZZZZZ99999"};
  EXPECT_EQ(check(app), std::nullopt);
  EXPECT_EQ(check(helper), std::nullopt);
  // The right team with a foreign identifier, then the right identifier with a foreign team:
  // neither half is enough alone.
  EXPECT_EQ(check(other), MDCode::H105);
  EXPECT_EQ(check(otherTeam), MDCode::H105);
  EXPECT_EQ(check(std::nullopt), MDCode::H105);
  // Just the folder 77 exists, so reading the link of 78 fails.
  EXPECT_EQ(check(app, 78), MDCode::H103);  // no such process
  // Lacks the fixed opening, so it is refused as unreadable although process and seal are good.
  EXPECT_EQ(callerCodeCheck("identifier \"x\"", 77, FixedSignatures(app), root), MDCode::H103);
  // The running image was replaced: the link names a deleted file.
  fs::remove(root + "/77/exe");
  // The link's text ends in the suffix and leads nowhere. If the suffix were not recognised before
  // the first stat, the answer would be H103.
  fs::create_symlink(program + " (deleted)", root + "/77/exe");
  EXPECT_EQ(check(app), MDCode::H104);
}

TEST_F(CallerCodeCheckTest, BundledCheckerTrust) {
  // FixedSignatures' own team is ABCDE12345.
  CodeSigningInformation ours{"com.marrowbylabs.quillmere.fsck", "ABCDE12345"};
  CodeSigningInformation theirs{"com.marrowbylabs.quillmere.fsck", "ZZZZZ99999"};
  CodeSigningInformation noTeam{"com.marrowbylabs.quillmere.fsck", std::nullopt};
  EXPECT_EQ(checkerTrustRefusal(program, FixedSignatures(ours)), std::nullopt);
  // Reduces a refusal to its code, and gives none when the checker may run.
  auto code = [&](const std::optional<CodeSigningInformation>& info, const std::string& path) {
    auto r = checkerTrustRefusal(path, FixedSignatures(info));
    return r ? std::optional<MDCode>(r->first) : std::nullopt;
  };
  EXPECT_EQ(code(theirs, program), MDCode::H131);
  // A missing team is not equal to ABCDE12345, so it counts as a different team and not as a
  // missing seal.
  EXPECT_EQ(code(noTeam, program), MDCode::H131);
  EXPECT_EQ(code(std::nullopt, program), MDCode::H129);
  // The seal would be accepted, which shows that the file's readability is tested first.
  EXPECT_EQ(code(ours, root + "/missing"), MDCode::H128);
  EXPECT_EQ(checkerTrustRefusal(program, FixedSignatures(std::nullopt))->second,
            "Refusing bundled fsck: invalid or missing code signature (" + program + ").");
}

TEST(ToolProfileTest, RootRunsRefuseProfilesOthersCouldChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "ownership rules need root";
  char tmpl[] = "/tmp/qm-profile-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string path = dir + "/profile.json";
  std::ofstream(path) << R"({"tools":{"diskutil":"/bin/true"},"log":"/tmp/x.log"})";
  // The second argument turns on the rules for a run as root. The same files are loaded with false
  // below to show which refusals depend on it.
  ToolProfile p = ToolProfile::load(path, true);
  EXPECT_EQ(p.tool("diskutil"), "/bin/true");
  // A tool the profile does not name keeps its default path.
  EXPECT_EQ(p.tool("hdiutil"), "/usr/bin/hdiutil");
  EXPECT_EQ(p.logPath, "/tmp/x.log");

  ::chmod(path.c_str(), 0666);
  EXPECT_THROW(ToolProfile::load(path, true), ProfileError);
  EXPECT_NO_THROW(ToolProfile::load(path, false));
  ::chmod(path.c_str(), 0644);
  // Writing again keeps the restored mode 0644, so the relative tool path is the one thing left to
  // refuse.
  std::ofstream(path) << R"({"tools":{"diskutil":"relative/tool"}})";
  EXPECT_THROW(ToolProfile::load(path, true), ProfileError);
  std::string writable = dir + "/tool";
  std::ofstream(writable) << "x";
  ::chmod(writable.c_str(), 0777);
  // Here the profile itself is in order, and the tool it names can be written by others.
  std::ofstream(path) << R"({"tools":{"diskutil":")" + writable + R"("}})";
  EXPECT_THROW(ToolProfile::load(path, true), ProfileError);
  fs::create_symlink(path, dir + "/link.json");
  // A link is refused even without the rules for root.
  EXPECT_THROW(ToolProfile::load(dir + "/link.json", false), ProfileError);
  fs::remove_all(dir);
}

#ifdef QM_TEST_CHANNEL
TEST(ToolProfileTest, TestBuildsTakeTheReleaseKeyAndDownloadServerOnlyFromRootsFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "ownership rules need root";
  char tmpl[] = "/tmp/qm-profile-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/profile.json", key = dir + "/release.pem", ca = dir + "/ca.pem";
  std::ofstream(key) << "key";
  std::ofstream(ca) << "ca";
  ::chmod(key.c_str(), 0644);
  ::chmod(ca.c_str(), 0644);
  std::ofstream(path) << nlohmann::json{{"testReleaseKey", key},
                                        {"testDownload", {{"connectTo", "h:443:127.0.0.1:9"}, {"caFile", ca}}}}
                             .dump();
  ToolProfile p = ToolProfile::load(path, true);
  // With both files at 0644 the profile loads, which gives the refusals below a good starting
  // point.
  EXPECT_EQ(p.testReleaseKey, key);
  EXPECT_EQ(p.testDownloadConnectTo, "h:443:127.0.0.1:9");
  EXPECT_EQ(p.testDownloadCAFile, ca);
  // Either file writable by others, or missing, is refused for a root run.
  for (const std::string& file : {key, ca}) {
    // Names the file in a failure message. The mode is put back at the end of each turn, so one
    // file at a time is at fault.
    SCOPED_TRACE(file);
    ::chmod(file.c_str(), 0666);
    EXPECT_THROW(ToolProfile::load(path, true), ProfileError);
    EXPECT_NO_THROW(ToolProfile::load(path, false));
    ::chmod(file.c_str(), 0644);
  }
  fs::remove(ca);
  EXPECT_THROW(ToolProfile::load(path, true), ProfileError);
  EXPECT_EQ(ToolProfile::defaults().testReleaseKey, "");
  fs::remove_all(dir);
}
#endif

TEST(DestructiveRightTest, RegistrationDefinesTheRuleOnceAndKeepsGrants) {
  if (::geteuid() != 0) GTEST_SKIP() << "the policy file is root's";
  char tmpl[] = "/tmp/qm-right-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ::chmod(dir.c_str(), 0755);
  const std::string policy = dir + "/policy", logPath = dir + "/log";
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  HelperLog log(logFd);
  // Reads the whole log again on each call and keeps its last line, the one written by the latest
  // registration.
  auto lastLine = [&] {
    std::string text = testing::slurpFile(logPath), last;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) last = l;
    return last;
  };
  const std::string right(helperkit::HelperProtocol::destructiveRight);
  const std::string rule = right + " rule authenticate-admin-nonshared\n";

  // No file yet: made with the rule.
  registerDestructiveRight(policy, log);
  // Just the end is compared, since the log puts text of its own in front of the message.
  EXPECT_THAT(lastLine(), ::testing::EndsWith(" authorization right " + right + ": registration result 0"));
  EXPECT_EQ(testing::slurpFile(policy), rule);
  // Again: already configured, the file untouched.
  struct stat before, after;
  ::stat(policy.c_str(), &before);
  registerDestructiveRight(policy, log);
  ::stat(policy.c_str(), &after);
  EXPECT_THAT(lastLine(), ::testing::EndsWith(": already configured"));
  // A file that is written anew and moved into place has a new inode, so an equal one shows that
  // nothing was rewritten.
  EXPECT_EQ(before.st_ino, after.st_ino);
  // A rule of two names is rewritten; the grants stay and still grant.
  std::ofstream(policy) << right << " 1000\n" << right << " rule authenticate-admin allow\n";
  // The rule found has four words and is not the expected definition. The grant goes to the kept
  // lines, which come first in the new file.
  registerDestructiveRight(policy, log);
  EXPECT_THAT(lastLine(), ::testing::EndsWith(": registration result 0"));
  EXPECT_EQ(testing::slurpFile(policy), right + " 1000\n" + rule);
  // Opened on the same key file that the object under test uses, so a form minted here verifies
  // there.
  auto authority = helperkit::AuthorizationAuthority::open(dir + "/key", 0);
  DestructiveAuthorization check(dir + "/key", policy, log);
  helperkit::AuthorizationExternalForm form = authority->mint(1000, right);
  // With consume set, the form is verified twice, first without and then with using it up, and the
  // kept grant for uid 1000 is read in between.
  EXPECT_TRUE(check.isAuthorized(helperkit::SecretText(helperkit::base64Encode(form.data(), form.size())), 1000, true));
  // A file others could have written is not trusted and not touched.
  ::chmod(policy.c_str(), 0666);
  registerDestructiveRight(policy, log);
  // The file exists, so it is not taken for a missing one and replaced. The call logs the failure
  // and leaves the contents alone.
  EXPECT_THAT(lastLine(), ::testing::EndsWith(": could not create authorization (-60008)"));
  EXPECT_EQ(testing::slurpFile(policy), right + " 1000\n" + rule);
  ::close(logFd);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qm::helper
