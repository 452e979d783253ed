// Which callers get listings with attributes: walkers by names (find) get
// names alone, callers that look at entries (ls -l, du) get attributes.

#include "platform/fskit/fuse/fuse_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::fskit {
namespace {

// One request of a caller, as the host reports it to the policy.
enum class Ev { kLookupFile, kLookupDir, kOpenDir, kGetattr };

void Apply(ListingPolicy& p, pid_t caller, Ev ev) {
  switch (ev) {
    case Ev::kLookupFile:
    case Ev::kGetattr:
      p.NoteLooker(caller);
      break;
    case Ev::kLookupDir:
      p.NoteDirectoryLookup(caller);
      break;
    case Ev::kOpenDir:
      p.NoteOpenDirectory(caller);
      break;
  }
}

TEST(ListingPolicyTest, CallersThatLookAtEntriesGetAttributes) {
  struct Case {
    std::string name;
    std::vector<Ev> events;
    bool attributes;
  } cases[] = {
      {"a fresh caller", {}, false},
      {"find: each directory opened after its lookup",
       {Ev::kOpenDir, Ev::kLookupDir, Ev::kOpenDir, Ev::kLookupDir, Ev::kOpenDir, Ev::kLookupDir,
        Ev::kOpenDir},
       false},
      {"du: the directories of a listing looked up before one is opened",
       {Ev::kOpenDir, Ev::kLookupDir, Ev::kLookupDir}, true},
      {"du, later opening what it looked up", {Ev::kLookupDir, Ev::kLookupDir, Ev::kOpenDir}, true},
      {"ls -l: a file looked up", {Ev::kOpenDir, Ev::kLookupFile}, true},
      {"stat of an entry", {Ev::kGetattr}, true},
  };
  for (const auto& c : cases) {
    ListingPolicy p;
    for (Ev ev : c.events) Apply(p, 42, ev);
    EXPECT_EQ(p.WantsAttributes(42), c.attributes) << c.name;
    EXPECT_FALSE(p.WantsAttributes(43)) << c.name << ": another caller";
  }
}

TEST(ListingPolicyTest, RequestsWithoutACallerGetAttributes) {
  ListingPolicy p;
  p.NoteDirectoryLookup(0);
  p.NoteDirectoryLookup(0);
  EXPECT_TRUE(p.WantsAttributes(0));
  EXPECT_FALSE(p.WantsAttributes(7));
}

}  // namespace
}  // namespace qm::fskit
