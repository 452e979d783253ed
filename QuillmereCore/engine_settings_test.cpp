/*
 * Checks the engine rules first through the static functions with literal arguments, then through
 * objects whose App callbacks stand in for the running app. An in-memory preferences store takes
 * the place of the user's settings. The remaining test races two threads on the first namesEngine
 * call.
 */
#include "QuillmereCore/engine_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qm::core {
namespace {

using helperkit::PropertyList;
using E = FileSystemEngine;

// Dereferences the parse result unchecked, so body has to be well-formed plist content for the
// inside of a dictionary.
PropertyList info(const std::string& body) {
  return *PropertyList::parse("<plist version=\"1.0\"><dict>" + body + "</dict></plist>");
}

// A present but unusable QuillmereEngines value gives an empty list, not the default: wrongType
// stays empty even with legacy selection allowed. Names match by exact case, so "FSKit" and "Kext"
// offer nothing.
TEST(EngineSettingsTest, AvailableEnginesTable) {
  PropertyList fskitOnly = info("<key>QuillmereEngines</key><array><string>fskit</string></array>");
  PropertyList none = info("");
  PropertyList wrongType = info("<key>QuillmereEngines</key><string>fskit</string>");
  PropertyList mixed = info("<key>QuillmereEngines</key><array><string>fskit</string><integer>1</integer></array>");
  PropertyList otherCase = info("<key>QuillmereEngines</key><array><string>FSKit</string><string>Kext</string></array>");
  PropertyList both = info("<key>QuillmereEngines</key><array><string>fskit</string><string>kext</string><string>kext</string></array>");
  struct Case {
    const PropertyList* info;
    bool addon;
    bool legacy;
    std::vector<E> expected;
  } cases[] = {
      {&fskitOnly, false, false, {E::fskit}},
      {&fskitOnly, true, false, {E::kext, E::fskit}},
      {&none, false, false, {E::kext}},
      {nullptr, false, false, {E::kext}},
      {&none, false, true, {E::kext, E::fskit}},
      {&wrongType, false, true, {}},
      {&mixed, false, false, {}},
      {&otherCase, false, false, {}},
      {&both, false, false, {E::kext, E::fskit}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EngineSettings::availableEngines(c.info, c.addon, c.legacy), c.expected);
  }
}

TEST(EngineSettingsTest, FromTheRunningApp) {
  bool addon = false;
  std::string body = "<key>QuillmereEngines</key><array><string>fskit</string></array>";
  // The callbacks capture addon and body by reference, so the assignments below change what the
  // app reports on the next read.
  EngineSettings settings({[&] { return std::optional<PropertyList>(info(body)); }, [&] { return addon; },
                           [] { return false; }});
  EXPECT_FALSE(settings.allowsEngineSelection());
  EXPECT_FALSE(settings.namesEngine());
  addon = true;
  EXPECT_TRUE(settings.allowsEngineSelection());  // worked out anew
  EXPECT_FALSE(settings.namesEngine());           // kept from the first use
  // QuillmereDevBuild present, even false, allows the legacy selection.
  body = "<key>QuillmereDevBuild</key><false/>";
  addon = false;
  EngineSettings dev({[&] { return std::optional<PropertyList>(info(body)); }, [&] { return addon; },
                      [] { return false; }});
  EXPECT_EQ(dev.availableEngines(), (std::vector<E>{E::kext, E::fskit}));
  // No property list at all: kext comes from the default and fskit from the lab module's presence,
  // which together make a choice possible.
  EngineSettings lab({[] { return std::optional<PropertyList>(); }, [] { return false; }, [] { return true; }});
  EXPECT_TRUE(lab.allowsEngineSelection());
}

TEST(EngineSettingsTest, ActiveEngineAndStore) {
  helperkit::MemoryPreferencesStore prefs("app");
  // Nothing has been stored yet. The fallback takes the first offered engine, and with an empty
  // offer it is kext.
  EXPECT_EQ(EngineSettings::activeEngine(prefs, {E::fskit}), E::fskit);  // stored default kext not offered
  EXPECT_EQ(EngineSettings::activeEngine(prefs, {}), E::kext);
  // The two keys disagree on purpose. If engine.active were read, the result would be fskit, which
  // is offered; the unknown text under engine.ntfs leads to kext instead.
  prefs.set("fskit", "engine.active");
  prefs.set("something", "engine.ntfs");
  EXPECT_EQ(EngineSettings::activeEngine(prefs, {E::kext, E::fskit}), E::kext);  // engine.active not consulted
  // Storing overwrites both keys, including the unknown text set above, and the choice is then
  // honoured because fskit is in the offered list.
  EngineSettings::store(E::fskit, prefs);
  EXPECT_EQ(prefs.string("engine.ntfs"), "fskit");
  EXPECT_EQ(prefs.string("engine.active"), "fskit");
  EXPECT_EQ(EngineSettings::activeEngine(prefs, {E::kext, E::fskit}), E::fskit);
  EXPECT_EQ(EngineSettings::activeEngineKey(), "engine.ntfs");
}

TEST(EngineSettingsTest, NamesEngineIsWorkedOutOnceUnderConcurrentFirstUse) {
  // Counts the reads of the property list, one for each run of availableEngines. It is atomic
  // because the callback may run on either thread.
  std::atomic<int> reads{0};
  EngineSettings settings({[&] {
                             reads++;
                             return std::optional<PropertyList>();
                           },
                           [] { return false; }, [] { return true; }});
  std::thread a([&] { EXPECT_TRUE(settings.namesEngine()); });
  std::thread b([&] { EXPECT_TRUE(settings.namesEngine()); });
  // Both threads must be joined before the count is read, otherwise a late first use could be
  // missed.
  a.join();
  b.join();
  EXPECT_EQ(reads.load(), 1);
}

}  // namespace
}  // namespace qm::core
