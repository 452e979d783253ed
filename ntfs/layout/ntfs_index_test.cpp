/*
 * Tests index node walking, single-entry checks, size helpers and root acceptance, then the
 * collation of index keys. NodeBuilder appends entries to a zeroed buffer and keeps the header in
 * step, so a test can build a valid node, change a field through the returned pointer and pass the
 * result to Walk. A node needs a final End() to be accepted. The collation tests use keys made by
 * FileNameKey and an upcase table that covers ASCII only.
 */
#include "ntfs/layout/ntfs_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ntfs/layout/ntfs_collate.h"
#include "ntfs/layout/ntfs_usa.h"
#include "platform/errno/qerrno.h"

namespace {

// Builds one index node (header + entries) in a buffer.
class NodeBuilder {
 public:
  // The default of 4072 is what a 4096-byte block leaves after the 24 bytes before its index
  // header.
  explicit NodeBuilder(bool node = false, size_t size = 4072) : b_(size, 0), node_(node) {
    H()->entries_offset = 16;
    H()->allocated_size = static_cast<uint32_t>(size);
    H()->flags = node ? INDEX_NODE : 0;
    // Entries start right behind the 16-byte header, matching entries_offset; no room is kept for
    // an update sequence array.
    end_ = 16;
  }
  // Adding entries does not resize the buffer, so header and entry pointers stay valid while a
  // node is being built.
  ntfs_index_header* H() { return reinterpret_cast<ntfs_index_header*>(b_.data()); }
  // A directory entry whose key is a $FILE_NAME value named `name` (ASCII).
  ntfs_index_entry* Dir(const std::string& name) {
    // The fixed 66 bytes plus two per character: "abc" gives a key of 72 and an entry of 88 bytes
    // in a leaf, 96 in an inner node.
    const uint32_t key = 66 + 2 * static_cast<uint32_t>(name.size());
    ntfs_index_entry* e = Add(ntfs_index_dir_entry_size(key, node_), key, 0);
    uint8_t* k = b_.data() + Offset(e) + 16;
    // Byte 64 of the key is the name length that the filename check reads back; the name itself
    // starts at byte 66.
    k[64] = static_cast<uint8_t>(name.size());
    // The cast through uint8_t keeps a char with its high bit set from being sign-extended into
    // the 16-bit unit.
    for (size_t i = 0; i < name.size(); i++) ntfs_put_le16(k + 66 + 2 * i, static_cast<uint8_t>(name[i]));
    return e;
  }
  // A view entry with a key of key_len bytes and data_len bytes of data.
  ntfs_index_entry* View(uint32_t key_len, uint16_t data_len) {
    // For a key of 8 and 20 bytes of data, the data starts at 24 and ends at 44, so the entry
    // takes 48 bytes in a leaf.
    ntfs_index_entry* e = Add(ntfs_index_view_entry_size(key_len, data_len, false, node_), key_len, 0);
    e->view.data_offset = static_cast<uint16_t>(ntfs_index_view_data_offset(key_len));
    e->view.data_length = data_len;
    return e;
  }
  // An end entry has no key, so it is the bare 16-byte header, plus 8 bytes for the child VCN in
  // an inner node.
  ntfs_index_entry* End() { return Add(node_ ? 24 : 16, 0, INDEX_ENTRY_END); }
  std::vector<uint8_t>& bytes() { return b_; }
  size_t Offset(const ntfs_index_entry* e) const {
    return static_cast<size_t>(reinterpret_cast<const uint8_t*>(e) - b_.data());
  }

 private:
  // Appends at end_ and updates index_length on each call, so the header describes a complete node
  // as soon as the end entry is in. The entries must fit in the size given to the constructor.
  ntfs_index_entry* Add(uint32_t len, uint32_t key_len, uint16_t flags) {
    auto* e = reinterpret_cast<ntfs_index_entry*>(b_.data() + end_);
    e->length = static_cast<uint16_t>(len);
    e->key_length = static_cast<uint16_t>(key_len);
    // In an inner node the end entry gets the child flag as well, since the walk demands it of
    // each entry there.
    e->flags = static_cast<uint16_t>(flags | (node_ ? INDEX_ENTRY_NODE : 0));
    end_ += len;
    H()->index_length = end_;
    return e;
  }
  std::vector<uint8_t> b_;
  bool node_;
  // Offset in the buffer where the next entry goes; once an entry was added it equals
  // index_length.
  uint32_t end_;
};

// Offers the whole buffer as available bytes and room for max entries. The collected pointers are
// dropped; callers look at the result and the count.
int Walk(NodeBuilder& n, ntfs_index_kind kind, uint32_t rule, bool root, size_t* count,
         size_t max = 64) {
  std::vector<const ntfs_index_entry*> entries(max);
  return ntfs_index_node_walk(n.bytes().data(), n.bytes().size(), kind, rule, root, entries.data(),
                              max, count);
}

TEST(IndexTest, GoodNodes) {
  NodeBuilder leaf;
  leaf.Dir("alpha");
  leaf.Dir("beta");
  leaf.End();
  size_t count = 0;
  EXPECT_EQ(Walk(leaf, NTFS_INDEX_DIRECTORY, COLLATION_FILENAME, false, &count), NTFS_INDEX_NODE_OK);
  // The end entry is stored and counted too, hence 3 for two names.
  EXPECT_EQ(count, 3u);

  NodeBuilder node(true);
  node.Dir("m");
  node.End();
  EXPECT_EQ(Walk(node, NTFS_INDEX_DIRECTORY, COLLATION_FILENAME, false, &count), NTFS_INDEX_NODE_OK);
  EXPECT_EQ(count, 2u);

  NodeBuilder view;
  view.View(8, 20);
  // Without data the walk skips the data bounds; the key of 12 still has to be a multiple of 4
  // under this rule.
  view.View(12, 0);
  view.End();
  EXPECT_EQ(Walk(view, NTFS_INDEX_VIEW, COLLATION_NTOFS_ULONGS, false, &count), NTFS_INDEX_NODE_OK);
  EXPECT_EQ(count, 3u);

  // An empty root is a valid empty index; an empty non-root leaf is not.
  NodeBuilder empty;
  empty.End();
  EXPECT_EQ(Walk(empty, NTFS_INDEX_DIRECTORY, COLLATION_FILENAME, true, &count), NTFS_INDEX_NODE_OK);
  EXPECT_EQ(Walk(empty, NTFS_INDEX_DIRECTORY, COLLATION_FILENAME, false, &count),
            NTFS_INDEX_NODE_EMPTY_LEAF);
}

// Builds a node per case with one thing wrong and expects the walk to refuse it. The binary view
// key of 6 bytes is the counterexample: it must pass, because the multiple-of-4 rule does not
// apply to that collation.
TEST(IndexTest, CorruptNodes) {
  struct Case {
    const char* name;
    bool node;
    ntfs_index_kind kind;
    uint32_t rule;
    // Edits go through the pointer the builder returns. Later entries are placed by the builder's
    // own offset, not by a changed length, so the damage stays in the edited field.
    std::function<void(NodeBuilder&)> build;
    int want;
  };
  // Some of the numbers: the entry for "a" has key length 68 and takes 88 bytes, so a key length
  // of 200 cannot fit. A name length of 4 needs a key of 74, but "abc" has 72. The inner entry cut
  // to 72 + 16 = 88 bytes misses the 96 needed with a child VCN. View data at 20 starts inside an
  // 8-byte key that ends at 24, and 24 + 200 bytes of data overrun a 32-byte entry.
  const Case cases[] = {
      {"no end entry", false, NTFS_INDEX_DIRECTORY, 1, [](NodeBuilder& n) { n.Dir("a"); }, NTFS_INDEX_NODE_CORRUPT},
      {"entry length 8", false, NTFS_INDEX_DIRECTORY, 1,
       [](NodeBuilder& n) { n.Dir("a")->length = 8; n.End(); }, NTFS_INDEX_NODE_CORRUPT},
      {"entry past index length", false, NTFS_INDEX_DIRECTORY, 1,
       [](NodeBuilder& n) { n.Dir("a"); n.End()->length = 200; }, NTFS_INDEX_NODE_CORRUPT},
      {"key longer than entry", false, NTFS_INDEX_DIRECTORY, 1,
       [](NodeBuilder& n) { n.Dir("a")->key_length = 200; n.End(); }, NTFS_INDEX_NODE_CORRUPT},
      {"file-name key below 66", false, NTFS_INDEX_DIRECTORY, 1,
       [](NodeBuilder& n) { n.Dir("a")->key_length = 60; n.End(); }, NTFS_INDEX_NODE_CORRUPT},
      {"name longer than key", false, NTFS_INDEX_DIRECTORY, 1,
       [](NodeBuilder& n) { ntfs_index_entry* e = n.Dir("abc"); reinterpret_cast<uint8_t*>(e)[16 + 64] = 4; n.End(); },
       NTFS_INDEX_NODE_CORRUPT},
      {"ulong key not a multiple of 4", false, NTFS_INDEX_VIEW, COLLATION_NTOFS_ULONG,
       [](NodeBuilder& n) { n.View(6, 0); n.End(); }, NTFS_INDEX_NODE_CORRUPT},
      {"binary view key of 6 is fine", false, NTFS_INDEX_VIEW, COLLATION_BINARY,
       [](NodeBuilder& n) { n.View(6, 0); n.End(); }, NTFS_INDEX_NODE_OK},
      {"node entry without room for the child VCN", true, NTFS_INDEX_DIRECTORY, 1,
       [](NodeBuilder& n) { ntfs_index_entry* e = n.Dir("abc"); e->length = static_cast<uint16_t>(e->key_length + 16); },
       NTFS_INDEX_NODE_CORRUPT},
      {"node entry without INDEX_ENTRY_NODE", true, NTFS_INDEX_DIRECTORY, 1,
       [](NodeBuilder& n) { n.Dir("a")->flags = 0; n.End(); }, NTFS_INDEX_NODE_CORRUPT},
      {"leaf entry with INDEX_ENTRY_NODE", false, NTFS_INDEX_DIRECTORY, 1,
       [](NodeBuilder& n) { n.Dir("a")->flags = INDEX_ENTRY_NODE; n.End(); }, NTFS_INDEX_NODE_CORRUPT},
      {"view data offset inside the key", false, NTFS_INDEX_VIEW, COLLATION_NTOFS_ULONGS,
       [](NodeBuilder& n) { n.View(8, 4)->view.data_offset = 20; n.End(); }, NTFS_INDEX_NODE_CORRUPT},
      {"view data past the entry", false, NTFS_INDEX_VIEW, COLLATION_NTOFS_ULONGS,
       [](NodeBuilder& n) { n.View(8, 4)->view.data_length = 200; n.End(); }, NTFS_INDEX_NODE_CORRUPT},
      {"index length past allocated", false, NTFS_INDEX_DIRECTORY, 1,
       [](NodeBuilder& n) { n.Dir("a"); n.End(); n.H()->allocated_size = 40; }, NTFS_INDEX_NODE_CORRUPT},
      {"entries offset inside the header", false, NTFS_INDEX_DIRECTORY, 1,
       [](NodeBuilder& n) { n.End(); n.H()->entries_offset = 8; }, NTFS_INDEX_NODE_CORRUPT},
      {"entries offset past index length", false, NTFS_INDEX_DIRECTORY, 1,
       [](NodeBuilder& n) { n.End(); n.H()->entries_offset = 0xFFFFFFF0u; }, NTFS_INDEX_NODE_CORRUPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeBuilder n(c.node);
    c.build(n);
    size_t count;
    // Walked as a root, so the empty-leaf result cannot occur in place of the expected one.
    EXPECT_EQ(Walk(n, c.kind, c.rule, true, &count), c.want);
  }
  // Too many entries for the caller's array.
  NodeBuilder n;
  n.Dir("a");
  n.Dir("b");
  n.End();
  size_t count;
  // The node has three entries including the end entry, but there is room for two. The third
  // passes its own checks and is then refused.
  EXPECT_EQ(Walk(n, NTFS_INDEX_DIRECTORY, 1, true, &count, 2), NTFS_INDEX_NODE_TOO_MANY);
  // The header's index length must fit in the bytes the caller holds.
  EXPECT_EQ(ntfs_index_node_walk(n.bytes().data(), 40, NTFS_INDEX_DIRECTORY, 1, true, nullptr, 8, &count),
            NTFS_INDEX_NODE_CORRUPT);
}

TEST(IndexTest, SingleEntryChecks) {
  NodeBuilder n;
  ntfs_index_entry* e = n.Dir("abc");
  ntfs_index_entry* end = n.End();
  const uint8_t* start = n.bytes().data();
  // The node ends at index_length, here 120, not at the end of the buffer, whose zeroed tail is
  // not part of it.
  const uint8_t* stop = start + n.H()->index_length;
  auto* ep = reinterpret_cast<const uint8_t*>(e);
  auto* endp = reinterpret_cast<const uint8_t*>(end);
  EXPECT_TRUE(ntfs_index_entry_check(ep, start, stop));
  EXPECT_TRUE(ntfs_index_entry_check_filename(ep, start, stop));
  // The end entry has key length 0 and still passes, because the filename rule is skipped for it.
  EXPECT_TRUE(ntfs_index_entry_check_filename(endp, start, stop));
  // Moving the end back by one leaves 15 bytes for the end entry, one short of its header.
  EXPECT_FALSE(ntfs_index_entry_check(endp, start, stop - 1)) << "end entry cut off";
  EXPECT_FALSE(ntfs_index_entry_check(ep, ep + 1, stop)) << "before the node start";
  EXPECT_FALSE(ntfs_index_entry_check(stop - 15, start, stop)) << "15 bytes before the end";
  // A key of 60 still fits in the 88-byte entry, so the general check holds; only the filename
  // check asks for at least 66.
  e->key_length = 60;
  EXPECT_TRUE(ntfs_index_entry_check(ep, start, stop));
  EXPECT_FALSE(ntfs_index_entry_check_filename(ep, start, stop));
}

TEST(IndexTest, BlockGeometry) {
  // A 4096-byte block has 9 update sequence values of 2 bytes: 40 + 18 = 58, rounded up to 64,
  // minus 24 gives 40.
  EXPECT_EQ(ntfs_index_block_entries_offset(4096), 40u);  // entries at byte 64
  EXPECT_EQ(4096 / 512 + 1, 9);
  // With 512 bytes there are 2 values: 40 + 4 = 44, rounded up to 48, minus 24 gives 24.
  EXPECT_EQ(ntfs_index_block_entries_offset(512), 24u);
  EXPECT_EQ(ntfs_index_dir_entry_size(66 + 2 * 3, false), 88u);
  EXPECT_EQ(ntfs_index_dir_entry_size(66 + 2 * 3, true), 96u);
  // The key ends at 22, and rounding up to a multiple of 4 gives 24.
  EXPECT_EQ(ntfs_index_view_data_offset(6), 24u);
  // The data starts at 32, and 32 + 20 + 4 = 56 is already a multiple of 8.
  EXPECT_EQ(ntfs_index_view_entry_size(16, 20, true, false), 56u);  // $SDH: +4
}

TEST(IndexTest, RootAcceptance) {
  // Sizes 256 and 32768 are powers of two, so they get past that test and reach the lower and
  // upper limits; 3000 lies between the limits and fails only the power-of-two test.
  struct Case {
    const char* name;
    ntfs_index_kind kind;
    uint32_t type, rule, block;
    ntfs_index_root_verdict want;
  } const cases[] = {
      {"directory", NTFS_INDEX_DIRECTORY, 0x30, 1, 4096, NTFS_INDEX_ROOT_OK},
      {"directory of type 0x10", NTFS_INDEX_DIRECTORY, 0x10, 1, 4096, NTFS_INDEX_ROOT_NOT_FILENAME_TYPE},
      {"directory with binary rule", NTFS_INDEX_DIRECTORY, 0x30, 0, 4096, NTFS_INDEX_ROOT_NOT_FILENAME_RULE},
      {"view ulongs", NTFS_INDEX_VIEW, 0, 0x13, 4096, NTFS_INDEX_ROOT_OK},
      {"view binary", NTFS_INDEX_VIEW, 0, 0, 4096, NTFS_INDEX_ROOT_OK},
      {"view of type 0x30", NTFS_INDEX_VIEW, 0x30, 0x13, 4096, NTFS_INDEX_ROOT_VIEW_TYPE},
      {"view with unicode rule", NTFS_INDEX_VIEW, 0, 2, 4096, NTFS_INDEX_ROOT_VIEW_RULE},
      {"view with rule 0x14", NTFS_INDEX_VIEW, 0, 0x14, 4096, NTFS_INDEX_ROOT_VIEW_RULE},
      {"block 3000", NTFS_INDEX_DIRECTORY, 0x30, 1, 3000, NTFS_INDEX_ROOT_BLOCK_NOT_POW2},
      {"block 256", NTFS_INDEX_DIRECTORY, 0x30, 1, 256, NTFS_INDEX_ROOT_BLOCK_TOO_SMALL},
      {"block 32768", NTFS_INDEX_DIRECTORY, 0x30, 1, 32768, NTFS_INDEX_ROOT_BLOCK_TOO_LARGE},
      {"block 512", NTFS_INDEX_DIRECTORY, 0x30, 1, 512, NTFS_INDEX_ROOT_OK},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> v(48, 0);
    auto* r = reinterpret_cast<ntfs_index_root*>(v.data());
    r->type = c.type;
    r->collation_rule = c.rule;
    r->index_block_size = c.block;
    r->index.entries_offset = 16;
    // An index_length of 32 plus the 16 bytes before the index header is exactly the 48 bytes of
    // the value.
    r->index.index_length = r->index.allocated_size = 32;
    EXPECT_EQ(ntfs_index_root_check(v.data(), v.size(), c.kind), c.want) << c.name;
    // One byte less is too short. This holds for the refused cases as well, because the length is
    // tested before type, rule and block size.
    EXPECT_EQ(ntfs_index_root_check(v.data(), 47, c.kind), NTFS_INDEX_ROOT_TOO_SHORT) << c.name;
  }
}

// Collation.
std::vector<uint8_t> FileNameKey(const std::u16string& name) {
  // Same key layout as the one NodeBuilder writes: a zeroed fixed part of 66 bytes, the name
  // length at 64, then two bytes per unit.
  std::vector<uint8_t> k(66 + 2 * name.size(), 0);
  k[64] = static_cast<uint8_t>(name.size());
  for (size_t i = 0; i < name.size(); i++) ntfs_put_le16(k.data() + 66 + 2 * i, name[i]);
  return k;
}

// Maps a to z onto A to Z and leaves other codes alone, so 97 becomes 65. With 128 entries it
// stops short of accented letters, which one ordering case relies on.
std::vector<uint16_t> AsciiUpcase() {
  std::vector<uint16_t> up(128);
  for (int i = 0; i < 128; i++) up[i] = static_cast<uint16_t>(i >= 'a' && i <= 'z' ? i - 32 : i);
  return up;
}

// Reduces a comparison result to -1, 0 or 1, so the cases fix only the direction and not the
// magnitude.
int Sign(int v) { return (v > 0) - (v < 0); }

TEST(CollateTest, Orderings) {
  const std::vector<uint16_t> up = AsciiUpcase();
  struct Case {
    const char* name;
    uint32_t rule;
    std::vector<uint8_t> k1, k2;
    int sign;
  };
  // README and readme are equal once upcased, so the exact comparison decides, and R (0x52) sorts
  // before r (0x72). For a and B the upcased order A before B wins, although the raw codes 0x61
  // and 0x42 say the opposite. Bytes 00 01 read as little-endian are 256 and sort after FF 00,
  // which is 255; a bytewise comparison would reverse that. The accented letters lie beyond the
  // table and compare by their raw codes, 0xE9 after 0xC9.
  const Case cases[] = {
      {"binary prefix", COLLATION_BINARY, {0x61, 0x62}, {0x61, 0x62, 0x63}, -1},
      {"binary greater", COLLATION_BINARY, {0x61, 0x62, 0x64}, {0x61, 0x62, 0x63}, 1},
      {"binary unsigned", COLLATION_BINARY, {0x80}, {0x7F}, 1},
      {"binary equal", COLLATION_BINARY, {1, 2}, {1, 2}, 0},
      {"sid is binary", COLLATION_NTOFS_SID, {1, 2, 3}, {1, 2}, 1},
      {"ulongs longer after prefix", COLLATION_NTOFS_ULONGS, {1, 0, 0, 0, 2, 0, 0, 0}, {1, 0, 0, 0}, 1},
      {"ulongs unsigned", COLLATION_NTOFS_ULONGS, {0xFF, 0xFF, 0xFF, 0xFF}, {1, 0, 0, 0}, 1},
      {"ulong little-endian", COLLATION_NTOFS_ULONG, {0x00, 0x01, 0, 0}, {0xFF, 0x00, 0, 0}, 1},
      {"security hash", COLLATION_NTOFS_SECURITY_HASH, {1, 0, 0, 0, 5, 0, 0, 0}, {1, 0, 0, 0, 6, 0, 0, 0}, -1},
      {"README vs readme: exact pass", COLLATION_FILENAME, FileNameKey(u"README"), FileNameKey(u"readme"), -1},
      {"a vs B: upcase pass", COLLATION_FILENAME, FileNameKey(u"a"), FileNameKey(u"B"), -1},
      {"same name", COLLATION_FILENAME, FileNameKey(u"x.txt"), FileNameKey(u"x.txt"), 0},
      {"shorter first", COLLATION_FILENAME, FileNameKey(u"ab"), FileNameKey(u"abc"), -1},
      {"beyond upcase table", COLLATION_FILENAME, FileNameKey(u"\u00e9"), FileNameKey(u"\u00c9"), 1},
  };
  for (const Case& c : cases) {
    int r = 99;
    // The return value is only a status; the ordering comes back through r. ASSERT ends the test
    // on an error, so r is not compared then.
    ASSERT_EQ(ntfs_collate(c.rule, c.k1.data(), c.k1.size(), c.k2.data(), c.k2.size(), up.data(),
                           static_cast<uint32_t>(up.size()), &r), 0)
        << c.name;
    EXPECT_EQ(Sign(r), c.sign) << c.name;
  }
}

TEST(CollateTest, ProgrammingErrorsAreRefused) {
  // This key is 66 + 2 * 3 = 72 bytes long. Passing 65 cuts into the fixed part, while 70 keeps
  // that part but is too short for the three name units.
  const std::vector<uint8_t> k = FileNameKey(u"abc");
  // Three bytes are not a whole number of 32-bit values, which is what the ULONGS call below is
  // refused for.
  const uint8_t three[3] = {1, 2, 3};
  int r;
  EXPECT_EQ(ntfs_collate(COLLATION_UNICODE_STRING, three, 3, three, 3, nullptr, 0, &r), Q_EINVAL);
  EXPECT_EQ(ntfs_collate(0x05, three, 3, three, 3, nullptr, 0, &r), Q_EINVAL);
  EXPECT_EQ(ntfs_collate(0x14, three, 3, three, 3, nullptr, 0, &r), Q_EINVAL);
  EXPECT_EQ(ntfs_collate(COLLATION_NTOFS_ULONGS, three, 3, three, 3, nullptr, 0, &r), Q_EINVAL);
  EXPECT_EQ(ntfs_collate(COLLATION_FILENAME, k.data(), 65, k.data(), k.size(), nullptr, 0, &r), Q_EINVAL);
  EXPECT_EQ(ntfs_collate(COLLATION_FILENAME, k.data(), 70, k.data(), k.size(), nullptr, 0, &r), Q_EINVAL)
      << "name runs past the key";
}

TEST(CollateTest, NameCollationWildcards) {
  const std::vector<uint16_t> up = AsciiUpcase();
  // The 7 handed to each call comes back when the first name holds the wildcard: AB? against AB
  // gives 7. With the wildcard in the second name the ordinary order shows instead, so AB against
  // AB? gives -1 and ABC against A*C gives 1. The pair ab and AB compares equal under the upcase
  // table.
  struct Case {
    std::u16string a, b;
    int want;
  } const cases[] = {
      {u"AB", u"AB?", -1}, {u"AB?", u"AB", 7},  {u"ABCD?", u"AB", 7},
      {u"A*C", u"ABC", 7}, {u"ABC", u"A*C", 1}, {u"ab", u"AB", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ntfs_name_collate(reinterpret_cast<const uint16_t*>(c.a.data()), static_cast<uint32_t>(c.a.size()),
                                reinterpret_cast<const uint16_t*>(c.b.data()), static_cast<uint32_t>(c.b.size()),
                                7, false, up.data(), static_cast<uint32_t>(up.size())),
              c.want);
  }
}

}  // namespace
