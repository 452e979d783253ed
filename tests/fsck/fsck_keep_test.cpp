// fsck_quillmere -y keeps what can be kept, judged from outside: one kind of
// damage per row, forged on a copy of a filled 64 MiB volume (mkntfs, filled
// through ntfs-3g).  Every file of the volume (so every one ntfs-3g reads
// before the repair) reads the same bytes after it, through ntfs-3g and
// through our mount, at its own path (or, for a file the repair had to give
// up, in the recovered-files folder; for one whose data it cut short where
// its mapping pairs break, the bytes it kept); the checker then calls the
// volume consistent, ntfs-3g mounts it and a second -y changes nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "fsck/fsck_recedit.h"
#include "fsck/fsck_volume.h"
#include "ntfs/layout/ntfs_mapping_pairs.h"
#include "tests/fsck/filled_image_fixture.h"
#include "tests/fsck/fsck_image_util.h"

namespace fsck_test {
namespace {

const char* kFill = R"(
set -e
mkdir -p d big sub/deep
dd if=/dev/urandom of=big5m bs=1M count=5 status=none
echo hello > d/small.txt
dd if=/dev/urandom of=d/data1 bs=1k count=100 status=none
for i in $(seq 1 300); do echo $i > big/file_with_a_long_name_$i.txt; done
dd if=/dev/urandom of=sub/deep/given bs=1k count=40 status=none
echo o > objf
setfattr -n system.ntfs_object_id -v 0x0102030405060708090a0b0c0d0e0f10 objf
# A file with data that is also a symbolic link (a reparse point) to "objf".
echo kept > rlink
setfattr -n system.ntfs_reparse_data -v 0x0c0000a01c0000000000080008000800010000006f0062006a0066006f0062006a006600 rlink
)";

// SHA-256 of "kept\n", the data of rlink.
constexpr const char* kKeptHash = "78051faade059d70866df6a3fb83ef348721fd74a87e93ef95c493f87d0d236b";

// path -> SHA-256 of every regular file under a mount point, and path ->
// "-> " and its target of every symbolic link.
std::map<std::string, std::string> Hashes(const std::string& mnt) {
  Result r = Run({"sh", "-c", "cd '" + mnt + "' && find . -type f -print0 | sort -z | xargs -0 -r sha256sum"});
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at < r.out.size()) {
    size_t nl = r.out.find('\n', at);
    std::string line = r.out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (line.size() > 68) out[line.substr(68)] = line.substr(0, 64);  // "HASH  ./path"
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  Result links = Run({"sh", "-c", "cd '" + mnt + "' && find . -type l -printf '%P\\t%l\\n'"});
  for (size_t from = 0, nl; (nl = links.out.find('\n', from)) != std::string::npos; from = nl + 1) {
    const std::string line = links.out.substr(from, nl - from);
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) out[line.substr(0, tab)] = "-> " + line.substr(tab + 1);
  }
  return out;
}

// Every file of the image as ntfs-3g (ours false) or our mount reads it; a
// file that does not read is left out.  Empty when the image does not mount.
std::map<std::string, std::string> FilesOf(const std::string& img, bool ours) {
  std::string mnt = ScratchDir("mnt");
  int rc = ours ? Sh(std::string("'") + MOUNT_QNTFS_BIN + "' '" + img + "' '" + mnt + "' 2>/dev/null")
                : Sh("ntfs-3g -o ro '" + img + "' '" + mnt + "' 2>/dev/null");
  if (rc != 0) return {};
  std::map<std::string, std::string> files = Hashes(mnt);
  Sh(Umount(mnt));
  // The detached mount process lets go of the image when it has ended.
  Sh("for i in $(seq 1 600); do fuser -s '" + img + "' 2>/dev/null || exit 0; sleep 0.05; done");
  return files;
}

uint64_t Rec(const std::string& img, const std::string& path) {
  int64_t n = RecordOf(img, path);
  EXPECT_GE(n, 0) << path;
  return static_cast<uint64_t>(n);
}

// The $FILE_NAME value of a record image (first one).
uint8_t* NameValue(uint8_t* r, uint32_t size) {
  uint8_t* fn = FindAttr(r, size, AT_FILE_NAME);
  return fn ? fn + ntfs_get_le16(fn + 20) : nullptr;
}

// The resident $SECURITY_DESCRIPTOR that ntfs-3g gives each file it makes.
uint8_t* Security(uint8_t* r, uint32_t size) {
  uint8_t* sd = FindAttr(r, size, AT_SECURITY_DESCRIPTOR);
  EXPECT_TRUE(sd != nullptr && sd[8] == 0) << "a resident security descriptor";
  return sd;
}

struct Row {
  const char* what;
  std::vector<std::string> lines;           // lines -y must print (or part of them)
  std::map<std::string, std::string> moved;  // path before -> path after, for files given up
  std::function<void(const std::string& img)> forge;
  // Files that read as plain files only after the repair (a link whose
  // reparse point had to go): path -> SHA-256.
  std::map<std::string, std::string> plain_after = {};
  // Files whose data the repair cuts short: path -> bytes kept (those bytes
  // read as before; ntfs-3g cannot read the damaged file whole before).
  std::map<std::string, int64_t> cut = {};
  // ntfs-3g refuses the damaged volume (its root directory does not read).
  bool refused_before = false;
  // Files of plain_after that ntfs-3g reads otherwise (a link whose tag it
  // does not follow, kept by the repair; our mount reads its data): path ->
  // what FilesOf gives through ntfs-3g.
  std::map<std::string, std::string> peer_after = {};
};

// gtest names a row by what it damages.
void PrintTo(const Row& row, std::ostream* os) { *os << row.what; }

// The resident $REPARSE_POINT of a record image.
uint8_t* ReparseValue(uint8_t* r, uint32_t size) {
  uint8_t* a = FindAttr(r, size, AT_REPARSE_POINT);
  EXPECT_TRUE(a != nullptr && a[8] == 0) << "a resident reparse point";
  return a ? a + ntfs_get_le16(a + 20) : nullptr;
}

// Adds "nrlink" (data "kept\n") through ntfs-3g with a reparse point of a
// tag without the Microsoft bit and 1,200 bytes of data, too large for its
// record, then edits the non-resident reparse attribute with `damage`.
void AddDamagedNonResidentReparse(const std::string& img, const std::function<void(uint8_t* attr)>& damage) {
  std::string value = "0x25000000b0040000";  // tag 0x25, 1,200 bytes of data
  value += std::string(32, '7');              // the GUID
  for (int i = 0; i < 1200; i++) value += "01";
  const std::string mnt = ScratchDir("forge");
  ASSERT_EQ(Sh("ntfs-3g '" + img + "' '" + mnt + "' && cd '" + mnt + "' && echo kept > nrlink && setfattr -n " +
               "system.ntfs_reparse_data -v " + value + " nrlink; rc=$?; cd / && " + Umount(mnt) + " && exit $rc"),
            0);
  Sh("for i in $(seq 1 600); do fuser -s '" + img + "' 2>/dev/null || exit 0; sleep 0.05; done");
  EditRecord(img, Rec(img, "nrlink"), [&damage](uint8_t* r, uint32_t size) {
    uint8_t* a = FindAttr(r, size, AT_REPARSE_POINT);
    ASSERT_TRUE(a != nullptr && a[8] == 1) << "a non-resident reparse point";
    damage(a);
  });
}

// The data and initialized sizes of a non-resident reparse point set to
// `bytes` (the allocation too where `allocation` is given).
std::function<void(uint8_t* attr)> SizesOf(int64_t bytes, int64_t allocation = -1) {
  return [bytes, allocation](uint8_t* a) {
    if (allocation >= 0) ntfs_put_le64(a + 40, static_cast<uint64_t>(allocation));
    ntfs_put_le64(a + 48, static_cast<uint64_t>(bytes));  // the data size
    ntfs_put_le64(a + 56, static_cast<uint64_t>(bytes));  // the initialized size
  };
}

// Damage to nrlink's non-resident reparse point that leaves no link a reader
// can follow: -y drops the reparse point (and with it the reparse flag and
// the $R entry) for `why`; the file keeps its name and its data.  Damage
// its runs prove wrong is mended, and the link kept.
std::vector<Row> NonResidentReparseRows() {
  struct Damage {
    const char* what;
    const char* why;
    std::function<void(uint8_t* attr)> damage;
  };
  const Damage damages[] = {
      // The value's first bytes are read from its cluster.
      {"a non-resident reparse point cut inside its GUID", "its value is too short for a reparse point", SizesOf(20)},
      {"a non-resident reparse point whose data length runs beyond its value",
       "its value is too short for a reparse point", SizesOf(200)},
      // Its runs no longer hold the value whole.
      {"a non-resident reparse point whose only pair has a length of 0", "its value cannot be read whole from its runs",
       [](uint8_t* a) { a[ntfs_get_le16(a + 32) + 1] = 0; }},
      {"a non-resident reparse point whose cluster became a hole", "its value cannot be read whole from its runs",
       [](uint8_t* a) {
         uint8_t* pair = a + ntfs_get_le16(a + 32);
         ASSERT_EQ(pair[0] & 0x0F, 1) << "a one-byte run length";
         pair[0] &= 0x0F;  // no LCN change: a hole
       }},
      // One byte past the clusters the runs map (one).
      {"a non-resident reparse point whose sizes reach past its runs", "its value cannot be read whole from its runs",
       SizesOf(4097, 8192)},
  };
  std::vector<Row> rows;
  for (const Damage& d : damages) {
    const std::function<void(uint8_t*)> damage = d.damage;
    rows.push_back({d.what,
                    {std::string("attribute 0xc0: ") + d.why + ".\n",
                     "\"/nrlink\": removed the faulty attribute 0xc0; the file and its data are kept.\n",
                     "\"/nrlink\": file attributes 0x420 set to 0x20.\n", "** Removed 1 stale $Reparse/$R entries.\n"},
                    {},
                    [damage](const std::string& img) { AddDamagedNonResidentReparse(img, damage); },
                    {{"nrlink", kKeptHash}}});
  }
  // Its highest VCN alone damaged: the runs hold the value and end where
  // the allocation does, so the field is set from them and the link is kept.
  for (const int64_t highest : {int64_t{5}, int64_t{-1}}) {
    Row row{highest < 0 ? "a non-resident reparse point whose highest VCN says it maps nothing, its runs whole"
                        : "a non-resident reparse point whose highest VCN is past its runs, its runs whole",
            {"attribute 0xc0: its highest VCN is not the last VCN its runs map, where its allocation ends.\n",
             "\"/nrlink\": attribute 0xc0: set its highest VCN to the last VCN its runs map.\n"},
            {},
            [highest](const std::string& img) {
              AddDamagedNonResidentReparse(img, [highest](uint8_t* a) {
                ASSERT_EQ(ntfs_get_le64(a + 24), 0u) << "one cluster";
                ntfs_put_le64(a + 24, static_cast<uint64_t>(highest));
              });
            },
            {{"nrlink", kKeptHash}}};
    row.peer_after = {{"nrlink", "-> unsupported reparse tag 0x00000025"}};
    rows.push_back(std::move(row));
  }
  return rows;
}

// Moves one attribute of a record image to just before the end marker, its
// bytes unchanged: the record's attributes then stand out of order.
void MoveToEnd(uint8_t* r, uint8_t* a) {
  const uint32_t len = ntfs_get_le32(a + 4), end = ntfs_get_le32(r + 24) - 8;
  ASSERT_EQ(ntfs_get_le32(r + end), AT_TERMINATOR);
  const std::vector<uint8_t> bytes(a, a + len);
  memmove(a, a + len, static_cast<size_t>(r + end - (a + len)));
  memcpy(r + end - len, bytes.data(), len);
}

// Adds "ads" (data "kept\n") through ntfs-3g with two named data streams,
// "alpha" and "Beta", and moves "alpha" behind "Beta": in the order of names
// without case it stands after it, in the order of code units before.
void AddStreamsOutOfOrder(const std::string& img) {
  const std::string mnt = ScratchDir("forge");
  ASSERT_EQ(Sh("ntfs-3g '" + img + "' '" + mnt + "' && cd '" + mnt + "' && echo kept > ads && setfattr -n user.alpha " +
               "-v 1 ads && setfattr -n user.Beta -v 2 ads; rc=$?; cd / && " + Umount(mnt) + " && exit $rc"),
            0);
  Sh("for i in $(seq 1 600); do fuser -s '" + img + "' 2>/dev/null || exit 0; sleep 0.05; done");
  EditRecord(img, Rec(img, "ads"), [](uint8_t* r, uint32_t size) {
    uint8_t* alpha = FindAttrNamed(r, size, AT_DATA, "alpha");
    ASSERT_NE(alpha, nullptr);
    ASSERT_NE(FindAttrNamed(r, size, AT_DATA, "Beta"), nullptr);
    MoveToEnd(r, alpha);
  });
}

// A cluster clear in $Bitmap, from the volume's second half on (where the
// fill put nothing), or -1.
int64_t FreeCluster(const std::string& img) {
  int64_t found = -1;
  WithVolume(img, [&found](fsck_volume* vol) {
    std::vector<uint8_t> rec(vol->record_size);
    ASSERT_EQ(fsck_mft_read_record(vol, 6, rec.data(), 0), 0);
    fsck_runlist rl;
    ASSERT_EQ(fsck_rl_decode(FindAttr(rec.data(), vol->record_size, AT_DATA), &rl), 0);
    std::vector<uint8_t> map(static_cast<size_t>(vol->total_clusters + 7) / 8);
    ASSERT_EQ(fsck_rl_rw(vol, &rl, 0, map.data(), map.size(), 0), 0);
    fsck_rl_free(&rl);
    for (int64_t c = vol->total_clusters / 2; c < vol->total_clusters && found < 0; c++)
      if (!(map[static_cast<size_t>(c / 8)] & (1u << (c % 8)))) found = c;
  });
  EXPECT_GE(found, 0);
  return found;
}

// Rewrites a record's resident $STANDARD_INFORMATION, in its own bytes, as a
// non-resident attribute whose one cluster is lcn (its value written there
// when `own`), as no driver would lay it out.
void MakeStandardInformationNonResident(const std::string& img, const std::string& path, int64_t lcn, bool own) {
  std::vector<uint8_t> value;
  EditRecord(img, Rec(img, path), [&value, lcn](uint8_t* r, uint32_t size) {
    uint8_t* si = FindAttr(r, size, AT_STANDARD_INFORMATION);
    ASSERT_TRUE(si != nullptr && si[8] == 0 && ntfs_get_le32(si + 4) >= 72) << "a resident standard information";
    value.assign(si + ntfs_get_le16(si + 20), si + ntfs_get_le16(si + 20) + ntfs_get_le32(si + 16));
    const uint32_t len = ntfs_get_le32(si + 4);
    memset(si + 8, 0, len - 8);
    si[8] = 1;                        // non-resident
    ntfs_put_le16(si + 10, 64);       // the name offset
    ntfs_put_le16(si + 14, 0);        // the instance
    ntfs_put_le16(si + 32, 64);       // the mapping pairs' offset
    ntfs_put_le64(si + 40, 4096);     // allocated, data and initialized size
    ntfs_put_le64(si + 48, value.size());
    ntfs_put_le64(si + 56, value.size());
    si[64] = 0x21;                    // one cluster at lcn
    si[65] = 1;
    ntfs_put_le16(si + 66, static_cast<uint16_t>(lcn));
  });
  ASSERT_LT(lcn, 0x8000);
  ASSERT_FALSE(value.empty());
  if (!own) return;
  WithVolume(img, [&value, lcn](fsck_volume* vol) {
    std::vector<uint8_t> cluster(vol->cluster_size);
    memcpy(cluster.data(), value.data(), value.size());
    ASSERT_EQ(fsck_dev_write(vol, lcn * vol->cluster_size, cluster.data(), cluster.size()), 0);
  });
}

// Adds "rflip" through ntfs-3g, 96 bytes of data the record holds, laid out
// so that, read as a non-resident header, its attribute still walks: the
// mapping pairs' offset its bytes give lies inside it and an end byte stands
// there.  Then flips the $DATA's form byte to non-resident.
void AddResidentDataFlipped(const std::string& img) {
  std::string v(96, '\0');
  v[8] = 0x40;
  memcpy(&v[16], "resident data whose form", 24);
  memcpy(&v[41], " byte flips: its header reads whole as non-resident.", 52);
  const std::string src = ScratchDir("forge-src") + "/rflip", mnt = ScratchDir("forge");
  FILE* f = fopen(src.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(v.data(), 1, v.size(), f), v.size());
  fclose(f);
  ASSERT_EQ(Sh("ntfs-3g '" + img + "' '" + mnt + "' && cp '" + src + "' '" + mnt + "/rflip'; rc=$?; " + Umount(mnt) +
               " && exit $rc"),
            0);
  Sh("for i in $(seq 1 600); do fuser -s '" + img + "' 2>/dev/null || exit 0; sleep 0.05; done");
  EditRecord(img, Rec(img, "rflip"), [](uint8_t* r, uint32_t size) {
    uint8_t* d = FindAttr(r, size, AT_DATA);
    ASSERT_TRUE(d != nullptr && d[8] == 0 && ntfs_get_le32(d + 16) == 96 && ntfs_get_le32(d + 4) >= 64)
        << "a resident $DATA of 96 bytes";
    d[8] = 1;
  });
}

// Sets the header byte of the first mapping pair of a file's non-resident
// $DATA to one that does not decode (a length or LCN field of more than 8
// bytes), and, when lengths_too, zeroes the two bytes after it (those of the
// length as stored) as well.
void BreakFirstRun(const std::string& img, const std::string& path, uint8_t header = 0x0F, bool lengths_too = false) {
  EditRecord(img, Rec(img, path), [header, lengths_too](uint8_t* r, uint32_t size) {
    uint8_t* d = FindAttr(r, size, AT_DATA);
    ASSERT_TRUE(d != nullptr && d[8] == 1) << "a non-resident $DATA";
    uint8_t* pair = d + ntfs_get_le16(d + 32);
    ASSERT_LE((*pair & 15) + (*pair >> 4), 5) << "a pair with room for two length bytes";
    pair[0] = header;
    if (lengths_too) pair[1] = pair[2] = 0;
  });
}

// Sets the one-byte length of the first pair of a file's non-resident
// $DATA to value.
void DamageFirstRunLength(const std::string& img, const std::string& path, uint8_t value) {
  EditRecord(img, Rec(img, path), [value](uint8_t* r, uint32_t size) {
    uint8_t* d = FindAttr(r, size, AT_DATA);
    ASSERT_TRUE(d != nullptr && d[8] == 1) << "a non-resident $DATA";
    uint8_t* pair = d + ntfs_get_le16(d + 32);
    ASSERT_EQ(*pair & 15, 1) << "a one-byte length";
    pair[1] = value;
  });
}

// Overwrites a record image's end marker with an attribute header of an
// unknown type and a length of 3: the walk of its attributes never ends, and
// the record is corrupt whatever else it holds.
void BreakEndMarker(uint8_t* r) {
  const uint32_t end = ntfs_get_le32(r + 24) - 8;
  ASSERT_EQ(ntfs_get_le32(r + end), AT_TERMINATOR);
  ntfs_put_le32(r + end, 0x12345678);
  ntfs_put_le32(r + end + 4, 3);
}

// Moves the first run of a file's non-resident $DATA off the 64 MiB volume
// (16384 clusters) by one byte of its LCN change, its last: below the
// volume's start (its sign bit set) or past its end (0x40 added).
void LcnOffTheVolume(const std::string& img, const std::string& path, bool below) {
  EditRecord(img, Rec(img, path), [below](uint8_t* r, uint32_t size) {
    uint8_t* d = FindAttr(r, size, AT_DATA);
    ASSERT_TRUE(d != nullptr && d[8] == 1) << "a non-resident $DATA";
    uint8_t* pair = d + ntfs_get_le16(d + 32);
    const unsigned l = pair[0] & 15, f = pair[0] >> 4;
    ASSERT_GT(f, 0u) << "a run with an LCN";
    ASSERT_GT(ntfs_mp_get_signed(pair + 1 + l, f), 1) << "an LCN change above 1";
    ASSERT_LT(pair[l + f], 0x40) << "room for 0x40 in its last byte";
    pair[l + f] = static_cast<uint8_t>(below ? pair[l + f] | 0x80 : pair[l + f] + 0x40);
    if (below)
      ASSERT_LT(ntfs_mp_get_signed(pair + 1 + l, f), -1);
    else
      ASSERT_GE(ntfs_mp_get_signed(pair + 1 + l, f), 16384);
  });
}

// Changes bytes of the LCN change of pair `pair` (its last) of a file's
// non-resident $DATA so that its run lands, whole on the 64 MiB volume, on
// clusters of the first run of `onto`'s data: one byte, or (two_bytes) its
// two lowest, by a distance that no change of one byte alone undoes.
void MoveRunOnto(const std::string& img, const std::string& path, const std::string& onto, bool two_bytes = false,
                 int pair_index = 0) {
  int64_t target = -1, span = 0;
  const uint64_t other = Rec(img, onto);
  WithVolume(img, [&target, &span, other](fsck_volume* vol) {
    std::vector<uint8_t> rec(vol->record_size);
    ASSERT_EQ(fsck_mft_read_record(vol, other, rec.data(), 0), 0);
    fsck_runlist rl;
    ASSERT_EQ(fsck_rl_decode(FindAttr(rec.data(), vol->record_size, AT_DATA), &rl), 0);
    ASSERT_GT(rl.count, 0);
    target = rl.runs[0].lcn;
    span = rl.runs[0].length;
  });
  ASSERT_GT(target, 0);
  EditRecord(img, Rec(img, path), [target, span, two_bytes, pair_index](uint8_t* r, uint32_t size) {
    uint8_t* d = FindAttr(r, size, AT_DATA);
    ASSERT_TRUE(d != nullptr && d[8] == 1) << "a non-resident $DATA";
    uint8_t* pair = d + ntfs_get_le16(d + 32);
    int64_t from = 0;  // the LCN the pair's change starts from
    for (int i = 0; i < pair_index; i++) {
      from += ntfs_mp_get_signed(pair + 1 + (pair[0] & 15), pair[0] >> 4);
      pair += 1 + (pair[0] & 15) + (pair[0] >> 4);
    }
    const unsigned l = pair[0] & 15, f = pair[0] >> 4;
    ASSERT_GE(f, two_bytes ? 2u : 1u) << "room in the LCN change";
    ASSERT_EQ(pair[1 + l + f], 0) << "the last pair";
    const int64_t length = ntfs_mp_get_signed(pair + 1, l);
    uint8_t* lcn = pair + 1 + l;
    const auto lands = [&] {
      const int64_t at = from + ntfs_mp_get_signed(lcn, f);
      return at >= 0 && at + length <= 16384 && at < target + span && target < at + length;
    };
    const int64_t base = ntfs_mp_get_signed(lcn, f);
    for (unsigned i = 0; i < (two_bytes ? 1u : f); i++) {
      const uint8_t was[2] = {lcn[i], lcn[i + 1]};
      for (int v = 0; v <= 255; v++) {
        if (v == was[0]) continue;
        lcn[i] = static_cast<uint8_t>(v);
        if (!two_bytes && lands()) return;
        for (int w = 0; two_bytes && w <= 255; w++) {
          lcn[i + 1] = static_cast<uint8_t>(w);
          // Not a whole number of 256 clusters, nor within the low byte's reach.
          const int64_t by = ntfs_mp_get_signed(lcn, f) - base;
          if (w != was[1] && by % 256 != 0 && (was[0] + by < 0 || was[0] + by > 255) && lands()) return;
        }
        lcn[i + 1] = was[1];
      }
      lcn[i] = was[0];
    }
    FAIL() << "no such change lands the run on " << target;
  });
}

// Writes the one run of a file's non-resident $DATA as two pairs on the
// same clusters, its first `first` clusters and then the rest.
void SplitRun(const std::string& img, const std::string& path, int64_t first) {
  EditRecord(img, Rec(img, path), [first](uint8_t* r, uint32_t size) {
    uint8_t* d = FindAttr(r, size, AT_DATA);
    ASSERT_TRUE(d != nullptr && d[8] == 1) << "a non-resident $DATA";
    fsck_runlist rl;
    ASSERT_EQ(fsck_rl_decode(d, &rl), 0);
    ASSERT_EQ(rl.count, 1) << "a file in one run";
    ASSERT_GT(rl.runs[0].length, first);
    const uint32_t mp = ntfs_get_le16(d + 32), len = ntfs_get_le32(d + 4);
    memset(d + mp, 0, len - mp);
    const unsigned one = ntfs_mp_pair_encode(d + mp, len - mp - 1, first, true, rl.runs[0].lcn);
    ASSERT_NE(one, 0u);
    ASSERT_NE(ntfs_mp_pair_encode(d + mp + one, len - mp - one - 1, rl.runs[0].length - first, true, first), 0u);
  });
}

// Writes the one run of a file's non-resident $DATA as two pairs, its first
// `first` clusters at lcn (the run's own LCN when lcn is -1) and then the
// rest, and breaks the second pair's header byte as BreakFirstRun does: the
// pairs decode up to the second run.  Answers the run as it was: its LCN
// and length in clusters.
std::pair<int64_t, int64_t> BreakSecondRun(const std::string& img, const std::string& path, int64_t first,
                                           int64_t lcn = -1) {
  std::pair<int64_t, int64_t> run{-1, 0};
  EditRecord(img, Rec(img, path), [&run, first, lcn](uint8_t* r, uint32_t size) {
    uint8_t* d = FindAttr(r, size, AT_DATA);
    ASSERT_TRUE(d != nullptr && d[8] == 1) << "a non-resident $DATA";
    fsck_runlist rl;
    ASSERT_EQ(fsck_rl_decode(d, &rl), 0);
    ASSERT_EQ(rl.count, 1) << "a file in one run";
    ASSERT_GT(rl.runs[0].length, first);
    run = {rl.runs[0].lcn, rl.runs[0].length};
    const uint32_t mp = ntfs_get_le16(d + 32), len = ntfs_get_le32(d + 4);
    memset(d + mp, 0, len - mp);
    const unsigned put = ntfs_mp_pair_encode(d + mp, len - mp - 1, first, true, lcn < 0 ? run.first : lcn);
    ASSERT_NE(put, 0u);
    d[mp + put] = 0x0F;
  });
  return run;
}

// Writes the one run of a file's non-resident $DATA as two pairs, its first
// `first` clusters and then the rest, the length of pair `shorter` (0 or 1)
// one cluster less: the pairs decode whole to their end, one cluster short
// of the allocation, and after the short run every VCN maps to the cluster
// after its own.  Answers the run's LCN.
int64_t ShortenRun(const std::string& img, const std::string& path, int64_t first, int shorter) {
  int64_t lcn = -1;
  EditRecord(img, Rec(img, path), [&lcn, first, shorter](uint8_t* r, uint32_t size) {
    uint8_t* d = FindAttr(r, size, AT_DATA);
    ASSERT_TRUE(d != nullptr && d[8] == 1) << "a non-resident $DATA";
    fsck_runlist rl;
    ASSERT_EQ(fsck_rl_decode(d, &rl), 0);
    ASSERT_EQ(rl.count, 1) << "a file in one run";
    ASSERT_GT(rl.runs[0].length, first + 1);
    lcn = rl.runs[0].lcn;
    const int64_t length = rl.runs[0].length;
    const uint32_t mp = ntfs_get_le16(d + 32), len = ntfs_get_le32(d + 4);
    memset(d + mp, 0, len - mp);
    const unsigned one = ntfs_mp_pair_encode(d + mp, len - mp - 1, first - (shorter == 0 ? 1 : 0), true, lcn);
    ASSERT_NE(one, 0u);
    const unsigned two =
        ntfs_mp_pair_encode(d + mp + one, len - mp - one - 1, length - first - (shorter == 1 ? 1 : 0), true, first);
    ASSERT_NE(two, 0u);
  });
  return lcn;
}

// SHA-256 of the first `bytes` bytes of a file of the image, read through ntfs-3g.
std::string PrefixHash(const std::string& img, const std::string& path, int64_t bytes) {
  const std::string mnt = ScratchDir("mnt");
  if (Sh("ntfs-3g -o ro '" + img + "' '" + mnt + "' 2>/dev/null") != 0) return "";
  Result r = Run({"sh", "-c", "head -c " + std::to_string(bytes) + " '" + mnt + "/" + path + "' | sha256sum"});
  Sh(Umount(mnt));
  Sh("for i in $(seq 1 600); do fuser -s '" + img + "' 2>/dev/null || exit 0; sleep 0.05; done");
  return r.out.substr(0, 64);
}

// SHA-256 of the data of "rflip".
constexpr const char* kFlipHash = "6dcec4a80eb7c49074b87df36f9f72cdffdbed0e686632f0c5f71b580c23de8d";

// A forge that edits one attribute of a directory's $I30 index (its root,
// allocation or bitmap) in the directory's record ("" for the root directory).
std::function<void(const std::string&)> EditIndexAttr(const char* dir, uint32_t type,
                                                      std::function<void(uint8_t* a)> edit) {
  return [dir, type, edit](const std::string& img) {
    EditRecord(img, *dir ? Rec(img, dir) : 5, [type, &edit](uint8_t* r, uint32_t size) {
      uint8_t* a = FindAttrNamed(r, size, type, "$I30");
      ASSERT_NE(a, nullptr) << "the directory's $I30 attribute 0x" << std::hex << type;
      edit(a);
    });
  };
}

// Takes the $I30 index root out of the record of dir ("": the root
// directory), or, with nonres, puts in its place an empty non-resident one
// (its header, its name and the end byte of mapping pairs that map nothing).
// Its allocation and bitmap stay.
std::function<void(const std::string&)> LoseIndexRoot(const char* dir, bool nonres) {
  return [dir, nonres](const std::string& img) {
    EditRecord(img, *dir ? Rec(img, dir) : 5, [nonres](uint8_t* r, uint32_t size) {
      uint8_t* a = FindAttrNamed(r, size, AT_INDEX_ROOT, "$I30");
      ASSERT_NE(a, nullptr) << "the directory's $I30 index root";
      const uint16_t instance = ntfs_get_le16(a + 14);
      const size_t pos = static_cast<size_t>(a - r);
      ASSERT_EQ(fsck_rec_attr_remove(r, size, a), 0);
      if (!nonres) return;
      constexpr uint32_t kLen = 80, kName = 64, kPairs = 72;
      ASSERT_EQ(fsck_rec_attr_insert(r, size, pos, kLen), 0);
      a = r + pos;
      ntfs_put_le32(a, AT_INDEX_ROOT);
      ntfs_put_le32(a + 4, kLen);
      a[8] = 1;
      a[9] = 4;
      ntfs_put_le16(a + 10, kName);
      ntfs_put_le16(a + 14, instance);
      ntfs_put_le64(a + 24, static_cast<uint64_t>(-1));  // the highest VCN
      ntfs_put_le16(a + 32, kPairs);
      for (int i = 0; i < 4; i++) ntfs_put_le16(a + kName + 2 * i, static_cast<uint16_t>(u"$I30"[i]));
    });
  };
}

// Renames an attribute of a directory's index: "$I30" becomes "$X30".
void RenameI30(uint8_t* a) { ntfs_put_le16(a + ntfs_get_le16(a + 10) + 2, 'X'); }

// A row whose forge sets the block size in the $I30 root of dir (the record
// numbers of "d" and "big" are 0x40 and 0x41); rebuilt is the rebuild's line.
Row RootBlockSizeRow(const char* dir, uint32_t size, const char* rebuilt) {
  static std::deque<std::string> whats;  // Row::what outlives the table
  char what[120], line[160];
  snprintf(what, sizeof what, "the index root of %s with a block size of 0x%x", dir, size);
  snprintf(line, sizeof line,
           "its $INDEX_ROOT's block size 0x%x is not the volume's 0x1000; the root is laid out again with the "
           "volume's.\n",
           size);
  whats.emplace_back(what);
  return {whats.back().c_str(),
          {line, rebuilt},
          {},
          EditIndexAttr(dir, AT_INDEX_ROOT,
                        [size](uint8_t* a) { ntfs_put_le32(a + ntfs_get_le16(a + 20) + 8, size); })};
}

// A row whose forge sets one field of the header of the root directory's
// $I30 attribute `type` (the index root, allocation or bitmap) to value: a
// width-byte field at offset at, named `field` in the row's name.  ntfs-3g
// refuses each of these volumes before the repair.
Row RootIndexHeaderRow(uint32_t type, const char* field, uint32_t at, int width, uint32_t value,
                       std::vector<std::string> lines) {
  static std::deque<std::string> whats;  // Row::what outlives the table
  const char* attr = type == AT_INDEX_ROOT         ? "index root"
                     : type == AT_INDEX_ALLOCATION ? "index allocation"
                                                   : "index bitmap";
  char what[120];
  snprintf(what, sizeof what, "the root directory's %s with a %s of 0x%x", attr, field, value);
  whats.emplace_back(what);
  return {whats.back().c_str(),
          std::move(lines),
          {},
          EditIndexAttr("", type,
                        [at, width, value](uint8_t* a) {
                          if (width == 1) a[at] = static_cast<uint8_t>(value);
                          if (width == 2) ntfs_put_le16(a + at, static_cast<uint16_t>(value));
                          if (width == 4) ntfs_put_le32(a + at, value);
                        }),
          {},
          {},
          true};
}

// A row whose forge sets the length of the root directory's $I30 attribute
// `type` to value, where the attribute after it starts `after` bytes on: the
// length is put back from there.  runs_past: the length ends inside the
// attribute after it (else past the record's bytes in use, or short).
Row RootIndexLengthRow(uint32_t type, uint32_t value, uint32_t after, bool runs_past = false) {
  char finding[160], done[160];
  if (runs_past)
    snprintf(finding, sizeof finding, "Record 0x5: attribute 0x%x: its length %u runs past the attribute after it, %u "
             "bytes on.\n", type, value, after);
  else
    snprintf(finding, sizeof finding, "Record 0x5: attribute 0x%x: its length %u is not where it ends; the attribute "
             "after it starts %u bytes on.\n", type, value, after);
  snprintf(done, sizeof done,
           "Record 0x5 \"/\": attribute 0x%x: set its length from %u to %u, where the attribute after it starts.\n",
           type, value, after);
  return RootIndexHeaderRow(type, "length", 4, 4, value, {finding, done});
}

// The lines -y prints for the data of "/big5m" (record 0x44) kept whole
// where one byte of its one pair's LCN change was damaged.
std::string LcnByteMended() {
  return "Record 0x44: attribute 0x80: its mapping pairs break at the pair of VCN 0; one byte of its LCN change there "
         "alone makes them map the whole allocation to clusters in use and no other file's, and its 5242880 bytes "
         "can be kept whole.\n";
}
std::string BigKeptWhole() {
  return "\"/big5m\": its data's mapping pairs written again with the pair of VCN 0 that its bytes, its allocation "
         "and the clusters in use prove; kept: the file, its name and its 5242880 bytes.\n";
}

// The line -y prints for a file at `path` of `bytes` given up from a corrupt
// record, its data kept whole on the runs one damaged byte of its first pair
// proves.
std::string GivenUpKeptWhole(const std::string& path, int64_t bytes) {
  return "\"/" + path + "\": the record is corrupt and the file was given up; kept: its data (" +
         std::to_string(bytes) +
         " bytes), its mapping pairs written again with the pair of VCN 0 that its bytes, its allocation and the "
         "clusters in use prove, which goes to the recovered-files folder.\n";
}

// The line -y prints for a dropped index attribute of "/big".
std::string DroppedFromBig(uint32_t type) {
  char line[200];
  snprintf(line, sizeof line,
           "\"/big\": removed attribute 0x%x of its index, which did not read; the directory is kept and its index is "
           "laid out again from the names of its children.\n",
           type);
  return line;
}

// The entry for the name `name` in the node whose index header is hdr (of an
// index root or block), or nullptr.
uint8_t* NodeEntry(uint8_t* hdr, const std::string& name) {
  const uint32_t end = ntfs_get_le32(hdr + 4);
  for (uint32_t off = ntfs_get_le32(hdr); off + 16 <= end && ntfs_get_le16(hdr + off + 8) >= 16;
       off += ntfs_get_le16(hdr + off + 8)) {
    uint8_t* e = hdr + off;
    if (ntfs_get_le16(e + 12) & 2) break;  // the end entry
    const uint8_t* key = e + 16;
    bool same = key[64] == name.size();
    for (size_t i = 0; same && i < name.size(); i++) same = ntfs_get_le16(key + 66 + 2 * i) == name[i];
    if (same) return e;
  }
  return nullptr;
}

// The entry of a directory's $I30 index root a for the name `name`, or nullptr.
uint8_t* RootEntry(uint8_t* a, const std::string& name) { return NodeEntry(a + ntfs_get_le16(a + 20) + 16, name); }

// 96 bytes, "abc...z" over and over: a resident value whose attribute it
// fills to the byte, with no padding.
constexpr const char* kWhole96 =
    "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqr";
constexpr const char* kWhole96Hash = "b43a6f5b8ea065c9a16792115fd1074296a726182cc199532196e4675f45caae";

// A forge that sets the value length of d/<name>'s resident $DATA to vl and
// the data size that d's index entry for it and its own $FILE_NAME give to
// listed; for "whole96" the file (kWhole96) is first made through ntfs-3g.
std::function<void(const std::string&)> MisstateValueLength(const std::string& name, uint32_t vl, int64_t listed) {
  return [name, vl, listed](const std::string& img) {
    if (name == "whole96") {
      const std::string mnt = ScratchDir("forge");
      ASSERT_EQ(Sh("ntfs-3g '" + img + "' '" + mnt + "' && printf %s " + kWhole96 + " > '" + mnt +
                   "/d/whole96'; rc=$?; " + Umount(mnt) + " && exit $rc"),
                0);
      Sh("for i in $(seq 1 600); do fuser -s '" + img + "' 2>/dev/null || exit 0; sleep 0.05; done");
    }
    EditRecord(img, Rec(img, "d/" + name), [vl, listed](uint8_t* r, uint32_t size) {
      uint8_t* d = FindAttr(r, size, AT_DATA);
      ASSERT_TRUE(d != nullptr && d[8] == 0) << "a resident $DATA";
      ntfs_put_le32(d + 16, vl);
      ntfs_put_le64(NameValue(r, size) + 48, static_cast<uint64_t>(listed));
    });
    EditIndexAttr("d", AT_INDEX_ROOT, [&name, listed](uint8_t* a) {
      uint8_t* e = RootEntry(a, name);
      ASSERT_NE(e, nullptr) << name << " in d's index root";
      ntfs_put_le64(e + 16 + 48, static_cast<uint64_t>(listed));
    })(img);
  };
}

// The line -y prints for the file at path whose value length was set from
// `was`: to `now`, the size its directory entry gives, or (no witness) to all
// its attribute holds.
std::string ValueLengthSet(const std::string& path, uint32_t was, uint32_t now, bool witnessed) {
  const std::string head = "\"/" + path + "\": attribute 0x80: set its value length from " + std::to_string(was) +
                           " to " + std::to_string(now);
  return witnessed ? head + ", the size its directory entry gives; kept: the file and its " + std::to_string(now) +
                         " bytes.\n"
                   : head + ", all its attribute holds; kept: the file and its " + std::to_string(now) +
                         " bytes, the last of which may be padding (its true length is not proven).\n";
}

// SHA-256 of "abc\n", the data of w/zt (StaleEntryInAFreeBlock).
constexpr const char* kAbcHash = "edeaaff3f1774ad2888673770c6d64097e391bc362d7d6fb34982ddf0efd18cb";

// A forge: directory "w" holds "zt" ("abc\n", resident) and fillers, half of
// them deleted through ntfs-3g so that index blocks before zt's are given up.
// zt's value length is set to 0xFFFF; its entry and its $FILE_NAME give its
// size, 4, while a copy of the block that holds its entry, with the size 7,
// is written over the first block the index bitmap marks free.  A reader of
// that free block takes 7 from a stale entry.
void StaleEntryInAFreeBlock(const std::string& img) {
  const std::string mnt = ScratchDir("forge");
  ASSERT_EQ(Sh("ntfs-3g '" + img + "' '" + mnt + "' && cd '" + mnt + "' && mkdir w && " +
               "for i in $(seq 100 199); do echo $i > w/a_file_with_a_rather_long_name_$i.txt; done && " +
               "echo abc > w/zt && rm w/a_file_with_a_rather_long_name_1[0-4]?.txt; rc=$?; cd / && " +
               Umount(mnt) + " && exit $rc"),
            0);
  Sh("for i in $(seq 1 600); do fuser -s '" + img + "' 2>/dev/null || exit 0; sleep 0.05; done");
  EditRecord(img, Rec(img, "w/zt"), [](uint8_t* r, uint32_t size) {
    uint8_t* d = FindAttr(r, size, AT_DATA);
    ASSERT_TRUE(d != nullptr && d[8] == 0 && ntfs_get_le32(d + 16) == 4) << "a resident $DATA of 4 bytes";
    ntfs_put_le32(d + 16, 0xFFFF);
    ntfs_put_le64(NameValue(r, size) + 48, 4);
  });
  const uint64_t dir = Rec(img, "w");
  EXPECT_TRUE(WithVolume(img, [dir](fsck_volume* vol) {
    std::vector<uint8_t> rec(vol->record_size);
    ASSERT_EQ(fsck_mft_read_record(vol, dir, rec.data(), 0), 0);
    uint8_t* root = FindAttrNamed(rec.data(), vol->record_size, AT_INDEX_ROOT, "$I30");
    uint8_t* alloc = FindAttrNamed(rec.data(), vol->record_size, AT_INDEX_ALLOCATION, "$I30");
    uint8_t* bitmap = FindAttrNamed(rec.data(), vol->record_size, AT_BITMAP, "$I30");
    ASSERT_TRUE(root != nullptr && alloc != nullptr && bitmap != nullptr && bitmap[8] == 0) << "w has index blocks";
    const uint8_t* bits = bitmap + ntfs_get_le16(bitmap + 20);
    const uint32_t bs = ntfs_get_le32(root + ntfs_get_le16(root + 20) + 8);
    fsck_runlist rl;
    ASSERT_EQ(fsck_rl_decode(alloc, &rl), 0);
    int64_t free_off = -1;
    bool written = false;
    std::vector<uint8_t> block(bs);
    for (int64_t off = 0; !written && off + bs <= fsck_attr_data_size(alloc); off += bs) {
      const int64_t i = off / bs;
      if (i / 8 >= int64_t{ntfs_get_le32(bitmap + 16)} || !(bits[i / 8] >> (i % 8) & 1)) {
        if (free_off < 0) free_off = off;
        continue;
      }
      ASSERT_EQ(fsck_rl_rw(vol, &rl, off, block.data(), bs, 0), 0);
      ASSERT_EQ(fsck_mst_unfix(block.data(), bs), 0);
      uint8_t* e = NodeEntry(block.data() + 24, "zt");
      if (e == nullptr) continue;
      ASSERT_GE(free_off, 0) << "a free block before the one in use that holds zt";
      for (const auto& [where, size] : {std::pair{off, 4}, std::pair{free_off, 7}}) {
        ntfs_put_le64(e + 16 + 48, static_cast<uint64_t>(size));
        std::vector<uint8_t> disk = block;
        ASSERT_EQ(fsck_mst_fix(disk.data(), bs), 0);
        ASSERT_EQ(fsck_rl_rw(vol, &rl, where, disk.data(), bs, 1), 0);
      }
      written = true;
    }
    EXPECT_TRUE(written) << "zt's entry in a block in use";
    fsck_rl_free(&rl);
  }));
}

// A directory's index as stored (defined below, with the tests of index
// blocks); edit, when given, changes each block in use and writes it back.
std::vector<uint8_t> DirIndex(const std::string& img, uint64_t dir,
                              const std::function<void(uint8_t* block, uint32_t size)>& edit = {});

// Sets one 64-bit field of the header of a file's non-resident $DATA (at
// offset at) to what value gives from the header as it was.
std::function<void(const std::string&)> DataField(const char* path, uint32_t at,
                                                  std::function<uint64_t(const uint8_t* d)> value) {
  return [path, at, value](const std::string& img) {
    EditRecord(img, Rec(img, path), [at, &value](uint8_t* r, uint32_t size) {
      uint8_t* d = FindAttr(r, size, AT_DATA);
      ASSERT_TRUE(d != nullptr && d[8] == 1) << "a non-resident $DATA";
      ntfs_put_le64(d + at, value(d));
    });
  };
}

std::vector<Row> Rows() {
  std::vector<Row> rows = {
      {"a base record whose base-record reference holds a stray value",
       {"its base-record reference 0x1000000001234 is stray",
        "\"/big5m\": base-record reference 0x1000000001234 set to 0 (the record is a base record, named by its "
        "directory entry).\n",
        "** Set the base-record reference of 1 base records.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "big5m"), [](uint8_t* r, uint32_t) { ntfs_put_le64(r + 32, 0x1000000001234ull); });
       }},
      {"unknown flag bits in a file's $DATA",
       {"attribute 0x80: its flags have unknown bits.\n", "\"/d/data1\": attribute 0x80: cleared its unknown flag bits.\n",
        "** Mended 1 records with faulty attributes.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "d/data1"), [](uint8_t* r, uint32_t size) {
           uint8_t* d = FindAttr(r, size, AT_DATA);
           ntfs_put_le16(d + 12, static_cast<uint16_t>(ntfs_get_le16(d + 12) | 0x0200));
         });
       }},
      {"a $SECURITY_DESCRIPTOR with a name length of 1",
       {"attribute 0x50: it has a name, which its type never has.\n",
        "\"/d/small.txt\": attribute 0x50: cleared the name its type never has.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "d/small.txt"), [](uint8_t* r, uint32_t size) { Security(r, size)[9] = 1; });
       }},
      {"a $REPARSE_POINT with a name length of 4: the link and its data are kept",
       {"attribute 0xc0: it has a name, which its type never has.\n",
        "\"/rlink\": attribute 0xc0: cleared the name its type never has.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "rlink"), [](uint8_t* r, uint32_t size) {
           ASSERT_NE(ReparseValue(r, size), nullptr);
           FindAttr(r, size, AT_REPARSE_POINT)[9] = 4;
         });
       }},
      {"a $REPARSE_POINT whose value length runs out of its attribute: the link and its data are kept",
       {"attribute 0xc0: its value length 255 runs out of the attribute; the value it holds is 36 bytes.\n",
        "\"/rlink\": attribute 0xc0: set its value length from 255 to 36, the value it holds.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "rlink"), [](uint8_t* r, uint32_t size) {
           ASSERT_NE(ReparseValue(r, size), nullptr);
           ntfs_put_le32(FindAttr(r, size, AT_REPARSE_POINT) + 16, 255);
         });
       }},
      {"a $FILE_NAME with a name length of 4",
       {"attribute 0x30: it has a name, which its type never has.\n",
        "\"/d/data1\": attribute 0x30: cleared the name its type never has.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "d/data1"), [](uint8_t* r, uint32_t size) { FindAttr(r, size, AT_FILE_NAME)[9] = 4; });
       }},
      {"a $FILE_NAME retyped as an object id, in a file that has an object id of its own",
       {": attribute 0x40: it holds a $FILE_NAME value, not an object id.\n",
        "\"/objf\": attribute 0x40: gave the $FILE_NAME it holds its type back.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "objf"), [](uint8_t* r, uint32_t size) {
           ASSERT_NE(FindAttr(r, size, AT_OBJECT_ID), nullptr);
           ntfs_put_le32(FindAttr(r, size, AT_FILE_NAME), AT_OBJECT_ID);
         });
       }},
      {"flags on a $STANDARD_INFORMATION, which our driver refuses",
       {"attribute 0x10: it has flags, which its type never has.\n",
        "\"/d/small.txt\": attribute 0x10: cleared its flags.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "d/small.txt"), [](uint8_t* r, uint32_t size) {
           ntfs_put_le16(FindAttr(r, size, AT_STANDARD_INFORMATION) + 12, 0x4000);
         });
       }},
      {"a file's only $FILE_NAME with its value inside its header: the entry gives the name back",
       {": removed corrupt attribute 0x30.\n", ": its name \"file_with_a_long_name_153.txt\" was given back from its directory "
        "entry.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "big/file_with_a_long_name_153.txt"),
                    [](uint8_t* r, uint32_t size) { ntfs_put_le16(FindAttr(r, size, AT_FILE_NAME) + 20, 0); });
       }},
      {"an unknown attribute type on a directory's security descriptor",
       {"attribute 0x58: its type is not in $AttrDef.\n", "\"/sub\": removed the faulty attribute 0x58; the file and its data are kept.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "sub"), [](uint8_t* r, uint32_t size) { ntfs_put_le32(Security(r, size), 0x58); });
       }},
      {"a record that cannot be mended: its data is kept in the recovered-files folder",
       {"\"/sub/deep/given\": the record is corrupt and the file was given up; kept: its data (40960 bytes), which "
        "goes to the recovered-files folder.\n",
        "as \"file0000.chk\""},
       {{"sub/deep/given", "found.000/file0000.chk"}},
       [](const std::string& img) {
         // The end marker overwritten: the record does not end.
         EditRecord(img, Rec(img, "sub/deep/given"), [](uint8_t* r, uint32_t) {
           const uint32_t end = ntfs_get_le32(r + 24) - 8;
           ASSERT_EQ(ntfs_get_le32(r + end), AT_TERMINATOR);
           ntfs_put_le32(r + end, 0x12345678);
           ntfs_put_le32(r + end + 4, 3);
         });
       }},
      {"a slash in the record's copy of a name the index holds whole",
       {"by its $FILE_NAME, which is not a valid name; the entry's name is kept.\n",
        "** Took 1 names from their directory entries.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "big/file_with_a_long_name_7.txt"), [](uint8_t* r, uint32_t size) {
           ntfs_put_le16(NameValue(r, size) + 66 + 2 * 4, '/');
         });
       }},
      {"the record's copy of a name in no known namespace, the index's whole",
       {"by its $FILE_NAME, which is in no known namespace; the entry's name is kept.\n",
        "** Took 1 names from their directory entries.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "big/file_with_a_long_name_31.txt"),
                    [](uint8_t* r, uint32_t size) { NameValue(r, size)[65] = 0xa6; });
       }},
      {"the record's copy of a name out of the directory's collation order",
       {"is named \"file_with_a_long_name_77.txt\" by its entry and \"aile_with_a_long_name_77.txt\" by its "
        "$FILE_NAME, which is out of the directory's collation order; the entry's name is kept.\n",
        "its $FILE_NAME \"aile_with_a_long_name_77.txt\" was replaced by its directory entry's "
        "\"file_with_a_long_name_77.txt\".\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "big/file_with_a_long_name_77.txt"),
                    [](uint8_t* r, uint32_t size) { ntfs_put_le16(NameValue(r, size) + 66, 'a'); });
       }},
      // A tie: both spellings valid and in place.  The one the directory
      // lists is the path readers found the file at, and is kept.
      {"one character of the record's copy of a name changed, still in the collation order",
       {"is named \"file_with_a_long_name_42.txt\" by its entry and \"file_with_a_long_name_42.txs\" by its "
        "$FILE_NAME, which is one character off the entry's, the spelling the directory lists; the entry's name is "
        "kept.\n",
        "its $FILE_NAME \"file_with_a_long_name_42.txs\" was replaced by its directory entry's "
        "\"file_with_a_long_name_42.txt\".\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "big/file_with_a_long_name_42.txt"),
                    [](uint8_t* r, uint32_t size) { ntfs_put_le16(NameValue(r, size) + 66 + 2 * 27, 's'); });
       }},
      {"the index entry's copy of a name damaged, the record's whole",
       {"is named \"sm/ll.txt\" by its entry and \"small.txt\" by its $FILE_NAME; the $FILE_NAME's name is kept.\n",
        "** Rebuilt 1 directory indexes.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "d"), [](uint8_t* r, uint32_t size) {
           uint8_t* root = FindAttrNamed(r, size, AT_INDEX_ROOT, "$I30");
           uint8_t* ih = root + ntfs_get_le16(root + 20) + 16;
           for (uint8_t* e = ih + ntfs_get_le32(ih); !(ntfs_get_le16(e + 12) & 2); e += ntfs_get_le16(e + 8)) {
             if (e[16 + 64] == 9 && ntfs_get_le16(e + 16 + 66) == 's') ntfs_put_le16(e + 16 + 66 + 4, '/');
           }
         });
       }},
      // An entry's reference off by one byte, to another file of the
      // directory that has an entry of its own: the name stays the file's
      // that carries it, the other keeps its own, and the index is laid
      // out again from the records' names.
      {"an index entry's reference changed to another file of the directory",
       {"Directory 0x41: entry \"file_with_a_long_name_30.txt\" names record 0xdf, whose $FILE_NAME is "
        "\"file_with_a_long_name_153.txt\", but the name is record 0x64's; the $FILE_NAME's name is kept.\n",
        "Directory 0x41: index rebuilt with 300 names"},
       {},
       [](const std::string& img) {
         ASSERT_EQ(Rec(img, "big/file_with_a_long_name_30.txt"), 0x64u);
         ASSERT_EQ(Rec(img, "big/file_with_a_long_name_153.txt"), 0xdfu);
         int forged = 0;
         DirIndex(img, Rec(img, "big"), [&forged](uint8_t* b, uint32_t size) {
           const std::u16string want = u"file_with_a_long_name_30.txt";
           uint8_t* ih = b + 24;
           for (uint32_t off = ntfs_get_le32(ih); off + 16 <= ntfs_get_le32(ih + 4) && off + 16 <= size - 24;
                off += ntfs_get_le16(ih + off + 8)) {
             uint8_t* e = ih + off;
             if (ntfs_get_le16(e + 12) & 2) break;  // the end entry
             if (e[16 + 64] != want.size() || memcmp(e + 16 + 66, want.data(), 2 * want.size()) != 0) continue;
             e[0] = 0xdf;  // the low byte of the record number
             forged++;
           }
         });
         ASSERT_EQ(forged, 1);
       }},
      // The name whole, only its parent reference off: the entry that
      // names the file says where it lives; not the recovered-files folder.
      {"a byte of the parent reference of a file's only $FILE_NAME changed",
       {"is named \"file_with_a_long_name_289.txt\" by its entry and by its $FILE_NAME, whose parent 0xb80041 is no "
        "directory; the entry's parent is kept.\n",
        "its $FILE_NAME \"file_with_a_long_name_289.txt\" had parent 0xb80041; its directory entry's 0x41 was "
        "written in.\n"},
       {},
       [](const std::string& img) {
         ASSERT_EQ(Rec(img, "big"), 0x41u);
         EditRecord(img, Rec(img, "big/file_with_a_long_name_289.txt"),
                    [](uint8_t* r, uint32_t size) { NameValue(r, size)[2] = 0xb8; });
       }},
      // One field of a header the driver checks, the rest of the
      // attribute whole: the field is set from what the attribute holds.
      {"a directory's $STANDARD_INFORMATION with a value length of 0",
       {"Record 0x42: attribute 0x10: its value length is shorter than a standard information.\n",
        "\"/sub\": attribute 0x10: set its value length to the value it holds.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "sub"), [](uint8_t* r, uint32_t size) {
           ntfs_put_le32(FindAttr(r, size, AT_STANDARD_INFORMATION) + 16, 0);
         });
       }},
      {"a directory's index root whose node's allocated size strays from its index length",
       {"attribute 0x90: its node's index length and allocated size disagree.\n",
        "\"/big\": attribute 0x90: set its node's index length and allocated size to what its entries fill.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "big"), [](uint8_t* r, uint32_t size) {
           uint8_t* root = FindAttrNamed(r, size, AT_INDEX_ROOT, "$I30");
           root[ntfs_get_le16(root + 20) + 16 + 10] = 0x10;  // a byte of the node's allocated size
         });
       }},
      {"a directory's index root with a value length of 0",
       {"Record 0x43: attribute 0x90: its value length is not the length its node gives.\n",
        "\"/sub/deep\": attribute 0x90: set its value length to the length its node gives.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "sub/deep"), [](uint8_t* r, uint32_t size) {
           ntfs_put_le32(FindAttrNamed(r, size, AT_INDEX_ROOT, "$I30") + 16, 0);
         });
       }},
      {"a directory's index bitmap flagged sparse",
       {"attribute 0xb0: it has flags, which its type never has.\n", "\"/big\": attribute 0xb0: cleared its flags.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "big"), [](uint8_t* r, uint32_t size) {
           ntfs_put_le16(FindAttrNamed(r, size, AT_BITMAP, "$I30") + 12, ATTR_IS_SPARSE);
         });
       }},
      {"a non-resident $DATA whose allocated size is 0",
       {"attribute 0x80: its allocated size is below its data size or not whole clusters.\n",
        "\"/sub/deep/given\": attribute 0x80: set its allocated size to the clusters its runs map.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "sub/deep/given"), [](uint8_t* r, uint32_t size) {
           uint8_t* d = FindAttr(r, size, AT_DATA);
           ASSERT_TRUE(d != nullptr && d[8] == 1) << "a non-resident $DATA";
           ntfs_put_le64(d + 40, 0);
         });
       }},
      // The runs of d/data1 map 25 clusters, its allocation and data size
      // 102400 bytes: a highest VCN that strays from them, or an allocated
      // size that strays from them, is that one field's damage.
      {"a non-resident $DATA whose highest VCN is 0, its runs mapping 25 clusters",
       {"attribute 0x80: its highest VCN is not the last VCN its runs map, where its allocation ends.\n",
        "\"/d/data1\": attribute 0x80: set its highest VCN to the last VCN its runs map.\n"},
       {},
       DataField("d/data1", 24, [](const uint8_t*) { return uint64_t{0}; })},
      {"a non-resident $DATA whose highest VCN is -1, its runs mapping 25 clusters",
       {"attribute 0x80: its highest VCN is not the last VCN its runs map, where its allocation ends.\n",
        "\"/d/data1\": attribute 0x80: set its highest VCN to the last VCN its runs map.\n"},
       {},
       DataField("d/data1", 24, [](const uint8_t*) { return ~uint64_t{0}; })},
      {"a non-resident $DATA whose allocated size is a cluster more than its runs map",
       {"attribute 0x80: its allocated size is not the clusters its runs map.\n",
        "\"/d/data1\": attribute 0x80: set its allocated size to the clusters its runs map.\n"},
       {},
       DataField("d/data1", 40, [](const uint8_t* d) { return ntfs_get_le64(d + 40) + 4096; })},
      {"a non-resident $DATA whose allocated size is 1 GiB, its runs mapping 25 clusters",
       {"attribute 0x80: its allocated size is not the clusters its runs map.\n",
        "\"/d/data1\": attribute 0x80: set its allocated size to the clusters its runs map.\n"},
       {},
       DataField("d/data1", 40, [](const uint8_t*) { return uint64_t{1} << 30; })},
      // A name that lies on the mapping pairs is no stream's name: the
      // file's data keeps its place as the unnamed stream.
      {"a name length of 1 on a file's only $DATA, the name lying on its mapping pairs",
       {"attribute 0x80: its name overlaps its header or value.\n",
        "\"/sub/deep/given\": attribute 0x80: cleared the name that lay on its header or value.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "sub/deep/given"), [](uint8_t* r, uint32_t size) {
           uint8_t* d = FindAttr(r, size, AT_DATA);
           ASSERT_TRUE(d != nullptr && d[8] == 1 && ntfs_get_le16(d + 10) == ntfs_get_le16(d + 32))
               << "a non-resident unnamed $DATA whose name offset is its mapping pairs' offset";
           d[9] = 1;
         });
       }},
      {"a non-resident $DATA whose data size is beyond its allocated size",
       {"attribute 0x80: its data size is beyond its allocated size.\n",
        "\"/d/data1\": attribute 0x80: set its data size to its initialized size.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "d/data1"), [](uint8_t* r, uint32_t size) {
           uint8_t* d = FindAttr(r, size, AT_DATA);
           ASSERT_TRUE(d != nullptr && d[8] == 1) << "a non-resident $DATA";
           ntfs_put_le64(d + 48, ntfs_get_le64(d + 40) + 4096);  // one cluster past the allocation
         });
       }},
      // All its bits set, a size no unsigned reading allows and a signed
      // one reads below zero.
      {"a non-resident $DATA whose data size is 2^64-1",
       {"attribute 0x80: its data size is beyond its allocated size.\n",
        "\"/big5m\": attribute 0x80: set its data size to its initialized size.\n"},
       {},
       DataField("big5m", 48, [](const uint8_t*) { return ~uint64_t{0}; })},
      {"an index block whose index length is not a multiple of 8",
       {"corrupt index node.\n", "** Rebuilt 1 directory indexes.\n"},
       {},
       [](const std::string& img) {
         const uint64_t n = Rec(img, "big");
         WithVolume(img, [n](fsck_volume* vol) {
           std::vector<uint8_t> rec(vol->record_size), blk(vol->index_block_size);
           ASSERT_EQ(fsck_mft_read_record(vol, n, rec.data(), 0), 0);
           uint8_t* ia = FindAttrNamed(rec.data(), vol->record_size, AT_INDEX_ALLOCATION, "$I30");
           fsck_runlist rl;
           ASSERT_TRUE(ia && fsck_rl_decode(ia, &rl) == 0);
           ASSERT_EQ(fsck_rl_rw(vol, &rl, 0, blk.data(), blk.size(), 0), 0);
           ASSERT_EQ(fsck_mst_unfix(blk.data(), blk.size()), 0);
           uint8_t* ih = blk.data() + 24;
           ASSERT_LE(ntfs_get_le32(ih + 4) + 4, ntfs_get_le32(ih + 8)) << "room in the block";
           ntfs_put_le32(ih + 4, ntfs_get_le32(ih + 4) + 4);
           ASSERT_EQ(fsck_mst_fix(blk.data(), blk.size()), 0);
           ASSERT_EQ(fsck_rl_rw(vol, &rl, 0, blk.data(), blk.size(), 1), 0);
         });
       }},
      {"an initialized size of 2^63",
       {"attribute 0x80: its initialized size is beyond its data size.\n",
        "\"/big5m\": attribute 0x80: set its initialized size to its data size.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "big5m"),
                    [](uint8_t* r, uint32_t size) { ntfs_put_le64(FindAttr(r, size, AT_DATA) + 56, 1ull << 63); });
       }},
      {"$STANDARD_INFORMATION file attributes 0xFFFF",
       {"its file attributes 0xffff claim what its attributes are not (0xb1ff).\n",
        "\"/d/small.txt\": file attributes 0xffff set to 0xb1ff.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "d/small.txt"), [](uint8_t* r, uint32_t size) {
           uint8_t* si = FindAttr(r, size, AT_STANDARD_INFORMATION);
           ntfs_put_le32(si + ntfs_get_le16(si + 20) + 32, 0xFFFF);
         });
       }},
      {"unknown compression bits in a file's $DATA",
       {"attribute 0x80: its flags have unknown bits.\n", "\"/d/data1\": attribute 0x80: cleared its unknown flag bits.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "d/data1"), [](uint8_t* r, uint32_t size) {
           uint8_t* d = FindAttr(r, size, AT_DATA);
           ntfs_put_le16(d + 12, static_cast<uint16_t>(ntfs_get_le16(d + 12) | 0x0006));
         });
       }},
      {"a record whose every $FILE_NAME is gone while its directory entry names it",
       {"has no $FILE_NAME left; its name \"file_with_a_long_name_200.txt\" can be taken from its entry.\n",
        "its name \"file_with_a_long_name_200.txt\" was given back from its directory entry.\n",
        "** Took 1 names from their directory entries.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "big/file_with_a_long_name_200.txt"), [](uint8_t* r, uint32_t size) {
           while (uint8_t* fn = FindAttr(r, size, AT_FILE_NAME)) ASSERT_EQ(fsck_rec_attr_remove(r, size, fn), 0);
         });
       }},
      {"$Extend named as its own parent: a system file is never unlinked",
       {"Directory 0xb \"$Extend\" in 0xb: the directory is its own parent.\n",
        "Record 0xb ($Extend) \"$Extend\": its parent 0xb set to the root directory.\n",
        "** Set the parent of 1 system file names to the root directory.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, 11, [](uint8_t* r, uint32_t size) { ntfs_put_le64(NameValue(r, size), ntfs_mref_make(11, 11)); });
       }},
      {"$Extend's sequence number damaged: its entries and its children's names are kept",
       {"Record 0xb: its sequence number 99 is not the 11 that its directory entry and 3 names of its children give.\n",
        "** Set the sequence number of 1 directories.\n"},
       {},
       [](const std::string& img) { EditRecord(img, 11, [](uint8_t* r, uint32_t) { ntfs_put_le16(r + 16, 99); }); }},
      {"an index entry whose name is in no known namespace",
       {"\"data1\" -> record", "** Rebuilt 1 directory indexes.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "d"), [](uint8_t* r, uint32_t size) {
           uint8_t* root = FindAttrNamed(r, size, AT_INDEX_ROOT, "$I30");
           uint8_t* ih = root + ntfs_get_le16(root + 20) + 16;
           for (uint8_t* e = ih + ntfs_get_le32(ih); !(ntfs_get_le16(e + 12) & 2); e += ntfs_get_le16(e + 8)) {
             if (e[16 + 64] == 5 && ntfs_get_le16(e + 16 + 66) == 'd') e[16 + 65] = 8;
           }
         });
       }},
      // Only the value length was cut: the reparse data's header gives the
      // length, which fills the attribute up to its padding, and the link
      // reads as the same link.
      {"a reparse point's value length shorter than its fixed header",
       {"attribute 0xc0: its value length is short of the reparse data its header gives, which the attribute "
        "holds.\n",
        "\"/rlink\": attribute 0xc0: set its value length to the reparse data its header gives; the link is kept.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "rlink"), [](uint8_t* r, uint32_t size) {
           ntfs_put_le32(FindAttr(r, size, AT_REPARSE_POINT) + 16, 6);  // the value length
         });
       }},
      // Where the header's length does not fit the attribute nothing proves
      // the value: the reparse point goes, and with it the reparse flag and
      // the $R entry; the file keeps its name and its data and reads as a
      // file.
      {"a reparse point whose value length and data length are both cut",
       {"attribute 0xc0: its value is too short for a reparse point.\n",
        "\"/rlink\": removed the faulty attribute 0xc0; the file and its data are kept.\n",
        "\"/rlink\": file attributes 0x420 set to 0x20.\n",
        "Directory 0x5: entry \"rlink\" claims a reparse point that record",
        "** Cleared the reparse flag of 1 directory entries.\n",
        "** Removed 1 stale $Reparse/$R entries.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "rlink"), [](uint8_t* r, uint32_t size) {
           ntfs_put_le16(ReparseValue(r, size) + 4, 0x10);              // the data length
           ntfs_put_le32(FindAttr(r, size, AT_REPARSE_POINT) + 16, 6);  // the value length
         });
       },
       {{"rlink", kKeptHash}}},
      {"a reparse point whose data length runs beyond its value",
       {"attribute 0xc0: its value is too short for a reparse point.\n",
        "\"/rlink\": removed the faulty attribute 0xc0; the file and its data are kept.\n",
        "\"/rlink\": file attributes 0x420 set to 0x20.\n", "** Removed 1 stale $Reparse/$R entries.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "rlink"), [](uint8_t* r, uint32_t size) { ntfs_put_le16(ReparseValue(r, size) + 4, 0x100); });
       },
       {{"rlink", kKeptHash}}},
      // Only the offset is damaged: the value still lies at the header's end.
      // The file attributes are not judged (nor "mended") from header bytes.
      {"a directory's $STANDARD_INFORMATION whose value offset is 0",
       {"attribute 0x10 has its value inside its header.\n", "\"/big\": attribute 0x10: its value offset 0 set to 24.\n",
        "** Moved the value of attributes in 1 records to the end of their headers.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "big"), [](uint8_t* r, uint32_t size) {
           ntfs_put_le16(FindAttr(r, size, AT_STANDARD_INFORMATION) + 20, 0);
         });
       }},
      {"a directory root naming another indexed type",
       {"Directory 0x", ": $INDEX_ROOT is corrupt.\n", "** Rebuilt 1 directory indexes.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "sub/deep"), [](uint8_t* r, uint32_t size) {
           uint8_t* root = FindAttrNamed(r, size, AT_INDEX_ROOT, "$I30");
           root[ntfs_get_le16(root + 20)] = 0xaa;  // the indexed attribute type, 0x30
         });
       }},
      // Our read-write mount refused the file ("Data attribute is missing")
      // while the name taken back from the entry left the retyped one behind.
      {"a $FILE_NAME retyped as a reparse point",
       {": attribute 0xc0: it holds a $FILE_NAME value, not a reparse point.\n",
        "\"/d/data1\": attribute 0xc0: gave the $FILE_NAME it holds its type back.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "d/data1"),
                    [](uint8_t* r, uint32_t size) { ntfs_put_le32(FindAttr(r, size, AT_FILE_NAME), AT_REPARSE_POINT); });
       }},
      // Our driver's lookup stops at the first attribute of a greater type:
      // a security descriptor retyped past $INDEX_ROOT or $DATA hides it.
      // A security descriptor under another type cannot stand as that type;
      // it goes and the security falls back to the default.
      {"a directory's security descriptor retyped as a logged utility stream, standing before its index root",
       {"attribute 0x100 is out of the order of type and name; it holds a security descriptor.\n",
        "\"/sub/deep\": removed attribute 0x100, a security descriptor under another type (its security falls back "
        "to the default); the file and its data are kept.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "sub/deep"), [](uint8_t* r, uint32_t size) { ntfs_put_le32(Security(r, size), 0x100); });
       }},
      {"a file's security descriptor retyped as a reparse point, standing before its data",
       {"attribute 0xc0 is out of the order of type and name; it holds a security descriptor.\n",
        "\"/d/small.txt\": removed attribute 0xc0, a security descriptor under another type"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "d/small.txt"),
                    [](uint8_t* r, uint32_t size) { ntfs_put_le32(Security(r, size), AT_REPARSE_POINT); });
       }},
      // Retyped as $DATA it stands in order, a second unnamed $DATA before
      // the file's own: readers took its bytes for the file's.  A value that
      // is a security descriptor takes its type back; another goes, and the
      // one the file's name gives the size of stays.
      {"a file's security descriptor retyped as $DATA, before its non-resident data",
       {"attribute 0x80 at ", " stands twice under one type and name, and holds the record's security descriptor: "
        "its type was damaged.\n",
        "\"/d/data1\": attribute 0x80 stood twice under one type and name and holds a security descriptor: gave it "
        "its type $SECURITY_DESCRIPTOR back"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "d/data1"), [](uint8_t* r, uint32_t size) { ntfs_put_le32(Security(r, size), AT_DATA); });
       }},
      {"a file's security descriptor retyped as $DATA, before its resident data",
       {"stands twice under one type and name, and holds the record's security descriptor",
        "\"/d/small.txt\": attribute 0x80 stood twice under one type and name and holds a security descriptor"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "d/small.txt"),
                    [](uint8_t* r, uint32_t size) { ntfs_put_le32(Security(r, size), AT_DATA); });
       }},
      {"a file's security descriptor retyped as $DATA, its value no longer a security descriptor",
       {"stands twice under one type and name; the other is the one the file keeps, and this one can go.\n",
        "\"/d/small.txt\": removed a second attribute 0x80 of one type and name, which is not the file's"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "d/small.txt"), [](uint8_t* r, uint32_t size) {
           uint8_t* sd = Security(r, size);
           ASSERT_NE(sd, nullptr);
           sd[ntfs_get_le16(sd + 20)] = 7;  // its revision
           ntfs_put_le32(sd, AT_DATA);
         });
       }},
      // A sound attribute merely out of its place is moved back, not dropped.
      {"an object id moved behind the file's data",
       {"attribute 0x40 is out of the order of type and name.\n",
        "\"/objf\": moved attribute 0x40 back to its place by type and name, its bytes unchanged.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "objf"), [](uint8_t* r, uint32_t size) { MoveToEnd(r, FindAttr(r, size, AT_OBJECT_ID)); });
       }},
      {"a named data stream behind one whose name sorts after it",
       {"attribute 0x80 is out of the order of type and name.\n",
        "\"/ads\": moved attribute 0x80 back to its place by type and name, its bytes unchanged.\n"},
       {},
       AddStreamsOutOfOrder,
       {{"ads", kKeptHash}}},
      // One field wrong in a header whose other fields still walk: the
      // record keeps its place, its names and its data.
      {"a directory's security descriptor whose value length runs past its attribute",
       {"attribute 0x50: it does not read (its length 104), but the 104 bytes up to the attribute after it can go.\n",
        "\"/sub\": attribute 0x50: removed it (length 104, 104 bytes up to the attribute after it); the attributes after "
        "it are kept.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "sub"), [](uint8_t* r, uint32_t size) {
           uint8_t* sd = Security(r, size);
           ntfs_put_le32(sd + 16, ntfs_get_le32(sd + 4));  // the value length: the whole attribute
         });
       }},
      // The standard information is always resident: rebuilt from the
      // $FILE_NAME; the cluster it claimed alone goes back to the free ones.
      {"a non-resident $STANDARD_INFORMATION owning a cluster of its own",
       {"attribute 0x10: it must be resident.\n",
        "\"/d/small.txt\": removed the faulty attribute 0x10; the file and its data are kept.\n",
        "\"/d/small.txt\": it had no $STANDARD_INFORMATION; gave it one with its $FILE_NAME's times and attributes.\n",
        "** Fixed 1 link counts and bitmap ranges.\n"},
       {},
       [](const std::string& img) {
         const int64_t lcn = FreeCluster(img);
         MakeStandardInformationNonResident(img, "d/small.txt", lcn, true);
         ASSERT_TRUE(SetClusterBit(img, lcn, true));
       }},
      // Its cluster is a later file's data: that file is no cross-link to
      // empty, and the cluster stays in use.
      {"a non-resident $STANDARD_INFORMATION on another file's cluster",
       {"attribute 0x10: it must be resident.\n",
        "\"/d/small.txt\": it had no $STANDARD_INFORMATION; gave it one with its $FILE_NAME's times and attributes.\n"},
       {},
       [](const std::string& img) {
         ASSERT_GT(Rec(img, "d/data1"), Rec(img, "d/small.txt"));
         MakeStandardInformationNonResident(img, "d/small.txt", FirstLcn(img, Rec(img, "d/data1")), false);
       }},
      // The form byte flipped on data laid out so that it still walks in the
      // other form: the byte is set back and the value reads as before.
      {"a resident $DATA whose form byte says non-resident",
       {"attribute 0x80: its form byte 1 is wrong: it is a sound resident attribute.\n",
        "\"/rflip\": attribute 0x80: set its form byte from 1 to 0.\n"},
       {},
       AddResidentDataFlipped,
       {{"rflip", kFlipHash}}},
      // Our driver lists nothing in a directory whose name claims to be
      // encrypted, and refuses a sparse index allocation.
      {"a directory's $FILE_NAME flagged encrypted",
       {"attribute 0x30: it has flags, which its type never has.\n", "\"/big\": attribute 0x30: cleared its flags.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "big"), [](uint8_t* r, uint32_t size) {
           ntfs_put_le16(FindAttr(r, size, AT_FILE_NAME) + 12, ATTR_IS_ENCRYPTED);
         });
       }},
      {"a directory's index allocation flagged sparse",
       {"attribute 0xa0: it has flags, which its type never has.\n", "\"/big\": attribute 0xa0: cleared its flags.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "big"), [](uint8_t* r, uint32_t size) {
           ntfs_put_le16(FindAttrNamed(r, size, AT_INDEX_ALLOCATION, "$I30") + 12, ATTR_IS_SPARSE);
         });
       }},
      // The name of a directory's index root is known: its offset is set
      // back and the index stays where it is.
      {"a directory's index root whose name offset is 0",
       {"attribute 0x90: its name offset is not where its name lies.\n",
        "\"/big\": attribute 0x90: set its name offset to the end of its header, where its name lies.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "big"), [](uint8_t* r, uint32_t size) {
           ntfs_put_le16(FindAttrNamed(r, size, AT_INDEX_ROOT, "$I30") + 10, 0);
         });
       }},
      // Attribute chains that break: the walk stops at one attribute, and
      // the attributes after it are found again up to the end marker.  One
      // field of the broken attribute is put back; one that no field
      // explains is removed when the file can do without it.
      {"a file's $STANDARD_INFORMATION with a length of 0, before its name and data",
       {"attribute 0x10: its length 0 is not where it ends; the attribute after it starts 72 bytes on.\n",
        "\"/d/data1\": attribute 0x10: set its length from 0 to 72, where the attribute after it starts.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "d/data1"),
                    [](uint8_t* r, uint32_t size) { ntfs_put_le32(FindAttr(r, size, AT_STANDARD_INFORMATION) + 4, 0); });
       }},
      {"a file's $FILE_NAME whose length runs 8 bytes into the attribute after it",
       {"attribute 0x30: its length 112 runs past the attribute after it, 104 bytes on.\n",
        "\"/d/data1\": attribute 0x30: set its length from 112 to 104, where the attribute after it starts.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "d/data1"), [](uint8_t* r, uint32_t size) {
           uint8_t* fn = FindAttr(r, size, AT_FILE_NAME);
           ASSERT_EQ(ntfs_get_le32(fn + 4), 104u);
           ntfs_put_le32(fn + 4, 112);
         });
       }},
      {"a file's $FILE_NAME whose value offset runs its value out of it",
       {"attribute 0x30: its value offset 150 runs its value out of the attribute; its header ends at 24.\n",
        "\"/big/file_with_a_long_name_12.txt\": attribute 0x30: set its value offset from 150 to 24, the end of its "
        "header.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "big/file_with_a_long_name_12.txt"), [](uint8_t* r, uint32_t size) {
           uint8_t* fn = FindAttr(r, size, AT_FILE_NAME);
           ntfs_put_le16(fn + 20, static_cast<uint16_t>(ntfs_get_le32(fn + 4) - 2));
         });
       }},
      {"a $STANDARD_INFORMATION whose value length runs out of it",
       {"attribute 0x10: its value length 65535 runs out of the attribute; the value it holds is 48 bytes.\n",
        "\"/sub/deep/given\": attribute 0x10: set its value length from 65535 to 48, the value it holds.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "sub/deep/given"), [](uint8_t* r, uint32_t size) {
           ntfs_put_le32(FindAttr(r, size, AT_STANDARD_INFORMATION) + 16, 0xFFFF);
         });
       }},
      // Read as resident, the data's header gives an empty value inside it:
      // moving that value would have emptied the file.
      {"the form byte of a file's non-resident $DATA flipped",
       {"attribute 0x80: its form byte 0 is wrong: it is a sound non-resident attribute.\n",
        "\"/sub/deep/given\": attribute 0x80: set its form byte from 0 to 1.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "sub/deep/given"), [](uint8_t* r, uint32_t size) {
           uint8_t* d = FindAttr(r, size, AT_DATA);
           ASSERT_TRUE(d != nullptr && d[8] == 1) << "a non-resident $DATA";
           d[8] = 0;
         });
       }},
      {"the form byte of the reparse point after a file's data flipped",
       {"attribute 0xc0: its form byte 1 is wrong: it is a sound resident attribute.\n",
        "\"/rlink\": attribute 0xc0: set its form byte from 1 to 0.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "rlink"), [](uint8_t* r, uint32_t size) {
           uint8_t* rp = FindAttr(r, size, AT_REPARSE_POINT);
           ASSERT_TRUE(rp != nullptr && rp[8] == 0) << "a resident reparse point";
           rp[8] = 1;
         });
       }},
      // An object id holds no length of its own: the attribute goes, the
      // file keeps its data and its name, and the $O entry goes as stale.
      {"an object id whose value length runs out of it, before the file's data",
       {"attribute 0x40: it does not read (its length 40), but the 40 bytes up to the attribute after it can go.\n",
        "\"/objf\": attribute 0x40: removed it (length 40, 40 bytes up to the attribute after it); the attributes "
        "after it are kept.\n",
        "** Removed 1 stale $ObjId/$O entries.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "objf"),
                    [](uint8_t* r, uint32_t size) { ntfs_put_le32(FindAttr(r, size, AT_OBJECT_ID) + 16, 0xFFFF); });
       }},
      // Damaged bytes of a file's mapping pairs that no one reading mends:
      // its runs are not guessed, the ones before the damage are kept, the
      // file keeps its name, and what is lost is said.
      {"a file's mapping pairs broken in their first run's header and length: the file is kept, empty",
       {"attribute 0x80: its mapping pairs do not decode to their end; 0 of its 5242880 bytes lie in the runs before "
        "the damage and can be kept.\n",
        "\"/big5m\": its data's mapping pairs did not decode to their end and the runs after the damage were given "
        "up; kept: the file, its name and 0 bytes of its 5242880.\n",
        "** Mended or cut short 1 data attributes whose mapping pairs break.\n"},
       {},
       [](const std::string& img) { BreakFirstRun(img, "big5m", 0x0F, true); },
       {},
       {{"big5m", 0}}},
      // Only the header byte of a file's one pair damaged (an LCN field of
      // 11 bytes, a length field of 11): of every header byte there, one
      // alone makes the pairs map the whole allocation to clusters in use
      // and no other file's, and the data is kept whole.
      {"a file's only pair with a header byte whose LCN field does not fit: its data is kept whole",
       {"Record 0x44: attribute 0x80: its mapping pairs break at the pair of VCN 0; one header byte there alone makes "
        "them map the whole allocation to clusters in use and no other file's, and its 5242880 bytes can be kept "
        "whole.\n",
        "\"/big5m\": its data's mapping pairs written again with the pair of VCN 0 that its bytes, its allocation and "
        "the clusters in use prove; kept: the file, its name and its 5242880 bytes.\n",
        "** Mended or cut short 1 data attributes whose mapping pairs break.\n"},
       {},
       [](const std::string& img) { BreakFirstRun(img, "big5m", 0xB1); }},
      {"a file's only pair with a header byte whose length field does not fit: its data is kept whole",
       {"Record 0x46: attribute 0x80: its mapping pairs break at the pair of VCN 0; one header byte there alone makes "
        "them map the whole allocation to clusters in use and no other file's, and its 102400 bytes can be kept "
        "whole.\n",
        "\"/d/data1\": its data's mapping pairs written again with the pair of VCN 0 that its bytes, its allocation "
        "and the clusters in use prove; kept: the file, its name and its 102400 bytes.\n"},
       {},
       [](const std::string& img) { BreakFirstRun(img, "d/data1", 0x0B); }},
      // The only pair's header byte read with one length byte and two LCN
      // bytes too many (0x43 for 0x22): the pair still decodes, onto other
      // clusters, and takes the end marker with it.
      {"a file's only pair whose header byte took its end marker: its data is kept whole",
       {"Record 0x44: attribute 0x80: its mapping pairs break at the pair of VCN 0; one header byte there alone makes "
        "them map the whole allocation to clusters in use and no other file's, and its 5242880 bytes can be kept "
        "whole.\n",
        BigKeptWhole()},
       {},
       [](const std::string& img) { BreakFirstRun(img, "big5m", 0x43); }},
      // One byte of the only pair's length damaged (25 clusters read as
      // -103): of every value of each byte of the length, one alone makes
      // the pairs map the whole allocation to clusters in use and no other
      // file's.
      {"a file's only pair whose length reads below one cluster: its data is kept whole",
       {"Record 0x46: attribute 0x80: its mapping pairs break at the pair of VCN 0; one byte of its length there alone "
        "makes them map the whole allocation to clusters in use and no other file's, and its 102400 bytes can be kept "
        "whole.\n",
        "\"/d/data1\": its data's mapping pairs written again with the pair of VCN 0 that its bytes, its allocation "
        "and the clusters in use prove; kept: the file, its name and its 102400 bytes.\n"},
       {},
       [](const std::string& img) { DamageFirstRunLength(img, "d/data1", 0x99); }},
      // The same in a record corrupt besides: the file is given up, and its
      // data goes whole to the recovered-files folder on the runs that one
      // header byte alone proves, not cut where the pair broke.
      {"a file's only pair with a header byte whose LCN field does not fit, in a record corrupt besides",
       {"\"/big5m\": the record is corrupt and the file was given up; kept: its data (5242880 bytes), its mapping "
        "pairs written again with the pair of VCN 0 that its bytes, its allocation and the clusters in use prove, "
        "which goes to the recovered-files folder.\n"},
       {{"big5m", "found.000/file0000.chk"}},
       [](const std::string& img) {
         BreakFirstRun(img, "big5m", 0xB1);
         EditRecord(img, Rec(img, "big5m"), [](uint8_t* r, uint32_t) { BreakEndMarker(r); });
       }},
      // So too where one byte of the pair's LCN change or of its length is
      // what was damaged: the reading that one byte alone proves keeps the
      // data whole, rather than the runs before the damage (none) or, for a
      // run that decodes past the volume's end, nothing at all.
      {"a file's only pair with its LCN below the volume, in a record corrupt besides",
       {GivenUpKeptWhole("big5m", 5242880)},
       {{"big5m", "found.000/file0000.chk"}},
       [](const std::string& img) {
         LcnOffTheVolume(img, "big5m", true);
         EditRecord(img, Rec(img, "big5m"), [](uint8_t* r, uint32_t) { BreakEndMarker(r); });
       }},
      {"a file's only pair with its run past the volume's end, in a record corrupt besides",
       {GivenUpKeptWhole("big5m", 5242880)},
       {{"big5m", "found.000/file0000.chk"}},
       [](const std::string& img) {
         LcnOffTheVolume(img, "big5m", false);
         EditRecord(img, Rec(img, "big5m"), [](uint8_t* r, uint32_t) { BreakEndMarker(r); });
       }},
      {"a file's only pair whose length reads below one cluster, in a record corrupt besides",
       {GivenUpKeptWhole("d/data1", 102400)},
       {{"d/data1", "found.000/file0000.chk"}},
       [](const std::string& img) {
         DamageFirstRunLength(img, "d/data1", 0x99);
         EditRecord(img, Rec(img, "d/data1"), [](uint8_t* r, uint32_t) { BreakEndMarker(r); });
       }},
      // One byte of the LCN change of a file's one pair damaged, its run
      // off the volume: of every value of each of its bytes, one alone maps
      // the whole allocation to clusters in use and no other file's, and
      // the data is kept whole.
      {"a file's only pair with its LCN below the volume: its data is kept whole",
       {LcnByteMended(), BigKeptWhole()},
       {},
       [](const std::string& img) { LcnOffTheVolume(img, "big5m", true); }},
      {"a file's only pair with its run past the volume's end: its data is kept whole",
       {LcnByteMended(), BigKeptWhole()},
       {},
       [](const std::string& img) { LcnOffTheVolume(img, "big5m", false); }},
      // One byte of the LCN change of a file's one pair damaged, its run
      // on the volume but on another file's clusters: of every value of
      // each of its bytes, one alone puts it back on clusters in use that
      // nobody claims, and both files are kept whole, whichever of the two
      // comes first in $MFT.
      {"a file's only pair moved by one byte of its LCN onto a later file's data: both files kept whole",
       {"Record 0x44: attribute 0x80: its run at VCN 0 lies on clusters another file claims; one byte of its LCN "
        "change alone moves it and the runs after it onto clusters in use and no other file's, and its 5242880 "
        "bytes can be kept whole.\n",
        "Record 0x44 \"/big5m\": its data's run at VCN 0 lay on another file's clusters; its mapping pairs written "
        "again with the LCN that one byte of it, its allocation and the clusters in use prove; kept: the file, its "
        "name and its 5242880 bytes, and the other file's.\n"},
       {},
       [](const std::string& img) { MoveRunOnto(img, "big5m", "d/data1"); }},
      {"a file's only pair moved by one byte of its LCN onto an earlier file's data: both files kept whole",
       {"Record 0x46: attribute 0x80: its run at VCN 0 lies on clusters another file claims; one byte of its LCN "
        "change alone moves it and the runs after it onto clusters in use and no other file's, and its 102400 bytes "
        "can be kept whole.\n",
        "Record 0x46 \"/d/data1\": its data's run at VCN 0 lay on another file's clusters; its mapping pairs "
        "written again with the LCN that one byte of it, its allocation and the clusters in use prove; kept: the "
        "file, its name and its 102400 bytes, and the other file's.\n"},
       {},
       [](const std::string& img) { MoveRunOnto(img, "d/data1", "big5m"); }},
      // Its second run moved, the first in place.
      {"a file's second pair moved by one byte of its LCN onto another file's data: both files kept whole",
       {"Record 0x46: attribute 0x80: its run at VCN 10 lies on clusters another file claims; one byte of its LCN "
        "change alone moves it and the runs after it onto clusters in use and no other file's, and its 102400 bytes "
        "can be kept whole.\n",
        "Record 0x46 \"/d/data1\": its data's run at VCN 10 lay on another file's clusters; its mapping pairs "
        "written again with the LCN that one byte of it, its allocation and the clusters in use prove; kept: the "
        "file, its name and its 102400 bytes, and the other file's.\n"},
       {},
       [](const std::string& img) {
         SplitRun(img, "d/data1", 10);
         MoveRunOnto(img, "d/data1", "sub/deep/given", false, 1);
       }},
      // Two bytes damaged: no one byte puts the run back, and the file
      // whose data lies on another's is given up as a cross-link, the other
      // kept.
      {"a file's only pair moved by two bytes of its LCN onto another file's data: the other file kept",
       {"\"/d/data1\": its data shared clusters with another file and was given up",
        "** Emptied the cross-linked data of 1 files.\n"},
       {},
       [](const std::string& img) { MoveRunOnto(img, "d/data1", "big5m", true); },
       {},
       {{"d/data1", 0}}},
      // The lowest VCN of a file's only extent damaged: its runs read from
      // VCN 0 end where its highest VCN and allocation do, and only that
      // field is set back; the record and its data are kept.
      {"a file's only extent with a lowest VCN of 2^40: set back to 0, its data kept",
       {"Record 0x44: attribute 0x80: its lowest VCN is not 0, where its only extent starts and its runs map its "
        "allocation.\n",
        "Record 0x44 \"/big5m\": attribute 0x80: set its lowest VCN to 0, where its only extent starts.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "big5m"), [](uint8_t* r, uint32_t size) {
           uint8_t* d = FindAttr(r, size, AT_DATA);
           ASSERT_TRUE(d != nullptr && d[8] == 1) << "a non-resident $DATA";
           ntfs_put_le64(d + 16, uint64_t{1} << 40);
         });
       }},
      // One byte of a record's end marker damaged: the walk stops where
      // only the marker fits; it is written back, the file and its object
      // id kept.
      {"a file's end marker with one byte damaged",
       {"attribute 0xffffffff: the end marker, in the last 8 bytes in use after the last attribute, reads "
        "0xffffff27.\n",
        "\"/objf\": attribute 0xffffffff: wrote the end marker back over 0xffffff27.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "objf"), [](uint8_t* r, uint32_t size) {
           const uint32_t end = ntfs_get_le32(r + 24) - 8;
           ASSERT_LT(end + 8, size);
           ASSERT_EQ(ntfs_get_le32(r + end), AT_TERMINATOR);
           r[end] = 0x27;
         });
       }},
      {"a file's mapping pairs broken in a later run: the runs before the damage are kept",
       {"attribute 0x80: its mapping pairs do not decode to their end; 40960 of its 102400 bytes lie in the runs "
        "before the damage and can be kept.\n",
        "\"/d/data1\": its data's mapping pairs did not decode to their end and the runs after the damage were given "
        "up; kept: the file, its name and 40960 bytes of its 102400.\n"},
       {},
       [](const std::string& img) { BreakSecondRun(img, "d/data1", 10); },
       {},
       {{"d/data1", 40960}}},
      // The header's directory flag against what the record holds: a file
      // with data keeps its data at its path; a directory keeps its index, or
      // gets an empty one that the names of its children fill again.
      {"a file whose record header says directory",
       {"Record 0x46: its header says directory, but it holds an unnamed $DATA and no $I30 index, and no name of it "
        "says directory: it is a file.\n",
        "\"/d/data1\": cleared the directory flag of its header (it holds data and no index); the file and its data "
        "are kept.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "d/data1"), [](uint8_t* r, uint32_t) {
           ASSERT_EQ(ntfs_get_le16(r + 22), MFT_RECORD_IN_USE);
           ntfs_put_le16(r + 22, MFT_RECORD_IN_USE | MFT_RECORD_IS_DIRECTORY);
         });
       }},
      // Its directory entry says directory too: the record is given up as
      // the file its data makes it, and the data is kept.
      {"a file whose record header and directory entry say directory",
       {"Record 0x45: its directory entry says directory, but it holds data and no index.\n",
        "\"/d/small.txt\": the record is corrupt and the file was given up; kept: its data (6 bytes), which goes to "
        "the recovered-files folder.\n"},
       {{"d/small.txt", "found.000/file0000.chk"}},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "d/small.txt"),
                    [](uint8_t* r, uint32_t) { ntfs_put_le16(r + 22, MFT_RECORD_IN_USE | MFT_RECORD_IS_DIRECTORY); });
         EditRecord(img, Rec(img, "d"), [](uint8_t* r, uint32_t size) {
           uint8_t* root = FindAttrNamed(r, size, AT_INDEX_ROOT, "$I30");
           ASSERT_NE(root, nullptr);
           uint8_t* ih = root + ntfs_get_le16(root + 20) + 16;
           int found = 0;
           for (uint8_t* e = ih + ntfs_get_le32(ih); !(ntfs_get_le16(e + 12) & INDEX_ENTRY_END); e += ntfs_get_le16(e + 8)) {
             const uint8_t* key = e + 16;
             if (key[64] != 9 || ntfs_get_le16(key + 66) != 's') continue;  // "small.txt"
             ntfs_put_le32(e + 16 + 56, ntfs_get_le32(e + 16 + 56) | FILE_ATTR_DUP_FILE_NAME_INDEX_PRESENT);
             found++;
           }
           ASSERT_EQ(found, 1);
         });
       }},
      {"a directory whose record header lost its directory flag",
       {"its header does not say directory, but it holds a $I30 index and no unnamed $DATA: it is a directory.\n",
        "\"/big\": set the directory flag of its header (it holds a $I30 index and no data); the directory and its "
        "entries are kept.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "big"), [](uint8_t* r, uint32_t) { ntfs_put_le16(r + 22, MFT_RECORD_IN_USE); });
       }},
      {"a directory's index root retyped to a type no reader knows",
       {"attribute 0x58: its type is not in $AttrDef.\n",
        "\"/big\": the directory had no index; gave it an empty one, which the names of its children then fill.\n",
        "index rebuilt with 300 names"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "big"), [](uint8_t* r, uint32_t size) {
           ntfs_put_le32(FindAttrNamed(r, size, AT_INDEX_ROOT, "$I30"), 0x58);
         });
       }},
      // A directory's index root gone, or non-resident (which no reader
      // takes): the directory gets an empty root, and its children's names
      // fill it again; no child leaves it.
      {"a directory's index root gone, its allocation left",
       {"a directory without an index and without data; it can be given an empty index",
        "\"/big\": the directory had no index; gave it an empty one, which the names of its children then fill.\n",
        "index rebuilt with 300 names"},
       {},
       LoseIndexRoot("big", false)},
      {"a directory's index root non-resident",
       {"attribute 0x90: it must be resident.\n",
        "a directory without an index and without data; it can be given an empty index",
        DroppedFromBig(AT_INDEX_ROOT),
        "\"/big\": the directory had no index; gave it an empty one, which the names of its children then fill.\n",
        "index rebuilt with 300 names"},
       {},
       LoseIndexRoot("big", true)},
      // A directory's chain broken at one header: the mend keeps its index
      // and every child where it was.
      {"a directory's security descriptor with a length of 0, before its index root",
       {"attribute 0x50: its length 0 is not where it ends; the attribute after it starts 104 bytes on.\n",
        "\"/sub\": attribute 0x50: set its length from 0 to 104, where the attribute after it starts.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "sub"), [](uint8_t* r, uint32_t size) { ntfs_put_le32(Security(r, size) + 4, 0); });
       }},
      {"a directory's $STANDARD_INFORMATION whose length runs 8 bytes into its name",
       {"attribute 0x10: its length 80 runs past the attribute after it, 72 bytes on.\n",
        "\"/big\": attribute 0x10: set its length from 80 to 72, where the attribute after it starts.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "big"), [](uint8_t* r, uint32_t size) {
           uint8_t* si = FindAttr(r, size, AT_STANDARD_INFORMATION);
           ASSERT_EQ(ntfs_get_le32(si + 4), 72u);
           ntfs_put_le32(si + 4, 80);
         });
       }},
      // A run length that decodes but is one cluster short: the pairs read
      // to their end, and the runs after the short one map their VCNs one
      // cluster on.  Where the cluster after one run alone is in use and no
      // other file's, that run is the short one and the data stays whole;
      // otherwise only the runs that cannot have moved are kept.
      {"a file's first run one cluster short, the cluster after it still its own",
       {"Record 0x46: attribute 0x80: its runs end 1 clusters short of its allocation; its run at VCN 0 is that much "
        "short (the clusters after it are in use and no other file's), and its data can be kept whole.\n",
        "\"/d/data1\": its data's run at VCN 0 set from 9 to 10 clusters, the length its allocation and the clusters "
        "after it prove; kept: the file, its name and its 102400 bytes.\n"},
       {},
       [](const std::string& img) { ShortenRun(img, "d/data1", 10, 0); }},
      {"a file's last run one cluster short, the cluster after it still its own",
       {"\"/d/data1\": its data's run at VCN 10 set from 14 to 15 clusters, the length its allocation and the clusters "
        "after it prove; kept: the file, its name and its 102400 bytes.\n"},
       {},
       [](const std::string& img) { ShortenRun(img, "d/data1", 10, 1); }},
      {"a file's first run one cluster short, the cluster after it free in $Bitmap",
       {"Record 0x46: attribute 0x80: its runs end 1 clusters short of its allocation, and no one run is proven the "
        "short one; 36864 of its 102400 bytes lie in the runs that cannot have moved and can be kept.\n",
        "\"/d/data1\": its data's runs ended short of its allocation and the runs that may have moved were given up; "
        "kept: the file, its name and 36864 bytes of its 102400.\n"},
       {},
       [](const std::string& img) { ASSERT_TRUE(SetClusterBit(img, ShortenRun(img, "d/data1", 10, 0) + 9, false)); },
       {},
       {{"d/data1", 36864}}},
      // A directory's index bitmap too short for its allocation: the index
      // is laid out again, its bitmap grown to cover its blocks.
      {"a directory's index bitmap with a value length of 0",
       {"index block 0 in use but free in $BITMAP.\n", "Directory 0x41: index rebuilt with 300 names"},
       {},
       EditIndexAttr("big", AT_BITMAP, [](uint8_t* a) { ntfs_put_le32(a + 16, 0); })},
      // A value length that runs the value out of its attribute: the root's
      // node header gives it, and a bitmap fills its attribute.
      {"a directory's index root whose value length runs out of it",
       {"attribute 0x90: its value length 65535 runs out of the attribute; the value it holds is 144 bytes.\n",
        "\"/sub/deep\": attribute 0x90: set its value length from 65535 to 144, the value it holds.\n"},
       {},
       EditIndexAttr("sub/deep", AT_INDEX_ROOT, [](uint8_t* a) { ntfs_put_le32(a + 16, 0xFFFF); })},
      {"a directory's index bitmap whose value length runs out of it",
       {"attribute 0xb0: its value length 65535 runs out of the attribute; the value it holds is 8 bytes.\n",
        "\"/big\": attribute 0xb0: set its value length from 65535 to 8, the value it holds.\n"},
       {},
       EditIndexAttr("big", AT_BITMAP, [](uint8_t* a) { ntfs_put_le32(a + 16, 0xFFFF); })},
      // A directory's own index attributes damaged in their headers: the
      // directory keeps its path and every child; a name or type the record
      // leaves no doubt about is put back, a length its node gives is set,
      // and an allocation that does not read goes, the index laid out again
      // from the names of the children.
      {"a directory's index root renamed",
       {"attribute 0x90: it is the directory's only index root, an index of file names, but its name is not $I30.\n",
        "\"/big\": attribute 0x90: named it $I30 again"},
       {},
       EditIndexAttr("big", AT_INDEX_ROOT, RenameI30)},
      {"a directory's index root with a name length of 255",
       {"attribute 0x90: it is the directory's only index root, an index of file names, but its name is not $I30.\n",
        "\"/d\": attribute 0x90: named it $I30 again"},
       {},
       EditIndexAttr("d", AT_INDEX_ROOT, [](uint8_t* a) { a[9] = 0xFF; })},
      // A root's block size that is not the volume's: the root is laid out
      // again with the volume's, and the index from the children's names
      // (in the root, or in blocks of the volume's size).
      RootBlockSizeRow("d", 0x1081, "Directory 0x40: index rebuilt with 2 names (0 index blocks).\n"),
      RootBlockSizeRow("d", 0x200, "Directory 0x40: index rebuilt with 2 names (0 index blocks).\n"),
      RootBlockSizeRow("big", 0x200, "Directory 0x41: index rebuilt with 300 names"),
      RootBlockSizeRow("big", 0x10000, "Directory 0x41: index rebuilt with 300 names"),
      // A root whose value does not read as a root, its node no help: the
      // root is laid out whole again, the index from the children's names.
      {"a directory's index root whose value length is 16 and its node's index length 255",
       {"Directory 0x40: its $INDEX_ROOT's value (offset 32, 16 bytes) did not read as an index root; the root is "
        "laid out again whole.\n",
        "Directory 0x40: index rebuilt with 2 names (0 index blocks).\n"},
       {},
       EditIndexAttr("d", AT_INDEX_ROOT,
                     [](uint8_t* a) {
                       ntfs_put_le32(a + ntfs_get_le16(a + 20) + 20, 0xFF);
                       ntfs_put_le32(a + 16, 16);
                     })},
      {"a directory's index root whose value offset is 25 and its value length 17",
       {"Directory 0x41: its $INDEX_ROOT's value (offset 25, 17 bytes) did not read as an index root; the root is "
        "laid out again whole.\n",
        "Directory 0x41: index rebuilt with 300 names"},
       {},
       EditIndexAttr("big", AT_INDEX_ROOT,
                     [](uint8_t* a) {
                       ntfs_put_le16(a + 20, 25);
                       ntfs_put_le32(a + 16, 17);
                     })},
      {"a directory's index root retyped as a $FILE_NAME",
       {"attribute 0x30: it is a $FILE_NAME named $I30 that holds a directory's index root, and the record holds no "
        "index root.\n",
        "\"/big\": attribute 0x30: gave it its type $INDEX_ROOT back"},
       {},
       EditIndexAttr("big", AT_INDEX_ROOT, [](uint8_t* a) { ntfs_put_le32(a, AT_FILE_NAME); })},
      {"a directory's index allocation retyped as an index root",
       {"attribute 0x90: it is a second index root named $I30, non-resident, that maps whole index blocks, and the "
        "record holds no index allocation.\n",
        "\"/big\": attribute 0x90: gave it its type $INDEX_ALLOCATION back"},
       {},
       EditIndexAttr("big", AT_INDEX_ALLOCATION, [](uint8_t* a) { ntfs_put_le32(a, AT_INDEX_ROOT); })},
      {"a directory's index allocation retyped as a bitmap",
       {"attribute 0xb0: it is a second bitmap named $I30 that maps whole index blocks, and the record holds no index "
        "allocation.\n",
        "\"/big\": attribute 0xb0: gave it its type $INDEX_ALLOCATION back"},
       {},
       EditIndexAttr("big", AT_INDEX_ALLOCATION, [](uint8_t* a) { ntfs_put_le32(a, AT_BITMAP); })},
      {"a directory's index allocation renamed",
       {"attribute 0xa0: it is the directory's only index allocation, beside its only index root, but its name is not "
        "$I30.\n",
        "\"/big\": attribute 0xa0: named it $I30 again"},
       {},
       EditIndexAttr("big", AT_INDEX_ALLOCATION, RenameI30)},
      // Its only extent's lowest VCN: the runs read from VCN 0 prove it,
      // and the allocation is kept as it was.
      {"a directory's index allocation whose lowest VCN is 1",
       {"Record 0x41: attribute 0xa0: its lowest VCN is not 0, where its only extent starts and its runs map its "
        "allocation.\n",
        "Record 0x41 \"/big\": attribute 0xa0: set its lowest VCN to 0, where its only extent starts.\n"},
       {},
       EditIndexAttr("big", AT_INDEX_ALLOCATION, [](uint8_t* a) { ntfs_put_le64(a + 16, 1); })},
      {"a directory's index allocation whose highest VCN is 2^40",
       {"attribute 0xa0: it is the directory's index allocation, but its runs do not read.\n",
        DroppedFromBig(AT_INDEX_ALLOCATION), "index rebuilt with 300 names"},
       {},
       EditIndexAttr("big", AT_INDEX_ALLOCATION, [](uint8_t* a) { ntfs_put_le64(a + 24, 1ull << 40); })},
      // An allocation moved onto clusters of the system files' (the root
      // directory's index among them): no block is written there; the index
      // is laid out again in clusters of its own.
      {"a directory's index allocation moved onto the system files' clusters",
       {"Directory 0x41: its index allocation shared clusters with another attribute and was given up; the index is "
        "laid out again without it.\n",
        "Directory 0x41: index rebuilt with 300 names"},
       {},
       EditIndexAttr("big", AT_INDEX_ALLOCATION,
                     [](uint8_t* a) {
                       const uint32_t mp = ntfs_get_le16(a + 32), len = ntfs_get_le32(a + 4);
                       memset(a + mp, 0, len - mp);
                       ASSERT_NE(ntfs_mp_pair_encode(a + mp, len - mp - 1, ntfs_get_le64(a + 24) + 1, true, 0x800), 0u);
                     })},
      // Moved onto another file's data: the file keeps its data (the
      // allocation, not the data, gives the clusters up).
      {"a directory's index allocation moved onto another file's clusters",
       {"Record 0x44: its data shares clusters only with a directory's index allocation, which gives them up.\n",
        "Directory 0x41: its index allocation shared clusters with another attribute and was given up; the index is "
        "laid out again without it.\n",
        "Directory 0x41: index rebuilt with 300 names"},
       {},
       [](const std::string& img) {
         const int64_t other = FirstLcn(img, Rec(img, "big5m"));
         ASSERT_GT(other, 0);
         EditIndexAttr("big", AT_INDEX_ALLOCATION, [other](uint8_t* a) {
           const uint32_t mp = ntfs_get_le16(a + 32), len = ntfs_get_le32(a + 4);
           memset(a + mp, 0, len - mp);
           ASSERT_NE(ntfs_mp_pair_encode(a + mp, len - mp - 1, ntfs_get_le64(a + 24) + 1, true, other), 0u);
         })(img);
       }},
      // Over the end of one file's data and the start of the next's: both
      // keep their data, one pass settles the three claims.
      {"a directory's index allocation moved onto two files' clusters",
       {"Record 0x46: its data shares clusters only with a directory's index allocation, which gives them up.\n",
        "Record 0x173: its data shares clusters only with a directory's index allocation, which gives them up.\n",
        "Directory 0x41: index rebuilt with 300 names"},
       {},
       [](const std::string& img) {
         const int64_t first = FirstLcn(img, Rec(img, "d/data1")), next = FirstLcn(img, Rec(img, "sub/deep/given"));
         ASSERT_EQ(next, first + 25) << "the fill lays the two files out back to back";
         EditIndexAttr("big", AT_INDEX_ALLOCATION, [next](uint8_t* a) {
           const uint32_t mp = ntfs_get_le16(a + 32), len = ntfs_get_le32(a + 4);
           memset(a + mp, 0, len - mp);
           ASSERT_NE(ntfs_mp_pair_encode(a + mp, len - mp - 1, ntfs_get_le64(a + 24) + 1, true, next - 10), 0u);
         })(img);
       }},
      {"a directory's index allocation whose mapping pairs offset lies inside its header",
       {"attribute 0xa0: it is the directory's index allocation, but its runs do not read.\n",
        DroppedFromBig(AT_INDEX_ALLOCATION), "index rebuilt with 300 names"},
       {},
       EditIndexAttr("big", AT_INDEX_ALLOCATION, [](uint8_t* a) { ntfs_put_le16(a + 32, 0x41); })},
      {"a directory's index allocation whose mapping pairs offset is its length",
       {"attribute 0xa0: it does not read (its length 80), but the 80 bytes up to the attribute after it can go.\n",
        "\"/big\": attribute 0xa0: removed it (length 80, 80 bytes up to the attribute after it)",
        "index rebuilt with 300 names"},
       {},
       EditIndexAttr("big", AT_INDEX_ALLOCATION, [](uint8_t* a) { ntfs_put_le16(a + 32, ntfs_get_le16(a + 4)); })},
      // Its runs, which no longer decode to its highest VCN, lie on another
      // file's clusters: the allocation goes, that file keeps its data and
      // its clusters stay in use.
      {"a directory's index allocation moved onto another file's clusters, its highest VCN 2^40",
       {"attribute 0xa0: it is the directory's index allocation, but its runs do not read.\n",
        DroppedFromBig(AT_INDEX_ALLOCATION), "index rebuilt with 300 names"},
       {},
       [](const std::string& img) {
         const int64_t other = FirstLcn(img, Rec(img, "big5m"));
         ASSERT_GT(other, 0);
         EditIndexAttr("big", AT_INDEX_ALLOCATION, [other](uint8_t* a) {
           const uint32_t mp = ntfs_get_le16(a + 32), len = ntfs_get_le32(a + 4);
           memset(a + mp, 0, len - mp);
           ASSERT_NE(ntfs_mp_pair_encode(a + mp, len - mp - 1, ntfs_get_le64(a + 24) + 1, true, other), 0u);
           ntfs_put_le64(a + 24, 1ull << 40);
         })(img);
       }},
      // An allocation or a bitmap under a type that never has a name, or
      // one no reader knows: readers refused the directory while the checker
      // called the volume consistent.
      {"a directory's index bitmap retyped to a type no reader knows",
       {"Directory 0x41: its index allocation has no $BITMAP.\n", "Directory 0x41: index rebuilt with 300 names"},
       {},
       EditIndexAttr("big", AT_BITMAP, [](uint8_t* a) { ntfs_put_le32(a, 0); })},
      {"a directory's index bitmap retyped as a standard information",
       {"attribute 0x10: its type never has a name or stands twice, but it is named $I30 and holds a bitmap's whole "
        "words, and the record holds no index bitmap.\n",
        "\"/big\": attribute 0x10: gave it its type $BITMAP back"},
       {},
       EditIndexAttr("big", AT_BITMAP, [](uint8_t* a) { ntfs_put_le32(a, AT_STANDARD_INFORMATION); })},
      {"a directory's index allocation retyped as an object id",
       {"attribute 0x40: its type never has a name, but it is named $I30 and maps whole index blocks, and the record "
        "holds no index allocation.\n",
        "\"/big\": attribute 0x40: gave it its type $INDEX_ALLOCATION back"},
       {},
       EditIndexAttr("big", AT_INDEX_ALLOCATION, [](uint8_t* a) { ntfs_put_le32(a, AT_OBJECT_ID); })},
      // An attribute list is never named, and its first entry is the
      // record's $STANDARD_INFORMATION, never an "INDX" block.
      {"a directory's index allocation retyped as an attribute list",
       {"attribute 0x20: it is an attribute list named $I30 whose first block is an index block, and the record holds "
        "no index allocation.\n",
        "\"/big\": attribute 0x20: gave it its type $INDEX_ALLOCATION back"},
       {},
       EditIndexAttr("big", AT_INDEX_ALLOCATION, [](uint8_t* a) { ntfs_put_le32(a, AT_ATTRIBUTE_LIST); })},
      {"a directory's index root retyped as an attribute list",
       {"attribute 0x20: it is an attribute list named $I30 that holds a directory's index root, and the record "
        "holds no index root.\n",
        "\"/big\": attribute 0x20: gave it its type $INDEX_ROOT back"},
       {},
       EditIndexAttr("big", AT_INDEX_ROOT, [](uint8_t* a) { ntfs_put_le32(a, AT_ATTRIBUTE_LIST); })},
      // The root directory's index is laid out from its children's names as
      // any directory's: its attributes are mended as theirs are, where
      // before the volume was left unrepaired.
      {"the root directory's index allocation whose lowest VCN is 1",
       {"Record 0x5: attribute 0xa0: its lowest VCN is not 0, where its only extent starts and its runs map its "
        "allocation.\n",
        "Record 0x5 \"/\": attribute 0xa0: set its lowest VCN to 0, where its only extent starts.\n"},
       {},
       EditIndexAttr("", AT_INDEX_ALLOCATION, [](uint8_t* a) { ntfs_put_le64(a + 16, 1); }),
       {},
       {},
       true},
      {"the root directory's index allocation retyped as an attribute list",
       {"Record 0x5: attribute 0x20: it is an attribute list named $I30 whose first block is an index block, and "
        "the record holds no index allocation.\n",
        "attribute 0x20: gave it its type $INDEX_ALLOCATION back"},
       {},
       EditIndexAttr("", AT_INDEX_ALLOCATION, [](uint8_t* a) { ntfs_put_le32(a, AT_ATTRIBUTE_LIST); }),
       {},
       {},
       true},
      {"the root directory's index root retyped to a type no reader knows",
       {"Record 0x5: attribute 0x0: its type is not in $AttrDef.\n",
        "Record 0x5 \"/\": the directory had no index; gave it an empty one",
        "Directory 0x5: index rebuilt with 18 names"},
       {},
       EditIndexAttr("", AT_INDEX_ROOT, [](uint8_t* a) { ntfs_put_le32(a, 0); }),
       {},
       {},
       true},
      {"the root directory's index root gone",
       {"Record 0x5: a directory without an index and without data; it can be given an empty index",
        "Record 0x5 \"/\": the directory had no index; gave it an empty one",
        "Directory 0x5: index rebuilt with 18 names"},
       {},
       LoseIndexRoot("", false),
       {},
       {},
       true},
      {"the root directory's index root non-resident",
       {"Record 0x5: attribute 0x90: it must be resident.\n",
        "Record 0x5 \"/\": removed attribute 0x90 of its index, which did not read",
        "Record 0x5 \"/\": the directory had no index; gave it an empty one",
        "Directory 0x5: index rebuilt with 18 names"},
       {},
       LoseIndexRoot("", true),
       {},
       {},
       true},
      {"the root directory's index bitmap renamed",
       {"Record 0x5: attribute 0xb0: it is the directory's only bitmap, beside its only index root, but its name is "
        "not $I30.\n"},
       {},
       EditIndexAttr("", AT_BITMAP, RenameI30),
       {},
       {},
       true},
      // The root directory's index attributes with a damaged length or
      // offset in their headers, mended as any directory's: a length put back
      // where the attribute after it proves it, an allocation that does not
      // read removed and the index laid out again.  Before, the volume was
      // left one our mount refuses.
      {"the root directory's index root with a length of 0x18",
       {"Record 0x5: attribute 0x90: its length 24 is not where it ends",
        "Record 0x5 \"/\": attribute 0x90: set its length from 24 to"},
       {},
       EditIndexAttr("", AT_INDEX_ROOT, [](uint8_t* a) { ntfs_put_le32(a + 4, 0x18); }),
       {},
       {},
       true},
      {"the root directory's index root whose value length runs out of it",
       {"Record 0x5: attribute 0x90: its value length 65535 runs out of the attribute",
        "Record 0x5 \"/\": attribute 0x90: set its value length from 65535 to"},
       {},
       EditIndexAttr("", AT_INDEX_ROOT, [](uint8_t* a) { ntfs_put_le32(a + 16, 0xFFFF); }),
       {},
       {},
       true},
      {"the root directory's index allocation with a length of 8",
       {"Record 0x5: attribute 0xa0: its length 8 is not where it ends",
        "Record 0x5 \"/\": attribute 0xa0: set its length from 8 to"},
       {},
       EditIndexAttr("", AT_INDEX_ALLOCATION, [](uint8_t* a) { ntfs_put_le32(a + 4, 8); }),
       {},
       {},
       true},
      {"the root directory's index allocation whose mapping pairs offset is 0x50",
       {"Record 0x5: attribute 0xa0: it does not read (its length 80), but the 80 bytes up to the attribute after "
        "it can go.\n",
        "Record 0x5 \"/\": attribute 0xa0: removed it (length 80, 80 bytes up to the attribute after it)",
        "Directory 0x5: index rebuilt with 18 names"},
       {},
       EditIndexAttr("", AT_INDEX_ALLOCATION, [](uint8_t* a) { ntfs_put_le16(a + 32, 0x50); }),
       {},
       {},
       true},
      {"the root directory's index bitmap with a length of 0x1000",
       {"Record 0x5: attribute 0xb0: its length 4096 is not where it ends",
        "Record 0x5 \"/\": attribute 0xb0: set its length from 4096 to"},
       {},
       EditIndexAttr("", AT_BITMAP, [](uint8_t* a) { ntfs_put_le32(a + 4, 0x1000); }),
       {},
       {},
       true},
      // The same header fields of the root directory's index attributes,
      // each damaged alone in the ways a torn or stray write leaves them.
      RootIndexLengthRow(AT_INDEX_ROOT, 0, 88),
      RootIndexLengthRow(AT_INDEX_ROOT, 8, 88),
      RootIndexLengthRow(AT_INDEX_ROOT, 0x60, 88, true),
      RootIndexLengthRow(AT_INDEX_ROOT, 0x1000, 88),
      RootIndexHeaderRow(AT_INDEX_ROOT, "form byte", 8, 1, 1,
                         {"Record 0x5: attribute 0x90: its form byte 1 is wrong: it is a sound resident attribute.\n",
                          "Record 0x5 \"/\": attribute 0x90: set its form byte from 1 to 0.\n"}),
      RootIndexHeaderRow(AT_INDEX_ROOT, "value length", 16, 4, 0x58,
                         {"Record 0x5: attribute 0x90: its value length 88 runs out of the attribute; the value it "
                          "holds is 56 bytes.\n",
                          "Record 0x5 \"/\": attribute 0x90: set its value length from 88 to 56, the value it holds.\n"}),
      RootIndexHeaderRow(AT_INDEX_ROOT, "value offset", 20, 2, 0x56,
                         {"Record 0x5: attribute 0x90: its value offset 86 runs its value out of the attribute; its "
                          "header ends at 32.\n",
                          "Record 0x5 \"/\": attribute 0x90: set its value offset from 86 to 32, the end of its "
                          "header.\n"}),
      RootIndexHeaderRow(AT_INDEX_ROOT, "type", 0, 4, AT_STANDARD_INFORMATION,
                         {"Record 0x5: attribute 0x10: its type never has a name, but it is named $I30 and holds a "
                          "directory's index root, and the record holds no index root.\n",
                          "Record 0x5 \"/\": attribute 0x10: gave it its type $INDEX_ROOT back"}),
      RootIndexLengthRow(AT_INDEX_ALLOCATION, 0, 80),
      RootIndexLengthRow(AT_INDEX_ALLOCATION, 0x18, 80),
      RootIndexLengthRow(AT_INDEX_ALLOCATION, 0x58, 80, true),
      RootIndexLengthRow(AT_INDEX_ALLOCATION, 0x1000, 80),
      RootIndexLengthRow(AT_BITMAP, 0, 40),
      RootIndexLengthRow(AT_BITMAP, 8, 40),
      RootIndexLengthRow(AT_BITMAP, 0x18, 40),
      RootIndexLengthRow(AT_BITMAP, 0x30, 40, true),
      {"a directory's index bitmap retyped as an attribute list",
       {"attribute 0x20: its type never has a name or stands twice, but it is named $I30 and holds a bitmap's whole "
        "words, and the record holds no index bitmap.\n",
        "\"/big\": attribute 0x20: gave it its type $BITMAP back"},
       {},
       EditIndexAttr("big", AT_BITMAP, [](uint8_t* a) { ntfs_put_le32(a, AT_ATTRIBUTE_LIST); })},
      {"a directory's index allocation whose initialized size is 0",
       {"attribute 0xa0: its initialized size is short of its data size.\n",
        "\"/big\": attribute 0xa0: set its initialized size to its data size.\n"},
       {},
       EditIndexAttr("big", AT_INDEX_ALLOCATION, [](uint8_t* a) { ntfs_put_le64(a + 56, 0); })},
      // An attribute whose type field was damaged, shown by what the record
      // lacks and by where the attribute stands, gets its type back: the
      // file keeps its times or its data.
      {"a file's $STANDARD_INFORMATION retyped to $FILE_NAME",
       {"Record 0x45: attribute 0x30 at 56 holds the record's $STANDARD_INFORMATION: its type was damaged.\n",
        "\"/d/small.txt\": attribute 0x30 at 56 holds its $STANDARD_INFORMATION: gave it its type 0x10 back; the file "
        "and its data are kept.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "d/small.txt"), [](uint8_t* r, uint32_t size) {
           ntfs_put_le32(FindAttr(r, size, AT_STANDARD_INFORMATION), AT_FILE_NAME);
         });
       }},
      {"a file's resident $DATA retyped to $FILE_NAME",
       {"holds the record's unnamed $DATA: its type was damaged.\n",
        "holds its unnamed $DATA: gave it its type 0x80 back; the file and its data are kept.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "d/small.txt"), [](uint8_t* r, uint32_t size) {
           uint8_t* data = FindAttr(r, size, AT_DATA);
           ASSERT_TRUE(data != nullptr && data[8] == 0) << "a resident $DATA";
           ntfs_put_le32(data, AT_FILE_NAME);
         });
       }},
      {"a file's non-resident $DATA retyped to a type no reader knows",
       {"holds the record's unnamed $DATA: its type was damaged.\n",
        "\"/d/data1\": attribute 0x1000 at ", "holds its unnamed $DATA: gave it its type 0x80 back"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "d/data1"), [](uint8_t* r, uint32_t size) {
           uint8_t* data = FindAttr(r, size, AT_DATA);
           ASSERT_TRUE(data != nullptr && data[8] == 1) << "a non-resident $DATA";
           ntfs_put_le32(data, 0x1000);
         });
       }},
      // A record header whose offset to the attributes was damaged: they
      // start right after the update sequence array, where the walk from
      // there ends at the bytes in use.
      {"a file record's attributes offset not 8-aligned",
       {"Record 0x45: its attributes offset 0x3a is not where they start (0x38).\n",
        "Record 0x45 \"/d/small.txt\": its attributes offset 0x3a set to 0x38, where they start; the file and its data "
        "are kept.\n"},
       {},
       [](const std::string& img) { EditRecord(img, Rec(img, "d/small.txt"), [](uint8_t* r, uint32_t) { r[20] = 0x3a; }); }},
      {"a file record's attributes offset on its update sequence array",
       {"Record 0x46: its attributes offset 0x30 is not where they start (0x38).\n",
        "Record 0x46 \"/d/data1\": its attributes offset 0x30 set to 0x38, where they start; the file and its data are "
        "kept.\n"},
       {},
       [](const std::string& img) { EditRecord(img, Rec(img, "d/data1"), [](uint8_t* r, uint32_t) { r[20] = 0x30; }); }},
      {"a directory record's attributes offset at the record's end",
       {"Record 0x40: its attributes offset 0x400 is not where they start (0x38).\n",
        "Record 0x40 \"/d\": its attributes offset 0x400 set to 0x38, where they start; the directory and its entries "
        "are kept.\n"},
       {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "d"), [](uint8_t* r, uint32_t size) { ntfs_put_le16(r + 20, static_cast<uint16_t>(size)); });
       }},
      // A resident $DATA whose value length was damaged: the value lies
      // inside its attribute, so its true length is within the padding of
      // the attribute's end.  The directory entry's size is the witness
      // where it falls there ("hello\n": 6 of 8 bytes); else, for a value
      // past its attribute, all 96 bytes the attribute holds are kept (a
      // short one with no witness stays as both readers read it).
      {"a file's resident value length past its attribute, its directory entry the witness",
       {ValueLengthSet("d/small.txt", 0xFFFF, 6, true)},
       {},
       MisstateValueLength("small.txt", 0xFFFF, 6)},
      {"a file's resident value length 0 on a value with bytes, its directory entry the witness",
       {ValueLengthSet("d/small.txt", 0, 6, true)},
       {},
       MisstateValueLength("small.txt", 0, 6)},
      {"a file's resident value length a little long, its directory entry the witness",
       {ValueLengthSet("d/small.txt", 9, 6, true)},
       {},
       MisstateValueLength("small.txt", 9, 6)},
      {"a file's resident value length past its attribute, no witness",
       {ValueLengthSet("d/whole96", 0xFFFF, 96, false)},
       {},
       MisstateValueLength("whole96", 0xFFFF, 0),
       {{"d/whole96", kWhole96Hash}}},
      {"a file's resident value length a little long, no witness",
       {ValueLengthSet("d/whole96", 99, 96, false)},
       {},
       MisstateValueLength("whole96", 99, 0),
       {{"d/whole96", kWhole96Hash}}},
      // An index block the bitmap marks free keeps stale entries: the
      // witness is the entry of the block in use, never one of those.
      {"a file's resident value length past its attribute, a stale entry in a free index block",
       {ValueLengthSet("w/zt", 0xFFFF, 4, true)},
       {},
       StaleEntryInAFreeBlock,
       {{"w/zt", kAbcHash}}},
  };
  for (Row& row : NonResidentReparseRows()) rows.push_back(std::move(row));
  return rows;
}

class FsckKeepTest : public FilledImageFixture<FsckKeepTest> {
 public:
  static constexpr const char* kName = "keep";
  static constexpr int kSizeMb = 64;
  static const char* Script() { return kFill; }
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One case per row, so that the rows run side by side.
class FsckKeepRepairTest : public FsckKeepTest, public testing::WithParamInterface<Row> {};

TEST_P(FsckKeepRepairTest, RepairKeepsEveryFileThatReadBefore) {
  const Row& row = GetParam();
  const std::map<std::string, std::string> pristine = FilesOf(Copy(), false);
  ASSERT_GT(pristine.size(), 300u);
  std::string img = Copy();
  row.forge(img);
  const std::map<std::string, std::string> before = FilesOf(img, false);
  EXPECT_EQ(before.empty(), row.refused_before) << "ntfs-3g mounts the damaged volume, or refuses it";
  Result n = Fsck({"-n", "-f", img});
  EXPECT_EQ(n.status, 4) << "the damage must be a finding\n" << n.out;
  Result y = Fsck({"-y", img});
  EXPECT_EQ(y.status, 0) << y.out << y.err;
  for (const std::string& l : row.lines) EXPECT_TRUE(Contains(y.out, l)) << "missing: " << l << "\n" << y.out;
  EXPECT_FALSE(Contains(y.out, "Deleted") && row.moved.empty()) << y.out;
  Result after = Fsck({"-n", "-f", img});
  EXPECT_EQ(after.status, 0) << after.out;
  // No repair unlinks a system file: each keeps its name where it lives.
  const char* const system_files[] = {"$MFT",    "$MFTMirr", "$LogFile", "$Volume",         "$AttrDef",
                                      "$Bitmap", "$Boot",    "$BadClus", "$Secure",         "$UpCase",
                                      "$Extend", "$Extend/$ObjId",       "$Extend/$Quota", "$Extend/$Reparse"};
  for (const char* name : system_files) EXPECT_GE(RecordOf(img, name), 0) << name << " lost its name";
  for (const auto& [path, bytes] : row.cut) {
    auto it = before.find(path);
    EXPECT_TRUE(it == before.end() || it->second != pristine.at(path)) << path << " read whole before the repair";
  }
  const std::string repaired = Sha256(img);
  Result again = Fsck({"-y", img});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(Sha256(img), repaired) << "a second -y changed the volume\n" << again.out;
  std::map<std::string, std::string> cut_hash;
  if (!row.cut.empty()) {
    const std::string whole = Copy();
    for (const auto& [path, bytes] : row.cut) cut_hash[path] = PrefixHash(whole, path, bytes);
  }
  for (bool ours : {false, true}) {
    const std::map<std::string, std::string> now = FilesOf(img, ours);
    EXPECT_FALSE(now.empty()) << (ours ? "our mount" : "ntfs-3g") << " does not mount the repaired volume";
    // Every file of the volume, not only those ntfs-3g read before: none is
    // lost; one cut short reads the bytes it kept.
    for (const auto& [path, hash] : cut_hash) {
      auto it = now.find(path);
      EXPECT_TRUE(it != now.end() && it->second == hash) << path << (ours ? " through our mount" : " through ntfs-3g");
    }
    for (const auto& [path, hash] : pristine) {
      if (row.cut.count(path) != 0 || row.plain_after.count(path) != 0) continue;
      auto m = row.moved.find(path);
      const std::string where = m == row.moved.end() ? path : m->second;
      auto it = now.find(where);
      EXPECT_TRUE(it != now.end() && it->second == hash)
          << path << (ours ? " through our mount" : " through ntfs-3g") << " at " << where;
    }
    for (const auto& [path, hash] : row.plain_after) {
      auto it = now.find(path);
      auto peer = row.peer_after.find(path);
      const std::string& want = !ours && peer != row.peer_after.end() ? peer->second : hash;
      EXPECT_TRUE(it != now.end() && it->second == want)
          << path << (ours ? " through our mount" : " through ntfs-3g") << " reads "
          << (it == now.end() ? "nothing" : it->second);
    }
  }
  // Our read-write mount takes the repaired volume and lists every file;
  // the volume it leaves is still consistent.
  const std::string mnt = ScratchDir("rw");
  Result rw = fsck_test::Run({MOUNT_QNTFS_BIN, img, mnt, "-o", "rw"});
  EXPECT_EQ(rw.status, 0) << "our read-write mount\n" << rw.err;
  if (rw.status == 0) {
    EXPECT_EQ(Sh("ls -laR '" + mnt + "' > /dev/null"), 0) << "a listing through our read-write mount";
    EXPECT_EQ(Sh(Umount(mnt)), 0);
  }
  Sh("for i in $(seq 1 600); do fuser -s '" + img + "' 2>/dev/null || exit 0; sleep 0.05; done");
  Result mounted = Fsck({"-n", "-f", img});
  EXPECT_EQ(mounted.status, 0) << "after our read-write mount\n" << mounted.out;
}

// "a base record whose ..." -> "ABaseRecordWhose...".
std::string RowName(const testing::TestParamInfo<Row>& info) {
  std::string out;
  bool start = true;
  for (const char* p = info.param.what; *p; p++) {
    const unsigned char ch = static_cast<unsigned char>(*p);
    if (isalnum(ch)) {
      out += start ? static_cast<char>(toupper(ch)) : static_cast<char>(ch);
      start = false;
    } else if (ch != '\'') {
      start = true;
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Rows, FsckKeepRepairTest, testing::ValuesIn(Rows()), RowName);

// A directory's index as stored: the $I30 root's value, then every block of
// its allocation with the fixups removed and the update sequence number
// zeroed (a write gives it a new one).  edit, when given, is applied to each
// block in use and the blocks are written back.
std::vector<uint8_t> DirIndex(const std::string& img, uint64_t dir,
                              const std::function<void(uint8_t* block, uint32_t size)>& edit) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(WithVolume(img, [&](fsck_volume* vol) {
    std::vector<uint8_t> rec(vol->record_size);
    ASSERT_EQ(fsck_mft_read_record(vol, dir, rec.data(), 0), 0);
    uint8_t* root = FindAttrNamed(rec.data(), vol->record_size, AT_INDEX_ROOT, "$I30");
    uint8_t* alloc = FindAttrNamed(rec.data(), vol->record_size, AT_INDEX_ALLOCATION, "$I30");
    ASSERT_TRUE(root != nullptr && alloc != nullptr) << "a directory with index blocks";
    const uint8_t* value = root + ntfs_get_le16(root + 20);
    out.assign(value, value + ntfs_get_le32(root + 16));
    const uint32_t bs = ntfs_get_le32(value + 8);
    fsck_runlist rl;
    ASSERT_EQ(fsck_rl_decode(alloc, &rl), 0);
    std::vector<uint8_t> block(bs);
    for (int64_t off = 0; off + bs <= fsck_attr_data_size(alloc); off += bs) {
      ASSERT_EQ(fsck_rl_rw(vol, &rl, off, block.data(), bs, 0), 0);
      if (memcmp(block.data(), "INDX", 4) == 0) {
        ASSERT_EQ(fsck_mst_unfix(block.data(), bs), 0);
        if (edit) {
          edit(block.data(), bs);
          std::vector<uint8_t> disk = block;
          ASSERT_EQ(fsck_mst_fix(disk.data(), bs), 0);
          ASSERT_EQ(fsck_rl_rw(vol, &rl, off, disk.data(), bs, 1), 0);
        }
        ntfs_put_le16(block.data() + ntfs_get_le16(block.data() + 4), 0);
      }
      out.insert(out.end(), block.begin(), block.end());
    }
    fsck_rl_free(&rl);
  }));
  return out;
}

// An entry in the index blocks of a 300-file directory claims a reparse
// point its file does not have (ntfs-3g would list the file as a link): -y
// clears the flag where the entry lies, and the index is then byte for byte
// what it was before the damage; nothing of it is laid out again.
TEST_F(FsckKeepTest, AnEntryClaimingAReparsePointIsMendedWhereItLies) {
  const std::string img = Copy();
  const uint64_t dir = Rec(img, "big");
  const std::vector<uint8_t> pristine = DirIndex(img, dir);
  int forged = 0;
  DirIndex(img, dir, [&forged](uint8_t* b, uint32_t size) {
    const std::u16string want = u"file_with_a_long_name_150.txt";
    uint8_t* ih = b + 24;
    for (uint32_t off = ntfs_get_le32(ih); off + 16 <= ntfs_get_le32(ih + 4) && off + 16 <= size - 24;
         off += ntfs_get_le16(ih + off + 8)) {
      uint8_t* e = ih + off;
      if (ntfs_get_le16(e + 12) & 2) break;  // the end entry
      if (e[16 + 64] != want.size() || memcmp(e + 16 + 66, want.data(), 2 * want.size()) != 0) continue;
      ntfs_put_le32(e + 16 + 56, ntfs_get_le32(e + 16 + 56) | 0x400);  // the file attributes
      forged++;
    }
  });
  ASSERT_EQ(forged, 1);
  ASSERT_NE(DirIndex(img, dir), pristine);
  Result y = Fsck({"-y", img});
  EXPECT_EQ(y.status, 0) << y.out << y.err;
  EXPECT_TRUE(Contains(y.out, "entry \"file_with_a_long_name_150.txt\" claims a reparse point that record")) << y.out;
  EXPECT_TRUE(Contains(y.out, "** Cleared the reparse flag of 1 directory entries.\n")) << y.out;
  EXPECT_FALSE(Contains(y.out, "Rebuilt")) << y.out;
  EXPECT_TRUE(DirIndex(img, dir) == pristine) << "the index changed beyond the one entry\n" << y.out;
  Result n = Fsck({"-n", "-f", img});
  EXPECT_EQ(n.status, 0) << n.out;
}

// Whether a cluster is set in the image's $Bitmap.
bool ClusterInUse(const std::string& img, int64_t lcn) {
  bool set = false;
  WithVolume(img, [&set, lcn](fsck_volume* vol) {
    std::vector<uint8_t> rec(vol->record_size);
    ASSERT_EQ(fsck_mft_read_record(vol, 6, rec.data(), 0), 0);
    fsck_runlist rl;
    ASSERT_EQ(fsck_rl_decode(FindAttr(rec.data(), vol->record_size, AT_DATA), &rl), 0);
    uint8_t b = 0;
    ASSERT_EQ(fsck_rl_rw(vol, &rl, lcn / 8, &b, 1, 0), 0);
    set = (b >> (lcn % 8)) & 1;
  });
  return set;
}

// Mapping pairs that break in their second run: the first run is kept only
// when every cluster it maps is in use in $Bitmap and claimed by no other
// file; otherwise the file is kept empty.  The clusters of the runs given
// up go back to the free ones unless a file claims them, and the file that
// does claim them keeps its data.  A record that is corrupt besides keeps
// what its data can keep in the recovered-files folder.
TEST_F(FsckKeepTest, DataCutWhereItsPairsBreakKeepsOnlyClustersNoOtherFileClaims) {
  struct Case {
    const char* what;
    bool onto_other_file;  // the first run's LCN points at big5m's first clusters
    bool first_run_free;   // the first run's clusters cleared in $Bitmap
    bool record_corrupt;   // its end marker overwritten as well
    int64_t kept;          // bytes of d/data1 kept
  };
  const Case cases[] = {
      {"the first run the file's own", false, false, false, 40960},
      {"the first run on another file's clusters", true, false, false, 0},
      {"the first run's clusters free in $Bitmap", false, true, false, 0},
      {"the first run the file's own, in a record that does not end", false, false, true, 40960},
  };
  const std::string file = "d/data1";
  const std::string whole = Copy();
  const std::map<std::string, std::string> pristine = FilesOf(whole, false);
  const std::map<int64_t, std::string> kept_hash = {{0, PrefixHash(whole, file, 0)},
                                                    {40960, PrefixHash(whole, file, 40960)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string img = Copy();
    const int64_t other = FirstLcn(img, Rec(img, "big5m"));
    ASSERT_GT(other, 0);
    const auto [lcn, length] = BreakSecondRun(img, file, 10, c.onto_other_file ? other : -1);
    ASSERT_GT(lcn, 0);
    for (int64_t i = 0; c.first_run_free && i < 10; i++) ASSERT_TRUE(SetClusterBit(img, lcn + i, false));
    if (c.record_corrupt) EditRecord(img, Rec(img, file), [](uint8_t* r, uint32_t) { BreakEndMarker(r); });
    Result y = Fsck({"-y", img});
    EXPECT_EQ(y.status, 0) << y.out << y.err;
    const std::string kept = std::to_string(c.kept);
    EXPECT_TRUE(Contains(y.out, c.record_corrupt
                                    ? "\"/" + file + "\": the record is corrupt and the file was given up; kept: " + kept +
                                          " bytes of its data's 102400 (its mapping pairs did not decode to their end), "
                                          "which go to the recovered-files folder.\n"
                                    : "\"/" + file + "\": its data's mapping pairs did not decode to their end and the "
                                          "runs after the damage were given up; kept: the file, its name and " + kept +
                                          " bytes of its 102400.\n"))
        << y.out;
    EXPECT_EQ(Fsck({"-n", "-f", img}).status, 0);
    const std::string repaired = Sha256(img);
    EXPECT_EQ(Fsck({"-y", img}).status, 0);
    EXPECT_EQ(Sha256(img), repaired) << "a second -y changed the volume";
    // The clusters kept stay in use; those given up are free again.
    for (int64_t i = 0; i < length; i++)
      EXPECT_EQ(ClusterInUse(img, lcn + i), c.kept > 0 && i < 10) << "cluster " << i << " of the run";
    EXPECT_TRUE(ClusterInUse(img, other)) << "big5m's first cluster";
    const std::string where = c.record_corrupt ? "found.000/file0000.chk" : file;
    for (bool ours : {false, true}) {
      const std::map<std::string, std::string> now = FilesOf(img, ours);
      EXPECT_TRUE(now.count("big5m") == 1 && now.at("big5m") == pristine.at("big5m"));
      auto it = now.find(where);
      EXPECT_TRUE(it != now.end() && it->second == kept_hash.at(c.kept))
          << where << (ours ? " through our mount" : " through ntfs-3g");
    }
  }
}

// Adds "frag" through ntfs-3g: 650 clusters of data written into the holes
// left by deleting every other one (in the order of their clusters) of
// 1,400 one-cluster files, the rest of the volume filled.  Its data lies in
// one-cluster runs, too many for one record: an attribute list spreads its
// extents over extension records.  The small files and the filler go after.
void AddFragmentedFile(const std::string& img) {
  std::string mnt = ScratchDir("forge");
  const auto settle = [&img] {
    Sh("for i in $(seq 1 600); do fuser -s '" + img + "' 2>/dev/null || exit 0; sleep 0.05; done");
  };
  ASSERT_EQ(Sh("ntfs-3g '" + img + "' '" + mnt + "' && mkdir '" + mnt + "/ff' && cd '" + mnt +
               "/ff' && for i in $(seq 1000 2399); do head -c 4096 /dev/zero > $i || exit 1; done; rc=$?; cd / && " +
               Umount(mnt) + " && exit $rc"),
            0);
  settle();
  const int64_t dir = RecordOf(img, "ff");
  ASSERT_GT(dir, 0);
  std::vector<std::pair<int64_t, std::string>> by_cluster;
  WithVolume(img, [&](fsck_volume* vol) {
    std::vector<uint8_t> rec(vol->record_size);
    for (uint64_t n = 24; n < vol->record_count; n++) {
      if (fsck_mft_read_record(vol, n, rec.data(), 0) != 0 || !(ntfs_get_le16(rec.data() + 22) & MFT_RECORD_IN_USE))
        continue;
      uint8_t* v = NameValue(rec.data(), vol->record_size);
      const uint8_t* d = FindAttr(rec.data(), vol->record_size, AT_DATA);
      if (v == nullptr || (ntfs_get_le64(v) & 0xFFFFFFFFFFFFull) != static_cast<uint64_t>(dir) || !d || !d[8]) continue;
      fsck_runlist rl;
      ASSERT_EQ(fsck_rl_decode(d, &rl), 0);
      std::string name;
      for (int i = 0; i < v[64]; i++) name += static_cast<char>(ntfs_get_le16(v + 66 + 2 * i));
      by_cluster.emplace_back(rl.runs[0].lcn, name);
      fsck_rl_free(&rl);
    }
  });
  ASSERT_EQ(by_cluster.size(), 1400u);
  std::sort(by_cluster.begin(), by_cluster.end());
  std::string gone;
  for (size_t i = 0; i < by_cluster.size(); i += 2) gone += " " + by_cluster[i].second;
  mnt = ScratchDir("forge");
  ASSERT_EQ(Sh("ntfs-3g '" + img + "' '" + mnt + "' && cd '" + mnt + "/ff' && { dd if=/dev/zero of=rest bs=1M " +
               "status=none 2>/dev/null; rm" + gone + " && head -c 2662400 /dev/urandom > ../frag && cd .. && " +
               "rm -r ff; }; rc=$?; cd / && " + Umount(mnt) + " && exit $rc"),
            0);
  settle();
}

// The $DATA extents named `stream` (empty: the unnamed ones) of a file whose
// attribute list spreads them over records: each extent's record, instance,
// lowest VCN and runs, in order.
struct DataExtent {
  uint64_t record;
  uint16_t instance;
  int64_t lowest;
  std::vector<fsck_run> runs;
};
std::vector<DataExtent> DataExtents(const std::string& img, uint64_t base, const std::string& stream = "") {
  std::vector<DataExtent> extents;
  WithVolume(img, [&](fsck_volume* vol) {
    std::vector<uint8_t> rec(vol->record_size);
    ASSERT_EQ(fsck_mft_read_record(vol, base, rec.data(), 0), 0);
    const uint8_t* list = FindAttr(rec.data(), vol->record_size, AT_ATTRIBUTE_LIST);
    ASSERT_NE(list, nullptr) << "an attribute list";
    fsck_runlist lrl;
    ASSERT_TRUE(!list[8] || fsck_rl_decode(list, &lrl) == 0);
    std::vector<uint8_t> value;
    ASSERT_EQ(fsck_attr_value_read(vol, list, &lrl, &value), 0);
    for (size_t off = 0; off + 26 <= value.size() && ntfs_get_le16(value.data() + off + 4) >= 26;
         off += ntfs_get_le16(value.data() + off + 4)) {
      const uint8_t* e = value.data() + off;
      bool named = e[6] == stream.size();
      for (size_t i = 0; named && i < stream.size(); i++) named = ntfs_get_le16(e + e[7] + 2 * i) == stream[i];
      if (ntfs_get_le32(e) != AT_DATA || !named) continue;
      DataExtent p{ntfs_get_le64(e + 16) & 0xFFFFFFFFFFFFull, ntfs_get_le16(e + 24),
                   static_cast<int64_t>(ntfs_get_le64(e + 8)), {}};
      std::vector<uint8_t> holder(vol->record_size);
      ASSERT_EQ(fsck_mft_read_record(vol, p.record, holder.data(), 0), 0);
      for (const uint8_t* a = fsck_attr_next(holder.data(), holder.size(), nullptr); a;
           a = fsck_attr_next(holder.data(), holder.size(), a)) {
        if (ntfs_get_le32(a) != AT_DATA || ntfs_get_le16(a + 14) != p.instance) continue;
        fsck_runlist rl;
        ASSERT_EQ(fsck_rl_decode(a, &rl), 0);
        p.runs.assign(rl.runs, rl.runs + rl.count);
        fsck_rl_free(&rl);
      }
      ASSERT_FALSE(p.runs.empty());
      extents.push_back(std::move(p));
    }
  });
  return extents;
}

// Breaks the header byte of pair `pair` of extent p's mapping pairs: its
// length field claims 15 bytes; unless header_alone, the first byte after
// it is zeroed as well, so that no other header byte makes them decode.
void BreakPair(const std::string& img, const DataExtent& p, int pair, bool header_alone) {
  EditRecord(img, p.record, [&p, pair, header_alone](uint8_t* r, uint32_t size) {
    uint8_t* d = nullptr;
    for (const uint8_t* a = fsck_attr_next(r, size, nullptr); a && !d; a = fsck_attr_next(r, size, a))
      if (ntfs_get_le32(a) == AT_DATA && ntfs_get_le16(a + 14) == p.instance) d = const_cast<uint8_t*>(a);
    ASSERT_NE(d, nullptr);
    uint8_t* at = d + ntfs_get_le16(d + 32);
    for (int i = 0; i < pair; i++) at += 1 + (*at & 15) + (*at >> 4);
    at[0] = 0x0F;
    if (!header_alone) at[1] = 0;
  });
}

// A file whose data an attribute list spreads over several records, one
// extent's mapping pairs broken past mending: the extents before it and its runs before the
// damage are kept, its sizes are cut there, and the file keeps its path and
// name; the extents after it go from their records and from the list, and
// their clusters are free again.  Every other file reads as before.
TEST_F(FsckKeepTest, DataSpreadOverRecordsIsCutWhereOneExtentBreaks) {
  struct Case {
    const char* what;
    size_t extent;  // the extent broken: 0 is the first, which the base record holds
    int pair;       // the pair of that extent whose header byte and length's first byte are broken
  };
  const Case cases[] = {
      {"the third extent broken at its tenth pair", 2, 9},
      {"the second extent broken at its first pair", 1, 0},
      {"the first extent, in the base record, broken at its sixth pair", 0, 5},
  };
  const std::string frag = ScratchDir("frag") + "/v.img";
  CopyFile(Base(), frag);
  AddFragmentedFile(frag);
  ASSERT_EQ(Fsck({"-n", "-f", frag}).status, 0) << "the fragmented file is sound";
  const uint64_t base = Rec(frag, "frag");
  const std::vector<DataExtent> extents = DataExtents(frag, base);
  ASSERT_GE(extents.size(), 3u) << "data in three extents or more";
  ASSERT_EQ(extents[0].record, base);
  const std::map<std::string, std::string> pristine = FilesOf(frag, false);
  ASSERT_EQ(pristine.count("frag"), 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DataExtent& p = extents[c.extent];
    ASSERT_GT(p.runs.size(), static_cast<size_t>(c.pair));
    int64_t kept_vcns = p.lowest;
    for (int i = 0; i < c.pair; i++) kept_vcns += p.runs[static_cast<size_t>(i)].length;
    const int64_t kept = kept_vcns * 4096;
    const std::string img = ScratchDir("copy") + "/v.img";
    CopyFile(frag, img);
    BreakPair(img, p, c.pair, false);
    Result n = Fsck({"-n", "-f", img});
    EXPECT_EQ(n.status, 4) << n.out;
    Result y = Fsck({"-y", img});
    EXPECT_EQ(y.status, 0) << y.out << y.err;
    EXPECT_TRUE(Contains(y.out, "Record " + Hex(base) + " \"/frag\": its data's mapping pairs did not decode to their "
                                "end and the runs after the damage were given up; kept: the file, its name and " +
                                std::to_string(kept) + " bytes of its 2662400.\n"))
        << y.out;
    EXPECT_FALSE(Contains(y.out, "Deleted")) << y.out;
    Result after = Fsck({"-n", "-f", img});
    EXPECT_EQ(after.status, 0) << after.out;
    const std::string repaired = Sha256(img);
    EXPECT_EQ(Fsck({"-y", img}).status, 0);
    EXPECT_EQ(Sha256(img), repaired) << "a second -y changed the volume";
    // The clusters of the runs given up are free again.
    for (size_t k = c.extent + 1; k < extents.size(); k++)
      EXPECT_FALSE(ClusterInUse(img, extents[k].runs[0].lcn)) << "the first cluster of extent " << k;
    EXPECT_FALSE(ClusterInUse(img, p.runs[static_cast<size_t>(c.pair)].lcn)) << "the cluster of the broken pair";
    const std::string prefix = PrefixHash(frag, "frag", kept);
    for (bool ours : {false, true}) {
      const std::map<std::string, std::string> now = FilesOf(img, ours);
      for (const auto& [path, hash] : pristine) {
        auto it = now.find(path);
        EXPECT_TRUE(it != now.end() && it->second == (path == "frag" ? prefix : hash))
            << path << (ours ? " through our mount" : " through ntfs-3g");
      }
    }
    const std::string mnt = ScratchDir("rw");
    Result rw = fsck_test::Run({MOUNT_QNTFS_BIN, img, mnt, "-o", "rw"});
    EXPECT_EQ(rw.status, 0) << "our read-write mount\n" << rw.err;
    if (rw.status == 0) {
      EXPECT_EQ(Sh("cat '" + mnt + "/frag' > /dev/null && ls -laR '" + mnt + "' > /dev/null"), 0);
      EXPECT_EQ(Sh(Umount(mnt)), 0);
    }
    Sh("for i in $(seq 1 600); do fuser -s '" + img + "' 2>/dev/null || exit 0; sleep 0.05; done");
    EXPECT_EQ(Fsck({"-n", "-f", img}).status, 0) << "after our read-write mount";
  }
}

// Adds, through ntfs-3g, data an attribute list spreads over records in each
// of its kinds: "sp", sparse (650 clusters of data, each after a hole of
// one); the named stream "s" of "spn" (as sparse), whose file keeps its own
// small data; and "cd/cz", compressed (300 units of 16 clusters, each half
// random and half zeros: 9 clusters of data and a hole of 7).
void AddSpreadStreams(const std::string& img) {
  const std::string mnt = ScratchDir("forge");
  ASSERT_EQ(Sh("ntfs-3g -o streams_interface=windows,compression '" + img + "' '" + mnt + "' && mkdir '" + mnt +
               "/cd' && setfattr -n system.ntfs_attrib_be -v 0x00000800 '" + mnt + "/cd' && python3 -c '\n"
               "import os, sys\n"
               "m = sys.argv[1]\n"
               "for name in (\"sp\", \"spn:s\"):\n"
               "    with open(os.path.join(m, name), \"wb\") as f:\n"
               "        for i in range(650):\n"
               "            f.seek(8192 * i)\n"
               "            f.write(os.urandom(4096))\n"
               "with open(os.path.join(m, \"spn\"), \"r+b\") as f:\n"
               "    f.write(b\"the file keeps its own data\\n\")\n"
               "with open(os.path.join(m, \"cd/cz\"), \"wb\") as f:\n"
               "    for i in range(300):\n"
               "        f.write(os.urandom(32768) + bytes(32768))\n"
               "' '" + mnt + "'; rc=$?; " + Umount(mnt) + " && exit $rc"),
            0);
  Sh("for i in $(seq 1 600); do fuser -s '" + img + "' 2>/dev/null || exit 0; sleep 0.05; done");
}

// SHA-256 of the first `bytes` bytes (all of them when -1) of a file or of a
// named stream ("file:stream") of the image, read through ntfs-3g.
std::string StreamHash(const std::string& img, const std::string& path, int64_t bytes = -1) {
  const std::string mnt = ScratchDir("mnt");
  if (Sh("ntfs-3g -o ro,streams_interface=windows '" + img + "' '" + mnt + "' 2>/dev/null") != 0) return "";
  const std::string head = bytes < 0 ? "cat" : "head -c " + std::to_string(bytes);
  Result r = Run({"sh", "-c", head + " '" + mnt + "/" + path + "' | sha256sum"});
  Sh(Umount(mnt));
  Sh("for i in $(seq 1 600); do fuser -s '" + img + "' 2>/dev/null || exit 0; sleep 0.05; done");
  return r.out.substr(0, 64);
}

// Sparse data, a named stream and compressed data spread over records, one
// extent's mapping pairs broken: as for a file's plain data, the extents
// before it and its runs before the damage are kept (a hole is kept as a
// hole; compressed data only in whole units of 16 clusters), the extents
// after it go and their clusters are free again, the sizes (the compressed
// size too) end where the kept runs do, and the file keeps its path, its
// name and, for a stream, its own data; encrypted data keeps its bytes as
// stored.  When only the header byte of the broken pair is damaged and one
// header alone makes the extent's pairs map its VCNs to clusters in use and
// no other file's, the pairs are written again and the data kept whole.
// Every other file reads as before.
TEST_F(FsckKeepTest, DataOfEveryKindSpreadOverRecordsIsCutWhereOneExtentBreaks) {
  struct Case {
    const char* what;
    const char* file;
    const char* stream;  // "" for the file's data
    int64_t unit;        // clusters kept whole
    size_t extent;       // the extent broken: 0 is the first, which the base record holds
    int pair;            // the pair of that extent whose header byte is broken
    bool encrypted;      // every extent flagged encrypted first: its bytes are kept as stored
    bool header_alone;   // the length's first byte whole: one header byte mends the pairs
  };
  const Case cases[] = {
      {"sparse data, the third extent broken at its tenth pair", "sp", "", 1, 2, 9, false, false},
      {"sparse data, the first extent broken at a hole's pair", "sp", "", 1, 0, 5, false, false},
      {"a named stream, the second extent broken at its first pair", "spn", "s", 1, 1, 0, false, false},
      {"a named stream, the first extent broken at its eighth pair", "spn", "s", 1, 0, 7, false, false},
      {"compressed data, the second extent broken inside a unit", "cd/cz", "", 16, 1, 3, false, false},
      {"compressed data, the first extent broken at a unit's hole", "cd/cz", "", 16, 0, 7, false, false},
      {"encrypted data, the second extent broken at its fourth pair", "sp", "", 1, 1, 3, true, false},
      {"sparse data, the third extent's tenth header alone broken: mended", "sp", "", 1, 2, 9, false, true},
      {"a named stream, the second extent's first header alone broken: mended", "spn", "s", 1, 1, 0, false, true},
      {"compressed data, the second extent's fourth header alone broken: mended", "cd/cz", "", 16, 1, 3, false, true},
  };
  const std::string spread = ScratchDir("spread") + "/v.img";
  CopyFile(Base(), spread);
  AddSpreadStreams(spread);
  ASSERT_EQ(Fsck({"-n", "-f", spread}).status, 0) << "the spread data is sound";
  const std::map<std::string, std::string> pristine = FilesOf(spread, false);
  ASSERT_EQ(pristine.count("spn"), 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t base = Rec(spread, c.file);
    const std::vector<DataExtent> extents = DataExtents(spread, base, c.stream);
    ASSERT_GE(extents.size(), std::max<size_t>(2, c.extent + 1)) << "data in two extents or more";
    const DataExtent& p = extents[c.extent];
    ASSERT_GT(p.runs.size(), static_cast<size_t>(c.pair));
    int64_t at_pair = p.lowest;
    for (int i = 0; i < c.pair; i++) at_pair += p.runs[static_cast<size_t>(i)].length;
    const int64_t kept_vcns = c.header_alone ? extents.back().runs.back().vcn + extents.back().runs.back().length
                                             : std::max(p.lowest, at_pair - at_pair % c.unit);
    const std::string path = std::string(c.file) + (*c.stream ? std::string(":") + c.stream : "");
    int64_t size = 0;
    WithVolume(spread, [&](fsck_volume* vol) {
      std::vector<uint8_t> rec(vol->record_size);
      ASSERT_EQ(fsck_mft_read_record(vol, extents[0].record, rec.data(), 0), 0);
      for (const uint8_t* a = fsck_attr_next(rec.data(), rec.size(), nullptr); a;
           a = fsck_attr_next(rec.data(), rec.size(), a))
        if (ntfs_get_le32(a) == AT_DATA && ntfs_get_le16(a + 14) == extents[0].instance) size = fsck_attr_data_size(a);
    });
    const int64_t kept = std::min(size, kept_vcns * 4096);
    const std::string img = ScratchDir("copy") + "/v.img";
    CopyFile(spread, img);
    for (const DataExtent& x : extents) {
      EditRecord(img, x.record, [&x, &c](uint8_t* r, uint32_t size) {
        for (const uint8_t* a = fsck_attr_next(r, size, nullptr); a && c.encrypted; a = fsck_attr_next(r, size, a))
          if (ntfs_get_le32(a) == AT_DATA && ntfs_get_le16(a + 14) == x.instance)
            ntfs_put_le16(const_cast<uint8_t*>(a) + 12, ntfs_get_le16(a + 12) | ATTR_IS_ENCRYPTED);
      });
    }
    BreakPair(img, p, c.pair, c.header_alone);
    Result n = Fsck({"-n", "-f", img});
    EXPECT_EQ(n.status, 4) << n.out;
    EXPECT_EQ(Contains(n.out, "Record " + Hex(p.record) + ": attribute 0x80: its mapping pairs break at the pair of VCN " +
                                  std::to_string(at_pair) + "; one header byte there alone makes them map every VCN of "
                                  "the extent to clusters in use and no other file's, and its " + std::to_string(size) +
                                  " bytes can be kept whole.\n"),
              c.header_alone)
        << n.out;
    Result y = Fsck({"-y", img});
    EXPECT_EQ(y.status, 0) << y.out << y.err;
    const std::string what = *c.stream ? std::string("its stream \"") + c.stream + "\"'s" : "its data's";
    const std::string said =
        c.header_alone
            ? "Record " + Hex(base) + " \"/" + c.file + "\": " + what + " mapping pairs written again with the pair "
                  "of VCN " + std::to_string(at_pair) + " that its bytes, its extent and the clusters in use prove; "
                  "kept: the file, its name and its " + std::to_string(size) + " bytes" +
                  (*c.stream ? " of the stream" : "") + ".\n"
        : *c.stream ? "Record " + Hex(base) + " \"/" + c.file + "\": its stream \"" + c.stream +
                        "\": its mapping pairs did not decode to their end and the runs after the damage were given "
                        "up; kept: the file, its name, its data and " + std::to_string(kept) + " bytes of the "
                        "stream's " + std::to_string(size) + ".\n"
                  : "Record " + Hex(base) + " \"/" + c.file + "\": its data's mapping pairs did not decode to their "
                        "end and the runs after the damage were given up; kept: the file, its name and " +
                        std::to_string(kept) + " bytes of its " + std::to_string(size) + ".\n";
    EXPECT_TRUE(Contains(y.out, said)) << y.out;
    EXPECT_FALSE(Contains(y.out, "Deleted")) << y.out;
    Result after = Fsck({"-n", "-f", img});
    EXPECT_EQ(after.status, 0) << after.out;
    const std::string repaired = Sha256(img);
    EXPECT_EQ(Fsck({"-y", img}).status, 0);
    EXPECT_EQ(Sha256(img), repaired) << "a second -y changed the volume";
    // The clusters of the extents given up are free again.
    for (size_t k = c.extent + 1; k < extents.size() && !c.header_alone; k++) {
      auto r = std::find_if(extents[k].runs.begin(), extents[k].runs.end(), [](const fsck_run& x) { return x.lcn >= 0; });
      ASSERT_NE(r, extents[k].runs.end());
      EXPECT_FALSE(ClusterInUse(img, r->lcn)) << "the first cluster of extent " << k;
    }
    // ntfs-3g reads no encrypted data: its runs show that its bytes are kept.
    if (!c.encrypted) {
      EXPECT_EQ(StreamHash(img, path), StreamHash(spread, path, kept)) << path << " reads the bytes kept";
    }
    // The runs kept are the first kept_vcns of those before the damage, and
    // the first extent's compressed size counts the clusters they map.
    std::vector<fsck_run> want, now;
    for (const DataExtent& x : extents)
      for (const fsck_run& r : x.runs)
        if (r.vcn < kept_vcns) want.push_back({r.vcn, r.lcn, std::min(r.length, kept_vcns - r.vcn)});
    int64_t mapped = 0, compressed = -1;
    for (const DataExtent& x : DataExtents(img, base, c.stream)) {
      for (const fsck_run& r : x.runs) {
        mapped += r.lcn >= 0 ? r.length : 0;
        now.push_back(r);
      }
    }
    EXPECT_TRUE(std::equal(want.begin(), want.end(), now.begin(), now.end(), [](const fsck_run& x, const fsck_run& y) {
      return x.vcn == y.vcn && x.lcn == y.lcn && x.length == y.length;
    })) << "the runs kept";
    WithVolume(img, [&](fsck_volume* vol) {
      std::vector<uint8_t> rec(vol->record_size);
      ASSERT_EQ(fsck_mft_read_record(vol, extents[0].record, rec.data(), 0), 0);
      for (const uint8_t* a = fsck_attr_next(rec.data(), rec.size(), nullptr); a;
           a = fsck_attr_next(rec.data(), rec.size(), a))
        if (ntfs_get_le32(a) == AT_DATA && ntfs_get_le16(a + 14) == extents[0].instance)
          compressed = fsck_attr_compressed_size(a);
    });
    EXPECT_EQ(compressed, mapped * 4096);
    for (bool ours : {false, true}) {
      const std::map<std::string, std::string> now = FilesOf(img, ours);
      for (const auto& [file, hash] : pristine) {
        if (file == path) continue;
        auto it = now.find(file);
        EXPECT_TRUE(it != now.end() && it->second == hash) << file << (ours ? " through our mount" : " through ntfs-3g");
      }
    }
  }
}

// Adds, through ntfs-3g, data of each kind that one record holds whole:
// "one/sp", sparse (three clusters of data, each after a hole of three);
// the named stream "s" of "one/n" (20 KiB); and "cd/c1", compressed (two
// units half random and half zeros, then 10,000 random bytes: its last unit
// mapped whole, clusters and a hole).
void AddOneRecordStreams(const std::string& img) {
  const std::string mnt = ScratchDir("forge");
  ASSERT_EQ(Sh("ntfs-3g -o streams_interface=windows,compression '" + img + "' '" + mnt + "' && mkdir -p '" + mnt +
               "/one' '" + mnt + "/cd' && setfattr -n system.ntfs_attrib_be -v 0x00000800 '" + mnt +
               "/cd' && python3 -c '\n"
               "import os, sys\n"
               "m = sys.argv[1]\n"
               "with open(os.path.join(m, \"one/sp\"), \"wb\") as f:\n"
               "    for i in range(3):\n"
               "        f.seek(12288 * i + 12288)\n"
               "        f.write(os.urandom(4096))\n"
               "with open(os.path.join(m, \"one/n\"), \"wb\") as f:\n"
               "    f.write(b\"the file keeps its own data\\n\")\n"
               "with open(os.path.join(m, \"one/n:s\"), \"wb\") as f:\n"
               "    f.write(os.urandom(20480))\n"
               "with open(os.path.join(m, \"cd/c1\"), \"wb\") as f:\n"
               "    f.write(os.urandom(32768) + bytes(32768) + os.urandom(32768) + bytes(32768) + os.urandom(10000))\n"
               "' '" + mnt + "'; rc=$?; " + Umount(mnt) + " && exit $rc"),
            0);
  Sh("for i in $(seq 1 600); do fuser -s '" + img + "' 2>/dev/null || exit 0; sleep 0.05; done");
}

// A $DATA stream (the file's data, or "file:stream") of any kind, one
// extent's highest VCN damaged: its runs still decode whole and end where
// the extent after it starts (or, for the last one, where the allocation
// of the first ends; for data one record holds, where its allocation
// ends), so the highest VCN is set from them.  Or the first extent's
// allocated size damaged: every extent's runs end at its highest VCN, and
// the last one's give the allocation.  Or a later extent's lowest VCN
// damaged (for compressed data, inside a unit): its attribute list entry
// and the extent before it say where it starts, and its runs from there
// end at its highest VCN.  Sparse data maps its holes as runs; compressed
// data maps whole units of 16 clusters, so its allocation is rounded to a
// unit.  The stream keeps all its data, read the same through
// ntfs-3g and (files) our mount.
TEST_F(FsckKeepTest, AnExtentsHighestVcnOrTheAllocationIsSetFromTheRuns) {
  const char* const kHighestSet = "attribute 0x80: set its highest VCN to the last VCN its runs map.\n";
  const char* const kAllocSet = "attribute 0x80: set its allocated size to the clusters its runs map.\n";
  const auto highest = [](uint64_t v) { return [v](uint8_t* d) { ntfs_put_le64(d + 24, v); }; };
  const char* const kLowestSet =
      "attribute 0x80: set its lowest VCN to where its attribute list entry and the extent before it say it starts.\n";
  const auto lowest_more = [](int64_t more) {
    return [more](uint8_t* d) { ntfs_put_le64(d + 16, ntfs_get_le64(d + 16) + static_cast<uint64_t>(more)); };
  };
  const auto alloc_more = [](int64_t more) {
    return [more](uint8_t* d) { ntfs_put_le64(d + 40, ntfs_get_le64(d + 40) + static_cast<uint64_t>(more)); };
  };
  struct Case {
    const char* what;
    const char* path;  // the file, or "file:stream"
    int extent;        // the extent damaged: 0 is the first, which the base record holds; -1 the last
    std::function<void(uint8_t* d)> damage;
    const char* done;  // what -y says it did
  };
  const Case cases[] = {
      {"the last extent's highest VCN 0", "frag", -1, highest(0), kHighestSet},
      {"the last extent's highest VCN -1", "frag", -1, highest(~uint64_t{0}), kHighestSet},
      {"the second extent's highest VCN 0", "frag", 1, highest(0), kHighestSet},
      {"the first extent's highest VCN -1", "frag", 0, highest(~uint64_t{0}), kHighestSet},
      {"the first extent's allocated size a cluster more than all the runs map", "frag", 0, alloc_more(4096),
       kAllocSet},
      {"sparse data, the last extent's highest VCN -1", "sp", -1, highest(~uint64_t{0}), kHighestSet},
      {"sparse data, the first extent's highest VCN 0", "sp", 0, highest(0), kHighestSet},
      {"sparse data, the first extent's allocated size a cluster more", "sp", 0, alloc_more(4096), kAllocSet},
      {"a named stream, the second extent's highest VCN 0", "spn:s", 1, highest(0), kHighestSet},
      {"a named stream, the first extent's allocated size a cluster more", "spn:s", 0, alloc_more(4096),
       kAllocSet},
      {"compressed data, the last extent's highest VCN -1", "cd/cz", -1, highest(~uint64_t{0}), kHighestSet},
      {"compressed data, the first extent's highest VCN 0", "cd/cz", 0, highest(0), kHighestSet},
      {"compressed data, the first extent's allocated size a unit more", "cd/cz", 0, alloc_more(65536), kAllocSet},
      {"the second extent's lowest VCN 3 clusters early", "frag", 1, lowest_more(-3), kLowestSet},
      {"sparse data, the last extent's lowest VCN a cluster late", "sp", -1, lowest_more(1), kLowestSet},
      {"compressed data, the second extent's lowest VCN inside a unit", "cd/cz", 1, lowest_more(5), kLowestSet},
      {"compressed data, the second extent's lowest VCN a unit early", "cd/cz", 1, lowest_more(-16), kLowestSet},
      {"sparse data in one record, its highest VCN 0", "one/sp", 0, highest(0), kHighestSet},
      {"sparse data in one record, its allocated size a cluster less", "one/sp", 0, alloc_more(-4096), kAllocSet},
      {"a named stream in one record, its highest VCN -1", "one/n:s", 0, highest(~uint64_t{0}), kHighestSet},
      {"a named stream in one record, its allocated size 1 GiB", "one/n:s", 0,
       [](uint8_t* d) { ntfs_put_le64(d + 40, uint64_t{1} << 30); }, kAllocSet},
      {"compressed data in one record, its highest VCN 0", "cd/c1", 0, highest(0), kHighestSet},
      {"compressed data in one record, its allocated size not rounded to its unit", "cd/c1", 0, alloc_more(-4096),
       kAllocSet},
  };
  const std::string frag = ScratchDir("frag") + "/v.img";
  CopyFile(Base(), frag);
  AddFragmentedFile(frag);
  const std::string kinds = ScratchDir("kinds") + "/v.img";
  CopyFile(Base(), kinds);
  AddSpreadStreams(kinds);
  AddOneRecordStreams(kinds);
  ASSERT_EQ(Fsck({"-n", "-f", kinds}).status, 0) << "the streams of every kind are sound";
  const std::map<std::string, std::string> pristine_frag = FilesOf(frag, false);
  const std::map<std::string, std::string> pristine_kinds = FilesOf(kinds, false);
  ASSERT_EQ(pristine_frag.count("frag"), 1u);
  ASSERT_EQ(pristine_kinds.count("one/sp") + pristine_kinds.count("cd/c1"), 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.path, file = path.substr(0, path.find(':'));
    const std::string stream = path.find(':') == std::string::npos ? "" : path.substr(path.find(':') + 1);
    const std::string& source = file == "frag" ? frag : kinds;
    const std::map<std::string, std::string>& pristine = file == "frag" ? pristine_frag : pristine_kinds;
    // The extent's record and instance: the list's entry, or the one $DATA
    // of that name in the base record.
    const uint64_t base = Rec(source, file);
    uint64_t record = base;
    uint16_t instance = 0;
    if (file.rfind("one/", 0) == 0 || file == "cd/c1") {
      WithVolume(source, [&](fsck_volume* vol) {
        std::vector<uint8_t> r(vol->record_size);
        ASSERT_EQ(fsck_mft_read_record(vol, base, r.data(), 0), 0);
        const uint32_t size = vol->record_size;
        uint8_t* d = stream.empty() ? FindAttr(r.data(), size, AT_DATA)
                                    : FindAttrNamed(r.data(), size, AT_DATA, stream.c_str());
        ASSERT_TRUE(d != nullptr && d[8] == 1) << "a non-resident $DATA";
        ASSERT_EQ(FindAttr(r.data(), size, AT_ATTRIBUTE_LIST), nullptr) << "one record holds the data";
        instance = ntfs_get_le16(d + 14);
      });
    } else {
      const std::vector<DataExtent> extents = DataExtents(source, base, stream);
      ASSERT_GE(extents.size(), 2u) << "data in two extents or more";
      ASSERT_LT(c.extent, static_cast<int>(extents.size()));
      const DataExtent& p = extents[c.extent < 0 ? extents.size() - 1 : static_cast<size_t>(c.extent)];
      record = p.record;
      instance = p.instance;
    }
    const std::string img = ScratchDir("copy") + "/v.img";
    CopyFile(source, img);
    // The extent's attribute record as the image holds it.
    const auto extent_attr = [&](const std::string& image) {
      std::vector<uint8_t> attr;
      WithVolume(image, [&](fsck_volume* vol) {
        std::vector<uint8_t> r(vol->record_size);
        ASSERT_EQ(fsck_mft_read_record(vol, record, r.data(), 0), 0);
        for (const uint8_t* a = fsck_attr_next(r.data(), r.size(), nullptr); a;
             a = fsck_attr_next(r.data(), r.size(), a))
          if (ntfs_get_le32(a) == AT_DATA && ntfs_get_le16(a + 14) == instance) attr.assign(a, a + ntfs_get_le32(a + 4));
      });
      return attr;
    };
    EditRecord(img, record, [&](uint8_t* r, uint32_t size) {
      uint8_t* d = nullptr;
      for (const uint8_t* a = fsck_attr_next(r, size, nullptr); a && !d; a = fsck_attr_next(r, size, a))
        if (ntfs_get_le32(a) == AT_DATA && ntfs_get_le16(a + 14) == instance) d = const_cast<uint8_t*>(a);
      ASSERT_NE(d, nullptr);
      c.damage(d);
    });
    Result n = Fsck({"-n", "-f", img});
    EXPECT_EQ(n.status, 4) << n.out;
    Result y = Fsck({"-y", img});
    EXPECT_EQ(y.status, 0) << y.out << y.err;
    EXPECT_TRUE(Contains(y.out, c.done)) << y.out;
    EXPECT_FALSE(Contains(y.out, "given up") || Contains(y.out, "Deleted")) << y.out;
    EXPECT_EQ(extent_attr(img), extent_attr(source)) << "the extent's attribute record as it was";
    Result after = Fsck({"-n", "-f", img});
    EXPECT_EQ(after.status, 0) << after.out;
    const std::string repaired = Sha256(img);
    EXPECT_EQ(Fsck({"-y", img}).status, 0);
    EXPECT_EQ(Sha256(img), repaired) << "a second -y changed the volume";
    if (!stream.empty()) {
      EXPECT_EQ(StreamHash(img, path), StreamHash(source, path)) << path << " through ntfs-3g";
    }
    for (bool ours : {false, true}) {
      const std::map<std::string, std::string> now = FilesOf(img, ours);
      for (const auto& [f, hash] : pristine) {
        auto it = now.find(f);
        EXPECT_TRUE(it != now.end() && it->second == hash) << f << (ours ? " through our mount" : " through ntfs-3g");
      }
    }
  }
}

// Two fields of one record damaged at once, each a kind one repair step
// mends alone: one -y mends both (or says what it gave up), the checker
// then calls the volume consistent, a second -y changes nothing, and every
// file reads as before through ntfs-3g and our mount.
TEST_F(FsckKeepTest, TwoDamagedFieldsOfOneRecordAreMendedByOneRepair) {
  struct Case {
    const char* what;
    const char* file;
    std::function<void(uint8_t* r, uint32_t size)> edit;
    int64_t cut = -1;  // bytes of the file kept when its data is cut short
  };
  const auto data = [](uint8_t* r, uint32_t size) {
    uint8_t* d = FindAttr(r, size, AT_DATA);
    EXPECT_TRUE(d != nullptr && d[8] == 1) << "a non-resident $DATA";
    return d;
  };
  const auto standard_info = [](uint8_t* r, uint32_t size) {
    uint8_t* si = FindAttr(r, size, AT_STANDARD_INFORMATION);
    return si + ntfs_get_le16(si + 20);
  };
  const Case cases[] = {
      {"a $FILE_NAME 8 bytes too long and $STANDARD_INFORMATION file attributes 0xFFFF", "d/data1",
       [&](uint8_t* r, uint32_t size) {
         uint8_t* fn = FindAttr(r, size, AT_FILE_NAME);
         ntfs_put_le32(fn + 4, ntfs_get_le32(fn + 4) + 8);
         ntfs_put_le32(standard_info(r, size) + 32, 0xFFFF);
       }},
      {"a $STANDARD_INFORMATION of length 0 and unknown flag bits on the $DATA", "d/data1",
       [&](uint8_t* r, uint32_t size) {
         uint8_t* d = data(r, size);
         ntfs_put_le16(d + 12, static_cast<uint16_t>(ntfs_get_le16(d + 12) | 0x0200));
         ntfs_put_le32(FindAttr(r, size, AT_STANDARD_INFORMATION) + 4, 0);
       }},
      {"bytes in use beyond the record and the $DATA's form byte flipped", "sub/deep/given",
       [&](uint8_t* r, uint32_t size) {
         data(r, size)[8] = 0;
         ntfs_put_le32(r + 24, 0xFFF8);
       }},
      {"bytes in use 8 past the end marker and the $DATA's form byte flipped", "sub/deep/given",
       [&](uint8_t* r, uint32_t size) {
         data(r, size)[8] = 0;
         ntfs_put_le32(r + 24, ntfs_get_le32(r + 24) + 8);
       }},
      {"the $DATA's form byte flipped and its initialized size 2^63", "big5m",
       [&](uint8_t* r, uint32_t size) {
         uint8_t* d = data(r, size);
         ntfs_put_le64(d + 56, 1ull << 63);
         d[8] = 0;
       }},
      {"a $STANDARD_INFORMATION whose length and value length are 0", "sub/deep/given",
       [&](uint8_t* r, uint32_t size) {
         uint8_t* si = FindAttr(r, size, AT_STANDARD_INFORMATION);
         ntfs_put_le32(si + 4, 0);
         ntfs_put_le32(si + 16, 0);
       }},
      {"the $DATA's form byte flipped and its data size beyond its allocation", "d/data1",
       [&](uint8_t* r, uint32_t size) {
         uint8_t* d = data(r, size);
         ntfs_put_le64(d + 48, ntfs_get_le64(d + 40) + 4096);
         d[8] = 0;
       }},
      {"the record naming another record and a $FILE_NAME with a name length of 4", "d/small.txt",
       [&](uint8_t* r, uint32_t size) {
         ntfs_put_le32(r + 44, ntfs_get_le32(r + 44) + 1);
         FindAttr(r, size, AT_FILE_NAME)[9] = 4;
       }},
      {"an object id whose value length runs out of it and flags on the $STANDARD_INFORMATION", "objf",
       [&](uint8_t* r, uint32_t size) {
         ntfs_put_le32(FindAttr(r, size, AT_OBJECT_ID) + 16, 0xFFFF);
         ntfs_put_le16(FindAttr(r, size, AT_STANDARD_INFORMATION) + 12, 0x4000);
       }},
      {"a mapping pair broken in the first run's header and length and a $STANDARD_INFORMATION value length of 0",
       "big5m",
       [&](uint8_t* r, uint32_t size) {
         uint8_t* d = data(r, size);
         uint8_t* pair = d + ntfs_get_le16(d + 32);
         pair[0] = 0x0F;
         pair[1] = pair[2] = 0;
         ntfs_put_le32(FindAttr(r, size, AT_STANDARD_INFORMATION) + 16, 0);
       },
       0},
      // The header byte alone: one reading maps the allocation, the data is whole.
      {"a mapping pair broken in the first run's header alone and a $STANDARD_INFORMATION value length of 0", "big5m",
       [&](uint8_t* r, uint32_t size) {
         uint8_t* d = data(r, size);
         d[ntfs_get_le16(d + 32)] = 0x0F;
         ntfs_put_le32(FindAttr(r, size, AT_STANDARD_INFORMATION) + 16, 0);
       }},
      // The runs and the data size agree on the extent: the form is proven
      // without the allocation, which is set back from the runs.
      {"the $DATA's form byte flipped and its allocated size 0", "d/data1",
       [&](uint8_t* r, uint32_t size) {
         uint8_t* d = data(r, size);
         ntfs_put_le64(d + 40, 0);
         d[8] = 0;
       }},
      {"the $DATA's form byte flipped and its allocated size not whole clusters", "sub/deep/given",
       [&](uint8_t* r, uint32_t size) {
         uint8_t* d = data(r, size);
         ntfs_put_le64(d + 40, ntfs_get_le64(d + 40) + 1);
         d[8] = 0;
       }},
  };
  const std::map<std::string, std::string> pristine = FilesOf(Copy(), false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string img = Copy();
    EditRecord(img, Rec(img, c.file), c.edit);
    EXPECT_EQ(Fsck({"-n", "-f", img}).status, 4);
    Result y = Fsck({"-y", img});
    EXPECT_EQ(y.status, 0) << y.out << y.err;
    EXPECT_FALSE(Contains(y.out, "Deleted")) << y.out;
    if (c.cut >= 0) {
      EXPECT_TRUE(Contains(y.out, std::string("\"/") + c.file + "\": its data's mapping pairs did not decode") &&
                  Contains(y.out, "kept: the file, its name and " + std::to_string(c.cut) + " bytes"))
          << y.out;
    }
    Result after = Fsck({"-n", "-f", img});
    EXPECT_EQ(after.status, 0) << y.out << "\n--- then -n -f:\n" << after.out;
    const std::string repaired = Sha256(img);
    Result again = Fsck({"-y", img});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(Sha256(img), repaired) << "a second -y changed the volume\n" << again.out;
    for (bool ours : {false, true}) {
      const std::map<std::string, std::string> now = FilesOf(img, ours);
      for (const auto& [path, hash] : pristine) {
        if (path == c.file && c.cut >= 0) continue;
        auto it = now.find(path);
        EXPECT_TRUE(it != now.end() && it->second == hash)
            << path << (ours ? " through our mount" : " through ntfs-3g") << "\n" << y.out;
      }
      EXPECT_EQ(now.count(c.file), 1u) << c.file << (ours ? " through our mount" : " through ntfs-3g");
    }
  }
}

// Records our driver refuses to open: a file whose unnamed $DATA is gone
// (removed, or its type changed to one the file does not otherwise hold)
// ("Data attribute is missing"), a record whose $STANDARD_INFORMATION took a
// type no reader knows ("Standard information attribute is missing").  The
// checker finds each and -y mends it (an empty $DATA for the one removed;
// the type given back to the others), so that the file keeps its name and
// opens everywhere.
TEST_F(FsckKeepTest, ARecordOurDriverRefusesIsMendedSoThatItOpens) {
  constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  struct Case {
    const char* what;
    std::function<void(uint8_t* r, uint32_t size)> edit;
    const char* finding;
    const char* mend;
    bool empty;  // the file reads empty afterwards (its data was lost to the damage)
  };
  const Case cases[] = {
      {"$DATA removed",
       [](uint8_t* r, uint32_t size) { ASSERT_EQ(fsck_rec_attr_remove(r, size, FindAttr(r, size, AT_DATA)), 0); },
       ": it is a file without an unnamed $DATA attribute.\n",
       ": the file had no unnamed $DATA attribute; gave it an empty one.\n", true},
      {"$DATA retyped as a reparse point",
       [](uint8_t* r, uint32_t size) { ntfs_put_le32(FindAttr(r, size, AT_DATA), 0xC0); },
       " holds the record's unnamed $DATA: its type was damaged.\n",
       ": attribute 0xc0 at ", false},
      {"$STANDARD_INFORMATION retyped to a type no reader knows",
       [](uint8_t* r, uint32_t size) { ntfs_put_le32(FindAttr(r, size, AT_STANDARD_INFORMATION), 0x800010); },
       ": attribute 0x800010 at 56 holds the record's $STANDARD_INFORMATION: its type was damaged.\n",
       ": attribute 0x800010 at 56 holds its $STANDARD_INFORMATION: gave it its type 0x10 back; the file and its data "
       "are kept.\n",
       false},
      // The value would run past its attribute: the driver reads no byte
      // beyond it, and the checker finds what it refuses.
      {"$DATA's value length past its attribute",
       [](uint8_t* r, uint32_t size) { ntfs_put_le32(FindAttr(r, size, AT_DATA) + 16, 0xFFFF); },
       ": attribute 0x80: its value length 65535 does not fit the 8 bytes its attribute holds; its directory entry "
       "gives 2.\n",
       ": attribute 0x80: set its value length from 65535 to 2, the size its directory entry gives; kept: the file and "
       "its 2 bytes.\n",
       false},
  };
  const std::string file = "big/file_with_a_long_name_9.txt";
  const std::map<std::string, std::string> pristine = FilesOf(Copy(), false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string img = Copy();
    EditRecord(img, Rec(img, file), c.edit);
    const std::string mnt = ScratchDir("mnt");
    ASSERT_EQ(fsck_test::Run({MOUNT_QNTFS_BIN, img, mnt}).status, 0);
    EXPECT_NE(Sh("cat '" + mnt + "/" + file + "' > /dev/null 2>&1"), 0) << "our driver opened the damaged record";
    Sh(Umount(mnt));
    Sh("for i in $(seq 1 600); do fuser -s '" + img + "' 2>/dev/null || exit 0; sleep 0.05; done");
    Result n = Fsck({"-n", "-f", img});
    EXPECT_EQ(n.status, 4) << n.out;
    EXPECT_TRUE(Contains(n.out, c.finding)) << n.out;
    Result y = Fsck({"-y", img});
    EXPECT_EQ(y.status, 0) << y.out;
    EXPECT_TRUE(Contains(y.out, "\"/" + file + "\"" + c.mend)) << y.out;
    EXPECT_EQ(Fsck({"-n", "-f", img}).status, 0);
    for (bool ours : {false, true}) {
      const std::map<std::string, std::string> now = FilesOf(img, ours);
      auto it = now.find(file);
      EXPECT_TRUE(it != now.end() && it->second == (c.empty ? kEmpty : pristine.at(file)))
          << (ours ? "our mount" : "ntfs-3g") << " does not read the file as it should";
      EXPECT_EQ(now.size(), pristine.size()) << (ours ? "our mount" : "ntfs-3g");
    }
  }
}

// The lines of a report that hold `needle`.
std::vector<std::string> LinesWith(const std::string& report, const std::string& needle) {
  std::vector<std::string> out;
  for (size_t at = 0; at < report.size();) {
    size_t nl = report.find('\n', at);
    if (nl == std::string::npos) nl = report.size();
    const std::string line = report.substr(at, nl - at);
    if (Contains(line, needle)) out.push_back(line);
    at = nl + 1;
  }
  return out;
}

// An index entry of "big" whose reference was changed to the record of
// "file_with_a_long_name_153.txt", while the file the entry named is gone
// (its record freed): no other file carries the entry's name, but the
// record's own name has an entry of its own, met before the odd entry in the
// walk or after it.  The record keeps its name, the odd entry goes, and no
// entry is left naming the record under a name it does not carry.
TEST_F(FsckKeepTest, AnEntryThatNamesAListedRecordWronglyGoes) {
  for (const char* odd : {"file_with_a_long_name_30.txt", "file_with_a_long_name_100.txt"}) {
    SCOPED_TRACE(odd);
    const std::string img = Copy();
    const uint64_t target = Rec(img, "big/file_with_a_long_name_153.txt");
    const uint64_t gone = Rec(img, std::string("big/") + odd);
    int forged = 0;
    DirIndex(img, Rec(img, "big"), [&forged, odd, target](uint8_t* b, uint32_t size) {
      std::u16string want;
      for (const char* p = odd; *p; p++) want += static_cast<char16_t>(*p);
      uint8_t* ih = b + 24;
      for (uint32_t off = ntfs_get_le32(ih); off + 16 <= ntfs_get_le32(ih + 4) && off + 16 <= size - 24;
           off += ntfs_get_le16(ih + off + 8)) {
        uint8_t* e = ih + off;
        if (ntfs_get_le16(e + 12) & 2) break;  // the end entry
        if (e[16 + 64] != want.size() || memcmp(e + 16 + 66, want.data(), 2 * want.size()) != 0) continue;
        ntfs_put_le32(e, static_cast<uint32_t>(target));  // the record number's low bytes
        forged++;
      }
    });
    ASSERT_EQ(forged, 1);
    EditRecord(img, gone, [](uint8_t* r, uint32_t) { ntfs_put_le16(r + 22, 0); });  // not in use
    Result y = Fsck({"-y", img});
    EXPECT_EQ(y.status, 0) << y.out;
    // One finding and one verdict for the entry, whichever is met first:
    // no choice said and then withdrawn.
    const std::vector<std::string> said = {
        "Directory 0x41: entry \"" + std::string(odd) + "\" -> record 0xdf: no matching $FILE_NAME.",
        "Directory 0x41: record 0xdf keeps its $FILE_NAME \"file_with_a_long_name_153.txt\", which an entry of its "
        "own lists; the entry \"" + std::string(odd) + "\" goes."};
    EXPECT_EQ(LinesWith(y.out, "\"" + std::string(odd) + "\""), said) << y.out;
    EXPECT_FALSE(Contains(y.out, "was replaced by its directory entry's")) << y.out;
    EXPECT_EQ(RecordOf(img, "big/file_with_a_long_name_153.txt"), static_cast<int64_t>(target));
    EXPECT_LT(RecordOf(img, std::string("big/") + odd), 0);
    Result n = Fsck({"-n", "-f", img});
    EXPECT_EQ(n.status, 0) << n.out;
    const std::string repaired = Sha256(img);
    Fsck({"-y", img});
    EXPECT_EQ(Sha256(img), repaired) << "a second -y changed the volume";
  }
}

// The "N records in use (D directories), E index entries." line of a report.
std::string CountsLine(const std::string& report) {
  const size_t at = report.rfind(" records in use (");
  if (at == std::string::npos) return "";
  const size_t from = report.rfind('\n', at), to = report.find('\n', at);
  return report.substr(from == std::string::npos ? 0 : from + 1, to == std::string::npos ? to : to - from - 1);
}

// A directory whose attribute chain breaks at its security descriptor,
// which the chain mend puts back or removes before its index root: the dry
// run reports that mend and what -y leaves (its index whole, every name in
// it), not the findings of a record read as if the mend had not been made.
TEST_F(FsckKeepTest, ADryRunReportsTheChainMendNotTheIndexItHides) {
  struct Case {
    const char* what;
    const char* path;
    const char* finding;  // the chain mend, as -n and -y report it
    std::function<void(uint8_t* sd)> damage;
  };
  const Case cases[] = {
      {"the value length runs past the attribute", "sub",
       "Record 0x42: attribute 0x50: it does not read (its length 104), but the 104 bytes up to the attribute after "
       "it can go.\n",
       [](uint8_t* sd) { ntfs_put_le32(sd + 16, ntfs_get_le32(sd + 4)); }},
      {"the length runs 8 bytes into the index root", "sub/deep",
       "Record 0x43: attribute 0x50: its length 112 runs past the attribute after it, 104 bytes on.\n",
       [](uint8_t* sd) { ntfs_put_le32(sd + 4, ntfs_get_le32(sd + 4) + 8); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string img = Copy();
    EditRecord(img, Rec(img, c.path), [&c](uint8_t* r, uint32_t size) {
      uint8_t* sd = Security(r, size);
      ASSERT_NE(sd, nullptr);
      ASSERT_GT(FindAttrNamed(r, size, AT_INDEX_ROOT, "$I30"), sd) << "the index root stands after it";
      c.damage(sd);
    });
    Result n = Fsck({"-n", "-f", img});
    EXPECT_EQ(n.status, 4) << n.out;
    EXPECT_TRUE(Contains(n.out, c.finding)) << n.out;
    EXPECT_TRUE(Contains(n.out, "its faulty attributes can be mended or removed; the file is kept.\n")) << n.out;
    for (const char* wrong : {"$INDEX_ROOT is corrupt", "is missing from directory", "names are missing"})
      EXPECT_FALSE(Contains(n.out, wrong)) << wrong << "\n" << n.out;
    Result y = Fsck({"-y", img});
    EXPECT_EQ(y.status, 0) << y.out;
    Result after = Fsck({"-n", "-f", img});
    EXPECT_EQ(after.status, 0) << after.out;
    // The dry run counts the volume -y leaves.
    EXPECT_EQ(CountsLine(n.out), CountsLine(after.out)) << n.out << after.out;
    EXPECT_FALSE(CountsLine(n.out).empty()) << n.out;
  }
}

// Read-only listings through our mount: an index entry whose key holds a
// name in no known namespace costs that one name, not the rest of the
// directory.
TEST_F(FsckKeepTest, ABadNamespaceInOneEntryCostsOnlyThatName) {
  std::string img = Copy();
  const uint64_t n = Rec(img, "big");
  WithVolume(img, [n](fsck_volume* vol) {
    std::vector<uint8_t> rec(vol->record_size), blk(vol->index_block_size);
    ASSERT_EQ(fsck_mft_read_record(vol, n, rec.data(), 0), 0);
    uint8_t* ia = FindAttrNamed(rec.data(), vol->record_size, AT_INDEX_ALLOCATION, "$I30");
    fsck_runlist rl;
    ASSERT_TRUE(ia && fsck_rl_decode(ia, &rl) == 0);
    ASSERT_EQ(fsck_rl_rw(vol, &rl, 0, blk.data(), blk.size(), 0), 0);
    ASSERT_EQ(fsck_mst_unfix(blk.data(), blk.size()), 0);
    uint8_t* ih = blk.data() + 24;
    uint8_t* e = ih + ntfs_get_le32(ih);
    e[16 + 65] = 8;
    ASSERT_EQ(fsck_mst_fix(blk.data(), blk.size()), 0);
    ASSERT_EQ(fsck_rl_rw(vol, &rl, 0, blk.data(), blk.size(), 1), 0);
  });
  size_t in_big = 0;
  for (const auto& [path, hash] : FilesOf(img, true)) in_big += path.rfind("big/", 0) == 0 ? 1 : 0;
  EXPECT_EQ(in_big, 299u);
}

// A volume image cut short (its last quarter missing), as a copy that
// stopped early leaves it.  ntfs-3g reads what lies before the end; our
// read-only mount reads the same bytes, -n names the missing range and every
// file ntfs-3g could not read whole, and nothing writes it: -y and a
// read-write mount refuse, and the image is left as it was.
TEST_F(FsckKeepTest, AVolumeCutShortReadsWhatIsThereAndIsNeverRepaired) {
  const std::map<std::string, std::string> pristine = FilesOf(Copy(), false);
  std::string img = Copy();
  ASSERT_EQ(Sh("truncate -s 48M '" + img + "'"), 0);
  const std::string cut = Sha256(img);
  const std::map<std::string, std::string> oracle = FilesOf(img, false);
  ASSERT_FALSE(oracle.empty()) << "ntfs-3g mounts the cut volume";
  std::vector<std::string> lost;  // files ntfs-3g cannot read whole
  for (const auto& [path, hash] : pristine) {
    auto it = oracle.find(path);
    if (it == oracle.end() || it->second != hash) lost.push_back(path);
  }
  ASSERT_FALSE(lost.empty()) << "the fill puts some data in the last quarter";
  ASSERT_LT(lost.size(), pristine.size() / 2);

  const std::map<std::string, std::string> ours = FilesOf(img, true);
  for (const auto& [path, hash] : oracle) {
    if (pristine.count(path) == 0 || pristine.at(path) != hash) continue;
    auto it = ours.find(path);
    EXPECT_TRUE(it != ours.end() && it->second == hash) << path << " through our read-only mount";
  }
  for (const std::string& path : lost) EXPECT_EQ(ours.count(path), 0u) << path << " read whole beyond the end";

  Result n = Fsck({"-n", "-f", img});
  EXPECT_EQ(n.status, 4) << n.out << n.err;
  EXPECT_TRUE(Contains(n.out, "The device ends inside the volume: clusters 12288 to 16382 (bytes 50331648 to "
                              "67104767, 16773120 bytes) lie beyond its end and are missing.\n"))
      << n.out;
  EXPECT_TRUE(Contains(n.err, "the device holds 50331648 bytes, but the volume needs 67108352")) << n.err;
  for (const std::string& path : lost)
    EXPECT_TRUE(Contains(n.out, "\"/" + path + "\" (record ")) << path << " not named\n" << n.out;

  for (const std::vector<std::string>& args : {std::vector<std::string>{"-y", img}, {"-D", img}}) {
    Result y = Fsck(args);
    EXPECT_EQ(y.status, 4) << args[0] << "\n" << y.out << y.err;
    EXPECT_TRUE(Contains(y.out, "** The device ends inside the volume (clusters 12288 to 16382 are missing): "
                                "nothing was written."))
        << y.out;
  }
  const std::string mnt = ScratchDir("mnt");
  Result rw = fsck_test::Run({MOUNT_QNTFS_BIN, img, mnt, "-o", "rw"});
  EXPECT_NE(rw.status, 0);
  if (rw.status == 0) Sh(Umount(mnt));
  EXPECT_TRUE(Contains(rw.err, "is shorter than its boot sector claims (50331648 bytes; the volume needs 67108352): "
                               "it is not mounted read-write"))
      << rw.err;
  EXPECT_EQ(Sha256(img), cut) << "the cut volume was written";
}

// A record given up whose own names do not read (its $FILE_NAME's length
// broken, and its end marker overwritten so that no attribute after the
// break can be found again): the report names the file by the path its
// directory entry gives, not "?".
TEST_F(FsckKeepTest, AGivenUpRecordWithoutANameThatReadsIsNamedByItsEntry) {
  const std::string img = Copy();
  EditRecord(img, Rec(img, "d/small.txt"), [](uint8_t* r, uint32_t size) {
    uint8_t* fn = FindAttr(r, size, AT_FILE_NAME);
    ASSERT_NE(fn, nullptr);
    fn[4] = 0x29;
    const uint32_t end = ntfs_get_le32(r + 24) - 8;
    ASSERT_EQ(ntfs_get_le32(r + end), AT_TERMINATOR);
    ntfs_put_le32(r + end, 0x12345678);
  });
  Result y = Fsck({"-y", img});
  EXPECT_TRUE(Contains(y.out, "\"/d/small.txt\": the record is corrupt and the file was ")) << y.out;
  EXPECT_FALSE(Contains(y.out, "\"?\"")) << y.out;
}

// Seeded damage (the kinds of tests/module/damaged_volumes.py) to the filled
// volume, each copy read through ntfs-3g, repaired with -y and read again
// through ntfs-3g and our mount: every file intact before is intact after
// unless the repair's report names it as given up, the repaired volume
// mounts with both and checks consistent; every second copy our read-write
// mount then takes a new name in every directory and new times on every
// file without an error, and the checker still calls it consistent
// afterwards.  CI runs a few fixed seeds;
// QM_REPAIR_MUTANTS=N (and QM_REPAIR_SEED) run more by hand.
TEST_F(FsckKeepTest, SeededDamageRepairsKeepWhatRead) {
  const char* count = std::getenv("QM_REPAIR_MUTANTS");
  const char* seed = std::getenv("QM_REPAIR_SEED");
  Result r = fsck_test::Run({"timeout", "7200", "python3", std::string(QM_SOURCE_DIR_FOR_TESTS) + "/tests/fsck/repair_campaign.py",
                  "--image", Base(), "--mount-helper", MOUNT_QNTFS_BIN, "--checker", FSCK_QUILLMERE_BIN, "--forge",
                  QNTFS_FORGE_BIN, "--work", ScratchDir("campaign"), "--count", count ? count : "4", "--seed",
                  seed ? seed : "1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, " with problems")) << r.out << r.err;
}

}  // namespace
}  // namespace fsck_test
