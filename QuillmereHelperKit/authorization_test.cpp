/*
 * Tests the minting and checking of authorization forms, the key file behind them, and the client
 * calls that prompt for a right. The fixture gives each test a fresh folder for the key and a
 * clock that moves only when told to, so expiry can be hit to the second. The prompting tests
 * build on it with a scripted answer in place of a user, and hand the resulting form back to the
 * same authority to see what it grants. Recording services with no authority behind them show that
 * a session is freed and which flags it was asked with.
 */
#include "QuillmereHelperKit/authorization.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "QuillmereHelperKit/testing/test_support.h"

#include "QuillmereHelperKit/base64.h"
#include "QuillmereHelperKit/product_ids.h"
#include "platform/log/log.h"

namespace qm::helperkit {

namespace {

namespace fs = std::filesystem;
using Verdict = AuthorizationAuthority::Verdict;

const std::string kRight(ProductIDs::destructiveRight);
// The uid that forms are minted for. It need not be the uid running the tests, which matters only
// as the key file's owner.
constexpr uid_t kUser = 501;

class AuthorizationTest : public ::testing::Test {
 protected:
  // The new folder holds no key, so the first call of authority() makes one.
  void SetUp() override {
    folder_ = std::make_unique<testing::TempFolder>();
    dir_ = folder_->path();
    keyPath_ = dir_ + "/authorization.key";
  }
  void TearDown() override { folder_.reset(); }

  std::shared_ptr<AuthorizationAuthority> authority() {
    // The running user is given as the owner, so the key file need not belong to root. Calls
    // within one test share the key but not the table of used nonces.
    return AuthorizationAuthority::open(keyPath_, getuid(), clock_);
  }

  std::unique_ptr<testing::TempFolder> folder_;
  std::string dir_;
  std::string keyPath_;
  // The wall clock starts at 1700000000 seconds, so a form minted before a test moves it expires
  // at 1700000300. Authorities keep a reference to this clock.
  clock::ManualClock clock_{0, 1'700'000'000 * static_cast<int64_t>(clock::kNanosPerSecond)};
};

TEST_F(AuthorizationTest, MintedFormVerifiesOnce) {
  auto a = authority();
  AuthorizationExternalForm form = a->mint(kUser, kRight);
  // Asking without using it up (checkAuthorization), then using it.
  EXPECT_EQ(a->verify(form, kUser, kRight, /*consume=*/false), Verdict::granted);
  // Asked twice, because a first question that wrongly recorded the nonce would show up only in
  // the second.
  EXPECT_EQ(a->verify(form, kUser, kRight, /*consume=*/false), Verdict::granted);
  EXPECT_EQ(a->verify(form, kUser, kRight), Verdict::granted);
  // Once the form is used up, merely asking about it is refused as well.
  EXPECT_EQ(a->verify(form, kUser, kRight, /*consume=*/false), Verdict::replayed);
  EXPECT_EQ(a->verify(form, kUser, kRight), Verdict::replayed);
  // Through the Base64 text a request carries.
  AuthorizationExternalForm other = a->mint(kUser, kRight);
  SecretText text(base64Encode(other.data(), other.size()));
  // 32 bytes make 11 groups of up to three bytes, and each group becomes four characters.
  EXPECT_EQ(text.reveal().size(), 44u);
  EXPECT_EQ(a->verifyText(text, kUser, kRight), Verdict::granted);
  EXPECT_EQ(a->verifyText(text, kUser, kRight), Verdict::replayed);
}

TEST_F(AuthorizationTest, RefusedForms) {
  auto a = authority();
  struct Case {
    const char* name;
    std::function<Verdict()> verify;
    Verdict expected;
  };
  // Flips the lowest bit of one byte in a valid form. Bytes 0, 11, 15 and 20 lie in the nonce, the
  // expiry, the uid and the code. At byte 11 the expiry 1700000300 becomes 1700000301; at byte 15
  // the uid 501 becomes 500, which is also the peer given in that case, so the code alone can
  // refuse it.
  auto flipped = [&](size_t byte) {
    AuthorizationExternalForm f = a->mint(kUser, kRight);
    f[byte] ^= 0x01;
    return f;
  };
  std::string otherDir = dir_ + "/other";
  fs::create_directory(otherDir);
  // Sets the mode whatever the umask left, because a folder that others can write would make open
  // throw.
  chmod(otherDir.c_str(), 0755);
  // Same clock and owner but another key, so the key is the one difference in that case.
  auto stranger = AuthorizationAuthority::open(otherDir + "/k", getuid(), clock_);
  const Case cases[] = {
      {"MAC changed", [&] { return a->verify(flipped(20), kUser, kRight); }, Verdict::forged},
      {"nonce changed", [&] { return a->verify(flipped(0), kUser, kRight); }, Verdict::forged},
      {"expiry moved", [&] { return a->verify(flipped(11), kUser, kRight); }, Verdict::forged},
      {"uid rewritten", [&] { return a->verify(flipped(15), kUser ^ 1, kRight); }, Verdict::forged},
      {"another key",
       [&] { return a->verify(stranger->mint(kUser, kRight), kUser, kRight); }, Verdict::forged},
      {"another right",
       [&] { return a->verify(a->mint(kUser, "com.example.other"), kUser, kRight); },
       Verdict::forged},
      {"bare form", [&] { return a->verify(a->mint(kUser, ""), kUser, kRight); }, Verdict::forged},
      {"all zero", [&] { return a->verify(AuthorizationExternalForm{}, kUser, kRight); },
       Verdict::forged},
      {"another user", [&] { return a->verify(a->mint(kUser, kRight), kUser + 1, kRight); },
       Verdict::otherUser},
      {"root is not everyone", [&] { return a->verify(a->mint(kUser, kRight), 0, kRight); },
       Verdict::otherUser},
      {"expired",
       [&] {
         AuthorizationExternalForm f = a->mint(kUser, kRight);
         // Moves the time by exactly the lifetime, to the first second at which the form no longer
         // counts. The form has to be minted before this.
         clock_.SetWall(clock_.WallNanos() +
                        AuthorizationAuthority::kLifetimeSeconds * clock::kNanosPerSecond);
         return a->verify(f, kUser, kRight);
       },
       Verdict::expired},
      {"31 bytes",
       [&] {
         // 31 bytes also encode to 44 characters, as do 32 and 33, so the length of the text
         // cannot reveal the fault; the decoded size must be checked.
         std::vector<uint8_t> b(31, 7);
         return a->verifyText(SecretText(base64Encode(b)), kUser, kRight);
       },
       Verdict::malformed},
      {"33 bytes",
       [&] {
         AuthorizationExternalForm f = a->mint(kUser, kRight);
         std::vector<uint8_t> b(f.begin(), f.end());
         // The first 32 bytes are a valid form, so this fails if extra bytes are merely ignored.
         b.push_back(0);
         return a->verifyText(SecretText(base64Encode(b)), kUser, kRight);
       },
       Verdict::malformed},
      {"not Base64",
       [&] { return a->verifyText(SecretText(std::string(43, '*') + "="), kUser, kRight); },
       Verdict::malformed},
      {"Base64 with a line break",
       [&] {
         AuthorizationExternalForm f = a->mint(kUser, kRight);
         std::string t = base64Encode(f.data(), f.size());
         // The text is valid apart from the line break, which the decoder must not skip.
         t.insert(20, "\n");
         return a->verifyText(SecretText(t), kUser, kRight);
       },
       Verdict::malformed},
      {"empty", [&] { return a->verifyText(SecretText(""), kUser, kRight); }, Verdict::malformed},
  };
  // The clock stays moved on after the "expired" case, so a case placed after it must mint its own
  // form and not rely on the starting time.
  for (const Case& c : cases) {
    EXPECT_EQ(c.verify(), c.expected) << c.name;
  }
}

TEST_F(AuthorizationTest, KeyFileIsMadePrivateAndReused) {
  auto a = authority();
  struct stat st;
  // lstat examines the entry itself, so a link at this path would not pass for the file.
  ASSERT_EQ(lstat(keyPath_.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits along with set-uid, set-gid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_EQ(st.st_size, 32);
  // A second authority over the same key (the helper after a restart)
  // accepts what the first minted.
  auto b = authority();
  // Works because the key was read back from the file. The second authority starts with an empty
  // table of used nonces.
  EXPECT_EQ(b->verify(a->mint(kUser, kRight), kUser, kRight), Verdict::granted);
}

TEST_F(AuthorizationTest, UnsafeKeyFilesAreRefused) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // Where a case starts by calling authority(), a good key is made first and then one property is
  // spoiled. The folder cases have no key yet, so there it is the making of one that must be
  // refused.
  const Case cases[] = {
      {"readable by others", [&] { authority(); chmod(keyPath_.c_str(), 0644); }},
      {"readable by group", [&] { authority(); chmod(keyPath_.c_str(), 0640); }},
      {"owned by another user",
       [&] {
         authority();
         // Giving a file to another uid needs root on most systems; the -1 leaves the group as it
         // is. A failed ASSERT leaves just this lambda, and the loop goes on to the EXPECT_THROW.
         ASSERT_EQ(chown(keyPath_.c_str(), getuid() + 1, static_cast<gid_t>(-1)), 0);
       }},
      {"symbolic link to a key",
       [&] {
         std::string real = dir_ + "/real.key";
         // The target has the right size, owner and mode, so the link itself is the only reason to
         // refuse.
         std::ofstream(real) << std::string(32, 'k');
         chmod(real.c_str(), 0600);
         ASSERT_EQ(symlink(real.c_str(), keyPath_.c_str()), 0);
       }},
      {"dangling symbolic link",
       [&] { ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), keyPath_.c_str()), 0); }},
      {"short key",
       [&] {
         // One byte short, and given mode 0600 below so that the permissions cannot be the cause.
         std::ofstream(keyPath_) << std::string(31, 'k');
         chmod(keyPath_.c_str(), 0600);
       }},
      {"folder writable by others", [&] { chmod(dir_.c_str(), 0777); }},
      {"folder owned by another user",
       [&] { ASSERT_EQ(chown(dir_.c_str(), getuid() + 1, static_cast<gid_t>(-1)), 0); }},
      {"a folder at the key's place", [&] { fs::create_directory(keyPath_); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called by hand so that each case starts in a new folder without the previous case's damage.
    // The test framework has already run SetUp once and runs TearDown again at the end.
    TearDown();
    SetUp();
    c.arrange();
    EXPECT_THROW(authority(), AuthorizationKeyError);
  }
}

class PromptingTest : public AuthorizationTest {
 protected:
  // Makes services that give the same answer to every prompt and record what was shown. The lambda
  // captures the fixture, so the services must not outlive it.
  std::shared_ptr<AuthorityServices> services(AuthorizationPromptAnswer answer) {
    return std::make_shared<AuthorityServices>(
        authority_,
        [this, answer](std::string_view right, std::string_view sentence) {
          // Stored as strings, because the views need not stay valid after the prompt returns.
          prompted_.emplace_back(right);
          sentences_.emplace_back(sentence);
          return answer;
        },
        kUser);
  }
  void SetUp() override {
    // The base class must go first: authority() needs the key path that it sets.
    AuthorizationTest::SetUp();
    authority_ = authority();
  }
  std::shared_ptr<AuthorizationAuthority> authority_;
  std::vector<std::string> prompted_;
  std::vector<std::string> sentences_;
};

TEST_F(PromptingTest, ApprovedPromptGivesAFormTheHelperAccepts) {
  auto s = services(AuthorizationPromptAnswer::approve);
  AuthorizationExternalForm seen{};
  // The form is copied out because the original is wiped when the body returns. The 7 shows that
  // the body's value is passed back to the caller.
  int result = withDestructiveAuthorization(
      true, [&](const AuthorizationExternalForm& form) { seen = form; return 7; }, *s);
  EXPECT_EQ(result, 7);
  EXPECT_EQ(prompted_, std::vector<std::string>{kRight});
  EXPECT_EQ(authority_->verify(seen, kUser, kRight), Verdict::granted);
}

TEST_F(PromptingTest, CancelledPromptNeverCallsTheAction) {
  auto s = services(AuthorizationPromptAnswer::cancel);
  bool called = false;
  auto e = testing::errorOf<HelperClientError>([&] {
    withDestructiveAuthorization(true, [&](const AuthorizationExternalForm&) { called = true; },
                                 *s);
  });
  EXPECT_EQ(e, HelperClientError::cancelled());
  EXPECT_STREQ(e->what(), "Cancelled at the password prompt.");
  EXPECT_FALSE(called);
}

TEST_F(PromptingTest, DeniedPromptIsARefusalWithTheSystemText) {
  auto s = services(AuthorizationPromptAnswer::deny);
  bool called = false;
  EXPECT_EQ(testing::errorOf<HelperClientError>([&] {
              withDestructiveAuthorization(
                  true, [&](const AuthorizationExternalForm&) { called = true; }, *s);
            }),
            HelperClientError::rejected("The authorization was denied."));
  EXPECT_FALSE(called);
}

TEST_F(PromptingTest, WithoutAskingTheBareFormGrantsNothing) {
  auto s = services(AuthorizationPromptAnswer::approve);
  AuthorizationExternalForm seen{};
  // Even services that would approve are not asked, so the session holds no right when the form is
  // made.
  withDestructiveAuthorization(false, [&](const AuthorizationExternalForm& f) { seen = f; }, *s);
  EXPECT_TRUE(prompted_.empty());
  // The code was computed over the empty right, so it cannot match one computed over the
  // destructive right.
  EXPECT_EQ(authority_->verify(seen, kUser, kRight), Verdict::forged);
}

TEST_F(PromptingTest, NoServicesInstalledRefusesEverything) {
  bool called = false;
  auto e = testing::errorOf<HelperClientError>([&] {
    // With no services argument the default is taken, so this relies on nothing in the test
    // program having installed any.
    withDestructiveAuthorization(true, [&](const AuthorizationExternalForm&) { called = true; });
  });
  EXPECT_EQ(e->kind(), HelperClientError::Kind::rejected);
  EXPECT_FALSE(called);
}

TEST_F(PromptingTest, NoLogLineHoldsAForm) {
  // Starts before the services are used, so that messages logged while minting would be caught as
  // well.
  log::ScopedCapture capture;
  auto s = services(AuthorizationPromptAnswer::approve);
  std::string text;
  withDestructiveAuthorization(true, [&](const AuthorizationExternalForm& f) {
    text = base64Encode(f.data(), f.size());
  }, *s);
  SecretText secret(text);
  EXPECT_EQ(authority_->verifyText(secret, kUser, kRight), Verdict::granted);
  EXPECT_EQ(authority_->verifyText(secret, kUser, kRight), Verdict::replayed);
  // The form is already used up, yet the answer is otherUser, because the uid is compared before
  // the nonce is looked up.
  EXPECT_EQ(authority_->verifyText(secret, kUser + 1, kRight), Verdict::otherUser);
  // Dropping four characters leaves 40 of valid Base64, which decode to 29 bytes, so the length is
  // what gets refused.
  EXPECT_EQ(authority_->verifyText(SecretText(text.substr(4)), kUser, kRight), Verdict::malformed);
  std::vector<std::string> messages = capture->Messages();
  // Without this check the loop below would pass even if nothing had been logged.
  ASSERT_FALSE(messages.empty());
  // Neither the text nor any long run of it.
  for (const std::string& m : messages) {
    // Slides a window of 12 characters over the 44 of the text, giving 33 pieces. Each carries 9
    // bytes of the form, so a partly logged form is found too.
    for (size_t i = 0; i + 12 <= text.size(); i++) {
      EXPECT_EQ(m.find(text.substr(i, 12)), std::string::npos) << m;
    }
  }
}

TEST_F(PromptingTest, PromptedAuthorizationShowsTheCallersSentence) {
  struct Case {
    const char* name;
    AuthorizationPromptAnswer answer;
    std::optional<HelperClientError> error;  // none: the body runs and its value comes back
  };
  const Case cases[] = {
      {"approved", AuthorizationPromptAnswer::approve, std::nullopt},
      {"cancelled", AuthorizationPromptAnswer::cancel, HelperClientError::cancelled()},
      {"denied", AuthorizationPromptAnswer::deny, HelperClientError::rejected("The authorization was denied.")},
  };
  // A volume name in quotation marks, with letters outside ASCII.
  const std::string sentence = "Unlock \u201c\u00c9t\u00e9 \U0001F4BE\u201d";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recordings belong to the fixture and would otherwise pile up across the cases.
    prompted_.clear();
    sentences_.clear();
    auto s = services(c.answer);
    AuthorizationExternalForm seen{};
    bool called = false;
    auto run = [&] {
      return withPromptedAuthorization(
          sentence, [&](const AuthorizationExternalForm& form) { called = true; seen = form; return 42; }, *s);
    };
    if (c.error) {
      // The comparison covers the whole error, so a cancelled prompt and a denied one must stay
      // distinct.
      EXPECT_EQ(testing::errorOf<HelperClientError>([&] { run(); }), *c.error);
      EXPECT_FALSE(called);
    } else {
      EXPECT_EQ(run(), 42);
      EXPECT_EQ(authority_->verify(seen, kUser, kRight), Verdict::granted);
    }
    // Holds in each case: the user is asked exactly once, for the destructive right, whatever the
    // answer.
    EXPECT_EQ(prompted_, std::vector<std::string>{kRight});
    EXPECT_EQ(sentences_, std::vector<std::string>{sentence});
  }
  // The plain destructive authorization shows no sentence of the caller's.
  sentences_.clear();
  // The temporary services live until the end of the full statement, which is long enough for the
  // reference passed in.
  withDestructiveAuthorization(true, [](const AuthorizationExternalForm&) {}, *services(AuthorizationPromptAnswer::approve));
  EXPECT_EQ(sentences_, std::vector<std::string>{""});
}

// Records what a session was asked and whether it was freed.
class RecordingAuthorizationServices final : public AuthorizationServices {
 public:
  // Shared between the test and the sessions, so it can still be read after the session that wrote
  // to it is destroyed.
  struct Log {
    std::vector<uint32_t> flags;
    std::vector<std::string> prompts;
    int freed = 0;
  };
  explicit RecordingAuthorizationServices(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  int32_t create(std::unique_ptr<AuthorizationRef>* ref) override {
    *ref = std::make_unique<Ref>(log_);
    return kAuthorizationSuccess;
  }

 private:
  class Ref final : public AuthorizationRef {
   public:
    explicit Ref(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    ~Ref() override { log_->freed++; }
    // Approves without asking anyone, which lets the test look at the flags and the sentence
    // alone.
    int32_t copyRights(std::string_view, std::string_view prompt, uint32_t flags) override {
      log_->flags.push_back(flags);
      log_->prompts.emplace_back(prompt);
      return kAuthorizationSuccess;
    }
    int32_t makeExternalForm(AuthorizationExternalForm* form) override {
      // A recognisable filling, so the body can tell that it received this session's form.
      form->fill(7);
      return kAuthorizationSuccess;
    }

   private:
    std::shared_ptr<Log> log_;
  };
  std::shared_ptr<Log> log_;
};

TEST(PromptedAuthorizationTest, FreedAlsoWhenTheRequestThrowsAndItsErrorPassesUnchanged) {
  auto log = std::make_shared<RecordingAuthorizationServices::Log>();
  RecordingAuthorizationServices services(log);
  auto e = testing::errorOf<HelperClientError>([&] {
    withPromptedAuthorization(
        "Erase \u201cData\u201d",
        [](const AuthorizationExternalForm& form) {
          // The last byte is enough to show that the filled form arrived over its full length.
          EXPECT_EQ(form[31], 7);
          // Thrown from within the body, after the form has been made, so both the wiping and the
          // freeing happen while the exception passes through.
          throw HelperClientError::unavailable("gone");
        },
        services);
  });
  EXPECT_EQ(e, HelperClientError::unavailable("gone"));
  // Exactly one: the session is destroyed on the way out of the failed call, and no second one was
  // created.
  EXPECT_EQ(log->freed, 1);
  // 19 is 1 + 2 + 16: interaction allowed, extend rights and pre-authorize.
  EXPECT_EQ(log->flags, std::vector<uint32_t>{19});
  EXPECT_EQ(log->prompts, std::vector<std::string>{"Erase \u201cData\u201d"});
}

TEST(AuthorizationMessageTest, KnownAndUnknownStatuses) {
  EXPECT_EQ(authorizationMessage(kAuthorizationDenied), "The authorization was denied.");
  // A status without a text shows its number, sign included, so it can still be looked up.
  EXPECT_EQ(authorizationMessage(-12345), "authorization error -12345");
  EXPECT_EQ(authorizationMessage(7), "authorization error 7");
}

}  // namespace
}  // namespace qm::helperkit
