/*
 * Pins what the app and the helper must agree on over the socket: which protocol version goes with
 * which action, the exact spelling of the action names, and the shared constants. The loops walk
 * allCases<HelperAction>(), so they take in a new action by themselves. The count and the last
 * name in ActionWireNames are fixed and may need a change along with the enumeration.
 */
#include "QuillmereHelperKit/helper_protocol.h"

#include <gtest/gtest.h>

#include "QuillmereHelperKit/helper_version.h"
#include "QuillmereHelperKit/product_ids.h"

namespace qm::helperkit {
namespace {

TEST(HelperProtocolTest, VersionRule) {
  for (HelperAction a : allCases<HelperAction>()) {
    SCOPED_TRACE(rawValue(a));
    EXPECT_TRUE(HelperProtocol::accepts(2, a));
    // An action that may also be sent at version 1 has to be named here as well as in the rule
    // itself.
    bool v1 = a == HelperAction::status || a == HelperAction::checkAuthorization ||
              a == HelperAction::restartForUpdate;
    EXPECT_EQ(HelperProtocol::accepts(1, a), v1);
    for (int64_t other : {int64_t{0}, int64_t{3}, int64_t{-1}, int64_t{1} << 32}) {
      EXPECT_FALSE(HelperProtocol::accepts(other, a)) << other;
    }
  }
}

TEST(HelperProtocolTest, ActionWireNames) {
  constexpr auto actions = allCases<HelperAction>();
  ASSERT_EQ(actions.size(), 33u);
  EXPECT_EQ(rawValue(actions.front()), "status");
  EXPECT_EQ(rawValue(actions.back()), "watch");
  for (HelperAction a : actions) {
    EXPECT_EQ(fromRawValue<HelperAction>(rawValue(a)), a);
  }
  EXPECT_EQ(fromRawValue<HelperAction>("spotlightStatus"), HelperAction::spotlightStatus);
  // The lookup is exact: other letter case, a space on either side and the empty text all give no
  // action.
  for (std::string_view text : {"Status", "STATUS", "spotlightstatus", " status", "status ", ""}) {
    EXPECT_EQ(fromRawValue<HelperAction>(text), std::nullopt) << text;
  }
}

TEST(HelperProtocolTest, Constants) {
  EXPECT_EQ(HelperProtocol::socketPath(), ProductIDs::socket());
  // Compares addresses, not texts: both calls must return a reference to one and the same object.
  EXPECT_EQ(&HelperProtocol::socketPath(), &HelperProtocol::socketPath());
  EXPECT_EQ(HelperProtocol::destructiveRight, ProductIDs::destructiveRight);
  ASSERT_EQ(HelperProtocol::erasableAPFSRoles.size(), 1u);
  EXPECT_EQ(HelperProtocol::erasableAPFSRoles[0], "Backup");
  auto v = HelperVersion::parse(HelperProtocol::helperVersion);
  ASSERT_TRUE(v.has_value());
  // parse() fills up to three parts and drops leading zeros, so this holds only if the constant is
  // written in full: "1.2" would come back as "1.2.0".
  EXPECT_EQ(v->description(), HelperProtocol::helperVersion);
  EXPECT_EQ(HelperProtocol::otherVerifyDeadline, 30 * 24 * 3600.0);
}

}  // namespace
}  // namespace qm::helperkit
