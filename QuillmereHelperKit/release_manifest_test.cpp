/*
 * Exercises manifest parsing, the key tables, key loading and the archive check, mostly with keys
 * generated on the spot. The fixture supplies one good payload; a test alters or re-signs it,
 * passes the text to parse through errorOf and compares the resulting error, or its absence, with
 * the expected one. Field rules are tested on payloads signed again after the change, because
 * parse would otherwise stop at the signature. Archive cases write real files to a temporary
 * folder and run verifyArchive on them.
 */
#include "QuillmereHelperKit/release_manifest.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

#include <gtest/gtest.h>

#include "QuillmereHelperKit/base64.h"
#include "QuillmereHelperKit/digest.h"
#include "QuillmereHelperKit/json_record.h"
#include "QuillmereHelperKit/testing/test_support.h"

namespace qm::helperkit {
namespace {

using Error = ReleaseManifestError;
using testing::TempFolder;

class ReleaseManifestTest : public ::testing::Test {
 protected:
  // Keys made for this test run; nothing is stored.
  P256PrivateKey release_ = P256PrivateKey::generate();
  // Never put in trusted_; it signs the texts that must fail with invalidSignature.
  P256PrivateKey other_ = P256PrivateKey::generate();
  // Built from release_, so it must be declared after it: members are initialised in the order of
  // declaration.
  TrustedKeys trusted_{{"rel-1", release_.publicKey()}};

  // Every field here passes its rule, so a test that changes one member sees only that member's
  // error. The size of 1042 is also the length of the file in the archive test; the digest merely
  // has the right form.
  static Json payload() {
    return Json{{"v", 1},
                {"kind", "release"},
                {"kid", "rel-1"},
                {"product", "drive"},
                {"version", "1.4.0"},
                {"build", 140},
                {"build_date", "2025-03-01T09:30:00Z"},
                {"min_macos", "15.0"},
                {"bundle_id", "com.marrowbylabs.quillmere"},
                {"team_id", "ABCDE12345"},
                {"helper", "0.31.31"},
                {"archive", "MarrowbyDrive-1.4.0.zip"},
                {"size", 1042},
                {"sha256", std::string(64, 'a')},
                {"issued", "2025-03-02T10:00:00Z"}};
  }

  std::string sign(const std::string& bytes, const P256PrivateKey& key) const {
    return base64URLEncode(bytes) + "." + base64URLEncode(key.sign(bytes));
  }
  std::string sign(const Json& p) const { return sign(compactText(p), release_); }

  std::optional<Error> errorOf(const std::string& text) const { return errorOf(text, trusted_); }
  // No value means that parse accepted the text. Only ReleaseManifestError is caught; another
  // exception leaves the helper and fails the test.
  static std::optional<Error> errorOf(const std::string& text, const TrustedKeys& keys) {
    try {
      ReleaseManifest::parse(text, keys);
    } catch (const Error& e) {
      return e;
    }
    return std::nullopt;
  }
};

TEST_F(ReleaseManifestTest, ASignedManifestGivesItsFields) {
  ReleaseManifest m = ReleaseManifest::parse(" \n" + sign(payload()) + "\n", trusted_);
  EXPECT_EQ(m.kid, "rel-1");
  EXPECT_EQ(m.version, "1.4.0");
  EXPECT_EQ(m.build, 140);
  EXPECT_EQ(formatUTCTimestamp(m.buildDate), "2025-03-01T09:30:00Z");
  EXPECT_EQ(m.minMacOS, "15.0");
  EXPECT_EQ(m.bundleID, "com.marrowbylabs.quillmere");
  EXPECT_EQ(m.teamID, "ABCDE12345");
  EXPECT_EQ(m.helperVersion, "0.31.31");
  EXPECT_EQ(m.archive, "MarrowbyDrive-1.4.0.zip");
  EXPECT_EQ(m.size, 1042);
  EXPECT_EQ(m.sha256, std::string(64, 'a'));
  EXPECT_EQ(formatUTCTimestamp(m.issued), "2025-03-02T10:00:00Z");
  // Strictly greater: a manifest for build 140 is not newer than an installed 140.
  EXPECT_TRUE(m.isNewerThanBuild(139));
  EXPECT_FALSE(m.isNewerThanBuild(140));
  EXPECT_FALSE(m.isNewerThanBuild(141));
  // Unknown members are ignored.
  Json extra = payload();
  extra["notes"] = "x";
  EXPECT_EQ(ReleaseManifest::parse(sign(extra), trusted_), m);
}

TEST_F(ReleaseManifestTest, MalformedTextIsInvalidFormat) {
  const std::string good = sign(payload());
  const size_t dot = good.find('.');
  const std::string p = good.substr(0, dot), s = good.substr(dot + 1);
  std::string nonCanonical = p;
  // A last character whose unused low bits are set encodes the same bytes.
  std::string raw = *base64URLDecode(p);
  // One leftover byte leaves four unused bits in the last character, two leave two. They are zero
  // in the good text, so the character's index is a multiple of 16 or 4, and the next index exists
  // and differs only in the lowest bit, as with A (0) and B (1).
  if (raw.size() % 3 != 0) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    char& last = nonCanonical.back();
    last = kAlphabet[kAlphabet.find(last) + 1];  // sets the lowest unused bit
  }
  // Several cases reuse the good signature with another payload part; that does not matter, since
  // the format is refused before any signature is checked. The "far too long" text has 65536
  // characters before its dot and so exceeds the first bound in parse.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"line break inside the payload", p.substr(0, 10) + "\n" + p.substr(10) + "." + s},
      {"line break inside the signature", p + "." + s.substr(0, 5) + "\n" + s.substr(5)},
      {"padding", p + "==" + "." + s},
      {"three pieces", good + ".AAAA"},
      {"one piece", p},
      {"empty signature", p + "."},
      {"empty payload", "." + s},
      {"standard alphabet", p + "+/." + s},
      {"non-canonical last character", nonCanonical + "." + s},
      {"payload not JSON", base64URLEncode("{") + "." + s},
      {"payload a list", sign(compactText(Json::array({"rel-1"})), release_)},
      {"kid a number", sign([] { Json j = payload(); j["kid"] = 1; return j; }())},
      {"no kid", sign([] { Json j = payload(); j.erase("kid"); return j; }())},
      {"far too long", std::string(4 * ReleaseManifest::maxTextBytes, 'A') + "." + s},
  };
  // With no partial group nonCanonical would equal the good payload part, so the sample payload
  // must not have a length divisible by three.
  if (raw.size() % 3 == 0) ADD_FAILURE() << "the payload needs a partial last group";
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.text), Error::invalidFormat()) << c.name;
}

TEST_F(ReleaseManifestTest, TextOfExactlyTheLimitIsExamined) {
  const size_t limit = ReleaseManifest::maxTextBytes;
  Json p = payload();
  // An unknown member, which parse ignores, so it can grow without breaking a field rule.
  p["pad"] = "";
  // Signatures vary in length, so aim the payload at the room the last
  // signature left until the text is exactly the limit.
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string bytes = compactText(p);
    std::string sig = base64URLEncode(release_.sign(bytes));
    std::string text = base64URLEncode(bytes) + "." + sig;
    if (text.size() == limit) {
      // The three blanks make the raw text 16387 bytes long; it is accepted because the limit
      // applies after trimming.
      EXPECT_NO_THROW(ReleaseManifest::parse("\t" + text + "\r\n", trusted_));
      EXPECT_EQ(errorOf(text + "A"), Error::invalidFormat());
      return;
    }
    // A DER signature of 71 bytes takes 95 characters, so room is 16288 and want is 12216 bytes,
    // which encode to exactly 16288 characters. One of 70 bytes takes 94, so room is 16289 and
    // drops to 16288; the text would then be one short, and only a signature of another length can
    // reach the limit.
    size_t room = limit - 1 - sig.size();
    if (room % 4 == 1) room--;  // no byte count encodes to that length
    size_t want = room * 3 / 4;
    std::string pad = p["pad"];
    pad.resize(pad.size() + want - bytes.size(), 'x');
    p["pad"] = pad;
  }
  ADD_FAILURE() << "no text of exactly the limit";
}

TEST_F(ReleaseManifestTest, KeyAndSignatureAreCheckedBeforeTheFields) {
  const std::string bytes = compactText(payload());
  const std::string p = base64URLEncode(bytes);
  // A raw r|s signature instead of DER.
  std::string der = release_.sign(bytes);
  const unsigned char* q = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &q, static_cast<long>(der.size()));
  ASSERT_NE(sig, nullptr);
  unsigned char rs[64];
  // Pads each number on the left to 32 bytes, so rs keeps its fixed layout even when r or s starts
  // with zero bytes. The numbers belong to sig and must be copied before it is freed.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + 32, 32);
  ECDSA_SIG_free(sig);

  Json untrustedKid = payload();
  untrustedKid["kid"] = "rel-9";
  Json badFields = payload();
  badFields["v"] = 2;
  // The first case has two faults, and the unknown key must win because "kid" is looked up before
  // the signature is checked. The others name a key in the table, so they get as far as verify.
  const struct {
    const char* name;
    std::string text;
    Error error;
  } cases[] = {
      {"untrusted kid, garbage signature",
       base64URLEncode(compactText(untrustedKid)) + "." + base64URLEncode("garbage"),
       Error::unknownKey("rel-9")},
      {"other key", sign(bytes, other_), Error::invalidSignature()},
      {"signature over the base64url text", p + "." + base64URLEncode(release_.sign(p)),
       Error::invalidSignature()},
      {"raw 64-byte signature", p + "." + base64URLEncode(std::string(reinterpret_cast<char*>(rs), 64)),
       Error::invalidSignature()},
      {"DER and a trailing byte", p + "." + base64URLEncode(der + std::string(1, '\0')),
       Error::invalidSignature()},
      {"not DER", p + "." + base64URLEncode("xyz"), Error::invalidSignature()},
      // A wrong field under a wrong signature is a signature failure.
      {"bad field, other key", sign(compactText(badFields), other_), Error::invalidSignature()},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.text), c.error) << c.name;
  EXPECT_EQ(errorOf(sign(payload()), {}), Error::unknownKey("rel-1"));
}

TEST_F(ReleaseManifestTest, EveryFieldRuleHasItsDetail) {
  // Each row changes one member of the good payload. The name with a NUL is given its length of 9,
  // since the literal would otherwise end there. The names with 1b and C2 85 hold control
  // characters, one in ASCII and one, U+0085, outside it.
  const struct {
    const char* key;
    Json value;  // null: the member is removed
    std::optional<std::string> detail;  // none: accepted
  } cases[] = {
      {"issued", nullptr, "fields"},
      {"size", "1042", "fields"},
      {"build", 1.5, "fields"},
      {"v", 2, "version 2"},
      {"kind", "beta", "kind beta"},
      {"product", "other", "product other"},
      {"version", "1.2.3", std::nullopt},
      {"version", "1.2.3.4", std::nullopt},
      {"version", "1.2", "app version"},
      {"version", "v1.2.3", "app version"},
      {"version", "1.2.3.4.5", "app version"},
      {"version", "1.2.3\n", "app version"},
      {"build", 0, "build"},
      {"min_macos", "14", std::nullopt},
      {"min_macos", "14.4", std::nullopt},
      {"min_macos", "14.4.1", std::nullopt},
      {"min_macos", "14.4.1.2", "minimum macOS"},
      {"min_macos", "", "minimum macOS"},
      {"bundle_id", "", "bundle id"},
      {"bundle_id", "com.example_app", "bundle id"},
      {"team_id", "abcde12345", "team id"},
      {"team_id", "ABCDE1234", "team id"},
      {"helper", "", "helper version"},
      {"archive", "update.zip", std::nullopt},
      {"archive", "dir/update.zip", "archive name"},
      {"archive", ".update.zip", "archive name"},
      {"archive", "update.ZIP", "archive name"},
      {"archive", ".zip", "archive name"},
      {"archive", std::string("evil\0.zip", 9), "archive name"},
      {"archive", "evil\x1b.zip", "archive name"},
      {"archive", "evil\xC2\x85.zip", "archive name"},
      {"size", 0, "size"},
      {"sha256", std::string(64, 'A'), "sha256"},
      {"sha256", std::string(63, 'a'), "sha256"},
      {"build_date", "2024-02-29T12:00:00Z", std::nullopt},
      {"build_date", "2023-02-29T12:00:00Z", "dates"},
      {"issued", "2024-01-01T24:00:00Z", "dates"},
      {"issued", "2024-01-01T12:00:00+00:00", "dates"},
      {"issued", "2024-01-01T12:00:00.000Z", "dates"},
  };
  for (const auto& c : cases) {
    Json p = payload();
    // A null value stands for removal, so this table cannot test a member that is present as null.
    if (c.value.is_null()) {
      p.erase(c.key);
    } else {
      p[c.key] = c.value;
    }
    std::optional<Error> e = errorOf(sign(p));
    if (c.detail) {
      EXPECT_EQ(e, Error::invalidPayload(*c.detail)) << c.key << " " << c.value.dump();
    } else {
      EXPECT_EQ(e, std::nullopt) << c.key << " " << c.value.dump();
    }
  }
  Json v2 = payload();
  v2["v"] = 2;
  EXPECT_EQ(errorOf(sign(v2))->errorDescription(),
            "The release manifest is not valid: version 2.");
  EXPECT_EQ(Error::unknownKey("k").errorDescription(),
            "The release manifest is signed with a key that is not trusted (k).");
  EXPECT_EQ(Error::invalidFormat().errorDescription(),
            "The release manifest is not in the expected format.");
  EXPECT_EQ(Error::invalidSignature().errorDescription(),
            "The release manifest's signature does not verify.");
}

TEST_F(ReleaseManifestTest, NoCutOfASignedManifestParses) {
  const std::string text = sign(payload());
  // A cut before the dot leaves one piece, and one just after it an empty signature, both
  // invalidFormat. A later cut leaves base64url that does not decode or a shortened signature that
  // does not verify. The payload is whole by then, so its "kid" is still found.
  for (size_t n = 0; n < text.size(); n++) {
    std::optional<Error> e = errorOf(text.substr(0, n));
    ASSERT_TRUE(e.has_value()) << n;
    EXPECT_TRUE(e->kind() == Error::Kind::invalidFormat ||
                e->kind() == Error::Kind::invalidSignature)
        << n << " " << e->what();
  }
}

TEST_F(ReleaseManifestTest, ChannelsTrustTheirKeys) {
  EXPECT_EQ(ReleaseTrust::releaseKids(ReleaseChannel::test),
            (std::vector<std::string>{"rel-1", "reltest-1"}));
  EXPECT_EQ(ReleaseTrust::releaseKids(ReleaseChannel::live), std::vector<std::string>{"rel-1"});
  TrustedKeys all = ReleaseKeys::publicKeys();
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(ReleaseTrust::keysFor(ReleaseChannel::test).size(), 2u);
  TrustedKeys live = ReleaseTrust::keysFor(ReleaseChannel::live);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live.count("rel-1"), 1u);
  // The length of a P-256 public key as PEM: 27 for the first line, 65 and 61 for the 124 base64
  // characters of the 91-byte key, and 25 for the last line, each with its line break.
  for (const auto& [kid, key] : all) EXPECT_EQ(key.pem().size(), 178u) << kid;

  // A manifest of the test-channel key: refused live, accepted on test.
  P256PrivateKey testKey = P256PrivateKey::generate();
  Json p = payload();
  p["kid"] = "reltest-1";
  std::string text = sign(compactText(p), testKey);
  TrustedKeys liveKeys{{"rel-1", release_.publicKey()}};
  TrustedKeys testKeys{{"rel-1", release_.publicKey()}, {"reltest-1", testKey.publicKey()}};
  EXPECT_EQ(errorOf(text, liveKeys), Error::unknownKey("reltest-1"));
  EXPECT_EQ(errorOf(text, testKeys), std::nullopt);
}

TEST_F(ReleaseManifestTest, OnlyP256KeysLoad) {
  EVP_PKEY* p384 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  ASSERT_NE(p384, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, p384);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data points into the BIO's own buffer, so the text is copied before BIO_free.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(p384);
  EXPECT_THROW(P256PublicKey::fromPEM(pem), KeyError);
  EXPECT_THROW(P256PublicKey::fromPEM("not a key"), KeyError);
  EXPECT_NO_THROW(P256PublicKey::fromPEM(release_.publicKey().pem()));
  EXPECT_THROW(P256PrivateKey::fromPEM(release_.publicKey().pem()), KeyError);
  EXPECT_NO_THROW(P256PrivateKey::fromPEM(release_.pem()));
}

TEST_F(ReleaseManifestTest, ArchiveMustMatchSizeAndDigest) {
  TempFolder dir;
  std::string content(1042, 'z');
  const std::string path = dir / "update.zip";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is checked.
  std::ofstream(path, std::ios::binary) << content;
  Json p = payload();
  p["sha256"] = lowerHex(sha256(content));
  ReleaseManifest m = ReleaseManifest::parse(sign(p), trusted_);
  EXPECT_NO_THROW(m.verifyArchive(path));

  std::ofstream(dir / "short.zip", std::ios::binary) << content.substr(1);
  auto mismatch = [&](const std::string& file) -> std::optional<Error> {
    try {
      m.verifyArchive(file);
    } catch (const Error& e) {
      return e;
    }
    return std::nullopt;
  };
  EXPECT_EQ(mismatch(dir / "short.zip"), Error::archiveMismatch("size 1041, expected 1042"));
  EXPECT_EQ(mismatch(dir / "short.zip")->errorDescription(),
            "The downloaded update does not match its manifest: size 1041, expected 1042.");
  std::string changed = content;
  // The length stays the same, so the size checks pass and only the digest can tell.
  changed[500] = 'y';
  std::ofstream(dir / "changed.zip", std::ios::binary) << changed;
  EXPECT_EQ(mismatch(dir / "changed.zip"), Error::archiveMismatch("SHA-256 differs"));

  // A missing file, a link and a folder are the file system's errors.
  ASSERT_EQ(symlink(path.c_str(), (dir / "link.zip").c_str()), 0);
  // The link leads to the matching archive, so it is refused for being a link and not for its
  // content. The folder does open, and is refused as not being a regular file.
  for (const std::string& f : {dir / "missing.zip", dir / "link.zip", dir.path()}) {
    EXPECT_THROW(m.verifyArchive(f), std::system_error) << f;
  }
}

}  // namespace
}  // namespace qm::helperkit
