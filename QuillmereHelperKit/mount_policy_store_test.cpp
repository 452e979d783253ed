/*
 * Checks the policy store from its JSON text up to real files. The first tests work in memory:
 * encoding, decoding of good and bad documents, and the fallback to fstab through a callback the
 * test supplies. The last one writes into a temporary folder and checks modes, links and folder
 * permissions on disk. Stores are compared either whole or through policyFor, where nullopt means
 * nothing is recorded.
 */
#include "QuillmereHelperKit/mount_policy_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "QuillmereHelperKit/safe_file.h"
#include "QuillmereHelperKit/testing/test_support.h"

namespace qm::helperkit {
namespace {

using testing::TempFolder;
using testing::writeText;

// Already upper-case, so it appears unchanged in encoded output and can be spliced into the
// expected JSON.
constexpr const char* kUUID = "514E5446-5300-4000-0123-456789ABCDEF";

TEST(MountPolicyStoreTest, EncodesSortedUpperCaseEntries) {
  MountPolicyStore store;
  EXPECT_EQ(store.encoded(), R"({"v":1,"volumes":{}})");
  // Three calls leave two entries, because "b-uuid" and "b-UUID" both become B-UUID and rw
  // replaces ro. A-UUID comes out first although it was set second, since output follows key
  // order.
  store = store.setting(MountPolicy::readOnly, "b-uuid")
              .setting(MountPolicy::off, "A-UUID")
              .setting(MountPolicy::readWrite, "b-UUID");  // replaces the first
  EXPECT_EQ(store.encoded(), R"({"v":1,"volumes":{"A-UUID":"off","B-UUID":"rw"}})");
  MountPolicyStore one = MountPolicyStore().setting(MountPolicy::readOnly, kUUID);
  EXPECT_EQ(one.encoded(), std::string(R"({"v":1,"volumes":{")") + kUUID + R"(":"ro"}})");
  // setting leaves the store it is called on alone.
  EXPECT_EQ(MountPolicyStore().setting(MountPolicy::off, "x").policyFor("X"), MountPolicy::off);
  MountPolicyStore empty;
  // The returned copy is dropped on purpose, and the original must still have no entry.
  empty.setting(MountPolicy::off, "x");
  EXPECT_EQ(empty.policyFor("x"), std::nullopt);
}

TEST(MountPolicyStoreTest, DecodesOnlyWholeValidFiles) {
  const struct {
    const char* name;
    const char* data;
    std::optional<MountPolicy> policy;  // of "ABC-1"
  } cases[] = {
      {"valid", R"({"v":1,"volumes":{"ABC-1":"ro"}})", MountPolicy::readOnly},
      {"lower-case member, extra keys", R"({"x":[],"v":1,"volumes":{"abc-1":"off"}})",
       MountPolicy::off},
      {"lower-case twin wins", R"({"v":1,"volumes":{"ABC-1":"ro","abc-1":"rw"}})",
       MountPolicy::readWrite},
      {"empty file", "", std::nullopt},
      {"v 2", R"({"v":2,"volumes":{"ABC-1":"ro"}})", std::nullopt},
      {"v as text", R"({"v":"1","volumes":{"ABC-1":"ro"}})", std::nullopt},
      {"v missing", R"({"volumes":{"ABC-1":"ro"}})", std::nullopt},
      {"volumes missing", R"({"v":1})", std::nullopt},
      {"volumes a list", R"({"v":1,"volumes":[]})", std::nullopt},
      {"upper-case policy", R"({"v":1,"volumes":{"ABC-1":"ro","X":"RW"}})", std::nullopt},
      {"policy a number", R"({"v":1,"volumes":{"ABC-1":1}})", std::nullopt},
      {"not JSON", "{", std::nullopt},
      {"a list", "[]", std::nullopt},
  };
  for (const auto& c : cases) {
    // Asking in lower case also tests the folding done on lookup. In the "upper-case policy" case
    // ABC-1 itself is valid, yet the bad value under X makes the lookup come back empty.
    EXPECT_EQ(MountPolicyStore::decode(c.data).policyFor("abc-1"), c.policy) << c.name;
  }
}

TEST(MountPolicyStoreTest, EffectivePolicyAsksFstabOnlyWithoutARecord) {
  MountPolicyStore store = MountPolicyStore().setting(MountPolicy::off, kUUID);
  int calls = 0;
  // Counts its calls and throws, so a needless call and a swallowed exception would both be
  // noticed.
  auto throwing = [&]() -> std::string {
    calls++;
    throw std::runtime_error("fstab unreadable");
  };
  // The same UUID as kUUID in lower case, so the recorded policy is found and the callback stays
  // unused.
  EXPECT_EQ(store.effectivePolicyFor("514e5446-5300-4000-0123-456789abcdef", throwing),
            MountPolicy::off);
  EXPECT_EQ(calls, 0);
  EXPECT_THROW(MountPolicyStore().effectivePolicyFor(kUUID, throwing), std::runtime_error);
  EXPECT_EQ(calls, 1);
  auto fstab = [] { return std::string("UUID=") + kUUID + " none ntfs ro 0 0\n"; };
  EXPECT_EQ(MountPolicyStore().effectivePolicyFor(kUUID, fstab), MountPolicy::readOnly);
}

TEST(MountPolicyStoreTest, TypeNamesThatCountAsNTFS) {
  for (const char* t : {"NTFS", "Qntfs", "quillmere", "QUILLMERE"}) {
    EXPECT_TRUE(NTFSFileSystemTypes::contains(t)) << t;
  }
  EXPECT_FALSE(NTFSFileSystemTypes::contains("exfat"));
  // The spellings above fold to three distinct names: ntfs, qntfs and quillmere. With a size of 3,
  // the set holds exactly those.
  EXPECT_EQ(NTFSFileSystemTypes::all().size(), 3u);
}

TEST(MountPolicyStoreTest, FileRoundTripsAndRefusesWhatIsUnsafe) {
  TempFolder dir;
  // The subfolder does not exist yet, so the read finds nothing and the write has to create the
  // folder.
  const std::string path = dir / "Marrowby Drive/mount-policy.json";
  EXPECT_EQ(MountPolicyStore::read(path), MountPolicyStore());  // missing

  MountPolicyStore store = MountPolicyStore().setting(MountPolicy::readOnly, kUUID);
  store.write(path);
  EXPECT_EQ(MountPolicyStore::read(path), store);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so a stray one of those
  // would fail too.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat((dir / "Marrowby Drive").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // Oversized files read as empty.
  writeText(dir / "big.json", R"({"v":1,"volumes":{}})" +
                                  std::string(MountPolicyStore::kMaxFileBytes, ' '));
  EXPECT_EQ(MountPolicyStore::read(dir / "big.json"), MountPolicyStore());

  // A link at the path is neither read nor written through.
  writeText(dir / "elsewhere.json", store.encoded());
  ASSERT_EQ(symlink((dir / "elsewhere.json").c_str(), (dir / "link.json").c_str()), 0);
  EXPECT_EQ(MountPolicyStore::read(dir / "link.json"), MountPolicyStore());
  // An empty store is written so that a write through the link would show up as a lost entry in
  // the target.
  MountPolicyStore().write(dir / "link.json");
  EXPECT_EQ(MountPolicyStore::read(dir / "elsewhere.json"), store);

  // A folder others can write is refused.
  ASSERT_EQ(mkdir((dir / "open").c_str(), 0777), 0);
  // mkdir's mode is reduced by the umask (0777 under 022 gives 0755), so chmod is needed to make
  // the folder writable by others.
  ASSERT_EQ(chmod((dir / "open").c_str(), 0777), 0);
  EXPECT_THROW(store.write(dir / "open/mount-policy.json"), SafeFileError);
}

}  // namespace
}  // namespace qm::helperkit
