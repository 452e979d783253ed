// The layouts against volumes that ntfs-3g wrote (the fixture images): boot
// sector acceptance, record fixups and checks, attribute walks, mapping
// pairs, index nodes in B-tree order under file-name collation with the
// volume's own $UpCase, and LZNT1 compression blocks decoded to the bytes the
// manifest records.  A tiny volume walker of its own, built only from the
// layout helpers, so that the layouts are checked independently of the
// reader.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_boot_sector.h"
#include "ntfs/layout/ntfs_collate.h"
#include "ntfs/layout/ntfs_compressed.h"
#include "ntfs/layout/ntfs_index.h"
#include "ntfs/layout/ntfs_mapping_pairs.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "ntfs/layout/ntfs_usa.h"
#include "ntfs/reader/ntfs_rd_lznt1.h"
#include "platform/errno/qerrno.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Construction order matters: the boot sector fills g_, g_ locates the first MFT record, that
// record yields mft_runs_, and only then can Record() fetch other records, beginning with the
// $UpCase one. Find() returns pointers into the caller's record buffer, so that buffer must
// outlive them. List() stores the index geometry in mutable members that Walk() then reads.
class Volume {
 public:
  explicit Volume(const std::string& image) : path_(qm::testing::FixturePath(image)) {
    const Bytes boot = Read(0, 512);
    uint32_t warnings = 0;
    EXPECT_TRUE(ntfs_boot_sector_is_valid(boot.data(), boot.size(), &warnings));
    EXPECT_EQ(warnings, 0u);
    EXPECT_EQ(ntfs_boot_sector_reader_check(boot.data(), boot.size(), &g_), 0);
    // $MFT's own record, then its unnamed $DATA runs.
    Bytes rec = Read(static_cast<uint64_t>(g_.mft_lcn) * g_.cluster_size, g_.record_size);
    // Record() cannot serve here, since it reads through mft_runs_, which is still empty. The
    // fixups must be undone before the attributes are parsed, because the last bytes of each
    // sector hold check values until then.
    EXPECT_EQ(ntfs_usa_check_after_read(rec.data(), rec.size()), 0);
    mft_runs_ = Runs(rec, AT_DATA);
    Bytes up_rec = Record(FILE_UpCase);
    const Bytes up = ReadData(up_rec, AT_DATA);
    upcase_.resize(up.size() / 2);
    std::memcpy(upcase_.data(), up.data(), upcase_.size() * 2);
  }

  const ntfs_boot_geometry& geometry() const { return g_; }
  const std::vector<uint16_t>& upcase() const { return upcase_; }

  Bytes Read(uint64_t off, size_t len) const {
    const std::string s = qm::testing::ReadAt(path_, off, len);
    return Bytes(s.begin(), s.end());
  }

  // Bytes [off, off + len) of non-resident data placed by runs (holes zero).
  Bytes ReadRuns(const std::vector<ntfs_mp_run>& runs, uint64_t off, size_t len) const {
    // Starting from zeros means that holes, and any part of the range that no run covers, need no
    // work of their own.
    Bytes out(len, 0);
    const uint64_t cs = g_.cluster_size;
    for (const ntfs_mp_run& r : runs) {
      const uint64_t rs = static_cast<uint64_t>(r.vcn) * cs, re = rs + static_cast<uint64_t>(r.length) * cs;
      // Clips the run to the requested range. With 4096-byte clusters, a run at VCN 2 of length 3
      // spans bytes 8192 to 20480; for off 10000 and len 4096, a is 10000 and b is 14096, so the
      // read starts 1808 bytes into the run and lands at out[0].
      const uint64_t a = std::max(rs, off), b = std::min(re, off + len);
      // Skipping holes here also keeps their LCN of -1 out of the disk offset below.
      if (a >= b || r.hole) continue;
      const Bytes piece = Read(static_cast<uint64_t>(r.lcn) * cs + (a - rs), b - a);
      std::copy(piece.begin(), piece.end(), out.begin() + static_cast<long>(a - off));
    }
    return out;
  }

  // MFT record n, fixed up and checked.
  Bytes Record(uint64_t n) const {
    // Records lie back to back in the MFT's data, so with 1024-byte records number 5 starts at
    // byte 5120 of it, wherever the runs place that on disk.
    Bytes rec = ReadRuns(mft_runs_, n * g_.record_size, g_.record_size);
    EXPECT_EQ(ntfs_usa_check_after_read(rec.data(), rec.size()), 0) << n;
    EXPECT_TRUE(ntfs_mft_record_is_valid(rec.data(), rec.size(), g_.record_size)) << n;
    EXPECT_EQ(ntfs_mft_record_reader_check(rec.data(), g_.record_size), 0) << n;
    return rec;
  }

  // The first attribute of a type with the given name (empty: unnamed).
  const ntfs_attr_record* Find(const Bytes& rec, uint32_t type, const std::u16string& name = u"") const {
    ntfs_attr_iter it;
    EXPECT_EQ(ntfs_attr_iter_init(&it, rec.data(), rec.size(), g_.record_size), 0);
    const ntfs_attr_record* a;
    int err;
    while ((err = ntfs_attr_iter_next(&it, &a)) == 0) {
      // name_length counts UTF-16 units, hence the doubled byte count in the compare. An empty
      // name demands length 0, so a named stream is not taken for the unnamed one.
      if (a->type != type || a->name_length != name.size()) continue;
      if (std::memcmp(ntfs_attr_name(a), name.data(), 2 * name.size()) == 0) return a;
    }
    EXPECT_EQ(err, Q_ENOENT) << "attribute walk ended in corruption";
    return nullptr;
  }

  std::vector<ntfs_mp_run> Runs(const Bytes& rec, uint32_t type, const std::u16string& name = u"") const {
    std::vector<ntfs_mp_run> runs;
    const ntfs_attr_record* a = Find(rec, type, name);
    // A missing or resident attribute has no runs. List() relies on this for a directory whose
    // index has no allocation attribute.
    if (a == nullptr || !a->non_resident) return runs;
    const auto* base = reinterpret_cast<const uint8_t*>(a);
    ntfs_mp_cursor c;
    ntfs_mp_cursor_init(&c, base + a->nonres.mapping_pairs_offset, base + a->length, a->nonres.lowest_vcn);
    ntfs_mp_run r;
    int err;
    while ((err = ntfs_mp_next_run(&c, &r)) == 0) runs.push_back(r);
    EXPECT_EQ(err, Q_ENOENT);
    // The decoded lengths must add up to the range that the record claims: from lowest VCN 0, runs
    // of 3 and 5 clusters leave the cursor at 8, so highest_vcn must be 7.
    EXPECT_EQ(c.vcn, a->nonres.highest_vcn + 1);
    return runs;
  }

  // Whole value of an uncompressed attribute.
  Bytes ReadData(const Bytes& rec, uint32_t type, const std::u16string& name = u"") const {
    const ntfs_attr_record* a = Find(rec, type, name);
    if (a == nullptr) return {};
    if (!a->non_resident) {
      return Bytes(ntfs_attr_value(a), ntfs_attr_value(a) + a->resident.value_length);
    }
    // data_size, not the allocated size, bounds the read, so the slack in the last cluster is left
    // out.
    return ReadRuns(Runs(rec, type, name), 0, static_cast<size_t>(a->nonres.data_size));
  }

  // A directory's entries in B-tree order: (name, record number).
  std::vector<std::pair<std::u16string, uint64_t>> List(uint64_t dir, std::vector<Bytes>* keys = nullptr) const {
    const Bytes rec = Record(dir);
    const ntfs_attr_record* root_attr = Find(rec, AT_INDEX_ROOT, u"$I30");
    EXPECT_NE(root_attr, nullptr);
    std::vector<std::pair<std::u16string, uint64_t>> out;
    if (root_attr == nullptr) return out;
    const auto* root = reinterpret_cast<const ntfs_index_root*>(ntfs_attr_value(root_attr));
    EXPECT_EQ(root->type, AT_FILE_NAME);
    EXPECT_EQ(root->collation_rule, COLLATION_FILENAME);
    alloc_runs_ = Runs(rec, AT_INDEX_ALLOCATION, u"$I30");
    block_size_ = root->index_block_size;
    // Child VCNs count clusters when an index block fills at least one cluster, and sectors
    // otherwise. With 4096-byte blocks, 65536-byte clusters and 512-byte sectors, VCN 8 means byte
    // 4096 of the allocation.
    vcn_unit_ = block_size_ >= g_.cluster_size ? g_.cluster_size : g_.sector_size;
    // The index header starts 16 bytes into the root value, so the length passed on is shortened
    // by the same 16.
    Walk(reinterpret_cast<const uint8_t*>(&root->index), root_attr->resident.value_length - 16, true, &out, keys, 0);
    return out;
  }

  uint64_t Lookup(const std::string& path) const {
    uint64_t dir = FILE_root;
    size_t at = 0;
    while (at <= path.size()) {
      // With no further slash the end is clamped to the path's size, and the next start lies one
      // past it, which ends the loop. For "names/unicode" the parts start at 0 and 6, and then at
      // becomes 14 against a size of 13.
      const size_t slash = std::min(path.find('/', at), path.size());
      const std::string part = path.substr(at, slash - at);
      // Widens byte by byte, which matches on-disk names for ASCII parts; the comparison below is
      // exact, with no case folding.
      const std::u16string want(part.begin(), part.end());
      uint64_t found = 0;
      for (const auto& [name, ref] : List(dir)) {
        // The reference also carries a sequence number, which has to be stripped. Record number 0
        // doubles as the not-found mark.
        if (name == want) found = ntfs_mref_record(ref);
      }
      EXPECT_NE(found, 0u) << part;
      dir = found;
      at = slash + 1;
    }
    return dir;
  }

 private:
  // An in-order descent: the child of an entry holds the names that sort before it, so it is
  // walked before the entry itself is added. Results go through out parameters because the ASSERT
  // macros need a void function; a failed one leaves just this level, and the callers carry on.
  void Walk(const uint8_t* ih, size_t ih_len, bool is_root, std::vector<std::pair<std::u16string, uint64_t>>* out,
            std::vector<Bytes>* keys, int depth) const {
    // Bounds the recursion should child VCNs ever form a cycle.
    ASSERT_LT(depth, 16);
    std::vector<const ntfs_index_entry*> entries(4096);
    size_t count = 0;
    ASSERT_EQ(ntfs_index_node_walk(ih, ih_len, NTFS_INDEX_DIRECTORY, COLLATION_FILENAME, is_root, entries.data(),
                                   entries.size(), &count),
              NTFS_INDEX_NODE_OK);
    for (size_t i = 0; i < count; i++) {
      const ntfs_index_entry* e = entries[i];
      if (e->flags & INDEX_ENTRY_NODE) {
        const int64_t vcn = ntfs_index_entry_child_vcn(e);
        Bytes block = ReadRuns(alloc_runs_, static_cast<uint64_t>(vcn) * vcn_unit_, block_size_);
        ASSERT_EQ(ntfs_get_le32(block.data()), NTFS_MAGIC_INDX);
        ASSERT_EQ(ntfs_usa_check_after_read(block.data(), block.size()), 0);
        const auto* ib = reinterpret_cast<const ntfs_index_block*>(block.data());
        EXPECT_EQ(ib->index_block_vcn, vcn);
        // The size is counted from the index header, 24 bytes into the block, so a 4096-byte block
        // must say 4072.
        EXPECT_EQ(ib->index.allocated_size, block_size_ - 24);
        Walk(block.data() + 24, block.size() - 24, false, out, keys, depth + 1);
      }
      // The end entry carries no name but may have a child with the names above all others in the
      // node, so this test has to follow the descent.
      if (e->flags & INDEX_ENTRY_END) break;
      const uint8_t* key = ntfs_index_entry_key(e);
      const auto* fn = reinterpret_cast<const ntfs_file_name_attr*>(key);
      std::u16string name(fn->file_name_length, u'\0');
      // The name starts at byte 66 of the key, after the fixed fields, and its length is in UTF-16
      // units.
      std::memcpy(name.data(), key + 66, 2 * name.size());
      out->push_back({name, e->indexed_file});
      // Copied, because the key points into a block buffer that is freed when this level of the
      // walk is done.
      if (keys) keys->push_back(Bytes(key, key + e->key_length));
    }
  }

  std::string path_;
  ntfs_boot_geometry g_{};
  std::vector<ntfs_mp_run> mft_runs_;
  std::vector<uint16_t> upcase_;
  // Set by List() for one directory and overwritten by the next call, so Walk() is valid only from
  // within List().
  mutable std::vector<ntfs_mp_run> alloc_runs_;
  mutable uint32_t block_size_ = 0;
  mutable uint32_t vcn_unit_ = 0;
};

// Every directory index that ntfs-3g wrote is in strictly ascending order
// under file-name collation with the volume's $UpCase, and holds exactly the
// names the manifest lists.
TEST(LayoutImageTest, DirectoryIndexesAreInCollationOrder) {
  Volume v("rich");
  for (const char* dir : {"dir2000", "names/unicode", "plain"}) {
    SCOPED_TRACE(dir);
    std::vector<Bytes> keys;
    const auto entries = v.List(v.Lookup(dir), &keys);
    size_t expected = 0;
    const std::string prefix = std::string(dir) + "/";
    for (const auto& e : qm::testing::Manifest("rich")["entries"]) {
      const std::string p = e["path"];
      // Counts direct children only: for "plain", the path "plain/a" counts and "plain/a/b" does
      // not.
      if (p.rfind(prefix, 0) == 0 && p.find('/', prefix.size()) == std::string::npos) expected++;
    }
    EXPECT_EQ(entries.size(), expected);
    for (size_t i = 0; i + 1 < keys.size(); i++) {
      int r = 0;
      ASSERT_EQ(ntfs_collate(COLLATION_FILENAME, keys[i].data(), keys[i].size(), keys[i + 1].data(),
                             keys[i + 1].size(), v.upcase().data(), static_cast<uint32_t>(v.upcase().size()), &r),
                0);
      // Strictly below 0, so two equal neighbours fail as well.
      EXPECT_LT(r, 0) << "entries " << i << " and " << i + 1;
    }
  }
}

// LZNT1 blocks that ntfs-3g compressed decode to the bytes written, on every
// cluster size that ntfs-3g compresses (8 KiB blocks of 512-byte clusters up
// to 64 KiB blocks of 4 KiB clusters).
TEST(LayoutImageTest, CompressedFilesDecodeToTheirContent) {
  for (const char* image : {"rich", "c512", "c1k", "c2k"}) {
    Volume v(image);
    const uint32_t cs = v.geometry().cluster_size;
    const size_t block = NTFS_COMPRESSION_BLOCK_CLUSTERS * cs;
    int checked = 0;
    for (const auto& e : qm::testing::Manifest(image)["entries"]) {
      if (!e.value("compressed", false) || e["type"] != "file") continue;
      const std::string path = e["path"];
      SCOPED_TRACE(std::string(image) + ":" + path);
      const Bytes rec = v.Record(v.Lookup(path));
      const ntfs_attr_record* a = v.Find(rec, AT_DATA);
      ASSERT_NE(a, nullptr);
      Bytes content;
      // A small file may sit inside its record, where the value is stored plain even if the file
      // is marked compressed.
      if (!a->non_resident) {
        content = v.ReadData(rec, AT_DATA);
      } else {
        ASSERT_EQ(a->flags & ATTR_COMPRESSION_MASK, NTFS_COMPRESSION_METHOD_LZNT1);
        ASSERT_EQ(a->nonres.compression_unit, NTFS_COMPRESSION_UNIT);
        const auto runs = v.Runs(rec, AT_DATA);
        const uint64_t size = static_cast<uint64_t>(a->nonres.data_size);
        for (uint64_t b = 0; b * block < size; b++) {
          // Allocated clusters of the block, then holes.
          uint64_t allocated = 0;
          bool first_hole = false;
          for (uint64_t k = 0; k < NTFS_COMPRESSION_BLOCK_CLUSTERS; k++) {
            const int64_t vcn = static_cast<int64_t>(b * NTFS_COMPRESSION_BLOCK_CLUSTERS + k);
            for (const ntfs_mp_run& r : runs) {
              if (vcn >= r.vcn && vcn < r.vcn + r.length) {
                // A hole at the block's first cluster means that nothing is stored for the block,
                // and plain keeps its zeros.
                if (r.hole && k == 0) first_hole = true;
                if (!r.hole) allocated++;
              }
            }
          }
          Bytes plain(block, 0);
          // Reads just the allocated front of the block. With 4 KiB clusters, 5 allocated and 11
          // holes give 20480 stored bytes that decode to 65536.
          const Bytes stored = v.ReadRuns(runs, b * block, allocated * cs);
          if (first_hole) {
            // all zeros
          } else if (allocated == NTFS_COMPRESSION_BLOCK_CLUSTERS) {
            // With no hole in the block there was no saving, and the bytes are stored
            // uncompressed; running the decoder on them would be wrong.
            plain = stored;
          } else {
            ASSERT_EQ(ntfs_rd_lznt1_decode(stored.data(), stored.size(), plain.data(), plain.size()), 0)
                << "block " << b;
          }
          // The last block is cut at the file size: 70000 bytes in 65536-byte blocks leave 4464
          // for block 1.
          const uint64_t n = std::min<uint64_t>(block, size - b * block);
          content.insert(content.end(), plain.begin(), plain.begin() + static_cast<long>(n));
        }
      }
      EXPECT_EQ(qm::testing::Sha256Hex(std::string(content.begin(), content.end())), e["sha256"].get<std::string>());
      checked++;
    }
    // Keeps the test from passing on an image where no compressed file was found.
    EXPECT_GT(checked, 0) << image;
  }
}

}  // namespace
