/*
 * Checks the JSON forms of Connection, with exact text for encoding and equality for decoding, and
 * then the raw text of the plain enumerations. Accepted and refused inputs have tests of their
 * own, and a loop over all kinds covers those not spelled out.
 */
#include "QuillmereCore/model_coding.h"

#include <gtest/gtest.h>

namespace qm::core {
namespace {

Connection decodeText(const char* text) { return decodeConnection(Json::parse(text)); }

TEST(ModelCodingTest, ConnectionForms) {
  EXPECT_EQ(encodeConnection(Connection::usb3(10)).dump(), R"({"usb3":{"gigabits":10}})");
  EXPECT_EQ(encodeConnection(Connection::usb4()).dump(), R"({"usb4":{}})");
  EXPECT_EQ(encodeConnection(Connection::of(Connection::Kind::sdCard)).dump(), R"({"sdCard":{}})");
  EXPECT_EQ(decodeText(R"({"thunderbolt5":{"gigabits":80}})"), Connection::thunderbolt5(80));
  EXPECT_EQ(decodeText(R"({"thunderbolt5":{}})"), Connection::thunderbolt5());
  EXPECT_EQ(decodeText(R"({"thunderbolt5":{"gigabits":null}})"), Connection::thunderbolt5());
  // Unknown members are not counted, so it does not matter that the value of "extra" is no object.
  EXPECT_EQ(decodeText(R"({"usb":{},"extra":1})"), Connection::of(Connection::Kind::usb));
  // usb has no speed, so decode never looks at the number.
  EXPECT_EQ(decodeText(R"({"usb":{"gigabits":5}})"), Connection::of(Connection::Kind::usb));
}

TEST(ModelCodingTest, ConnectionRejections) {
  // These give 2, 0 and 0 known names; only a count of 1 is accepted.
  for (const char* text : {R"({"usb":{},"sdCard":{}})", "{}", R"({"USB":{}})"}) {
    try {
      decodeText(text);
      ADD_FAILURE() << text;
    } catch (const helperkit::DecodeError& e) {
      EXPECT_NE(std::string(e.what()).find("Invalid number of keys found, expected one."), std::string::npos) << e.what();
    }
  }
  // One known name with a bad value, or no object at the root. The message is left open, as these
  // fail at different checks.
  for (const char* text : {R"({"usb":true})", R"({"usb3":{"gigabits":"10"}})", R"({"usb3":{"gigabits":1.5}})", "[]",
                           R"("usb")"}) {
    EXPECT_THROW(decodeText(text), helperkit::DecodeError) << text;
  }
}

TEST(ModelCodingTest, EveryConnectionRoundTrips) {
  for (Connection::Kind k : allCases<Connection::Kind>()) {
    Connection plain = Connection::of(k);
    EXPECT_EQ(decodeConnection(Json::parse(encodeConnection(plain).dump())), plain);
    // Other kinds would lose the 40 in encode, so it could not come back.
    if (Connection::hasSpeed(k)) {
      Connection fast{k, 40};
      EXPECT_EQ(decodeConnection(Json::parse(encodeConnection(fast).dump())), fast);
    }
  }
}

TEST(ModelCodingTest, RawTextEnumerations) {
  using helperkit::JsonValue;
  EXPECT_EQ(JsonValue<Access>::encode(Access::readWrite), Json("rw"));
  EXPECT_EQ(JsonValue<Access>::decode(Json("ro")), Access::readOnly);
  // Neither another letter case nor the C++ name stands in for the raw text.
  EXPECT_THROW(JsonValue<Access>::decode(Json("RW")), helperkit::DecodeError);
  EXPECT_THROW(JsonValue<Access>::decode(Json("readWrite")), helperkit::DecodeError);
  EXPECT_EQ(JsonValue<MountState>::decode(Json("busy")), MountState::busy);
  EXPECT_EQ(JsonValue<Health>::encode(Health::repairIncomplete), Json("repairIncomplete"));
  EXPECT_EQ(JsonValue<Issue>::decode(Json("needsRepair")), Issue::needsRepair);
  EXPECT_THROW(JsonValue<Issue>::decode(Json(3)), helperkit::DecodeError);
}

}  // namespace
}  // namespace qm::core
