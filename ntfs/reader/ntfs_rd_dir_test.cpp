// Directories: listing with cookies and batches, hidden entries, DOS and
// case-insensitive lookups, path resolution, and damaged or looping
// indexes.

#include "ntfs/reader/ntfs_rd_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "ntfs/reader/ntfs_rd_internal.h"
#include "ntfs/reader/testing/rd_test_util.h"

namespace {

using rdtest::MemDevice;
using rdtest::Reader;
using rdtest::Resolve;

std::vector<std::string> ListAll(ntfs_reader* r, uint64_t dir) {
  std::vector<std::string> names;
  uint64_t cookie = 0;
  ntfs_rd_dirent d;
  int err;
  while ((err = ntfs_rd_readdir(r, dir, &cookie, &d)) == 0) names.push_back(d.name);
  EXPECT_EQ(err, Q_ENOENT);
  EXPECT_EQ(cookie, NTFS_RD_COOKIE_END);
  return names;
}

class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = std::make_unique<MemDevice>(rdtest::FixtureImage("rich"));
    ASSERT_EQ(r_.Open(*dev_), 0);
  }
  std::unique_ptr<MemDevice> dev_;
  Reader r_;
};

TEST_F(DirTest, RootOnlyDirectoryListsThenEnds) {
  uint64_t attrs = Resolve(r_.get(), "attrs");
  std::vector<std::string> names = ListAll(r_.get(), attrs);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"archive.txt", "hidden.txt", "readonly.txt", "system.txt"}));
  uint64_t cookie = NTFS_RD_COOKIE_END;
  ntfs_rd_dirent d;
  EXPECT_EQ(ntfs_rd_readdir(r_.get(), attrs, &cookie, &d), Q_ENOENT);
  EXPECT_EQ(ntfs_rd_readdir(r_.get(), attrs, nullptr, &d), Q_EINVAL);
  EXPECT_EQ(ntfs_rd_readdir_batch(r_.get(), attrs, &cookie, nullptr, nullptr), Q_EINVAL);
}

struct Batch {
  std::vector<std::string> names;
  std::vector<uint64_t> cookies;
  size_t take = SIZE_MAX;  // refuse after this many
};

int TakeSome(void* h, const ntfs_rd_dirent* d, uint64_t cookie, uint64_t next) {
  auto* b = static_cast<Batch*>(h);
  if (b->names.size() >= b->take) return 1;
  b->names.push_back(d->name);
  b->cookies.push_back(cookie);
  EXPECT_GT(next, cookie);
  return 0;
}

TEST_F(DirTest, BatchesResumeAtTheRefusedEntry) {
  uint64_t dir = Resolve(r_.get(), "dir2000");
  // Refusing the first entry leaves the cookie at it: the next call offers
  // it again.
  const std::vector<std::string> all = ListAll(r_.get(), dir);
  Batch none;
  none.take = 0;
  uint64_t cookie = 0;
  EXPECT_EQ(ntfs_rd_readdir_batch(r_.get(), dir, &cookie, TakeSome, &none), 0);
  Batch one;
  one.take = 1;
  uint64_t again = cookie;
  EXPECT_EQ(ntfs_rd_readdir_batch(r_.get(), dir, &again, TakeSome, &one), 0);
  ASSERT_EQ(one.names.size(), 1u);
  EXPECT_EQ(one.names[0], all[0]);
  EXPECT_EQ(one.cookies[0], cookie);
  cookie = 0;
  // Batches of 256 give every entry exactly once, in the one-by-one order.
  std::vector<std::string> batched;
  int err = 0;
  while (err == 0) {
    Batch b;
    b.take = 256;
    err = ntfs_rd_readdir_batch(r_.get(), dir, &cookie, TakeSome, &b);
    if (err == 0) {
      EXPECT_EQ(b.names.size(), 256u);
      EXPECT_EQ(cookie >> 16, b.cookies.back() >> 16);  // the refused entry's node
    }
    batched.insert(batched.end(), b.names.begin(), b.names.end());
  }
  EXPECT_EQ(err, Q_ENOENT);
  EXPECT_EQ(batched.size(), 2000u);
  EXPECT_EQ(batched, all);
  EXPECT_EQ(std::set<std::string>(batched.begin(), batched.end()).size(), 2000u);
}

TEST_F(DirTest, BadCookies) {
  uint64_t dir = Resolve(r_.get(), "dir2000");
  ntfs_rd_dirent d;
  uint64_t cookie = 3;  // not a multiple of 8
  EXPECT_EQ(ntfs_rd_readdir(r_.get(), dir, &cookie, &d), Q_EINVAL);
  cookie = 8;  // before the first entry
  EXPECT_EQ(ntfs_rd_readdir(r_.get(), dir, &cookie, &d), Q_EINVAL);
  cookie = uint64_t{100000} << 16;  // past the last node
  EXPECT_EQ(ntfs_rd_readdir(r_.get(), dir, &cookie, &d), Q_ENOENT);
  EXPECT_EQ(cookie, NTFS_RD_COOKIE_END);
}

TEST_F(DirTest, SystemFilesAndDosNamesAreHidden) {
  std::vector<std::string> root = ListAll(r_.get(), NTFS_RD_ROOT);
  for (const auto& n : root) EXPECT_NE(n[0], '$') << n;
  ntfs_rd_dirent d;
  for (const char* name : {"$MFT", "$Extend", "$Volume", "$UpCase", "$LogFile"}) {
    EXPECT_EQ(ntfs_rd_lookup(r_.get(), NTFS_RD_ROOT, name, &d), Q_ENOENT) << name;
  }
  EXPECT_EQ(ntfs_rd_lookup(r_.get(), NTFS_RD_EXTEND, "$Quota", &d), Q_ENOENT);
  uint64_t ref;
  EXPECT_EQ(ntfs_rd_resolve(r_.get(), "$Extend/$UsnJrnl", &ref), Q_ENOENT);
  // A long name with a DOS name is listed once, under the long name; the
  // DOS name finds the long-name entry.
  std::vector<std::string> names = ListAll(r_.get(), Resolve(r_.get(), "names"));
  EXPECT_EQ(std::count(names.begin(), names.end(), "Long File Name.text"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "LONGFI~1.TEX"), 0);
  ASSERT_EQ(ntfs_rd_lookup(r_.get(), Resolve(r_.get(), "names"), "longfi~1.tex", &d), 0);
  EXPECT_STREQ(d.name, "Long File Name.text");
  EXPECT_EQ(d.reference, Resolve(r_.get(), "names/Long File Name.text"));
}

TEST_F(DirTest, ExactMatchesWinOverCaseInsensitiveOnes) {
  uint64_t dir = Resolve(r_.get(), "names/case");
  ntfs_rd_dirent a, b, c;
  ASSERT_EQ(ntfs_rd_lookup(r_.get(), dir, "Readme.txt", &a), 0);
  ASSERT_EQ(ntfs_rd_lookup(r_.get(), dir, "readme.txt", &b), 0);
  EXPECT_STREQ(a.name, "Readme.txt");
  EXPECT_STREQ(b.name, "readme.txt");
  EXPECT_NE(a.reference, b.reference);
  ASSERT_EQ(ntfs_rd_lookup(r_.get(), dir, "README.TXT", &c), 0);  // one of the two
  EXPECT_TRUE(c.reference == a.reference || c.reference == b.reference);
}

TEST(DirWin32, ACaseInsensitiveMatchPrefersTheWin32Name) {
  // Make "Readme.txt" a Win32 name in the directory's index: "README.TXT"
  // then finds it, whatever the walk met first; "readme.txt" still finds
  // its exact match.
  MemDevice dev(rdtest::FixtureImage("rich"));
  uint64_t dir_ref, readme_ref, off;
  uint32_t rs;
  {
    Reader r;
    ASSERT_EQ(r.Open(dev), 0);
    dir_ref = Resolve(r.get(), "names/case");
    readme_ref = Resolve(r.get(), "names/case/Readme.txt");
    ASSERT_EQ(ntfs_rd_mft_record_offset(r.get(), dir_ref, &off), 0);
    rs = r->info.record_size;
  }
  const uint8_t name[] = {'R', 0, 'e', 0, 'a', 0, 'd', 0, 'm', 0, 'e', 0};
  bool patched = false;
  rdtest::EditProtected(dev.data() + off, rs, [&](uint8_t* rec) {
    for (uint32_t i = 2; i + sizeof(name) < rs; i++) {
      if (std::memcmp(rec + i, name, sizeof(name)) == 0 && rec[i - 2] == 10) {
        rec[i - 1] = 1;  // the namespace byte of the index key
        patched = true;
      }
    }
  });
  ASSERT_TRUE(patched);
  Reader r;
  ASSERT_EQ(r.Open(dev), 0);
  ntfs_rd_dirent d;
  ASSERT_EQ(ntfs_rd_lookup(r.get(), dir_ref, "README.TXT", &d), 0);
  EXPECT_EQ(d.reference, readme_ref);
  EXPECT_EQ(d.namespace_id, 1);
  ASSERT_EQ(ntfs_rd_lookup(r.get(), dir_ref, "readme.txt", &d), 0);
  EXPECT_STREQ(d.name, "readme.txt");
}

TEST_F(DirTest, PathResolution) {
  uint64_t ref;
  const uint64_t root = NTFS_RD_ROOT;
  EXPECT_EQ(ntfs_rd_resolve(r_.get(), "", &ref), 0);
  EXPECT_EQ(ref & 0xFFFFFFFFFFFF, root);
  EXPECT_EQ(ntfs_rd_resolve(r_.get(), "/", &ref), 0);
  EXPECT_EQ(ref & 0xFFFFFFFFFFFF, root);
  EXPECT_EQ(ntfs_rd_resolve(r_.get(), "..", &ref), 0);
  EXPECT_EQ(ref & 0xFFFFFFFFFFFF, root);
  const uint64_t leaf = Resolve(r_.get(), "deep/level01/level02/level03/level04/level05/level06/level07/level08/"
                                          "level09/level10/level11/level12/level13/level14/level15/level16/level17/"
                                          "level18/level19/level20/level21/level22/level23/level24/level25/level26/"
                                          "level27/level28/level29/level30/level31/level32/leaf.txt");
  EXPECT_NE(leaf, 0u);
  EXPECT_EQ(Resolve(r_.get(), "/attrs/../attrs/./hidden.txt"), Resolve(r_.get(), "attrs/hidden.txt"));
  EXPECT_EQ(Resolve(r_.get(), "attrs//hidden.txt"), Resolve(r_.get(), "attrs/hidden.txt"));
  EXPECT_EQ(ntfs_rd_resolve(r_.get(), "attrs/hidden.txt/x", &ref), Q_ENOTDIR);
  EXPECT_EQ(ntfs_rd_resolve(r_.get(), "attrs/hidden.txt/", &ref), Q_ENOTDIR);
  EXPECT_EQ(ntfs_rd_resolve(r_.get(), "attrs/missing", &ref), Q_ENOENT);
  EXPECT_EQ(ntfs_rd_resolve(r_.get(), std::string(4096, 'a').c_str(), &ref), Q_ENAMETOOLONG);
  EXPECT_EQ(ntfs_rd_resolve(r_.get(), std::string(300, 'a').c_str(), &ref), Q_ENAMETOOLONG);  // > 255 units
  EXPECT_EQ(ntfs_rd_resolve(r_.get(), "bad\xC0name", &ref), Q_EILSEQ);
  EXPECT_EQ(ntfs_rd_resolve(nullptr, "x", &ref), Q_EINVAL);
  uint64_t parent = 0;
  ASSERT_EQ(qntfs_parent(r_.get(), Resolve(r_.get(), "attrs/hidden.txt"), &parent), 0);
  EXPECT_EQ(parent, Resolve(r_.get(), "attrs") & 0xFFFFFFFFFFFF);
}

TEST_F(DirTest, NamesAreShownAsStoredAndFoundInAnyForm) {
  uint64_t dir = Resolve(r_.get(), "names/unicode");
  std::vector<std::string> names = ListAll(r_.get(), dir);
  // The stored name mixes a decomposed e + U+0301 with a composed é; it is
  // shown exactly so, and found composed, decomposed and in upper case.
  const std::string shown = "e\xCC\x81t\xC3\xA9.txt";
  ASSERT_EQ(std::count(names.begin(), names.end(), shown), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "caf\xC3\xA9.txt"), 1) << "composed stays composed";
  ntfs_rd_dirent d1, d2, d3, d4;
  ASSERT_EQ(ntfs_rd_lookup(r_.get(), dir, shown.c_str(), &d1), 0);                   // as listed and stored
  ASSERT_EQ(ntfs_rd_lookup(r_.get(), dir, "\xC3\xA9t\xC3\xA9.txt", &d2), 0);        // composed
  ASSERT_EQ(ntfs_rd_lookup(r_.get(), dir, "e\xCC\x81te\xCC\x81.txt", &d3), 0);       // decomposed
  ASSERT_EQ(ntfs_rd_lookup(r_.get(), dir, "\xC3\x89T\xC3\x89.TXT", &d4), 0);        // upper case
  EXPECT_EQ(d1.reference, d2.reference);
  EXPECT_EQ(d1.reference, d3.reference);
  EXPECT_EQ(d1.reference, d4.reference);
  EXPECT_STREQ(d1.name, shown.c_str());
  EXPECT_STREQ(d3.name, shown.c_str());
  ntfs_rd_dirent cafe;
  ASSERT_EQ(ntfs_rd_lookup(r_.get(), dir, "cafe\xCC\x81.txt", &cafe), 0);            // composed, sought decomposed
  EXPECT_STREQ(cafe.name, "caf\xC3\xA9.txt");
  // Names stored with the private-use units and with the plain characters
  // are both shown with the plain character and both found.
  ntfs_rd_dirent lit, pua;
  ASSERT_EQ(ntfs_rd_lookup(r_.get(), Resolve(r_.get(), "names/literal"), "a:b", &lit), 0);
  ASSERT_EQ(ntfs_rd_lookup(r_.get(), Resolve(r_.get(), "names/pua"), "a:b", &pua), 0);
  EXPECT_EQ(lit.uname[1], ':');
  EXPECT_EQ(pua.uname[1], 0xF022);
  EXPECT_STREQ(lit.name, "a:b");
  EXPECT_STREQ(pua.name, "a:b");
  ASSERT_EQ(ntfs_rd_lookup(r_.get(), Resolve(r_.get(), "names/pua"), "trailing.", &pua), 0);
  EXPECT_EQ(pua.uname[pua.name_len - 1], 0xF029);
}

// Every name that Windows forbids, stored with the plain characters (as
// ntfs-3g writes them) and with the private-use units (as a Mac writes them),
// is listed once with the plain characters and found by the name listed,
// each in the form it is stored.  A control character is the case where the
// lookup's fall-back to the plain form must not map the character again.
TEST_F(DirTest, ForbiddenCharactersAreFoundByTheNameListed) {
  struct Case {
    const char* shown;
    std::u16string literal;  // stored plain
    std::u16string pua;      // stored through the private-use units
  } const cases[] = {
      {"ctl\x01x", u"ctl\u0001x", u"ctl\uf001x"},     {"a:b", u"a:b", u"a\uf022b"},
      {"what?", u"what?", u"what\uf025"},             {"star*", u"star*", u"star\uf021"},
      {"quo\"te", u"quo\"te", u"quo\uf020te"},        {"lt<gt>", u"lt<gt>", u"lt\uf023gt\uf024"},
      {"pipe|x", u"pipe|x", u"pipe\uf027x"},          {"back\\slash", u"back\\slash", u"back\uf026slash"},
      {"trailing.", u"trailing.", u"trailing\uf029"}, {"trailing ", u"trailing ", u"trailing\uf028"},
  };
  for (const char* sub : {"names/literal", "names/pua"}) {
    const bool literal = std::string(sub) == "names/literal";
    const uint64_t dir = Resolve(r_.get(), sub);
    const std::vector<std::string> names = ListAll(r_.get(), dir);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(sub) + "/" + c.shown);
      EXPECT_EQ(std::count(names.begin(), names.end(), std::string(c.shown)), 1);
      ntfs_rd_dirent d;
      ASSERT_EQ(ntfs_rd_lookup(r_.get(), dir, c.shown, &d), 0);
      EXPECT_STREQ(d.name, c.shown);
      const std::u16string& stored = literal ? c.literal : c.pua;
      EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(d.uname), d.name_len), stored);
      uint64_t ref = 0;
      ASSERT_EQ(ntfs_rd_resolve(r_.get(), (std::string(sub) + "/" + c.shown).c_str(), &ref), 0);
      EXPECT_EQ(ref, d.reference);
    }
  }
  // A control character never matches a different one.
  ntfs_rd_dirent d;
  EXPECT_EQ(ntfs_rd_lookup(r_.get(), Resolve(r_.get(), "names/literal"), "ctl\x02x", &d), Q_ENOENT);
}

// A directory's decoded index is kept between calls (a few directories at
// a time): walking every directory of the image twice, in opposite orders
// so that the second pass finds some indexes kept and others long evicted,
// gives the same listings and lookups; a reference of another generation
// stays stale and a file stays no directory.
TEST_F(DirTest, KeptIndexesGiveTheSameAnswers) {
  struct Dir {
    uint64_t ref;
    std::vector<std::string> names;
    std::vector<uint64_t> refs;
  };
  auto list = [&](uint64_t ref, Dir* out) {
    out->ref = ref;
    uint64_t cookie = 0;
    ntfs_rd_dirent d;
    int err;
    while ((err = ntfs_rd_readdir(r_.get(), ref, &cookie, &d)) == 0) {
      out->names.push_back(d.name);
      out->refs.push_back(d.reference);
    }
    return err;
  };
  std::vector<Dir> dirs(1);
  ASSERT_EQ(list(Resolve(r_.get(), ""), &dirs[0]), Q_ENOENT);
  uint64_t file = 0;
  for (size_t i = 0; i < dirs.size(); i++) {
    for (uint64_t ref : std::vector<uint64_t>(dirs[i].refs)) {
      Dir sub;
      int err = list(ref, &sub);
      if (err == Q_ENOTDIR) {
        file = ref;
        continue;
      }
      ASSERT_EQ(err, Q_ENOENT);
      dirs.push_back(std::move(sub));
    }
  }
  ASSERT_GT(dirs.size(), 40u);  // far more than are kept
  ASSERT_NE(file, 0u);
  for (size_t i = dirs.size(); i-- > 0;) {
    const Dir& want = dirs[i];
    Dir again;
    ASSERT_EQ(list(want.ref, &again), Q_ENOENT);
    EXPECT_EQ(again.names, want.names);
    EXPECT_EQ(again.refs, want.refs);
    for (size_t k = 0; k < want.names.size(); k += 7) {
      ntfs_rd_dirent d;
      ASSERT_EQ(ntfs_rd_lookup(r_.get(), want.ref, want.names[k].c_str(), &d), 0) << want.names[k];
      EXPECT_EQ(d.reference, want.refs[k]);
    }
    ntfs_rd_dirent d;
    const uint64_t stale = want.ref + (uint64_t{1} << 48);
    uint64_t cookie = 0;
    EXPECT_EQ(ntfs_rd_readdir(r_.get(), stale, &cookie, &d), Q_ESTALE);
    EXPECT_EQ(ntfs_rd_lookup(r_.get(), stale, "x", &d), Q_ESTALE);
    // The plain record number still names it.
    EXPECT_EQ(ntfs_rd_lookup(r_.get(), want.ref & 0xFFFFFFFFFFFFull, "no such name", &d), Q_ENOENT);
  }
  ntfs_rd_dirent d;
  uint64_t cookie = 0;
  EXPECT_EQ(ntfs_rd_readdir(r_.get(), file, &cookie, &d), Q_ENOTDIR);
  EXPECT_EQ(ntfs_rd_lookup(r_.get(), file, "x", &d), Q_ENOTDIR);
}

// A directory whose own record or index is gone is damaged: its listing and
// its lookups answer EIO, never ENOENT (which means the end of a listing,
// or a name that is not there).
TEST(DamagedDirectory, AMissingRecordOrIndexIsEioNotEnoent) {
  auto retype = [](uint32_t from, const char* name) {
    return [from, name](uint8_t* rec) {
      uint8_t* a = rdtest::FindAttr(rec, from, name);
      ASSERT_NE(a, nullptr);
      a[0] = 0x10;  // an unknown type: 0x800010
      a[2] = 0x80;
    };
  };
  struct Case {
    const char* what;
    std::function<void(uint8_t*)> edit;
    int lookup;  // lookups need no index bitmap
  } cases[] = {
      {"record not in use", [](uint8_t* rec) { rec[22] &= ~1; }, Q_EIO},
      {"no index root", retype(0x90, "$I30"), Q_EIO},
      {"an allocation without its bitmap", retype(0xB0, "$I30"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemDevice dev(rdtest::FixtureImage("rich"));
    uint64_t dir;
    {
      Reader r;
      ASSERT_EQ(r.Open(dev), 0);
      dir = Resolve(r.get(), "dir2000") & 0xFFFFFFFFFFFFull;
    }
    rdtest::EditRecord(dev, dir, c.edit);
    Reader r;
    ASSERT_EQ(r.Open(dev), 0);
    ntfs_rd_dirent d;
    uint64_t cookie = 0;
    EXPECT_EQ(ntfs_rd_readdir(r.get(), dir, &cookie, &d), Q_EIO);
    Batch none;
    EXPECT_EQ(ntfs_rd_readdir_batch(r.get(), dir, &cookie, TakeSome, &none), Q_EIO);
    EXPECT_EQ(ntfs_rd_lookup(r.get(), dir, "entry-0001.txt", &d), c.lookup);
    EXPECT_EQ(ntfs_rd_lookup(r.get(), NTFS_RD_ROOT, "attrs", &d), 0);
  }
}

TEST(DamagedDirectory, AVolumeWithoutExtendStillOpens) {
  // $Extend's record free or without its index: nothing of it to hide.
  for (bool freed : {true, false}) {
    MemDevice dev(rdtest::FixtureImage("rich"));
    rdtest::EditRecord(dev, NTFS_RD_EXTEND, [freed](uint8_t* rec) {
      if (freed) {
        rec[22] &= ~1;
      } else {
        uint8_t* a = rdtest::FindAttr(rec, 0x90, "$I30");
        ASSERT_NE(a, nullptr);
        a[2] = 0x80;
      }
    });
    Reader r;
    ASSERT_EQ(r.Open(dev), 0) << freed;
    EXPECT_EQ(r->hidden_count, 1u);
    std::vector<std::string> root = ListAll(r.get(), NTFS_RD_ROOT);
    EXPECT_NE(std::find(root.begin(), root.end(), "dir2000"), root.end());
  }
}

// Damaged indexes give EIO (or ELOOP) for that directory only.
class DamagedIndex : public ::testing::Test {
 protected:
  // The device offset of the index block of dir2000 at a VCN.
  struct Layout {
    uint64_t dir;
    uint32_t block_size;
    uint64_t first_child_vcn;
    uint64_t child_offset;
    std::string last_name;  // the last name in that child block
  };
  static Layout Find(MemDevice& dev) {
    Layout l{};
    Reader r;
    EXPECT_EQ(r.Open(dev), 0);
    l.dir = Resolve(r.get(), "dir2000");
    ntfs_reader_inode ino{};
    EXPECT_EQ(ntfs_rd_inode_open(r.get(), l.dir, &ino), 0);
    const uint16_t i30[] = {'$', 'I', '3', '0'};
    ntfs_reader_attr root{}, alloc{};
    EXPECT_EQ(ntfs_rd_attr_find(r.get(), &ino, 0x90, i30, 4, &root), 0);
    EXPECT_EQ(ntfs_rd_attr_find(r.get(), &ino, 0xA0, i30, 4, &alloc), 0);
    l.block_size = ntfs_rd::Le32(root.value + 8);
    // The first entry of the root has a child.
    const uint8_t* hdr = root.value + 16;
    const uint8_t* e = hdr + ntfs_rd::Le32(hdr);
    EXPECT_EQ(ntfs_rd::Le16(e + 12) & 1, 1);
    l.first_child_vcn = ntfs_rd::Le64(e + ntfs_rd::Le16(e + 8) - 8);
    const uint64_t cs = r->info.cluster_size;
    const uint64_t unit = l.block_size < cs ? r->info.sector_size : cs;
    const uint64_t byte = l.first_child_vcn * unit;
    const ntfs_reader_run* run = ntfs_rd::RunFind(&alloc, static_cast<int64_t>(byte / cs));
    EXPECT_NE(run, nullptr);
    l.child_offset = (static_cast<uint64_t>(run->lcn) - static_cast<uint64_t>(run->vcn)) * cs + byte;
    // The last name of that block.
    std::vector<uint8_t> block(dev.data() + l.child_offset, dev.data() + l.child_offset + l.block_size);
    EXPECT_EQ(ntfs_rd_fixup(r.get(), block.data(), block.size()), 0);
    const uint8_t* bh = block.data() + 24;
    uint32_t pos = ntfs_rd::Le32(bh);
    for (;;) {
      const uint8_t* x = bh + pos;
      if (ntfs_rd::Le16(x + 12) & 2) break;
      l.last_name.clear();
      for (uint32_t i = 0; i < x[16 + 64]; i++) l.last_name.push_back(static_cast<char>(x[16 + 66 + 2 * i]));
      pos += ntfs_rd::Le16(x + 8);
    }
    ntfs_rd_attr_close(r.get(), &root);
    ntfs_rd_attr_close(r.get(), &alloc);
    ntfs_rd_inode_close(r.get(), &ino);
    return l;
  }
};

TEST_F(DamagedIndex, AChildPointerBackToItsOwnNodeIsEloop) {
  MemDevice dev(rdtest::FixtureImage("rich"));
  Layout l = Find(dev);
  ASSERT_FALSE(l.last_name.empty());
  // Give the block's end entry a child: the block itself.
  rdtest::EditProtected(dev.data() + l.child_offset, l.block_size, [&](uint8_t* b) {
    uint8_t* h = b + 24;
    uint32_t pos = ntfs_rd::Le32(h);
    for (;;) {
      uint8_t* x = h + pos;
      if (ntfs_rd::Le16(x + 12) & 2) {
        x[8] = 24;
        x[12] |= 1;
        for (int i = 0; i < 8; i++) x[16 + i] = static_cast<uint8_t>(l.first_child_vcn >> (8 * i));
        uint32_t len = ntfs_rd::Le32(h + 4) + 8;
        for (int i = 0; i < 4; i++) h[4 + i] = static_cast<uint8_t>(len >> (8 * i));
        return;
      }
      pos += ntfs_rd::Le16(x + 8);
    }
  });
  Reader r;
  ASSERT_EQ(r.Open(dev), 0);
  ntfs_rd_dirent d;
  // A name after the block's last one descends into the end entry's child.
  EXPECT_EQ(ntfs_rd_lookup(r.get(), l.dir, (l.last_name + "z").c_str(), &d), Q_ELOOP);
  // Other names and other directories are served.
  EXPECT_EQ(ntfs_rd_lookup(r.get(), l.dir, l.last_name.c_str(), &d), 0);
  EXPECT_EQ(ntfs_rd_lookup(r.get(), NTFS_RD_ROOT, "attrs", &d), 0);
}

TEST_F(DamagedIndex, BrokenEntriesAndBlocksAreEio) {
  struct Case {
    const char* what;
    std::function<void(uint8_t* block)> edit;  // under the fixups
    bool protect;
  } cases[] = {
      {"entry length not a multiple of 8", [](uint8_t* b) { uint8_t* h = b + 24; h[ntfs_rd::Le32(h) + 8] += 4; }, true},
      {"key longer than the entry", [](uint8_t* b) { uint8_t* h = b + 24; h[ntfs_rd::Le32(h) + 11] = 0x10; }, true},
      {"index length past the block", [](uint8_t* b) { b[24 + 6] = 0x10; }, true},
      {"first entry offset unaligned", [](uint8_t* b) { b[24] += 4; }, true},
      {"magic", [](uint8_t* b) { b[0] = 'X'; }, true},
      {"vcn", [](uint8_t* b) { b[16] ^= 0x40; }, true},
      {"torn", [](uint8_t* b) { b[1022] ^= 0xFF; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemDevice dev(rdtest::FixtureImage("rich"));
    Layout l = Find(dev);
    if (c.protect) {
      rdtest::EditProtected(dev.data() + l.child_offset, l.block_size, c.edit);
    } else {
      c.edit(dev.data() + l.child_offset);
    }
    Reader r;
    ASSERT_EQ(r.Open(dev), 0);
    ntfs_rd_dirent d;
    EXPECT_EQ(ntfs_rd_lookup(r.get(), l.dir, l.last_name.c_str(), &d), Q_EIO);
    uint64_t cookie = 0;
    int err;
    while ((err = ntfs_rd_readdir(r.get(), l.dir, &cookie, &d)) == 0) {
    }
    EXPECT_EQ(err, Q_EIO);
    EXPECT_EQ(ntfs_rd_lookup(r.get(), NTFS_RD_ROOT, "attrs", &d), 0);
  }
}

// A key whose name is in no known namespace (4 or 8) is damage to that one
// name: the listing goes past it (without it) and lookups of the other names
// are served.
TEST_F(DamagedIndex, AnEntryInNoKnownNamespaceCostsOnlyItself) {
  MemDevice pristine(rdtest::FixtureImage("rich"));
  Layout l = Find(pristine);
  uint64_t all = 0;
  {
    Reader r;
    ASSERT_EQ(r.Open(pristine), 0);
    ntfs_rd_dirent d;
    uint64_t cookie = 0;
    while (ntfs_rd_readdir(r.get(), l.dir, &cookie, &d) == 0) all++;
  }
  for (uint8_t name_space : {4, 8}) {
    SCOPED_TRACE(name_space);
    MemDevice dev(rdtest::FixtureImage("rich"));
    rdtest::EditProtected(dev.data() + l.child_offset, l.block_size,
                          [&](uint8_t* b) { uint8_t* h = b + 24; h[ntfs_rd::Le32(h) + 16 + 65] = name_space; });
    Reader r;
    ASSERT_EQ(r.Open(dev), 0);
    ntfs_rd_dirent d;
    EXPECT_EQ(ntfs_rd_lookup(r.get(), l.dir, l.last_name.c_str(), &d), 0);
    uint64_t cookie = 0, listed = 0;
    int err;
    while ((err = ntfs_rd_readdir(r.get(), l.dir, &cookie, &d)) == 0) listed++;
    EXPECT_EQ(err, Q_ENOENT);
    EXPECT_EQ(listed, all - 1);
  }
}

}  // namespace

namespace {

// The index blocks a listing reads next, as device ranges: read straight
// from the device they are the bytes the attribute holds there, from the
// cookie's block on.  bigdir's blobs/ grew its index between files' data
// (one run per block or so); big/ spreads its allocation over extent
// records.
TEST(IndexRanges, TheRangesHoldTheIndexBlocksFromTheCookieOn) {
  MemDevice dev(rdtest::FixtureImage("bigdir"));
  Reader r;
  ASSERT_EQ(r.Open(dev), 0);
  struct Case {
    const char* dir;
    uint64_t first_block;  // where the cookie points
    uint64_t limit;
  } cases[] = {
      {"/blobs", 0, 64 << 10},
      {"/blobs", 3, 1 << 20},
      {"/big", 0, 1 << 20},
      {"/big", 100, 256 << 10},
  };
  for (const Case& c : cases) {
    const uint64_t dir = Resolve(r.get(), c.dir);
    ntfs_reader_inode ino{};
    ASSERT_EQ(ntfs_rd_inode_open(r.get(), dir, &ino), 0);
    ntfs_reader_attr alloc{};
    const uint16_t i30[4] = {'$', 'I', '3', '0'};
    ASSERT_EQ(ntfs_rd_attr_find(r.get(), &ino, 0xA0, i30, 4, &alloc), 0);
    const uint32_t bs = r->info.index_size;
    const uint64_t from = c.first_block * bs;
    ASSERT_LT(from, alloc.data_size) << c.dir;
    const uint64_t want = std::min<uint64_t>(c.limit, alloc.data_size - from);
    std::vector<uint8_t> expected(want);
    ASSERT_EQ(ntfs_rd_attr_read(r.get(), &alloc, from, expected.data(), want), 0);

    // The cookie of the block's first entry (its offset within the node does not matter).
    const uint64_t cookie = c.first_block == 0 ? 0 : ((c.first_block + 1) << 16) | 0x28;
    qntfs_range ranges[4096];
    uint32_t n = 0;
    ASSERT_EQ(qntfs_index_ranges(r.get(), dir, cookie, c.limit, ranges, 4096, &n), 0) << c.dir;
    std::vector<uint8_t> got;
    for (uint32_t i = 0; i < n; ++i) {
      if (i > 0) {
        EXPECT_NE(ranges[i - 1].offset + ranges[i - 1].length, ranges[i].offset);  // joined
      }
      got.insert(got.end(), dev.data() + ranges[i].offset, dev.data() + ranges[i].offset + ranges[i].length);
    }
    EXPECT_TRUE(got == expected) << c.dir << " from block " << c.first_block << ": " << n << " ranges";
    if (std::string(c.dir) == "/blobs" && c.limit == (1u << 20)) {
      EXPECT_GT(n, 8u);  // it is fragmented
    }

    // Room for fewer ranges: a prefix of the same ranges.
    qntfs_range few[3];
    uint32_t m = 0;
    ASSERT_EQ(qntfs_index_ranges(r.get(), dir, cookie, c.limit, few, 3, &m), 0);
    EXPECT_EQ(m, std::min<uint32_t>(n, 3));
    for (uint32_t i = 0; i < m; ++i) {
      EXPECT_EQ(few[i].offset, ranges[i].offset);
      EXPECT_EQ(few[i].length, ranges[i].length);
    }
    ntfs_rd_attr_close(r.get(), &alloc);
    ntfs_rd_inode_close(r.get(), &ino);
  }
  // None for the end cookie or past the end of the allocation.
  const uint64_t blobs = Resolve(r.get(), "/blobs");
  qntfs_range one[1];
  uint32_t n = 7;
  EXPECT_EQ(qntfs_index_ranges(r.get(), blobs, NTFS_RD_COOKIE_END, 1 << 20, one, 1, &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(qntfs_index_ranges(r.get(), blobs, uint64_t{1} << 47, 1 << 20, one, 1, &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(qntfs_index_ranges(r.get(), blobs, 0, 1 << 20, nullptr, 1, &n), Q_EINVAL);
}

}  // namespace
