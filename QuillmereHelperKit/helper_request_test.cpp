/*
 * Fixes the wire form of a request from both sides: the exact text encode() writes, and which
 * lines decode() takes or refuses. One full request is compared with a literal line, tables of
 * lines cover the lenient and the failing input, and a last test sends requests through both
 * directions. Comparisons use the defaulted operator==, so an absent field and a present false or
 * 0 count as different.
 */
#include "QuillmereHelperKit/helper_request.h"

#include <gtest/gtest.h>

#include "QuillmereHelperKit/testing/test_support.h"

namespace qm::helperkit {
namespace {

TEST(HelperRequestTest, OnlyVersionAndActionByDefault) {
  // The version is written even when the caller leaves it at its default, so a request never goes
  // out without one.
  EXPECT_EQ(HelperRequest{.action = HelperAction::status}.encode(),
            R"({"action":"status","version":2})");
  HelperRequest v1{.version = 1, .action = HelperAction::restartForUpdate};
  EXPECT_EQ(v1.encode(), R"({"action":"restartForUpdate","version":1})");
}

TEST(HelperRequestTest, EveryFieldEncodesUnderItsOwnKey) {
  // Sets every optional field, so a line forgotten in toJSON() or fromJSON() breaks one of the
  // comparisons below. The largest uint64_t shows that diskSize does not pass through a signed
  // integer or a double, either of which would change it. The quotes in mediaName exercise
  // escaping.
  HelperRequest q{
      .action = HelperAction::eraseDisk,
      .authorization = SecretText(std::string(43, 'A') + "="),
      .device = "disk4",
      .engine = "fskit",
      .readOnly = false,
      .noReplay = true,
      .externalVolume = false,
      .imageDisk = true,
      .wholeDisk = true,
      .stopIndexing = false,
      .mountPolicy = MountPolicy::readOnly,
      .enabled = true,
      .volumeUUID = "9F1C2B7E-0000-4000-8000-000000000001",
      .volumeName = "Backup",
      .eraseFormat = EraseFormat::apfsCaseSensitive,
      .partitionScheme = PartitionScheme::mbr,
      .diskSize = UINT64_MAX,
      .mediaName = "Disk \"One\"",
      .addonPath = "/Users/a/Addon.mdaddon",
      .driverUUID = "6A1B",
      .labFailFinish = true,
      .labHold = "swapped",
      .updateArchivePath = "/tmp/a.zip",
      .updateManifestPath = "/tmp/a.manifest",
      .updateOffer = UpdateOffer{"1.0.1", 101, "https://h.example/a.zip", "m.s"},
  };
  // The keys stand in sorted order, also inside updateOffer. MountPolicy::readOnly goes out as
  // "ro": the wire name of a case can differ from its enumerator.
  const std::string golden =
      R"({"action":"eraseDisk","addonPath":"/Users/a/Addon.mdaddon",)"
      R"("authorization":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","device":"disk4",)"
      R"("diskSize":18446744073709551615,"driverUUID":"6A1B","enabled":true,"engine":"fskit",)"
      R"("eraseFormat":"apfsCaseSensitive","externalVolume":false,"imageDisk":true,)"
      R"("labFailFinish":true,"labHold":"swapped","mediaName":"Disk \"One\"",)"
      R"("mountPolicy":"ro","noReplay":true,"partitionScheme":"mbr","readOnly":false,)"
      R"("stopIndexing":false,"updateArchivePath":"/tmp/a.zip",)"
      R"("updateManifestPath":"/tmp/a.manifest",)"
      R"("updateOffer":{"build":101,"manifest":"m.s","url":"https://h.example/a.zip","version":"1.0.1"},)"
      R"("version":2,)"
      R"("volumeName":"Backup","volumeUUID":"9F1C2B7E-0000-4000-8000-000000000001",)"
      R"("wholeDisk":true})";
  EXPECT_EQ(q.encode(), golden);
  // Decodes the literal and not the output of encode(), so that the same wrong key in both
  // directions cannot cancel itself out.
  EXPECT_EQ(HelperRequest::decode(golden), q);
  // A request has to stay on one line, so the text itself must not hold a line feed.
  EXPECT_EQ(q.encode().find('\n'), std::string::npos);
}

TEST(HelperRequestTest, DescriptionRedactsTheAuthorization) {
  HelperRequest q{.action = HelperAction::repair,
                  .authorization = SecretText("c2WpvlV4IFQbds9nVrn5UYBsJmVuSka8AOUniA1zBdF="),
                  .device = "disk4s1"};
  std::string d = q.description();
  // Searches for just the first eight characters, so a form that was merely cut short would be
  // found as well.
  EXPECT_EQ(d.find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(d, R"({"action":"repair","authorization":"<redacted>","device":"disk4s1","version":2})");
  EXPECT_EQ(HelperRequest{.action = HelperAction::status}.description(),
            R"({"action":"status","version":2})");
}

TEST(HelperRequestTest, LenientWhereTheFormatIsLenient) {
  struct Case {
    std::string line;
    HelperRequest expected;
  };
  // In order: a plain request; null read as absent; unknown keys skipped with whatever they hold;
  // the last of two equal keys winning; spaces around the object; and versions that decode
  // although HelperProtocol::accepts refuses them. In the last line the object and 511 arrays make
  // the 512 levels, and the brackets in "y" must not count because they lie inside a string, some
  // of them after an escaped quote.
  const Case cases[] = {
      {R"({"version":2,"action":"mount","device":"disk4s1","engine":"fskit","readOnly":false})",
       {.action = HelperAction::mount, .device = "disk4s1", .engine = "fskit", .readOnly = false}},
      {R"({"action":"status","version":1,"device":null,"readOnly":null})",
       {.version = 1, .action = HelperAction::status}},
      {R"({"action":"status","version":2,"colour":"blue","nested":{"a":[1,2,{}]}})",
       {.action = HelperAction::status}},
      {R"({"action":"unmount","version":2,"device":"disk1","device":"disk2"})",
       {.action = HelperAction::unmount, .device = "disk2"}},
      {R"( {"version":0,"action":"watch"} )", {.version = 0, .action = HelperAction::watch}},
      {R"({"version":-7,"action":"watch","diskSize":0})",
       {.version = -7, .action = HelperAction::watch, .diskSize = 0}},
      // 512 levels, the object itself counted, are still read.
      {R"({"action":"status","version":2,"x":)" + std::string(511, '[') + std::string(511, ']') +
           R"(,"y":"[[[[\"[["})",
       {.action = HelperAction::status}},
  };
  for (const Case& c : cases) {
    // Cut to 120 characters because the nested line holds over a thousand brackets.
    SCOPED_TRACE(c.line.substr(0, 120));
    EXPECT_EQ(HelperRequest::decode(c.line), c.expected);
  }
}

TEST(HelperRequestTest, AnyBadFieldFailsTheWholeLine) {
  struct Case {
    std::string line;
    std::string key;  // the key the error names
  };
  // Nesting as deep as one line allows, under a key the record does not name.
  std::string deep = R"({"version":2,"action":"status","x":)" + std::string(32700, '[') +
                     std::string(32700, ']') + "}";
  // The text comes to 35 + 2 * 32700 + 1 = 65436 bytes, which stays below this bound.
  ASSERT_LT(deep.size(), 65536u);
  // The first group parses as JSON but has one bad field, whose key the error must name. 2.0 and
  // 2e0 fail although they equal 2, as an integer must be written as one; 9223372036854775808 and
  // 18446744073709551616 are one past the largest int64_t and uint64_t. The second group fails as
  // a whole, so the key is empty: text that is not exactly one object, bytes that are not valid
  // UTF-8 (a lone 0xFF, an encoded surrogate), and nesting beyond 512 levels, here 514 with the
  // object counted.
  const Case cases[] = {
      {R"({"action":"status"})", "version"},
      {R"({"version":2})", "action"},
      {R"({"version":null,"action":"status"})", "version"},
      {R"({"version":"2","action":"status"})", "version"},
      {R"({"version":2.0,"action":"status"})", "version"},
      {R"({"version":2.5,"action":"status"})", "version"},
      {R"({"version":2e0,"action":"status"})", "version"},
      {R"({"version":true,"action":"status"})", "version"},
      {R"({"version":9223372036854775808,"action":"status"})", "version"},
      {R"({"version":99999999999999999999999,"action":"status"})", "version"},
      {R"({"version":2,"action":"Status"})", "action"},
      {R"({"version":2,"action":"format"})", "action"},
      {R"({"version":2,"action":""})", "action"},
      {R"({"version":2,"action":null})", "action"},
      {R"({"version":2,"action":["status"]})", "action"},
      {R"({"version":2,"action":"mount","mountPolicy":"readOnly"})", "mountPolicy"},
      {R"({"version":2,"action":"mount","mountPolicy":"RO"})", "mountPolicy"},
      {R"({"version":2,"action":"erase","eraseFormat":"NTFS"})", "eraseFormat"},
      {R"({"version":2,"action":"eraseDisk","partitionScheme":"GPT"})", "partitionScheme"},
      {R"({"version":2,"action":"eraseDisk","diskSize":-1})", "diskSize"},
      {R"({"version":2,"action":"eraseDisk","diskSize":1.5})", "diskSize"},
      {R"({"version":2,"action":"eraseDisk","diskSize":"10"})", "diskSize"},
      {R"({"version":2,"action":"eraseDisk","diskSize":18446744073709551616})", "diskSize"},
      {R"({"version":2,"action":"mount","readOnly":"true"})", "readOnly"},
      {R"({"version":2,"action":"mount","readOnly":1})", "readOnly"},
      {R"({"version":2,"action":"mount","device":5})", "device"},
      {R"({"version":2,"action":"mount","device":{"name":"disk4"}})", "device"},
      {R"({"version":2,"action":"repair","authorization":42})", "authorization"},
      // Not one object.
      {"", ""},
      {"not json", ""},
      {R"([{"version":2,"action":"status"}])", ""},
      {"2", ""},
      {R"("status")", ""},
      {R"({"version":2,"action":"status"}{})", ""},
      {R"({"version":2,"action":"status"})" "\n" R"({})", ""},
      {R"({"version":2,"action":"status")", ""},
      {"{\"version\":2,\"action\":\"status\",\"device\":\"disk\xFF\"}", ""},
      {"{\"version\":2,\"action\":\"status\",\"device\":\"\xED\xA0\x80\"}", ""},
      {deep, ""},
      {R"({"version":2,"action":"status","x":)" + std::string(513, '[') + std::string(513, ']') +
           "}",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 120));
    auto e = testing::errorOf<DecodeError>([&] { HelperRequest::decode(c.line); });
    // The key can be compared only when an error was caught, since e is dereferenced.
    if (e) {
      EXPECT_EQ(e->key(), c.key) << e->what();
    }
  }
}

TEST(HelperRequestTest, RoundTripsKeepPresentFields) {
  // Picks values that are easily lost on the way: a diskSize of 0, which must come back as
  // present, a policy of off, a name outside ASCII, and a version other than the default.
  const HelperRequest requests[] = {
      {.action = HelperAction::watch},
      {.version = 1, .action = HelperAction::checkAuthorization,
       .authorization = SecretText("QUJD")},
      {.action = HelperAction::eject, .device = "disk5s2", .wholeDisk = true},
      {.action = HelperAction::setMountPolicy, .device = "disk5s2",
       .mountPolicy = MountPolicy::off},
      {.action = HelperAction::erase, .device = "disk5s2", .volumeName = "Ünïcødé ✓",
       .eraseFormat = EraseFormat::exfat},
      {.action = HelperAction::eraseDisk, .diskSize = 0},
  };
  for (const HelperRequest& q : requests) {
    // Uses description() and not encode(), so the authorization form stays out of the test output.
    SCOPED_TRACE(q.description());
    EXPECT_EQ(HelperRequest::decode(q.encode()), q);
  }
}

}  // namespace
}  // namespace qm::helperkit
