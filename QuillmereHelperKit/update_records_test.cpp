/*
 * Pins the wording, JSON form and decoding rules of the update records. Table rows drive most
 * checks: the factories' sentences are compared word for word, volume names are taken from sample
 * paths, and good records are damaged one key at a time to see whether decoding throws. The golden
 * JSON strings fix key names, key order and which fields are left out, so a change to any of them
 * fails here. The damaged records are made from the same report and result objects that the golden
 * checks use.
 */
#include "QuillmereHelperKit/update_records.h"

#include <gtest/gtest.h>

namespace qm::helperkit {
namespace {

using Reason = UpdateStop::Reason;

TEST(UpdateStopTest, FactoriesWordTheirSentences) {
  // Each row gives the built stop and the four members it should have. The holder rows cover none,
  // one, two and three names, which exercises "An app", has against have, and both separators of
  // the joined list.
  const struct {
    const char* name;
    UpdateStop stop;
    Reason reason;
    std::optional<std::string> volume;
    std::vector<std::string> holders;
    std::string message;
  } cases[] = {
      {"busy", UpdateStop::helperBusy(), Reason::helperBusy, std::nullopt, {},
       "Another operation is running. Wait until it ends, then press Restart to Update again."},
      {"files open, no holders", UpdateStop::filesOpen("Data", {}, false), Reason::filesOpen,
       "Data", {},
       "An app has a file open on Data. Close it, then press Restart to Update again."},
      {"files open, one holder", UpdateStop::filesOpen("Data", {"Preview"}, false),
       Reason::filesOpen, "Data", {"Preview"},
       "Preview has a file open on Data. Close it, then press Restart to Update again."},
      {"unmount refused, two holders", UpdateStop::filesOpen("Data", {"Preview", "Photos"}, true),
       Reason::unmountRefused, "Data", {"Preview", "Photos"},
       "Preview and Photos have a file open on Data. Close it, then press Restart to Update "
       "again."},
      {"three holders", UpdateStop::filesOpen("Data", {"Finder", "Preview", "Photos"}, false),
       Reason::filesOpen, "Data", {"Finder", "Preview", "Photos"},
       "Finder, Preview and Photos have a file open on Data. Close it, then press Restart to "
       "Update again."},
      {"activity", UpdateStop::activity("Data"), Reason::activity, "Data", {},
       "Data is being read or written. Wait until it finishes, then press Restart to Update "
       "again."},
      {"image", UpdateStop::imageAttached("Data", "Backup.dmg"), Reason::imageAttached, "Data",
       {"Backup.dmg"},
       "The disk image Backup.dmg from Data is attached. Eject it, then press Restart to Update "
       "again."},
      {"mount back, one", UpdateStop::mountBackFailed({"Data"}), Reason::mountBackFailed, "Data",
       {}, "Data could not be mounted again. Mount it from Marrowby Drive."},
      {"mount back, two", UpdateStop::mountBackFailed({"Data", "Media"}), Reason::mountBackFailed,
       "Data", {}, "Data and Media could not be mounted again. Mount them from Marrowby Drive."},
      {"mount back, none", UpdateStop::mountBackFailed({}), Reason::mountBackFailed, std::nullopt,
       {}, " could not be mounted again. Mount it from Marrowby Drive."},
      {"module off, one", UpdateStop::moduleDisabled({"Data"}), Reason::moduleDisabled, "Data",
       {},
       "Marrowby Drive NTFS is turned off, so Data could not be mounted. Turn it on in System "
       "Settings \u2192 General \u2192 Login Items & Extensions \u2192 File System Extensions; the "
       "volume will then mount by themselves."},
      {"module off, two", UpdateStop::moduleDisabled({"Data", "Media"}), Reason::moduleDisabled,
       "Data", {},
       "Marrowby Drive NTFS is turned off, so Data and Media could not be mounted. Turn it on in "
       "System Settings \u2192 General \u2192 Login Items & Extensions \u2192 File System "
       "Extensions; the volumes will then mount by themselves."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.stop.reason, c.reason) << c.name;
    EXPECT_EQ(c.stop.volume, c.volume) << c.name;
    EXPECT_EQ(c.stop.holders, c.holders) << c.name;
    EXPECT_EQ(c.stop.message, c.message) << c.name;
    // The round trip covers stops with and without a volume, and with empty and filled holder
    // lists.
    EXPECT_EQ(UpdateStop::fromJSON(c.stop.toJSON()), c.stop) << c.name;
  }
  // The missing volume leaves no key, while the empty holder list is still written as [].
  EXPECT_EQ(compactText(UpdateStop::helperBusy().toJSON()),
            "{\"holders\":[],\"message\":\"Another operation is running. Wait until it ends, then "
            "press Restart to Update again.\",\"reason\":\"helperBusy\"}");
  // Equal addresses show that both calls return the same shared object, not equal copies.
  EXPECT_EQ(&UpdateStop::helperBusy(), &UpdateStop::helperBusy());
}

TEST(UpdateRecordsTest, VolumeNameIsTheLastPathComponent) {
  // Covers a space in the name, a trailing slash, the root, a bare name and an empty path, which
  // must give an empty name.
  const struct {
    const char* path;
    const char* name;
  } cases[] = {{"/Volumes/Data", "Data"},    {"/Volumes/My Disk", "My Disk"},
               {"/Volumes/Data/", "Data"},   {"/", "/"},
               {"Data", "Data"},             {"", ""}};
  for (const auto& c : cases) {
    // The outer parentheses are needed because the preprocessor does not group by braces: without
    // them the commas of the initialiser would split the macro's arguments.
    EXPECT_EQ((UpdateVolumeRecord{"disk4s1", c.path, false, {}, {}}.name()), c.name) << c.path;
  }
}

TEST(UpdateRecordsTest, GoldenFormsAndStrictDecoding) {
  // The first volume has both optional fields and the second has neither, so one golden text shows
  // keys present and left out. The timings 0.25 and 1.5 are exact in binary, so their text and the
  // later comparison do not depend on rounding.
  UpdateFreezeReport report{
      false,
      UpdateStop::filesOpen("Data", {"Preview"}, false),
      {{"disk4s1", "/Volumes/Data", true, "0A1B2C3D-0000-4000-8000-00000000000F",
        "00112233445566FF"},
       {"disk5s1", "/Volumes/Media", false, std::nullopt, std::nullopt}},
      {{"precheck", 0.25}, {"unmount Data", 1.5}}};
  // Keys are sorted at each level, not in the order toJSON adds them: ok comes before stop, and
  // inside the stop, holders comes before message.
  EXPECT_EQ(compactText(report.toJSON()),
            "{\"ok\":false,\"stop\":{\"holders\":[\"Preview\"],\"message\":\"Preview has a file "
            "open on Data. Close it, then press Restart to Update again.\",\"reason\":"
            "\"filesOpen\",\"volume\":\"Data\"},\"timings\":{\"precheck\":0.25,\"unmount "
            "Data\":1.5},\"volumes\":[{\"device\":\"disk4s1\",\"path\":\"/Volumes/Data\","
            "\"readOnly\":true,\"serial\":\"00112233445566FF\",\"volumeUUID\":\"0A1B2C3D-0000-"
            "4000-8000-00000000000F\"},{\"device\":\"disk5s1\",\"path\":\"/Volumes/Media\","
            "\"readOnly\":false}]}");
  EXPECT_EQ(UpdateFreezeReport::fromJSON(report.toJSON()), report);

  UpdateOffer offer{"1.4.0", 140, "https://example.invalid/u.zip", "a.b"};
  EXPECT_EQ(compactText(offer.toJSON()),
            "{\"build\":140,\"manifest\":\"a.b\",\"url\":\"https://example.invalid/u.zip\","
            "\"version\":\"1.4.0\"}");
  EXPECT_EQ(UpdateOffer::fromJSON(offer.toJSON()), offer);

  // Sets each optional member, so the round trip below would show a field that either direction
  // forgot.
  UpdateResult result{UpdateResult::Outcome::failed,
                      "1.4.0",
                      140,
                      "It failed.",
                      "rolledBack",
                      UpdateTimings{{"finishTotal", 3.0}},
                      std::vector<UpdateVolumeRecord>{{"disk4s1", "/Volumes/Data", false, {}, {}}},
                      *parseUTCTimestamp("2025-03-01T09:30:00Z")};
  EXPECT_EQ(compactText(result.toJSON()),
            "{\"at\":\"2025-03-01T09:30:00Z\",\"build\":140,\"code\":\"rolledBack\",\"message\":"
            "\"It failed.\",\"notBack\":[{\"device\":\"disk4s1\",\"path\":\"/Volumes/Data\","
            "\"readOnly\":false}],\"outcome\":\"failed\",\"timings\":{\"finishTotal\":3.0},"
            "\"version\":\"1.4.0\"}");
  EXPECT_EQ(UpdateResult::fromJSON(result.toJSON()), result);
  // The six empty braces are the optional members from version to notBack. Only outcome and `at`
  // are left, the smallest result that decodes.
  UpdateResult bare{UpdateResult::Outcome::done, {}, {}, {}, {}, {}, {}, result.at};
  EXPECT_EQ(compactText(bare.toJSON()), "{\"at\":\"2025-03-01T09:30:00Z\",\"outcome\":\"done\"}");

  // Each row changes one key of a good record: null removes it.
  const Json volume = Json::parse(R"({"device":"disk4s1","path":"/Volumes/Data","readOnly":true})");
  // An activity stop has a volume, so the row that removes "volume" really takes a key away.
  const Json stop = UpdateStop::activity("Data").toJSON();
  const Json freeze = report.toJSON();
  const Json res = result.toJSON();
  enum class Type { volume, stop, freeze, result };
  // `decodes` says whether the changed record should still be accepted. Removing an optional key
  // is fine, but giving it the wrong type is not: serial may be absent, yet serial 7 fails. A
  // fault deeper down also fails the outer record, as with a timing of "1" or a volume that has
  // only a device. For `at`, a number and a text without the T and Z are both refused.
  const struct {
    Type type;
    const char* key;
    Json value;
    bool decodes;
  } cases[] = {
      {Type::volume, "readOnly", nullptr, false},
      {Type::volume, "readOnly", "true", false},
      {Type::volume, "serial", nullptr, true},
      {Type::volume, "serial", 7, false},
      {Type::volume, "device", 4, false},
      {Type::stop, "reason", "somethingNew", true},
      {Type::stop, "reason", 3, false},
      {Type::stop, "holders", nullptr, false},
      {Type::stop, "message", nullptr, false},
      {Type::stop, "volume", nullptr, true},
      {Type::freeze, "stop", nullptr, true},
      {Type::freeze, "stop", "busy", false},
      {Type::freeze, "timings", nullptr, false},
      {Type::freeze, "timings", Json::parse(R"({"a":"1"})"), false},
      {Type::freeze, "timings", Json::array(), false},
      {Type::freeze, "volumes", Json::parse(R"([{"device":"d"}])"), false},
      {Type::result, "build", "140", false},
      {Type::result, "outcome", "partly", true},
      {Type::result, "outcome", nullptr, false},
      {Type::result, "at", nullptr, false},
      {Type::result, "at", 1740821400, false},
      {Type::result, "at", "2025-03-01 09:30:00", false},
      {Type::result, "notBack", Json::object(), false},
      {Type::result, "message", nullptr, true},
  };
  for (const auto& c : cases) {
    // A copy, so a row's change does not carry over to the rows after it.
    Json doc = c.type == Type::volume   ? volume
               : c.type == Type::stop   ? stop
               : c.type == Type::freeze ? freeze
                                        : res;
    if (c.value.is_null()) {
      // The volume record has no serial to begin with, so for that row nothing is erased and the
      // untouched record has to decode.
      doc.erase(c.key);
    } else {
      doc[c.key] = c.value;
    }
    bool decoded = true;
    // Only whether decoding throws matters here, so the results are dropped. Just DecodeError
    // counts as a refusal; any other exception leaves the test body and fails the test.
    try {
      switch (c.type) {
        case Type::volume: UpdateVolumeRecord::fromJSON(doc); break;
        case Type::stop: UpdateStop::fromJSON(doc); break;
        case Type::freeze: UpdateFreezeReport::fromJSON(doc); break;
        case Type::result: UpdateResult::fromJSON(doc); break;
      }
    } catch (const DecodeError&) {
      decoded = false;
    }
    // Prints the key and the value, since the rows have no names of their own.
    EXPECT_EQ(decoded, c.decodes) << c.key << " " << c.value.dump();
  }
  // A text that names no case reads as unknown and keeps the rest.
  Json newer = stop;
  // The table shows only that such a record decodes; this part checks the values it gives. The
  // reason becomes unknown while the message stays as it was sent.
  newer["reason"] = "somethingNew";
  UpdateStop s = UpdateStop::fromJSON(newer);
  EXPECT_EQ(s.reason, Reason::unknown);
  EXPECT_EQ(s.message, UpdateStop::activity("Data").message);
  Json partly = res;
  partly["outcome"] = "partly";
  // Outcome follows the same rule as the stop's reason: a new text is read as unknown instead of
  // losing the result.
  EXPECT_EQ(UpdateResult::fromJSON(partly).outcome, UpdateResult::Outcome::unknown);
}

}  // namespace
}  // namespace qm::helperkit
