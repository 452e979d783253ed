// Attributes that outgrow their MFT record: resident, non-resident, sparse
// and compressed attributes grown and shrunk across the resident limit and
// across record boundaries on a read-write mount, so that attribute lists,
// extension records and new extents come and go.  The volume lives on the
// shared test device; after every step it is written out and checked from
// outside: fsck_quillmere -n -f says consistent, ntfscat reads the bytes the
// step left, ntfsinfo shows the runlist the driver decodes, and the
// read-only reader (reader_walk) reads the same bytes.
//
// The fragmented image's free space is single clusters between its files,
// so every cluster a step allocates is a run of its own and a few hundred
// of them fill an MFT record's mapping pairs.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_test_device.h"
#include "kvfs/kshim_testing.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_attr_list.h"
#include "ntfs/driver/ntfs_deferred_free.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_lcnalloc.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_volume.h"
#include "platform/errno/qerrno.h"
#include "tests/support/test_support.h"

namespace {

using kshim_test::TestDevice;
using qm::testing::RunCommand;
using qm::testing::TempDir;

std::vector<ntfschar> U16(const std::string& s) { return std::vector<ntfschar>(s.begin(), s.end()); }

// Runs as (vcn, lcn, length), adjacent runs that continue each other joined
// (extents end where their records do; the runs they hold are the same).
using Runs = std::vector<std::array<int64_t, 3>>;

void AddRun(Runs* runs, int64_t vcn, int64_t lcn, int64_t length) {
  if (!runs->empty()) {
    auto& last = runs->back();
    const bool holes = last[1] < 0 && lcn < 0;
    const bool follows = last[1] >= 0 && lcn >= 0 && last[1] + last[2] == lcn;
    if (last[0] + last[2] == vcn && (holes || follows)) {
      last[2] += length;
      return;
    }
  }
  runs->push_back({vcn, lcn < 0 ? -1 : lcn, length});
}

std::string Show(const Runs& runs) {
  std::string s;
  for (const auto& r : runs) s += "{" + std::to_string(r[0]) + "," + std::to_string(r[1]) + "," + std::to_string(r[2]) + "}";
  return s;
}

// kConvert makes a resident attribute non-resident as it stands; a resize
// past the resident limit converts on the way, leaving the value in page 0
// with the initialized size below the page's end.
// kStripes grows the allocation `a` times by a hole of one compression
// block and one block of clusters (a compressed file's runs alternate).
// kFill inserts a resident stream as long as leaves `a` bytes of the base
// record free.
enum class Op { kInsert, kDelete, kConvert, kResize, kExtend, kFillHoles, kStripes, kFill };

struct Step {
  Op op;
  const char* stream;   // "" the unnamed $DATA
  int64_t a, b, c;      // kInsert: value length; kResize: size; kExtend: allocation, data size, first byte;
                        // kFillHoles: start, end; kStripes: count; kFill: bytes left free;
                        // kDelete, kConvert: nothing
  int result;
  int min_extents;      // $DATA records of the attribute that ntfsinfo must show at least
  int list;             // the file has an attribute list afterwards: 1 yes, 0 no, -1 either
  int trap = 0;         // NTFS_ATTR_LIST_TRAP_* armed for the step (test builds), or 0
};

struct Case {
  const char* what;
  const char* image;
  const char* path;
  bool sparse_allowed;
  std::vector<Step> steps;
};

constexpr int64_t kMiB = 1 << 20;

const Case kCases[] = {

    {"a resident stream grows past the resident limit and over several records, then shrinks",
     "fragmented", "fill/f00001", false,
     {{Op::kInsert, "spread", 300, 0, 0, 0, 1, -1},
      {Op::kConvert, "spread", 0, 0, 0, 0, 1, -1},
      {Op::kResize, "spread", kMiB, 0, 0, 0, 1, -1},
      {Op::kResize, "spread", 5 * kMiB / 2, 0, 0, 0, 2, 1},
      {Op::kResize, "spread", 6000, 0, 0, 0, 1, -1},
      {Op::kResize, "spread", 0, 0, 0, 0, 1, -1}}},
    {"a resident stream converted and grown in one resize keeps its value", "plain", "hello.txt", false,
     {{Op::kInsert, "grown", 700, 0, 0, 0, 1, -1},
      {Op::kResize, "grown", 3 * kMiB / 2 + 5, 0, 0, 0, 1, -1},
      {Op::kResize, "grown", 3 * kMiB, 0, 0, 0, 1, -1}}},
    {"a file's data grows over several records and shrinks back into one", "fragmented", "fill/f00003", false,
     {{Op::kResize, "", 3 * kMiB, 0, 0, 0, 3, 1},
      {Op::kResize, "", 3 * kMiB + 4097, 0, 0, 0, 3, -1},
      {Op::kResize, "", 4097, 0, 0, 0, 1, 0},
      {Op::kResize, "", 0, 0, 0, 0, 1, 0}}},
    {"a file spread over records loses its extents and grows new ones", "fragmented", "big.bin", false,
     {{Op::kResize, "", kMiB, 0, 0, 0, 1, 1},
      {Op::kResize, "", 4 * kMiB + 3, 0, 0, 0, 1, 1}}},
    {"a hole makes a file sparse, and filling it makes it plain again", "fragmented", "fill/f00005", true,
     {{Op::kExtend, "", 2 * kMiB, 2 * kMiB, kMiB, 0, 2, 1},
      {Op::kFillHoles, "", 4096, kMiB, 0, 0, 2, 1}}},
    {"streams fill the record: a list, extension records, and the data converted beside them; a stream whose "
     "list entry cannot be added, or whose stored list cannot grow, is not inserted",
     "plain", "hello.txt", false,
     {{Op::kInsert, "s1", 150, 0, 0, 0, 1, -1},
      {Op::kInsert, "s2", 150, 0, 0, 0, 1, -1},
      {Op::kInsert, "s3", 150, 0, 0, 0, 1, -1},
      {Op::kInsert, "s4", 150, 0, 0, 0, 1, 1},
      {Op::kInsert, "s5", 150, 0, 0, Q_ENOMEM, 0, 1, NTFS_ATTR_LIST_TRAP_ENTRY},
      {Op::kInsert, "s5", 150, 0, 0, Q_ENOSPC, 0, 1, NTFS_ATTR_LIST_TRAP_EXTEND},
      {Op::kInsert, "s5", 150, 0, 0, 0, 1, -1},
      {Op::kInsert, "s6", 150, 0, 0, 0, 1, -1},
      {Op::kResize, "", 20000, 0, 0, 0, 1, -1},
      {Op::kConvert, "s3", 0, 0, 0, 0, 1, -1},
      {Op::kResize, "s3", 9000, 0, 0, 0, 1, -1},
      {Op::kResize, "s3", 0, 0, 0, 0, 1, -1},
      {Op::kDelete, "s4", 0, 0, 0, 0, 0, -1},
      {Op::kDelete, "s1", 0, 0, 0, 0, 0, 1}}},
    {"an extent whose list entry cannot be added, or whose stored list cannot grow, gives its clusters back",
     "fragmented", "fill/f00007", false,
     {{Op::kResize, "", 2 * kMiB, 0, 0, 0, 2, 1},
      {Op::kResize, "", 3 * kMiB, 0, 0, Q_ENOMEM, 2, 1, NTFS_ATTR_LIST_TRAP_ENTRY},
      {Op::kResize, "", 3 * kMiB, 0, 0, Q_ENOSPC, 2, 1, NTFS_ATTR_LIST_TRAP_EXTEND},
      {Op::kResize, "", 3 * kMiB, 0, 0, 0, 3, 1}}},
    {"a sparse file shrinks and grows with a hole at its end", "rich", "sparse/islands.bin", true,
     {{Op::kResize, "", 3 * kMiB, 0, 0, 0, 1, -1},
      {Op::kResize, "", 7 * kMiB, 0, 0, 0, 1, -1}}},
    {"a compressed file is not resized and keeps its bytes", "rich", "compressed/text.txt", false,
     {{Op::kResize, "", 1000, 0, 0, Q_ENOTSUP, 1, -1}}},
    {"a compressed file grows over several records, its blocks and holes alternating", "rich",
     "compressed/mixed.bin", true,
     {{Op::kStripes, "", 100, 0, 0, 0, 1, -1},
      {Op::kStripes, "", 150, 0, 0, 0, 2, 1}}},
    // A hole makes the data sparse, and its header 8 bytes longer, in a base
    // record that is full and has no list.  The hole's run takes 0 or 8 more
    // bytes of mapping pairs depending on where the data's cluster lies, so
    // the record is left with both: one of the two is full when the header
    // grows.
    {"a hole in data whose base record is full and has no list (0 bytes free)", "plain", "hello.txt", true,
     {{Op::kConvert, "", 0, 0, 0, 0, 1, 0},
      {Op::kFill, "pad", 0, 0, 0, 0, 1, 0},
      {Op::kExtend, "", kMiB, kMiB, -1, 0, 1, 1}}},
    {"a hole in data whose base record is full and has no list (8 bytes free)", "plain", "hello.txt", true,
     {{Op::kConvert, "", 0, 0, 0, 0, 1, 0},
      {Op::kFill, "pad", 8, 0, 0, 0, 1, 0},
      {Op::kExtend, "", kMiB, kMiB, -1, 0, 1, -1}}},
    // A named stream's first extent leaves the base record and fills an
    // extension record of its own; a hole then makes it sparse, and it gives
    // its last runs to a new extent for the longer header (when that extent
    // cannot be added, the runs stay where they were and the hole goes).
    {"a hole in a stream whose first extent fills an extension record", "fragmented", "fill/f00001", true,
     {{Op::kInsert, "spread", 300, 0, 0, 0, 1, -1},
      {Op::kConvert, "spread", 0, 0, 0, 0, 1, -1},
      {Op::kExtend, "spread", 5 * kMiB / 2, 5 * kMiB / 2, 0, 0, 2, 1},
      {Op::kExtend, "spread", 3 * kMiB, 3 * kMiB, -1, Q_ENOMEM, 2, 1, NTFS_ATTR_LIST_TRAP_ENTRY},
      {Op::kExtend, "spread", 3 * kMiB, 3 * kMiB, -1, Q_ENOSPC, 2, 1, NTFS_ATTR_LIST_TRAP_EXTEND},
      {Op::kExtend, "spread", 3 * kMiB, 3 * kMiB, -1, 0, 3, 1}}},
};

class DriverAttrSpreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvfs_set_fatal_mode(1);
    setenv("KVFS_NO_DELETED", "1", 1);
    setenv("KVFS_NO_LOG_PREPARE", "1", 1);
  }

  void Load(const std::string& image) {
    const std::string bytes = qm::testing::ReadFile(qm::testing::FixturePath(image));
    dev_ = TestDevice::Memory(bytes.size());
    dev_->Poke(0, bytes.data(), bytes.size());
    img_ = dir_.Join("volume.img");
  }

  // Mounts read-write, runs `work` on the attribute (the base inode, or the
  // named stream's attribute inode) of `path`, locked exclusively, with the
  // volume; unmounts.  Answers work's result.
  int WithAttr(const std::string& path, const std::string& stream,
               const std::function<int(ntfs_inode* base, ntfs_inode* ni)>& work, bool sparse_allowed = false,
               const std::function<void(kvfs*)>& before = nullptr) {
    kvfs* h = nullptr;
    EXPECT_EQ(0, kvfs_mount_host(dev_->host(), "spread", 1, &h));
    if (h == nullptr) return -1;
    vol_ = NTFS_MP(h->mp);
    // Growth without sparseness takes clusters and so spreads the runs.
    if (sparse_allowed) {
      vol_->flags.fetch_or(NTFS_VOL_SPARSE_ENABLED);
    } else {
      vol_->flags.fetch_and(~uint32_t{NTFS_VOL_SPARSE_ENABLED});
    }
    vnode* vp = nullptr;
    int err = kvfs_namei(h, path.c_str(), &vp);
    EXPECT_EQ(0, err) << path;
    if (err == 0) {
      if (before) before(h);
      ntfs_inode* ni = NTFS_I(vp);
      mft_no_ = ni->mft_no;
      err = kshim_guard(Q_EIO, [&] {
        lck_rw_lock_exclusive(ni->lock);
        int rc;
        if (stream.empty()) {
          rc = work(ni, ni);
        } else {
          const auto n = U16(stream);
          ntfs_inode* sni = nullptr;
          rc = ntfs_attr_inode_get(ni, AT_DATA, n.data(), static_cast<uint32_t>(n.size()), false, false, &sni);
          if (rc == Q_ENOENT) {
            rc = work(ni, nullptr);
          } else if (rc == 0) {
            lck_rw_lock_exclusive(sni->lock);
            rc = work(ni, sni);
            lck_rw_unlock_exclusive(sni->lock);
            ntfs_inode_put(sni);
          }
        }
        lck_rw_unlock_exclusive(ni->lock);
        return rc;
      });
      kvfs_put(vp);
    }
    dev_->ClearFault();
    errors_ = NVolErrors(vol_);
    poisoned_ = false;
    if (kvfs_unmount(h, 0) != 0) {
      // A fatal poisoned the volume: it cannot be unmounted cleanly, and the
      // next mount starts afresh.
      EXPECT_NE(0, err) << "a poisoned volume answered success";
      poisoned_ = true;
      kshim_fatal_test_reset();
      kvfs_host_test_reset();
    }
    vol_ = nullptr;
    return err;
  }

  // The device's bytes as an image file for the outside tools (zero blocks
  // left as holes).
  void WriteOut() {
    const int fd = open(img_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(dev_->size())));
    std::vector<char> block(1 << 16);
    const std::vector<char> zeros(block.size(), 0);
    for (uint64_t at = 0; at < dev_->size(); at += block.size()) {
      dev_->Peek(at, block.data(), block.size());
      if (block != zeros) {
        ASSERT_EQ(static_cast<ssize_t>(block.size()), pwrite(fd, block.data(), block.size(), at));
      }
    }
    close(fd);
  }

  void ExpectConsistent() {
    auto r = RunCommand({FSCK_QUILLMERE_BIN, "-n", "-f", img_});
    EXPECT_EQ(0, r.exit_code) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("The volume appears to be consistent.")) << r.out;
  }

  std::string Cat(const std::string& path, const std::string& stream) {
    std::vector<std::string> argv = {"ntfscat", "-f"};
    if (!stream.empty()) argv.insert(argv.end(), {"-a", "0x80", "-n", stream});
    argv.insert(argv.end(), {img_, path});
    auto r = RunCommand(argv);
    EXPECT_EQ(0, r.exit_code) << r.err;
    return r.out;
  }

  // The runs of the $DATA attribute named `stream` as ntfsinfo shows them,
  // and in *records the number of its attribute records.
  Runs InfoRuns(const std::string& stream, int* records) {
    auto r = RunCommand({"ntfsinfo", "-v", "-f", "-i", std::to_string(mft_no_), img_});
    EXPECT_EQ(0, r.exit_code) << r.err;
    const std::string& info = r.out;
    Runs runs;
    *records = 0;
    const std::string head = "Dumping attribute $DATA (0x80)";
    for (size_t at = info.find(head); at != std::string::npos; at = info.find(head, at + 1)) {
      const size_t end = std::min(info.find("Dumping attribute", at + 1), info.size());
      const std::string block = info.substr(at, end - at);
      const bool named = block.find("Attribute name:") != std::string::npos;
      if (stream.empty() ? named : block.find("'" + stream + "'") == std::string::npos) continue;
      ++*records;
      const size_t list = block.find("Runlist:");
      if (list == std::string::npos) continue;
      std::istringstream lines(block.substr(block.find('\n', list) + 1));
      std::string line;
      while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string vcn, lcn, len;
        if (!(fields >> vcn >> lcn >> len) || vcn.rfind("0x", 0) != 0) break;
        char* e = nullptr;
        int64_t l = std::strtoll(lcn.c_str(), &e, 0);
        if (e == lcn.c_str() || *e != '\0') {
          // Special LCNs are shown by name: a hole is a run; the parts other
          // extents hold are left to those.
          if (lcn.find("HOLE") == std::string::npos) continue;
          l = -1;
        }
        AddRun(&runs, std::strtoll(vcn.c_str(), nullptr, 0), l, std::strtoll(len.c_str(), nullptr, 0));
      }
    }
    std::sort(runs.begin(), runs.end());
    Runs joined;
    for (const auto& r : runs) AddRun(&joined, r[0], r[1], r[2]);
    return joined;
  }

  // Whether ntfsinfo shows an attribute list on the file.
  bool HasList() {
    auto r = RunCommand({"ntfsinfo", "-f", "-i", std::to_string(mft_no_), img_});
    return r.out.find("Dumping attribute $ATTRIBUTE_LIST (0x20)") != std::string::npos;
  }

  // The runs the driver decodes from the attribute's extents after a mount.
  Runs DriverRuns(const std::string& path, const std::string& stream) {
    Runs runs;
    WithAttr(path, stream, [&](ntfs_inode*, ntfs_inode* ni) {
      if (ni == nullptr || !NIno(ni, NInoNonResident)) return 0;
      lck_rw_lock_exclusive(ni->rl.lock);
      const VCN end = ni->allocated_size >> ni->vol->cluster_size_shift;
      for (VCN vcn = 0; vcn < end;) {
        int64_t left = 0;
        const LCN lcn = ntfs_attr_vcn_to_lcn_nolock(ni, vcn, true, &left);
        if (lcn < LCN_HOLE || left <= 0) {
          ADD_FAILURE() << "vcn " << vcn << " answers " << lcn;
          break;
        }
        left = std::min<int64_t>(left, end - vcn);
        AddRun(&runs, vcn, lcn, left);
        vcn += left;
      }
      lck_rw_unlock_exclusive(ni->rl.lock);
      return 0;
    });
    return runs;
  }

  // What the read-only reader reads: the SHA-256 of the file's data, or of
  // the named stream as "size:sha256".
  std::string ReaderSays(const std::string& path, const std::string& stream) {
    auto r = RunCommand({QM_TEST_BUILD_DIR "/tests/driver/reader_walk", img_});
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind(path + "\t", 0) != 0) continue;
      std::vector<std::string> f;
      std::istringstream fields(line);
      for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
      if (stream.empty()) return f.size() > 7 ? f[7] : "";
      const std::string streams = f.size() > 8 ? f[8] : "";
      std::istringstream items(streams);
      for (std::string item; std::getline(items, item, ';');) {
        const size_t colon = item.find(':');
        const std::string name = item.substr(0, colon);
        if (name.size() >= stream.size() && name.compare(name.size() - stream.size(), stream.size(), stream) == 0) {
          return item.substr(colon + 1);
        }
      }
      return "no stream";
    }
    return "no entry: " + r.err;
  }

  std::unique_ptr<TestDevice> dev_;
  TempDir dir_;
  std::string img_;
  ntfs_volume* vol_ = nullptr;
  uint64_t mft_no_ = 0;
  bool errors_ = false;
  bool poisoned_ = false;
};

// Runs `work` with a cursor that looked up the named $DATA stream `name` of
// ni (`found` the look-up's answer) on its mapped base record.
int WithStreamCursor(ntfs_inode* ni, const std::string& name,
                     const std::function<int(ntfs_attr_cursor*, const std::vector<ntfschar>&, int found)>& work) {
  ntfs_mft_record* m = nullptr;
  int err = ntfs_mft_record_map(ni, &m);
  if (err != 0) return err;
  const auto n = U16(name);
  ntfs_attr_cursor ctx;
  ntfs_attr_cursor_init(&ctx, ni, m);
  err = work(&ctx, n, ntfs_attr_lookup(AT_DATA, n.data(), static_cast<uint32_t>(n.size()), 0, nullptr, 0, &ctx));
  ntfs_attr_cursor_release(&ctx);
  ntfs_mft_record_unmap(ni);
  return err;
}

// Inserts a resident named $DATA stream `name` with `value` into ni.
int InsertStream(ntfs_inode* ni, const std::string& name, const std::string& value) {
  return WithStreamCursor(ni, name, [&](ntfs_attr_cursor* ctx, const std::vector<ntfschar>& n, int found) {
    if (found != Q_ENOENT) return found == 0 ? Q_EEXIST : found;
    const int err = ntfs_resident_attr_record_insert(ni, ctx, AT_DATA, n.data(), static_cast<uint32_t>(n.size()),
                                                     value.data(), static_cast<uint32_t>(value.size()));
    if (err == 0) NInoSet(ni, NInoRecordDirty);
    return err;
  });
}

// Deletes the named $DATA stream `name` of ni.
int DeleteStream(ntfs_inode* ni, const std::string& name) {
  return WithStreamCursor(ni, name, [&](ntfs_attr_cursor* ctx, const std::vector<ntfschar>&, int found) {
    return found != 0 ? found : ntfs_attr_record_delete(ni, ctx);
  });
}

// Arms the attribute list's test trap (test builds); answers the trap that
// was armed before (not 0: it never fired).
int SetTrap(int trap) {
#ifdef QM_TEST_CHANNEL
  return ntfs_attr_list_trap.exchange(trap);
#else
  (void)trap;
  return 0;
#endif
}

// Inserts the resident named $DATA stream `name` with the value (into
// *value) that leaves `left` bytes of ni's base record free.
int FillRecord(ntfs_inode* ni, const std::string& name, uint32_t left, std::string* value) {
  auto free_bytes = [ni](uint32_t* free) {
    ntfs_mft_record* m = nullptr;
    const int err = ntfs_mft_record_map(ni, &m);
    if (err != 0) return err;
    *free = m->bytes_allocated - m->bytes_in_use;
    ntfs_mft_record_unmap(ni);
    return 0;
  };
  uint32_t free = 0;
  int err = free_bytes(&free);
  if (err != 0) return err;
  const uint32_t header = NTFS_ATTR_RESIDENT_HEADER_SIZE + ntfs_align8(2 * static_cast<uint32_t>(name.size()));
  if (free < left + header) return Q_ENOSPC;
  *value = std::string(free - left - header, 'f');
  if ((err = InsertStream(ni, name, *value)) != 0 || (err = free_bytes(&free)) != 0) return err;
  EXPECT_EQ(left, free) << "the stream left another number of bytes free";
  return 0;
}

// The step on the attribute inode `ni` (null: a stream not made yet);
// *filled gets the value of a kFill.
int RunStep(const Step& st, ntfs_inode* base, ntfs_inode* ni, const std::string& value, std::string* filled = nullptr) {
  switch (st.op) {
    case Op::kFill: {
      std::string ignored;
      return ni != nullptr ? Q_EEXIST
                           : FillRecord(base, st.stream, static_cast<uint32_t>(st.a), filled ? filled : &ignored);
    }
    case Op::kInsert: return ni != nullptr ? Q_EEXIST : InsertStream(base, st.stream, value);
    case Op::kDelete: return DeleteStream(base, st.stream);
    case Op::kConvert: return ntfs_attr_make_non_resident(ni);
    case Op::kResize: return ntfs_attr_resize(ni, st.a, nullptr);
    case Op::kExtend: return ntfs_attr_extend_allocation(ni, st.a, st.b, st.c, nullptr, nullptr);
    case Op::kFillHoles: return ntfs_attr_instantiate_holes(ni, st.a, st.b);
    case Op::kStripes: {
      const int64_t block = int64_t{ni->compression_block_size};
      if (block == 0) return Q_EINVAL;
      for (int64_t i = 0; i < st.a; i++) {
        const int64_t end = (ntfs_inode_sizes_get(ni).allocated + block - 1) / block * block + 2 * block;
        if (int e = ntfs_attr_extend_allocation(ni, end, end, end - block, nullptr, nullptr)) return e;
      }
      return 0;
    }
  }
  return Q_EINVAL;
}

// The content a step leaves, from the content before it (`size`: the data
// size a kStripes step left).
void Model(const Step& st, const std::string& inserted, std::string* content, int64_t size = 0) {
  switch (st.op) {
    case Op::kStripes: content->resize(static_cast<size_t>(size), '\0'); break;
    case Op::kInsert:
    case Op::kFill: *content = inserted; break;
    case Op::kDelete:
    case Op::kConvert: break;
    case Op::kResize:
    case Op::kExtend:
      if (st.op == Op::kResize || st.b >= 0) content->resize(static_cast<size_t>(st.op == Op::kResize ? st.a : st.b), '\0');
      break;
    case Op::kFillHoles: break;
  }
}

TEST_F(DriverAttrSpreadTest, AttributesGrowAndShrinkAcrossTheResidentLimitAndRecordBoundaries) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Load(c.image);
    WriteOut();
    std::map<std::string, std::string> content;
    content[""] = Cat(c.path, "");
    int n = 0;
    for (const Step& st : c.steps) {
      SCOPED_TRACE(testing::Message() << "step " << ++n << " on '" << st.stream << "'");
      const std::string stream = st.stream;
      std::string value = st.op == Op::kInsert ? std::string(static_cast<size_t>(st.a), static_cast<char>('a' + n)) : "";
      const bool inserts = st.op == Op::kInsert || st.op == Op::kFill;
      if (!content.count(stream) && !inserts) content[stream] = Cat(c.path, stream);
#ifndef QM_TEST_CHANNEL
      if (st.trap != 0) continue;  // the traps exist only in builds made for testing
#endif
      bool still_armed = false;
      int64_t size = 0;
      const int rc = WithAttr(c.path, stream, [&](ntfs_inode* base, ntfs_inode* ni) {
        SetTrap(st.trap);
        const int r = RunStep(st, base, ni, value, &value);
        still_armed = SetTrap(0) != 0;
        if (ni != nullptr) size = ntfs_inode_sizes_get(ni).data;
        return r;
      }, c.sparse_allowed);
      ASSERT_EQ(st.result, rc);
      if (st.trap != 0) {
        EXPECT_FALSE(still_armed) << "the step did not reach the trap";
      }
      EXPECT_FALSE(errors_) << "the volume was marked with errors";
      if (rc == 0) Model(st, value, &content[stream], size);
      if (rc == 0 && st.op == Op::kDelete) content.erase(stream);
      WriteOut();
      ExpectConsistent();
      for (const auto& [name, bytes] : content) {
        const std::string got = Cat(c.path, name);
        EXPECT_EQ(bytes.size(), got.size()) << "stream '" << name << "'";
        size_t diff = 0;
        while (diff < std::min(got.size(), bytes.size()) && got[diff] == bytes[diff]) diff++;
        EXPECT_TRUE(bytes == got) << "stream '" << name << "' differs from byte " << diff;
      }
      if (st.op == Op::kDelete || (inserts && rc != 0)) {
        int records = -1;
        InfoRuns(stream, &records);
        EXPECT_EQ(0, records) << "the stream deleted, or not inserted, is shown";
        continue;
      }
      const std::string& want = content[stream];
      const std::string sha = qm::testing::Sha256Hex(want);
      EXPECT_EQ(stream.empty() ? sha : std::to_string(want.size()) + ":" + sha, ReaderSays(c.path, stream));
      if (st.list >= 0) {
        EXPECT_EQ(st.list == 1, HasList()) << "attribute list";
      }
      int records = 0;
      const Runs shown = InfoRuns(stream, &records);
      EXPECT_GE(records, st.min_extents);
      const Runs decoded = DriverRuns(c.path, stream);
      EXPECT_EQ(shown.size(), decoded.size());
      for (size_t i = 0; i < std::min(shown.size(), decoded.size()); i++) {
        if (shown[i] != decoded[i]) {
          ADD_FAILURE() << "run " << i << ": ntfsinfo " << Show({shown[i]}) << ", driver " << Show({decoded[i]});
          break;
        }
      }
    }
  }
}

// A device read that fails during an operation that spreads or gathers an
// attribute, at every read in turn: either the volume is marked with errors
// (or poisoned), or the operation answers an error and the volume is
// consistent with the bytes it had, or it succeeds with the new bytes --
// never silently wrong.
TEST_F(DriverAttrSpreadTest, AFailedReadAtEveryPointOfASpreadIsReportedNeverSilent) {
  struct FaultCase {
    const char* what;
    const char* image;
    const char* path;
    std::vector<Step> setup;  // run without faults first
    Step step;
    bool sparse_allowed = false;  // for the step
  } cases[] = {
      {"data grown over new extents", "fragmented", "fill/f00007", {}, {Op::kResize, "", 2 * kMiB, 0, 0, 0, 0, -1}},
      {"a stream inserted into a full record", "fragmented", "fill/f00009",
       {{Op::kInsert, "s1", 200, 0, 0, 0, 0, -1}, {Op::kInsert, "s2", 200, 0, 0, 0, 0, -1},
        {Op::kInsert, "s3", 200, 0, 0, 0, 0, -1}},
       {Op::kInsert, "s4", 200, 0, 0, 0, 0, -1}},
      {"extents removed by a shrink", "fragmented", "big.bin", {}, {Op::kResize, "", kMiB, 0, 0, 0, 0, -1}},
      // The list needs two records moved out first ($FILE_NAME, then the
      // security descriptor), each into a record of its own (4 KiB records).
      {"a list made by moving records out", "sector4k", "files/size-100.bin",
       {{Op::kInsert, "s1", 3550, 0, 0, 0, 0, -1}},
       {Op::kInsert, "s2", 3550, 0, 0, 0, 0, -1}},
      // Extension records past $MFT's initialized size: formatted first, with
      // $MFT's buffers read under its runlist lock.
      {"a list made on a volume whose $MFT grows into its allocation", "plain", "hello.txt",
       {{Op::kInsert, "s1", 150, 0, 0, 0, 0, -1}, {Op::kInsert, "s2", 150, 0, 0, 0, 0, -1},
        {Op::kInsert, "s3", 150, 0, 0, 0, 0, -1}},
       {Op::kInsert, "s4", 150, 0, 0, 0, 0, -1}},
      {"a sparse header that needs a list in a full base record", "plain", "hello.txt",
       {{Op::kConvert, "", 0, 0, 0, 0, 0, -1}, {Op::kFill, "pad", 0, 0, 0, 0, 0, -1}},
       {Op::kExtend, "", kMiB, kMiB, -1, 0, 0, -1}, true},
      {"a sparse header for which an extent gives runs to a new one", "fragmented", "fill/f00001",
       {{Op::kInsert, "spread", 300, 0, 0, 0, 0, -1}, {Op::kConvert, "spread", 0, 0, 0, 0, 0, -1},
        {Op::kExtend, "spread", 5 * kMiB / 2, 5 * kMiB / 2, 0, 0, 0, -1}},
       {Op::kExtend, "spread", 3 * kMiB, 3 * kMiB, -1, 0, 0, -1}, true},

  };
  // A read that fails once (the undo can still read), and a device that
  // fails every read from then on.
  struct Run {
    const FaultCase* c;
    int failures;
  };
  std::vector<Run> runs;
  for (const int failures : {1, -1}) {
    for (const FaultCase& c : cases) runs.push_back({&c, failures});
  }
  for (const auto& [cp, failures] : runs) {
    const FaultCase& c = *cp;
    SCOPED_TRACE(c.what);
    SCOPED_TRACE(failures == 1 ? "one failed read" : "every read failing from then on");
    std::string before_bytes;
    const std::string stream = c.step.stream;
    const std::string value(static_cast<size_t>(c.step.op == Op::kInsert ? c.step.a : 0), 'v');
    // Every third point unless the whole sweep was asked for.
    for (int skip = 0;; skip += static_cast<int>(qm::testing::SweepStride(3))) {
      SCOPED_TRACE(testing::Message() << "reads before the fault: " << skip);
      Load(c.image);
      for (const Step& st : c.setup) {
        const std::string v(static_cast<size_t>(st.a), 'p');
        ASSERT_EQ(0, WithAttr(c.path, st.stream, [&](ntfs_inode* b, ntfs_inode* ni) { return RunStep(st, b, ni, v); }));
      }
      if (skip == 0) {
        WriteOut();
        before_bytes = c.step.op == Op::kInsert ? "" : Cat(c.path, stream);
      }
      uint64_t reads_before = 0;
      const int rc = WithAttr(
          c.path, stream, [&](ntfs_inode* b, ntfs_inode* ni) { return RunStep(c.step, b, ni, value); }, c.sparse_allowed,
          [&](kvfs* h) {
            // $MFT's buffers leave the cache: every record the operation
            // maps, or allocates, is read from the device.
            ASSERT_EQ(0, kvfs_sync(h, 1));
            ASSERT_EQ(0, buf_invalidateblks(NTFS_MP(h->mp)->mft_ni->vn, 0, 0, 0));
            reads_before = dev_->reads();
            dev_->FailAfter(TestDevice::kRead, skip, Q_EIO, failures);
          });
      const bool faulted = dev_->reads() > reads_before + static_cast<uint64_t>(skip);
      WriteOut();
      std::string want = before_bytes;
      if (errors_ || poisoned_) {
        // Reported: the volume carries the mark (a record that could not be
        // written back, say), and is left to the checker.
      } else if (rc == 0) {
        Model(c.step, value, &want);
        ExpectConsistent();
        EXPECT_TRUE(want == Cat(c.path, stream)) << "success with the wrong bytes";
      } else {
        // An error without a mark: the volume must be as it was.
        ExpectConsistent();
        if (c.step.op != Op::kInsert) {
          EXPECT_TRUE(want == Cat(c.path, stream)) << "error " << rc << " changed the bytes";
        } else {
          int records = -1;
          InfoRuns(stream, &records);
          EXPECT_EQ(0, records) << "a failed insert left the stream";
        }
      }
      if (!faulted) {
        EXPECT_EQ(0, rc);
        EXPECT_GT(skip, 0) << "the operation reads nothing from the device";
        break;
      }
      ASSERT_LT(skip, 400) << "the operation never ends without a fault";
    }
  }
}

// Takes every free cluster and every free MFT record but one (the first
// after `base`, where an extension record's search starts) for the length
// of a scope, and gives them back.  The records are real extension records
// of the root directory, so that $MFT is formatted up to its allocation.
class FullVolume {
 public:
  FullVolume(ntfs_volume* vol, uint64_t base) : vol_(vol) {
    ntfs_inode* root = vol->root_ni;
    for (;;) {
      ntfs_inode* ni = nullptr;
      ntfs_mft_record* m = nullptr;
      ntfs_attr_record* a = nullptr;
      if (ntfs_mft_record_alloc(vol, nullptr, nullptr, root, &ni, &m, &a) != 0) break;
      records_.push_back(ni->mft_no);
      ntfs_mft_record_unmap(ni);
    }
    // The spare: the first one after the base record.
    for (size_t i = 0; i < records_.size(); i++) {
      if (records_[i] > base) {
        Free(records_[i]);
        records_.erase(records_.begin() + static_cast<ptrdiff_t>(i));
        break;
      }
    }
    ntfs_volume_settle(vol);
    EXPECT_EQ(0, ntfs_cluster_alloc(vol, 0, vol->nr_free_clusters, -1, DATA_ZONE, false, &clusters_));
  }
  ~FullVolume() {
    if (clusters_.elements != 0) {
      EXPECT_EQ(0, ntfs_cluster_free_from_rl(vol_, clusters_.rl, 0, -1, nullptr));
    }
    ntfs_rl_free(&clusters_);
    for (uint64_t no : records_) Free(no);
  }
  size_t records() const { return records_.size(); }

 private:
  void Free(uint64_t no) {
    ntfs_inode* ni = nullptr;
    ntfs_mft_record* m = nullptr;
    ASSERT_EQ(0, ntfs_extent_mft_record_map_ext(vol_->root_ni, ntfs_mref_make(no, 0), &ni, &m, false));
    EXPECT_EQ(0, ntfs_extent_mft_record_free(vol_->root_ni, ni, m));
  }

  ntfs_volume* vol_;
  ntfs_runlist clusters_{};
  std::vector<uint64_t> records_;
};

// With one MFT record and no cluster left, the attribute list that an
// insert needs cannot be made: s1 leaves the 4 KiB base record (two
// $FILE_NAMEs, a security descriptor, data) room for neither s2 nor the
// list; the first $FILE_NAME moved out takes the last MFT record, the
// second finds none, the list gets no cluster either, and the record that
// moved comes back -- ENOSPC, and the file as it was (no list, its records
// in its base record).
TEST_F(DriverAttrSpreadTest, AFullVolumeMovesTheRecordsBackWhenNoListCanBeMade) {
  Load("sector4k");
  ASSERT_EQ(0, WithAttr("files/size-100.bin", "s1", [&](ntfs_inode* base, ntfs_inode*) {
              return InsertStream(base, "s1", std::string(3350, 'p'));
            }));
  WriteOut();
  ASSERT_FALSE(HasList());
  EXPECT_EQ(Q_ENOSPC, WithAttr("files/size-100.bin", "s2", [&](ntfs_inode* base, ntfs_inode*) {
              FullVolume full(base->vol, base->mft_no);
              EXPECT_GT(full.records(), 0u);
              return InsertStream(base, "s2", std::string(200, 'q'));
            }));
  EXPECT_FALSE(errors_);
  WriteOut();
  ExpectConsistent();
  EXPECT_FALSE(HasList());
  EXPECT_EQ(std::string(3350, 'p'), Cat("files/size-100.bin", "s1"));
  int records = -1;
  InfoRuns("s2", &records);
  EXPECT_EQ(0, records);
}

}  // namespace
