// Forged damage to a directory's index and to its runlist: the directory
// answers EIO (never ENOENT, never a crash or a hang), the rest of the volume
// stays readable, and nothing poisons the volume.  Forged damage to one
// entry's record costs that entry only: the listing is whole, the lookup of
// that name answers EIO.  On a read-write mount a damaged directory takes no
// change (even one whose key path avoids the damage), and the volume is left
// marked dirty for the checker.

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvfs/kshim_fatal.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"
#include "ntfs/layout/ntfs_index.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "ntfs/layout/ntfs_usa.h"
#include "platform/errno/qerrno.h"
#include "tests/support/test_support.h"

namespace driver_damage_test {
namespace {

constexpr uint32_t kBlock = 4096;  // rich.img's index block size and cluster size

// One INDX block of dir2000 ("entry-NNNN.txt" names), fixed up.
struct Block {
  uint64_t offset;
  std::vector<uint8_t> data;
  ntfs_index_block* hdr() { return reinterpret_cast<ntfs_index_block*>(data.data()); }
  bool node() { return hdr()->index.flags & INDEX_NODE; }
  ntfs_index_entry* first() {
    return reinterpret_cast<ntfs_index_entry*>(data.data() + NTFS_INDEX_BLOCK_HEADER_SIZE +
                                               hdr()->index.entries_offset);
  }
  std::string first_name() {
    const uint8_t* key = ntfs_index_entry_key(first());
    std::string s;
    for (int i = 0; i < key[64]; i++) s += static_cast<char>(key[66 + 2 * i]);
    return s;
  }
};

std::vector<Block> Dir2000Blocks(const std::string& image) {
  std::vector<Block> out;
  const int fd = ::open(image.c_str(), O_RDONLY);
  std::vector<uint8_t> buf(kBlock);
  for (uint64_t off = 0; ::pread(fd, buf.data(), kBlock, static_cast<off_t>(off)) == kBlock; off += kBlock) {
    if (std::memcmp(buf.data(), "INDX", 4) != 0) continue;
    Block b{off, buf};
    if (ntfs_usa_check_after_read(b.data.data(), kBlock) != 0) continue;
    if (b.first()->flags & INDEX_ENTRY_END) continue;
    if (b.first_name().rfind("entry-", 0) == 0) out.push_back(b);
  }
  ::close(fd);
  return out;
}

void WriteBlock(const std::string& image, Block b) {
  ASSERT_EQ(ntfs_usa_stamp_before_write(b.data.data(), kBlock), 0);
  const int fd = ::open(image.c_str(), O_WRONLY);
  ASSERT_EQ(::pwrite(fd, b.data.data(), kBlock, static_cast<off_t>(b.offset)), kBlock);
  ::close(fd);
}

int Count(void* ctx, const char*, uint8_t, uint64_t) {
  ++*static_cast<int*>(ctx);
  return 0;
}

int Collect(void* ctx, const char* name, uint8_t, uint64_t) {
  static_cast<std::set<std::string>*>(ctx)->insert(name);
  return 0;
}

// The names a mounted image lists in `dir`, and the listing's answer.
int ListNames(kvfs* h, const std::string& dir, std::set<std::string>* names) {
  vnode* vp = nullptr;
  int err = kvfs_namei(h, dir.c_str(), &vp);
  if (err) return err;
  err = kvfs_readdir(vp, Collect, names);
  kvfs_put(vp);
  return err;
}

// The record number of `path` on a pristine image.
uint64_t RecordOf(const std::string& image, const std::string& path) {
  kvfs* h = nullptr;
  EXPECT_EQ(kvfs_mount(image.c_str(), 0, &h), 0);
  vnode* vp = nullptr;
  EXPECT_EQ(kvfs_namei(h, path.c_str(), &vp), 0) << path;
  kvfs_attr a{};
  EXPECT_EQ(kvfs_getattr(vp, &a), 0);
  kvfs_put(vp);
  EXPECT_EQ(kvfs_unmount(h, 0), 0);
  return a.fileid;
}

class DriverDamageTest : public ::testing::Test {
 protected:
  void SetUp() override { kvfs_set_fatal_mode(1); }

  // Mounts the forged image: dir2000 lists with EIO, `name` (when given)
  // looks up with EIO, and the rest of the volume reads.
  void ExpectDamage(const std::string& image, const std::string& name) {
    kvfs* h = nullptr;
    ASSERT_EQ(kvfs_mount(image.c_str(), 0, &h), 0);
    vnode* dir = nullptr;
    ASSERT_EQ(kvfs_namei(h, "dir2000", &dir), 0);
    int n = 0;
    EXPECT_EQ(kvfs_readdir(dir, Count, &n), Q_EIO);
    if (!name.empty()) {
      vnode* vp = nullptr;
      EXPECT_EQ(kvfs_lookup(dir, name.c_str(), &vp), Q_EIO) << name;
      kvfs_put(vp);
    }
    kvfs_put(dir);
    vnode* vp = nullptr;
    ASSERT_EQ(kvfs_namei(h, "plain/text.txt", &vp), 0);
    char buf[64];
    uint64_t done = 0;
    EXPECT_EQ(kvfs_read(vp, 0, buf, sizeof buf, &done), 0);
    EXPECT_EQ(done, sizeof buf);
    kvfs_put(vp);
    EXPECT_EQ(kvfs_poisoned(), 0);
    EXPECT_EQ(kvfs_unmount(h, 0), 0);
  }
};

TEST_F(DriverDamageTest, DamagedIndexBlocksAnswerEio) {
  qm::testing::TempDir dir;
  const std::string pristine = qm::testing::ScratchImage("rich", dir);
  const auto blocks = Dir2000Blocks(pristine);
  Block node{}, leaf{};
  for (const Block& b : blocks) (const_cast<Block&>(b).node() ? node : leaf) = b;
  ASSERT_FALSE(node.data.empty()) << "dir2000 has an index node below its root";
  ASSERT_FALSE(leaf.data.empty());
  struct Case {
    const char* name;
    bool in_node;
    std::function<void(Block&)> forge;
  };
  const Case cases[] = {
      {"magic", false, [](Block& b) { std::memcpy(b.data.data(), "XNDX", 4); }},
      {"vcn", false, [](Block& b) { b.hdr()->index_block_vcn += 1; }},
      {"size", false, [](Block& b) { b.hdr()->index.allocated_size -= 8; }},
      {"entry length", false, [](Block& b) { b.first()->length = 3; }},
      {"loop", true,
       [](Block& b) {
         ntfs_index_entry* e = b.first();
         ntfs_put_le64(reinterpret_cast<uint8_t*>(e) + e->length - 8, static_cast<uint64_t>(b.hdr()->index_block_vcn));
       }},
      {"negative child", true,
       [](Block& b) {
         ntfs_index_entry* e = b.first();
         ntfs_put_le64(reinterpret_cast<uint8_t*>(e) + e->length - 8, ~0ull);
       }},
      {"child past the allocation", true,
       [](Block& b) {
         ntfs_index_entry* e = b.first();
         ntfs_put_le64(reinterpret_cast<uint8_t*>(e) + e->length - 8, 0x100000);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir.Join(std::string("forged-") + c.name + ".img");
    qm::testing::CopySparse(pristine, image);
    Block b = c.in_node ? node : leaf;
    c.forge(b);
    WriteBlock(image, b);
    ExpectDamage(image, c.in_node ? "" : leaf.first_name());
  }
  // A torn block: one unit's check word broken after the stamp.
  const std::string torn = dir.Join("forged-torn.img");
  qm::testing::CopySparse(pristine, torn);
  const int fd = ::open(torn.c_str(), O_WRONLY);
  const uint16_t bad = 0xBEEF;
  ASSERT_EQ(::pwrite(fd, &bad, 2, static_cast<off_t>(leaf.offset + 1022)), 2);
  ::close(fd);
  ExpectDamage(torn, leaf.first_name());
}

TEST_F(DriverDamageTest, ADamagedRecordCostsItsEntryNotItsDirectory) {
  qm::testing::TempDir dir;
  const std::string pristine = qm::testing::ScratchImage("rich", dir);
  const std::string forge = qm::testing::ForgePath();
  // "times" keeps its entries in its index root; dir2000's lie in index
  // blocks.  The forge's arguments follow the image and the record number.
  struct Case {
    const char* name;
    const char* dir;
    const char* entry;
    const char* sibling;  // a good entry of the same directory
    std::vector<std::string> forge;
  };
  const Case cases[] = {
      {"torn record, entry in the index root", "times", "epoch.txt", "fraction.txt", {"tear"}},
      {"torn record, entry in an index block", "dir2000", "entry-0001.txt", "entry-0002.txt", {"tear"}},
      {"stale sequence number", "dir2000", "entry-0003.txt", "entry-0004.txt", {"corrupt", "sequence", "77"}},
      {"record not in use", "times", "fraction.txt", "epoch.txt", {"corrupt", "flags", "0"}},
      {"record of another kind", "dir2000", "entry-0005.txt", "entry-0006.txt", {"corrupt", "magic", "BAAD"}},
      // The files of "plain" hold their security descriptor at 248, just
      // before their data: retyped, it stands as a second unnamed $DATA, and
      // reading the first would give its bytes as the file's.
      {"security descriptor retyped as data, resident data", "plain", "size-511.bin", "size-512.bin",
       {"corrupt", "u32@248", "0x80"}},
      {"security descriptor retyped as data, non-resident data", "plain", "size-4097.bin", "size-4096.bin",
       {"corrupt", "u32@248", "0x80"}},
  };
  std::map<std::string, std::set<std::string>> whole;
  {
    kvfs* h = nullptr;
    ASSERT_EQ(kvfs_mount(pristine.c_str(), 0, &h), 0);
    for (const char* d : {"times", "dir2000", "plain"}) ASSERT_EQ(ListNames(h, d, &whole[d]), 0);
    ASSERT_EQ(kvfs_unmount(h, 0), 0);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string(c.dir) + "/" + c.entry;
    const uint64_t record = RecordOf(pristine, path);
    const std::string image = dir.Join("entry.img");
    qm::testing::CopySparse(pristine, image);
    std::vector<std::string> argv{forge, c.forge[0], image, std::to_string(record)};
    argv.insert(argv.end(), c.forge.begin() + 1, c.forge.end());
    const auto r = qm::testing::RunCommand(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    kvfs* h = nullptr;
    ASSERT_EQ(kvfs_mount(image.c_str(), 0, &h), 0);
    std::set<std::string> names;
    EXPECT_EQ(ListNames(h, c.dir, &names), 0);
    EXPECT_EQ(names, whole[c.dir]);
    vnode* dvp = nullptr;
    ASSERT_EQ(kvfs_namei(h, c.dir, &dvp), 0);
    vnode* vp = nullptr;
    EXPECT_EQ(kvfs_lookup(dvp, c.entry, &vp), Q_EIO);
    kvfs_put(vp);
    vp = nullptr;
    EXPECT_EQ(kvfs_lookup(dvp, c.sibling, &vp), 0);
    kvfs_put(vp);
    // A name that is not there is still just absent.
    vp = nullptr;
    EXPECT_EQ(kvfs_lookup(dvp, "no-such-name", &vp), Q_ENOENT);
    kvfs_put(dvp);
    EXPECT_EQ(kvfs_poisoned(), 0);
    EXPECT_EQ(kvfs_unmount(h, 0), 0);
  }
}

TEST_F(DriverDamageTest, ABadRunlistOfTheIndexAnswersEio) {
  qm::testing::TempDir dir;
  const std::string image = qm::testing::ScratchImage("rich", dir);
  uint64_t record = 0;
  {
    kvfs* h = nullptr;
    ASSERT_EQ(kvfs_mount(image.c_str(), 0, &h), 0);
    vnode* vp = nullptr;
    ASSERT_EQ(kvfs_namei(h, "dir2000", &vp), 0);
    kvfs_attr a{};
    ASSERT_EQ(kvfs_getattr(vp, &a), 0);
    record = a.fileid;
    kvfs_put(vp);
    ASSERT_EQ(kvfs_unmount(h, 0), 0);
  }
  const std::string forge = qm::testing::ForgePath();
  auto dump = qm::testing::RunCommand({forge, "dump-record", image, std::to_string(record)});
  ASSERT_EQ(dump.exit_code, 0) << dump.err;
  const size_t at = dump.out.find("type 0xa0");
  ASSERT_NE(at, std::string::npos) << dump.out;
  const size_t line = dump.out.rfind("attr offset ", at);
  const unsigned attr = static_cast<unsigned>(std::stoul(dump.out.substr(line + 12)));
  // The mapping pairs start at the offset the record's field at 0x20 gives
  // (0x48 for a named non-resident $I30: 64-byte header + 8 name bytes).
  // A header byte of 0xFF asks for 15-byte fields: not a runlist.
  auto r = qm::testing::RunCommand({forge, "set-field", image, "--record", std::to_string(record), "--offset",
                                    std::to_string(attr + 0x48), "--bytes", "ff"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ExpectDamage(image, "entry-0001.txt");
}

// A name added to a directory with a damaged index block that its
// key's path avoids could be opened but never listed, and the volume was
// left clean.  Now every change to that directory answers EIO, the rest of
// the volume stays writable, and after unmount the dirty flag is on disk and
// the checker reports the damage.
TEST_F(DriverDamageTest, ADamagedDirectoryRefusesChangesAndLeavesTheVolumeDirty) {
  qm::testing::TempDir dir;
  const std::string pristine = qm::testing::ScratchImage("rich", dir);
  // The leaf with the smallest names: a new name "zz-new.txt" goes down the
  // tree to the last leaf and never reads this one.
  std::vector<Block> leaves;
  for (const Block& b : Dir2000Blocks(pristine)) {
    if (!const_cast<Block&>(b).node()) leaves.push_back(b);
  }
  ASSERT_GE(leaves.size(), 2u);
  Block first = leaves[0];
  for (Block& b : leaves) {
    if (b.first_name() < first.first_name()) first = b;
  }
  const std::string kept = first.first_name();  // an entry of the damaged leaf
  auto dirty_flag = [](const std::string& image) {
    const auto r = qm::testing::RunCommand({"ntfsinfo", "-f", "-m", image});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out.find("DIRTY") != std::string::npos;
  };
  // Sound first: the whole-tree walk before the first change passes a
  // sound two-level index, and the volume unmounts clean.
  struct Case {
    const char* name;
    bool damaged;
    std::function<void(Block&)> forge;
  };
  const Case cases[] = {
      {"sound", false, nullptr},
      {"magic", true, [](Block& b) { std::memcpy(b.data.data(), "XNDX", 4); }},
      {"entry length", true, [](Block& b) { b.first()->length = 3; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir.Join("rw.img");
    qm::testing::CopySparse(pristine, image);
    if (c.forge) {
      Block b = first;
      c.forge(b);
      WriteBlock(image, b);
    }
    const int want = c.damaged ? Q_EIO : 0;
    kvfs* h = nullptr;
    ASSERT_EQ(kvfs_mount(image.c_str(), 1, &h), 0);
    vnode* d = nullptr;
    ASSERT_EQ(kvfs_namei(h, "dir2000", &d), 0);
    vnode* vp = nullptr;
    EXPECT_EQ(kvfs_create(d, "zz-new.txt", 0644, &vp), want);
    kvfs_put(vp);
    vp = nullptr;
    EXPECT_EQ(kvfs_mkdir(d, "zz-sub", 0755, &vp), want);
    kvfs_put(vp);
    // The last entry lies in a sound leaf; its removal is refused too.
    EXPECT_EQ(kvfs_remove(d, "entry-1999.txt"), want);
    kvfs_put(d);
    // Another directory takes changes.
    vnode* other = nullptr;
    ASSERT_EQ(kvfs_namei(h, "plain", &other), 0);
    vp = nullptr;
    ASSERT_EQ(kvfs_create(other, "new.txt", 0644, &vp), 0);
    EXPECT_EQ(kvfs_write(vp, 0, "kept", 4, 0), 0);
    kvfs_put(vp);
    kvfs_put(other);
    EXPECT_EQ(kvfs_poisoned(), 0);
    EXPECT_EQ(kvfs_unmount(h, 0), 0);

    EXPECT_EQ(dirty_flag(image), c.damaged);
    const auto fsck = qm::testing::RunCommand({FSCK_QUILLMERE_BIN, "-n", image});
    if (c.damaged) {
      EXPECT_NE(fsck.exit_code, 0) << fsck.out;
      EXPECT_NE(fsck.out.find("volume is dirty"), std::string::npos) << fsck.out;
      EXPECT_NE(fsck.out.find("corrupt"), std::string::npos) << fsck.out;
    } else {
      EXPECT_EQ(fsck.exit_code, 0) << fsck.out;
    }
    // What was written elsewhere is there; the damaged directory lost nothing.
    ASSERT_EQ(kvfs_mount(image.c_str(), 0, &h), 0);
    ASSERT_EQ(kvfs_namei(h, "plain/new.txt", &vp), 0);
    char buf[8] = {};
    uint64_t done = 0;
    EXPECT_EQ(kvfs_read(vp, 0, buf, sizeof buf, &done), 0);
    EXPECT_EQ(std::string(buf, done), "kept");
    kvfs_put(vp);
    ASSERT_EQ(kvfs_namei(h, "dir2000", &d), 0);
    vp = nullptr;
    EXPECT_EQ(kvfs_lookup(d, "zz-new.txt", &vp), c.damaged ? Q_ENOENT : 0);
    kvfs_put(vp);
    vp = nullptr;
    EXPECT_EQ(kvfs_lookup(d, "entry-1999.txt", &vp), c.damaged ? 0 : Q_ENOENT);
    kvfs_put(vp);
    if (c.damaged) {
      vp = nullptr;
      EXPECT_EQ(kvfs_lookup(d, kept.c_str(), &vp), Q_EIO) << kept;
      kvfs_put(vp);
    }
    kvfs_put(d);
    EXPECT_EQ(kvfs_unmount(h, 0), 0);
  }
}

}  // namespace
}  // namespace driver_damage_test
