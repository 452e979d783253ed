/*
 * Checks which seals SealedCodeSignatures accepts when CodeSeal has signed a bundle or a single
 * file. The tests share one pattern: build the code in a temporary folder, seal it with a
 * generated key, change the code, the seal's signer or the trust store, then ask validSignature
 * again. The answer depends both on the sealed files and on the store's key for the team the seal
 * names. Later tests cover a program's own team, the reading of seal text, and the command-line
 * signer, whose public key is put into the same store.
 */
#include "QuillmereHelperKit/code_signature.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "QuillmereHelperKit/base64.h"
#include "QuillmereHelperKit/testing/bundle_builder.h"
#include "QuillmereHelperKit/testing/code_seal_support.h"
#include "QuillmereHelperKit/testing/test_support.h"

namespace qm::helperkit {
namespace code_signature_test {
namespace {

using testing::TempFolder;
using testing::TestTrustStore;
using testing::putFile;

// Trusted from the start through team_; kOtherTeam has no key in the store until the signer tool
// test puts one there.
const std::string kTeam = "ABCDE12345";
const std::string kOtherTeam = "ZZZZZ99999";

// GoogleTest builds a new fixture for each test, so keys and store are new each time and a change
// to the store cannot reach another test.
class CodeSignatureTest : public ::testing::Test {
 protected:
  CodeSignatureTest() {
    store_.trust(kTeam, team_);
    // A seal without a team has a trusted key of its own, kept apart from the keys of the teams.
    // stranger_ is left out of the store on purpose.
    store_.trust(std::nullopt, unteamed_);
  }
  // Built anew on each call, so a check sees the store as it is now. The second path is the
  // running program, which only the ownTeam test needs, so here it names nothing that exists.
  SealedCodeSignatures signatures() const {
    return SealedCodeSignatures(store_.path(), "/nonexistent");
  }
  // A small bundle with a nested file.
  static void makeBundle(const std::string& b) {
    putFile(b + "/Contents/Info.plist", "<plist/>");
    putFile(b + "/Contents/MacOS/tool", "\xcf\xfa\xed\xfe rest", 0755);
  }

  P256PrivateKey team_ = P256PrivateKey::generate();
  P256PrivateKey unteamed_ = P256PrivateKey::generate();
  P256PrivateKey stranger_ = P256PrivateKey::generate();
  TestTrustStore store_;
};

TEST_F(CodeSignatureTest, SealedCodeVerifiesOnlyAsSealed) {
  namespace fs = std::filesystem;
  // One change made to a sealed bundle, and whether the seal must still hold afterwards.
  struct Case {
    const char* name;
    std::function<void(const std::string& bundle)> change;  // after sealing
    bool valid;
  };
  // Files, links and pipes that the seal does not know break it, as do changed or missing ones. An
  // empty folder does not, because it adds no file to compare.
  const Case cases[] = {
      {"as sealed", [](const std::string&) {}, true},
      {"a file changed", [](const std::string& b) { putFile(b + "/Contents/Info.plist", "<x/>"); },
       false},
      {"a file added", [](const std::string& b) { putFile(b + "/Contents/extra", ""); }, false},
      {"a file removed", [](const std::string& b) { fs::remove(b + "/Contents/MacOS/tool"); },
       false},
      {"a link added",
       [](const std::string& b) { fs::create_symlink("/etc/passwd", b + "/Contents/link"); },
       false},
      {"a pipe added",
       [](const std::string& b) { mkfifo((b + "/Contents/pipe").c_str(), 0644); }, false},
      {"seal changed",
       [](const std::string& b) { putFile(b + "/Contents/_CodeSignature/Seal", "e30.AAAA"); },
       false},
      {"seal removed",
       [](const std::string& b) { fs::remove(b + "/Contents/_CodeSignature/Seal"); }, false},
      {"an empty folder added",
       [](const std::string& b) { fs::create_directory(b + "/Contents/empty"); }, true},
  };
  for (const Case& c : cases) {
    // A folder and a seal for each case, so a failure can only come from that case's own change.
    TempFolder dir;
    const std::string bundle = dir / "x.kext";
    makeBundle(bundle);
    CodeSeal::sign(bundle, "com.example.x", kTeam, team_);
    c.change(bundle);
    std::optional<CodeSigningInformation> info = signatures().validSignature(bundle);
    EXPECT_EQ(info.has_value(), c.valid) << c.name;
    if (c.valid) {
      EXPECT_EQ(info, (CodeSigningInformation{"com.example.x", kTeam})) << c.name;
    }
  }
}

// Trust goes by team: the key must be the one the store holds for the team named in the seal. A
// key trusted for one team does not vouch for another, nor for a seal without a team, and the
// reverse fails too.
TEST_F(CodeSignatureTest, TheTeamsKeyMustHaveSigned) {
  TempFolder dir;
  const std::string file = dir / "tool";
  // The space after \xfe is needed: a "c" straight after it would be read as another digit of the
  // hexadecimal escape.
  putFile(file, "\xcf\xfa\xed\xfe code", 0755);
  const struct {
    const char* name;
    std::optional<std::string> team;
    const P256PrivateKey* key;
    std::optional<CodeSigningInformation> info;
  } cases[] = {
      {"team key", kTeam, &team_, CodeSigningInformation{"tool", kTeam}},
      {"no team", std::nullopt, &unteamed_, CodeSigningInformation{"tool", std::nullopt}},
      {"a stranger's key", kTeam, &stranger_, std::nullopt},
      {"another team's key", kTeam, &unteamed_, std::nullopt},
      {"a team not in the store", kOtherTeam, &team_, std::nullopt},
      {"no team, the team's key", std::nullopt, &team_, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case seals the same file again, so the check meets this case's seal and not the one
    // before.
    CodeSeal::sign(file, "tool", c.team, *c.key);
    EXPECT_EQ(signatures().validSignature(file), c.info) << c.name;
  }
  // Ten characters like kTeam, so it is the lower-case letters and not the length that sign
  // refuses.
  EXPECT_THROW(CodeSeal::sign(file, "tool", "lowercase1", team_), std::runtime_error);
  // A single file's seal covers that file.
  CodeSeal::sign(file, "tool", kTeam, team_);
  // "code" becomes "c0de", the same length, so the change shows only in the content and not in the
  // size.
  putFile(file, "\xcf\xfa\xed\xfe c0de", 0755);
  EXPECT_EQ(signatures().validSignature(file), std::nullopt);
  EXPECT_EQ(signatures().validSignature(dir / "missing"), std::nullopt);
}

// Needs to run as root: the chown calls below give the key file to another user and back, which an
// ordinary user may not do.
TEST_F(CodeSignatureTest, TheStoreMustBeRootsAlone) {
  TempFolder dir;
  const std::string file = dir / "tool";
  putFile(file, "code");
  CodeSeal::sign(file, "tool", kTeam, team_);
  // Shows that the seal holds before the store is touched, so the refusals below come from modes
  // and owners alone.
  ASSERT_TRUE(signatures().validSignature(file));
  EXPECT_FALSE(signatures().allowsUnteamed());
  store_.allowUnteamed();
  EXPECT_TRUE(signatures().allowsUnteamed());

  // A key file others may write, or a store folder others may write, is
  // not trusted.
  const std::string key = store_.path() + "/" + kTeam + ".pem";
  ASSERT_EQ(chmod(key.c_str(), 0666), 0);
  EXPECT_EQ(signatures().validSignature(file), std::nullopt);
  ASSERT_EQ(chmod(key.c_str(), 0644), 0);
  // The mode is back at 0644 by now, so the owner is the only thing wrong with the key file.
  ASSERT_EQ(chown(key.c_str(), 501, 20), 0);
  EXPECT_EQ(signatures().validSignature(file), std::nullopt);
  ASSERT_EQ(chown(key.c_str(), 0, 0), 0);
  // With owner and mode restored the key counts again, so the next refusal is due to the folder.
  ASSERT_TRUE(signatures().validSignature(file));
  ASSERT_EQ(chmod(store_.path().c_str(), 0777), 0);
  EXPECT_EQ(signatures().validSignature(file), std::nullopt);
  // The permission given by allowUnteamed is still in the store, but a folder others may write
  // makes it count for nothing.
  EXPECT_FALSE(signatures().allowsUnteamed());
  ASSERT_EQ(chmod(store_.path().c_str(), 0755), 0);
}

TEST_F(CodeSignatureTest, OwnTeamComesFromTheProgramsSeal) {
  TempFolder dir;
  const std::string program = dir / "helper";
  putFile(program, "\xcf\xfa\xed\xfe helper", 0755);
  EXPECT_EQ(SealedCodeSignatures(store_.path(), program).ownTeam(), std::nullopt);
  CodeSeal::sign(program, "com.marrowbylabs.quillmere.helper", kTeam, team_);
  // This object is kept across the change below, unlike the temporary ones, to show that its
  // answer stays. The first ownTeam call must come before the change, since that call settles the
  // answer.
  SealedCodeSignatures signatures(store_.path(), program);
  EXPECT_EQ(signatures.ownTeam(), kTeam);
  putFile(program, "changed", 0755);
  EXPECT_EQ(signatures.ownTeam(), kTeam);  // worked out once
  // A new object works the team out again and finds that the seal no longer matches the program.
  EXPECT_EQ(SealedCodeSignatures(store_.path(), program).ownTeam(), std::nullopt);
}

TEST_F(CodeSignatureTest, SealTextMustBeWhole) {
  TempFolder dir;
  putFile(dir / "tool", "code");
  CodeSeal::sign(dir / "tool", "tool", kTeam, team_);
  // A single file's seal lies beside it with ".seal" added, while a bundle keeps its seal in
  // Contents/_CodeSignature/Seal.
  const std::string good = testing::readText(dir / "tool.seal");
  std::optional<CodeSeal> seal = CodeSeal::read(good);
  ASSERT_TRUE(seal);
  EXPECT_EQ(seal->information, (CodeSigningInformation{"tool", kTeam}));
  EXPECT_EQ(seal->files.size(), 1u);
  const size_t dot = good.find('.');
  // CodeSeal::read checks the form and not the signature, as the last line of this test shows with
  // the same ending. The payloads below are therefore refused for their JSON.
  auto payload = [](const std::string& json) { return base64URLEncode(json) + ".AAAA"; };
  // The first three spoil the text around the dot: no second part, a dot too many, and "="
  // padding. Each of the others has one fault in its JSON, such as another version, no identifier
  // or a list for "files".
  for (const std::string& bad : {
           good.substr(0, dot), good + ".", good.substr(0, dot) + "=." + good.substr(dot + 1),
           payload(R"({"v":2,"identifier":"t","files":{}})"),
           payload(R"({"v":1,"files":{}})"),
           payload(R"({"v":1,"identifier":"t","team":"abc","files":{}})"),
           payload(R"({"v":1,"identifier":"t","files":{"a":1}})"),
           payload(R"({"v":1,"identifier":"t","files":[]})"),
           payload("[]"),
       }) {
    EXPECT_FALSE(CodeSeal::read(bad).has_value()) << bad;
  }
  // The smallest seal that reads: the team may be missing and "files" may be empty.
  EXPECT_TRUE(CodeSeal::read(payload(R"({"v":1,"identifier":"t","files":{}})")));
}

// Gives the command's exit code, or -1 when the shell did not exit normally, so that such an end
// never passes for one of the expected codes.
int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(CodeSignatureTest, TheSignerToolSealsFixtures) {
  TempFolder dir;
  const std::string tool = QM_CODESEAL;
  const std::string priv = dir / "team.pem", pub = dir / "team.pub.pem";
  ASSERT_EQ(run(tool + " key " + priv + " " + pub), 0);
  struct stat st;
  ASSERT_EQ(stat(priv.c_str(), &st), 0);
  // The mask keeps the set-ID and sticky bits too, so the private key must have exactly mode 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(run(tool + " key " + priv + " " + pub + " 2>/dev/null"), 1);  // never overwritten

  std::string pem;
  {
    std::ifstream in(pub);
    std::stringstream s;
    s << in.rdbuf();
    pem = s.str();
  }
  // The file name ties the key to the team: from here on the store trusts kOtherTeam through the
  // tool's new key.
  putFile(store_.path() + "/" + kOtherTeam + ".pem", pem, 0644);
  const std::string bundle = dir / "x.fs";
  makeBundle(bundle);
  // One command seals the inner tool and then names the bundle around it, so both get the same
  // identifier and team.
  EXPECT_EQ(run(tool + " sign --key " + priv + " --identifier com.example.fs --team " +
                kOtherTeam + " " + bundle + "/Contents/MacOS/tool " + bundle),
            0);
  EXPECT_EQ(signatures().validSignature(bundle),
            (CodeSigningInformation{"com.example.fs", kOtherTeam}));
  EXPECT_TRUE(signatures().validSignature(bundle + "/Contents/MacOS/tool"));
  // Relative paths are taken from the working folder.
  EXPECT_EQ(run("cd " + bundle + "/Contents && " + tool + " sign --key " + priv +
                " --identifier tool --team " + kOtherTeam + " MacOS/tool"),
            0);
  EXPECT_EQ(signatures().validSignature(bundle + "/Contents/MacOS/tool"),
            (CodeSigningInformation{"tool", kOtherTeam}));
  // Leaving out --key ends with 2, while a key file that does not exist ends with 1, like the
  // refused overwrite above.
  EXPECT_EQ(run(tool + " sign --identifier x " + bundle + " 2>/dev/null"), 2);
  EXPECT_EQ(run(tool + " sign --key " + dir / "missing.pem" + " --identifier x " + bundle +
                " 2>/dev/null"),
            1);
}

}  // namespace
}  // namespace code_signature_test
}  // namespace qm::helperkit
