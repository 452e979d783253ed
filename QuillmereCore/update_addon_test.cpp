/*
 * Checks the add-on's texts at their edges and that the unavailable operations throw instead of
 * returning.
 */
#include "QuillmereCore/update_addon.h"

#include <gtest/gtest.h>

#include "QuillmereHelperKit/helper_client_error.h"

namespace qm::core {
namespace {

TEST(UpdateAddonTest, RowAndConfirmationTexts) {
  helperkit::HelperStatus status;
  EXPECT_EQ(addon_texts::rowText(std::nullopt), "Not installed");
  EXPECT_EQ(addon_texts::rowText(status), "Not installed");
  helperkit::AddonDescriptor addon;
  addon.version = "1.2.0";
  addon.kextUUID = *helperkit::UUID::parse("9f1c2a7e-0000-4000-8000-000000000001");
  status.installedAddon = addon;
  // The UUID was parsed from lowercase, but text() gives uppercase, so the first eight characters
  // read "9F1C2A7E".
  EXPECT_EQ(addon_texts::rowText(status), "Installed \u00B7 1.2.0 \u00B7 9F1C2A7E");
  status.installedAddon->version = "";
  // An empty version is not skipped; its place stays as two spaces between the dots.
  EXPECT_EQ(addon_texts::rowText(status), "Installed \u00B7  \u00B7 9F1C2A7E");
  addon.version = "0.9";
  EXPECT_EQ(addon_texts::confirmation(addon), "Install the kext engine add-on 0.9?");
}

TEST(UpdateAddonTest, UnavailableSystemRefusesAtOnce) {
  AddonSystem s = AddonSystem::unavailable();
  EXPECT_FALSE(s.isLive);
  // Building the live set contacts no helper, since its operations are merely stored and not
  // called.
  EXPECT_TRUE(AddonSystem::live().isLive);
  // Wrapping the calls as void functions drops the value of status, so one loop covers all three
  // signatures.
  for (const std::function<void()>& call : std::vector<std::function<void()>>{
           [&] { s.status(); }, [&] { s.install("/any/path.mdaddon"); }, [&] { s.remove(); }}) {
    try {
      call();
      ADD_FAILURE() << "nothing was thrown";
    } catch (const helperkit::HelperClientError& e) {
      EXPECT_EQ(e.kind(), helperkit::HelperClientError::Kind::unavailable);
      EXPECT_EQ(e.reason(), "demo mode");
    }
  }
}

}  // namespace
}  // namespace qm::core
