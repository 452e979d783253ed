// Unit tests of what a repair does with a directory's own index attributes
// (fsck_index_attr_fault, fsck_index_attr_mend): one small directory record
// per case (an index root that points at one index block, the allocation
// that maps it and the bitmap that marks it), one header field damaged.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fsck/fsck_check.h"

namespace fsck_dir_index_test {
namespace {

constexpr uint32_t kRecordSize = 1024;
constexpr uint32_t kFirstAttr = 56;
constexpr uint32_t kBlockSize = 4096;

struct Dir {
  std::vector<uint8_t> rec = std::vector<uint8_t>(kRecordSize, 0);
  uint32_t end = kFirstAttr;

  uint8_t* Open(uint32_t type, uint32_t len, const char16_t* name, uint32_t name_at) {
    uint8_t* a = rec.data() + end;
    ntfs_put_le32(a, type);
    ntfs_put_le32(a + 4, len);
    ntfs_put_le16(a + 14, static_cast<uint16_t>(end));  // an instance of its own
    const uint32_t name_len = name ? static_cast<uint32_t>(std::char_traits<char16_t>::length(name)) : 0;
    a[9] = static_cast<uint8_t>(name_len);
    ntfs_put_le16(a + 10, static_cast<uint16_t>(name_at));
    for (uint32_t i = 0; i < name_len; i++) ntfs_put_le16(a + name_at + 2 * i, static_cast<uint16_t>(name[i]));
    end += len;
    return a;
  }
  void Resident(uint32_t type, const std::vector<uint8_t>& value, const char16_t* name = nullptr) {
    const uint32_t name_len = name ? static_cast<uint32_t>(std::char_traits<char16_t>::length(name)) : 0;
    const uint32_t value_at = (24 + 2 * name_len + 7) & ~7u;
    uint8_t* a = Open(type, (value_at + static_cast<uint32_t>(value.size()) + 7) & ~7u, name, 24);
    ntfs_put_le32(a + 16, static_cast<uint32_t>(value.size()));
    ntfs_put_le16(a + 20, static_cast<uint16_t>(value_at));
    memcpy(a + value_at, value.data(), value.size());
  }
  // The index allocation: one block, one cluster at LCN 16.
  void Allocation() {
    uint8_t* a = Open(AT_INDEX_ALLOCATION, 80, u"$I30", 64);
    a[8] = 1;
    ntfs_put_le16(a + 32, 72);  // the mapping pairs' offset
    for (int at : {40, 48, 56}) ntfs_put_le64(a + at, kBlockSize);
    const uint8_t pairs[] = {0x21, 0x01, 0x10, 0x00, 0x00};  // LCN 16 in two bytes
    memcpy(a + 72, pairs, sizeof pairs);
  }
};

// A directory whose index root points at its one index block.
std::vector<uint8_t> Directory(uint16_t flags = MFT_RECORD_IN_USE | MFT_RECORD_IS_DIRECTORY) {
  Dir d;
  uint8_t* r = d.rec.data();
  memcpy(r, "FILE", 4);
  ntfs_put_le16(r + 4, 48);
  ntfs_put_le16(r + 6, 3);
  ntfs_put_le16(r + 16, 1);
  ntfs_put_le16(r + 18, 1);
  ntfs_put_le16(r + 20, kFirstAttr);
  ntfs_put_le16(r + 22, flags);
  ntfs_put_le32(r + 28, kRecordSize);
  d.Resident(AT_STANDARD_INFORMATION, std::vector<uint8_t>(48, 0));
  std::vector<uint8_t> fn(66 + 2, 0);
  ntfs_put_le64(fn.data(), 5);
  ntfs_put_le32(fn.data() + 56, FILE_ATTR_DUP_FILE_NAME_INDEX_PRESENT);
  fn[64] = 1;
  fn[66] = 'd';
  d.Resident(AT_FILE_NAME, fn);
  std::vector<uint8_t> root(56, 0);
  ntfs_put_le32(root.data(), AT_FILE_NAME);
  ntfs_put_le32(root.data() + 4, COLLATION_FILENAME);
  ntfs_put_le32(root.data() + 8, kBlockSize);
  root[12] = 1;                          // clusters per index block
  ntfs_put_le32(root.data() + 16, 16);   // the node: an END entry that points at block 0
  ntfs_put_le32(root.data() + 20, 40);
  ntfs_put_le32(root.data() + 24, 40);
  root[28] = INDEX_NODE;
  ntfs_put_le16(root.data() + 40, 24);
  ntfs_put_le16(root.data() + 44, INDEX_ENTRY_NODE | INDEX_ENTRY_END);
  d.Resident(AT_INDEX_ROOT, root, u"$I30");
  d.Allocation();
  d.Resident(AT_BITMAP, {1, 0, 0, 0, 0, 0, 0, 0}, u"$I30");
  ntfs_put_le32(r + d.end, AT_TERMINATOR);
  ntfs_put_le32(r + 24, d.end + 8);
  return d.rec;
}

uint8_t* Attr(std::vector<uint8_t>& rec, uint32_t type) {
  for (const uint8_t* a = fsck_attr_next(rec.data(), rec.size(), nullptr); a;
       a = fsck_attr_next(rec.data(), rec.size(), a))
    if (fsck_attr_type(a) == type) return const_cast<uint8_t*>(a);
  return nullptr;
}

using R = fsck_index_attr_remedy;

// The first bytes of the cluster the allocation maps (LCN 16), as the
// volume serves them; the rest of the volume reads as zeros.  Empty: the
// cluster cannot be read.
std::vector<uint8_t> g_block;

int ServeVolume(void*, int kind, uint64_t offset, void* buf, uint64_t len) {
  if (kind != 0) return EIO;
  memset(buf, 0, len);
  constexpr uint64_t at = 16 * 4096;
  if (offset < at + 4096 && at < offset + len && g_block.empty()) return EIO;
  for (uint64_t i = 0; i < g_block.size(); i++)
    if (at + i >= offset && at + i < offset + len) static_cast<uint8_t*>(buf)[at + i - offset] = g_block[i];
  return 0;
}

const std::vector<uint8_t> kIndexBlock = {'I', 'N', 'D', 'X', 40, 0, 9, 0};
// An attribute list's first entry: the record's $STANDARD_INFORMATION.
const std::vector<uint8_t> kListHead = {0x10, 0, 0, 0, 32, 0, 0, 26, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0x40, 0, 0, 0, 0, 0, 1, 0, 0, 0};

struct Case {
  const char* what;
  uint32_t type;  // the attribute damaged (found by this type before the damage)
  std::function<void(uint8_t* a, uint8_t* rec)> damage;
  R want;
  uint32_t type_after = 0;  // the type a retype gives it back
  std::vector<uint8_t> block = kIndexBlock;  // the allocation's block, as g_block
};

void Rename(uint8_t* a, uint8_t*) { ntfs_put_le16(a + ntfs_get_le16(a + 10) + 2, 'X'); }
void ToList(uint8_t* a, uint8_t*) { ntfs_put_le32(a, AT_ATTRIBUTE_LIST); }
// Retypes the allocation as a list, the root's node no longer saying the
// index has blocks.
void ToListSmallRoot(uint8_t* a, uint8_t* r) {
  ToList(a, r);
  for (const uint8_t* o = fsck_attr_next(r, kRecordSize, nullptr); o; o = fsck_attr_next(r, kRecordSize, o))
    if (fsck_attr_type(o) == AT_INDEX_ROOT) r[o - r + ntfs_get_le16(o + 20) + 28] &= static_cast<uint8_t>(~INDEX_NODE);
}

TEST(FsckDirIndexTest, EachDamagedIndexAttributeIsNamedTypedOrDroppedAsTheRecordShows) {
  const Case cases[] = {
      {"a sound directory", AT_INDEX_ROOT, [](uint8_t*, uint8_t*) {}, R::none},
      {"the root renamed", AT_INDEX_ROOT, Rename, R::rename},
      {"the root's name length 255", AT_INDEX_ROOT, [](uint8_t* a, uint8_t*) { a[9] = 255; }, R::rename},
      {"the root's name length 0", AT_INDEX_ROOT, [](uint8_t* a, uint8_t*) { a[9] = 0; }, R::rename},
      // An index of another kind under a damaged name is not the directory's.
      {"the root renamed, indexing no file names", AT_INDEX_ROOT,
       [](uint8_t* a, uint8_t* r) {
         Rename(a, r);
         ntfs_put_le32(a + ntfs_get_le16(a + 20), 0);
       },
       R::none},
      {"the root renamed in a record that does not say directory", AT_INDEX_ROOT,
       [](uint8_t* a, uint8_t* r) {
         Rename(a, r);
         ntfs_put_le16(r + 22, MFT_RECORD_IN_USE);
       },
       R::none},
      {"the root renamed in an extension record", AT_INDEX_ROOT,
       [](uint8_t* a, uint8_t* r) {
         Rename(a, r);
         ntfs_put_le64(r + 32, 0x0001000000000040ull);
       },
       R::none},
      {"the root retyped as a name", AT_INDEX_ROOT, [](uint8_t* a, uint8_t*) { ntfs_put_le32(a, AT_FILE_NAME); },
       R::retype_root, AT_INDEX_ROOT},
      {"the root retyped as an attribute list", AT_INDEX_ROOT, ToList, R::retype_root, AT_INDEX_ROOT},
      {"the root retyped as a standard information", AT_INDEX_ROOT,
       [](uint8_t* a, uint8_t*) { ntfs_put_le32(a, AT_STANDARD_INFORMATION); }, R::retype_root, AT_INDEX_ROOT},
      {"the root retyped as a security descriptor", AT_INDEX_ROOT,
       [](uint8_t* a, uint8_t*) { ntfs_put_le32(a, AT_SECURITY_DESCRIPTOR); }, R::retype_root, AT_INDEX_ROOT},
      {"the allocation renamed", AT_INDEX_ALLOCATION, Rename, R::rename},
      {"the allocation's name length 255", AT_INDEX_ALLOCATION, [](uint8_t* a, uint8_t*) { a[9] = 255; }, R::rename},
      {"the allocation's lowest VCN 1", AT_INDEX_ALLOCATION, [](uint8_t* a, uint8_t*) { ntfs_put_le64(a + 16, 1); },
       R::drop},
      {"the allocation's highest VCN 2^40", AT_INDEX_ALLOCATION,
       [](uint8_t* a, uint8_t*) { ntfs_put_le64(a + 24, 1ull << 40); }, R::drop},
      {"the allocation's mapping pairs offset 0x41", AT_INDEX_ALLOCATION,
       [](uint8_t* a, uint8_t*) { ntfs_put_le16(a + 32, 0x41); }, R::drop},
      {"the allocation's run beyond the volume", AT_INDEX_ALLOCATION,
       [](uint8_t* a, uint8_t*) { ntfs_put_le16(a + 74, 0x7fff); }, R::drop},
      // Renamed and broken: the only allocation still goes.
      {"the allocation renamed, its lowest VCN 1", AT_INDEX_ALLOCATION,
       [](uint8_t* a, uint8_t* r) {
         Rename(a, r);
         ntfs_put_le64(a + 16, 1);
       },
       R::drop},
      {"the allocation retyped as an index root", AT_INDEX_ALLOCATION,
       [](uint8_t* a, uint8_t*) { ntfs_put_le32(a, AT_INDEX_ROOT); }, R::retype_allocation, AT_INDEX_ALLOCATION},
      {"the allocation retyped as a bitmap", AT_INDEX_ALLOCATION,
       [](uint8_t* a, uint8_t*) { ntfs_put_le32(a, AT_BITMAP); }, R::retype_allocation, AT_INDEX_ALLOCATION},
      // A second bitmap that maps no whole index block is not the allocation.
      {"the allocation retyped as a bitmap, its size not whole blocks", AT_INDEX_ALLOCATION,
       [](uint8_t* a, uint8_t*) {
         ntfs_put_le32(a, AT_BITMAP);
         ntfs_put_le64(a + 48, 8);
         ntfs_put_le64(a + 56, 8);
       },
       R::none},
      {"the allocation of a record that does not say directory, its lowest VCN 1", AT_INDEX_ALLOCATION,
       [](uint8_t* a, uint8_t* r) {
         ntfs_put_le64(a + 16, 1);
         ntfs_put_le16(r + 22, MFT_RECORD_IN_USE | 0x0008);  // a view index, as $Extend's files are
       },
       R::none},
      {"the allocation retyped as an object id", AT_INDEX_ALLOCATION,
       [](uint8_t* a, uint8_t*) { ntfs_put_le32(a, AT_OBJECT_ID); }, R::retype_allocation, AT_INDEX_ALLOCATION},
      // A named data stream "$I30" may be a file's own: it is left alone.
      {"the allocation retyped as data", AT_INDEX_ALLOCATION, [](uint8_t* a, uint8_t*) { ntfs_put_le32(a, AT_DATA); },
       R::none},
      // An attribute list is never named, and it starts with the entry of
      // the record's standard information: one named $I30 that holds an
      // index block, or maps whole blocks of an index whose root says it has
      // blocks, is the allocation.
      {"the allocation retyped as an attribute list", AT_INDEX_ALLOCATION, ToList, R::retype_allocation,
       AT_INDEX_ALLOCATION},
      {"the allocation retyped as an attribute list, its block's magic damaged", AT_INDEX_ALLOCATION, ToList,
       R::retype_allocation, AT_INDEX_ALLOCATION, {'X', 'N', 'D', 'X'}},
      {"the allocation retyped as an attribute list, its block unreadable", AT_INDEX_ALLOCATION, ToList,
       R::retype_allocation, AT_INDEX_ALLOCATION, {}},
      {"the allocation retyped as an attribute list, its block's magic damaged, the root's node a leaf",
       AT_INDEX_ALLOCATION, ToListSmallRoot, R::none, 0, {'X', 'N', 'D', 'X'}},
      {"the allocation retyped as an attribute list, holding an index block, the root's node a leaf",
       AT_INDEX_ALLOCATION, ToListSmallRoot, R::retype_allocation, AT_INDEX_ALLOCATION},
      {"a list named $I30 whose value starts as the record's own list", AT_INDEX_ALLOCATION, ToList, R::none, 0,
       kListHead},
      {"the allocation retyped as an attribute list, its size not whole blocks", AT_INDEX_ALLOCATION,
       [](uint8_t* a, uint8_t* r) {
         ToList(a, r);
         ntfs_put_le64(a + 48, 8);
         ntfs_put_le64(a + 56, 8);
       },
       R::none},
      {"the bitmap retyped as an attribute list", AT_BITMAP, ToList, R::retype_bitmap, AT_BITMAP},
      {"the bitmap retyped as a standard information", AT_BITMAP,
       [](uint8_t* a, uint8_t*) { ntfs_put_le32(a, AT_STANDARD_INFORMATION); }, R::retype_bitmap, AT_BITMAP},
      {"the bitmap retyped as an object id, its value 6 bytes", AT_BITMAP,
       [](uint8_t* a, uint8_t*) {
         ntfs_put_le32(a, AT_OBJECT_ID);
         ntfs_put_le32(a + 16, 6);
       },
       R::none},
      {"the bitmap renamed", AT_BITMAP, Rename, R::rename},
      {"the bitmap's name length 255", AT_BITMAP, [](uint8_t* a, uint8_t*) { a[9] = 255; }, R::rename},
  };
  fsck_volume vol;
  vol.cluster_size = 4096;
  vol.total_clusters = 1000;
  vol.host_io = ServeVolume;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_block = c.block;
    std::vector<uint8_t> rec = Directory();
    uint8_t* a = Attr(rec, c.type);
    ASSERT_NE(a, nullptr);
    for (const uint8_t* o = fsck_attr_next(rec.data(), rec.size(), nullptr); o;
         o = fsck_attr_next(rec.data(), rec.size(), o)) {
      const char* why = nullptr;
      EXPECT_EQ(fsck_index_attr_fault(&vol, rec.data(), rec.size(), o, &why), R::none) << "before the damage";
    }
    c.damage(a, rec.data());
    ASSERT_TRUE(fsck_rec_sane(rec.data(), rec.size()));
    const char* why = nullptr;
    EXPECT_EQ(fsck_index_attr_fault(&vol, rec.data(), rec.size(), a, &why), c.want);
    EXPECT_EQ(why != nullptr, c.want != R::none);
    // What the mend leaves is the directory's own attribute, sound as it stands.
    if (c.want == R::rename || c.want == R::retype_root || c.want == R::retype_allocation ||
        c.want == R::retype_bitmap) {
      ASSERT_TRUE(fsck_index_attr_mend(a, c.want));
      EXPECT_EQ(fsck_attr_type(a), c.type_after ? c.type_after : c.type);
      EXPECT_TRUE(fsck_attr_name_is(a, u"$I30", 4));
      EXPECT_TRUE(fsck_attr_sound(&vol, a));
      EXPECT_EQ(fsck_index_attr_fault(&vol, rec.data(), rec.size(), a, &why), R::none) << "after the mend";
    } else {
      EXPECT_FALSE(fsck_index_attr_mend(a, c.want));
    }
  }
}

}  // namespace
}  // namespace fsck_dir_index_test
