// The reader against every fixture image: the names, sizes, link counts,
// times, named streams, link targets and contents that ntfs-3g wrote.
//
// Two oracles: the image's manifest (what was written: paths as given,
// content digests, streams, link targets, DOS names, explicit times), and an
// ntfs-3g mount of the same image, read-only (sizes, link counts and times
// as ntfs-3g reads them back).  Names are compared after the reader's own
// normalisation (composed, private-use mapping) of both sides.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "QuillmereNTFSModule/ntfs_session.h"
#include "platform/fskit/fskit_resource.h"
#include "ntfs/reader/ntfs_rd_data.h"
#include "ntfs/reader/ntfs_rd_dir.h"
#include "ntfs/reader/ntfs_rd_names.h"
#include "ntfs/reader/ntfs_rd_stat.h"
#include "tests/support/test_support.h"

namespace {

using json = nlohmann::json;
using qm::module::NTFSSession;

// A name as a key: the NTFS units a lookup would ask for (composed, mapped).
std::u16string Key(ntfs_reader* r, const std::string& utf8) {
  uint16_t units[255];
  uint32_t n = 255;
  if (ntfs_rd_utf16(r, utf8.c_str(), units, &n) != 0) return u"<unconvertible:" + std::u16string(utf8.begin(), utf8.end()) + u">";
  return std::u16string(units, units + n);
}

std::u16string PathKey(ntfs_reader* r, const std::string& path) {
  std::u16string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (!out.empty()) out += u'/';
    out += Key(r, path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// What a listing gave for one name.
struct Listed {
  uint64_t reference;
  uint32_t attributes;
  bool dir;
};

struct Named {
  std::string name;
  uint64_t reference;
  uint32_t attributes;
};

int Collect(void* handler, const ntfs_rd_dirent* d, uint64_t, uint64_t) {
  static_cast<std::vector<Named>*>(handler)->push_back({d->name, d->reference, d->attributes});
  return 0;
}

// Lists a directory tree: path (as listed) -> entry.  Reparse-point
// directories (junctions, directory symlinks) are not entered.
void ListTree(ntfs_reader* r, uint64_t dir, const std::string& prefix, std::map<std::string, Listed>* out) {
  std::vector<Named> entries;
  uint64_t cookie = 0;
  ASSERT_EQ(ntfs_rd_readdir_batch(r, dir, &cookie, Collect, &entries), Q_ENOENT) << prefix;
  EXPECT_EQ(cookie, NTFS_RD_COOKIE_END);
  for (const auto& d : entries) {
    std::string path = prefix.empty() ? d.name : prefix + "/" + d.name;
    bool dir_entry = d.attributes & 0x10000000;
    ASSERT_TRUE(out->emplace(path, Listed{d.reference, d.attributes, dir_entry}).second) << "listed twice: " << path;
    if (dir_entry && !(d.attributes & 0x400)) ListTree(r, d.reference, path, out);
  }
}

std::string ReadAll(ntfs_reader* r, uint64_t ref, uint64_t size, int* err) {
  std::string data;
  std::string buf(size < (1u << 20) ? size + 1 : (1u << 20), '\0');
  uint64_t off = 0, done = 0;
  for (;;) {
    *err = qntfs_file_read(r, ref, off, buf.data(), buf.size(), &done);
    if (*err || done == 0) return data;
    data.append(buf.data(), done);
    off += done;
  }
}

std::string Xattr(ntfs_reader* r, uint64_t ref, const std::string& name, int* err) {
  uint64_t len = 0;
  *err = ntfs_rd_getxattr(r, ref, name.c_str(), nullptr, &len);
  if (*err) return "";
  std::string v(len, '\0');
  *err = ntfs_rd_getxattr(r, ref, name.c_str(), v.data(), &len);
  v.resize(len);
  return v;
}

std::set<std::string> XattrNames(ntfs_reader* r, uint64_t ref) {
  uint64_t len = 0;
  std::set<std::string> out;
  if (ntfs_rd_listxattr(r, ref, nullptr, &len) != 0) return out;
  std::vector<char> buf(len + 1);
  EXPECT_EQ(ntfs_rd_listxattr(r, ref, buf.data(), &len), 0);
  for (uint64_t i = 0; i < len; i += std::strlen(buf.data() + i) + 1) out.insert(buf.data() + i);
  return out;
}

// An ntfs-3g read-only mount for the life of the object.  It mounts a
// private copy: ntfs-3g holds the image it mounts exclusively, so that the
// ntfs-3g tools of tests running beside this one could not open the shared
// image.
class Ntfs3gMount {
 public:
  explicit Ntfs3gMount(const std::string& image) {
    dir_ = "/tmp/qm-interop-" + std::to_string(getpid());
    ::mkdir(dir_.c_str(), 0755);
    const std::string copy = copy_dir_.Join("image.img");
    qm::testing::CopySparse(image, copy);
    auto r = qm::testing::RunCommand({"ntfs-3g", "-o", "ro", copy, dir_});
    ok_ = r.exit_code == 0;
    error_ = r.err;
  }
  ~Ntfs3gMount() {
    if (ok_) qm::testing::RunCommand({"umount", dir_});
    ::rmdir(dir_.c_str());
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }

 private:
  qm::testing::TempDir copy_dir_;
  std::string dir_;
  std::string error_;
  bool ok_ = false;
};

// What ntfs-3g lists, recursively (names as it shows them).
void ListMount(const std::string& root, const std::string& rel, std::vector<std::string>* out) {
  DIR* d = ::opendir((root + "/" + rel).c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (rel.empty() && (name == "$RECYCLE.BIN" || name == "System Volume Information")) continue;
    std::string path = rel.empty() ? name : rel + "/" + name;
    out->push_back(path);
    struct stat st;
    if (::lstat((root + "/" + path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ListMount(root, path, out);
  }
  ::closedir(d);
}

class ImageTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    image_ = qm::testing::FixturePath(GetParam());
    manifest_ = &qm::testing::Manifest(GetParam());
    auto dev = qm::fskit::FileBlockDeviceResource::Open(image_, {});
    ASSERT_TRUE(dev.ok()) << dev.error().description();
    auto opened = NTFSSession::Open(dev.value());
    ASSERT_NE(opened.session, nullptr) << opened.error;
    session_ = opened.session;
    r_ = session_->core();
  }

  std::string image_;
  const json* manifest_ = nullptr;
  std::shared_ptr<NTFSSession> session_;
  ntfs_reader* r_ = nullptr;
};

TEST_P(ImageTest, VolumeFactsMatchTheManifest) {
  const json& g = (*manifest_)["geometry"];
  EXPECT_EQ(session_->name(), g["label"].get<std::string>());
  EXPECT_EQ(session_->info().cluster_size, g["cluster_size"].get<uint32_t>());
  EXPECT_EQ(session_->info().sector_size, g["sector_size"].get<uint32_t>());
  char serial[17];
  std::snprintf(serial, sizeof(serial), "%016llX", static_cast<unsigned long long>(session_->info().serial));
  EXPECT_EQ(serial, g["serial"].get<std::string>());
  EXPECT_EQ(session_->info().flags & 1, 0);
}

// Every path written is listed, and nothing else; every path, as given and
// as shown, resolves to the entry listed.
TEST_P(ImageTest, ListsExactlyWhatWasWrittenAndFindsItByName) {
  std::map<std::string, Listed> listed;
  ListTree(r_, NTFS_RD_ROOT, "", &listed);
  std::multiset<std::u16string> got, want;
  std::map<std::u16string, uint64_t> ref_by_key;
  for (const auto& [path, l] : listed) {
    got.insert(PathKey(r_, path));
    ref_by_key[PathKey(r_, path)] = l.reference;
  }
  // Every path is resolved on small images; on large ones a sample, and
  // every path that is not plain ASCII.
  const auto& entries = (*manifest_)["entries"];
  const size_t step = entries.size() > 5000 ? 17 : 1;
  size_t i = 0;
  for (const auto& e : entries) {
    const std::string path = e["path"];
    want.insert(PathKey(r_, e.value("shown_path", path)));
    bool ascii = std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (i++ % step != 0 && ascii && !e.contains("pua")) continue;
    for (const std::string& p : {path, e.value("shown_path", path)}) {
      uint64_t ref = 0;
      ASSERT_EQ(ntfs_rd_resolve(r_, p.c_str(), &ref), 0) << p;
      EXPECT_EQ(ref, ref_by_key[PathKey(r_, e.value("shown_path", path))]) << p;
    }
  }
  EXPECT_EQ(got, want);
  // Every name a listing shows is found again by that very name, and leads
  // to the entry listed (names with control or forbidden characters, stored
  // plain or through private-use units, included); on large images a sample
  // of the plain ASCII names.
  size_t k = 0;
  for (const auto& [path, l] : listed) {
    bool plain = std::all_of(path.begin(), path.end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return u >= 0x20 && u < 0x80 && !std::strchr("\"*:<>?\\|", c);
    });
    if (k++ % step != 0 && plain) continue;
    uint64_t found = 0;
    ASSERT_EQ(ntfs_rd_resolve(r_, path.c_str(), &found), 0) << "listed but not found: " << path;
    EXPECT_EQ(found, l.reference) << path;
  }
  // Lookups are case-insensitive through the upcase table: an upper-case
  // form of an ASCII name finds the file (when no other name is equal so).
  uint64_t ref = 0;
  for (const auto& [path, l] : listed) {
    std::string upper = path;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == path || path.find("case/") != std::string::npos) continue;
    ASSERT_EQ(ntfs_rd_resolve(r_, upper.c_str(), &ref), 0) << upper;
    break;
  }
}

// Contents, sizes, streams, links, targets, times and flags of every entry.
TEST_P(ImageTest, EntriesMatchWhatWasWritten) {
  const json& m = *manifest_;
  std::map<std::string, std::vector<std::string>> groups;
  for (auto& [id, paths] : m["link_groups"].items()) groups[id] = paths.get<std::vector<std::string>>();
  std::map<std::string, Listed> listed;
  ListTree(r_, NTFS_RD_ROOT, "", &listed);
  std::map<std::u16string, uint64_t> ref_by_key;
  for (const auto& [path, l] : listed) ref_by_key[PathKey(r_, path)] = l.reference;
  for (const auto& e : m["entries"]) {
    const std::string path = e["path"];
    SCOPED_TRACE(path);
    auto found = ref_by_key.find(PathKey(r_, e.value("shown_path", path)));
    ASSERT_NE(found, ref_by_key.end());
    const uint64_t ref = found->second;
    ntfs_rd_stat st{};
    ASSERT_EQ(ntfs_rd_entry_get(r_, ref, &st, nullptr), 0);
    const std::string type = e["type"];
    const json* rp = e.contains("reparse") ? &e["reparse"] : nullptr;
    const std::string kind = rp ? (*rp)["kind"].get<std::string>() : "";
    // ntfs-3g's own symbolic links (an Interix system file) read as links too.
    const bool ntfs3g_link = e.value("kind", std::string()) == "ntfs-3g";
    if (type == "dir") {
      EXPECT_EQ(st.mode, rp && kind == "symlink" ? NTFS_RD_MODE_SYMLINK : NTFS_RD_MODE_DIR);
    } else if (kind == "symlink" || kind == "lx_symlink" || e.contains("finder_symlink") || ntfs3g_link) {
      EXPECT_EQ(st.mode, NTFS_RD_MODE_SYMLINK);
    } else {
      EXPECT_EQ(st.mode, NTFS_RD_MODE_FILE);
    }
    if (st.mode == NTFS_RD_MODE_SYMLINK) {
      std::string want = e.contains("finder_symlink") ? e["finder_symlink"].get<std::string>()
                         : rp != nullptr              ? (*rp)["target"].get<std::string>()
                                                      : e.value("target", std::string());
      char buf[1100];
      uint64_t len = 0;
      ASSERT_EQ(ntfs_rd_readlink(r_, ref, buf, sizeof(buf), &len), 0);
      EXPECT_EQ(std::string(buf, len), want);
      EXPECT_EQ(st.size, want.size());
    } else if (kind == "offline") {
      // The data of an offline file lives elsewhere: no zeros are invented.
      int err = 0;
      ReadAll(r_, ref, st.size, &err);
      EXPECT_EQ(err, Q_EIO);
    } else if (type != "dir" && e.contains("sha256")) {
      int err = 0;
      std::string data = ReadAll(r_, ref, st.size, &err);
      ASSERT_EQ(err, 0);
      EXPECT_EQ(data.size(), e["size"].get<uint64_t>());
      EXPECT_EQ(st.size, e["size"].get<uint64_t>());
      EXPECT_EQ(qm::testing::Sha256Hex(data), e["sha256"].get<std::string>());
    }
    if (e.contains("link_group")) {
      const auto& names = groups[e["link_group"].get<std::string>()];
      EXPECT_EQ(st.nlink, names.size());
      for (const auto& other : names) EXPECT_EQ(ref_by_key[PathKey(r_, other)], ref) << other;
    } else if (type != "dir" && !e.contains("dos_name")) {
      EXPECT_EQ(st.nlink, 1u);
    }
    if (e.value("compressed", false)) {
      EXPECT_TRUE(st.compressed);
    }
    if (e.value("sparse", false)) {
      EXPECT_TRUE(st.sparse);
    }
    if (e.contains("attributes")) {
      uint32_t bits = static_cast<uint32_t>(std::stoul(e["attributes"].get<std::string>(), nullptr, 16));
      if (type == "dir") bits &= ~0x10u;  // the directory bit lives in $FILE_NAME, not here
      EXPECT_EQ(st.attributes & bits, bits);
    }
    if (e.contains("times")) {
      const json& t = e["times"];
      EXPECT_EQ(st.mtime_ns, t["mtime_ns"].get<int64_t>());
      EXPECT_EQ(st.atime_ns, t["atime_ns"].get<int64_t>());
      EXPECT_EQ(st.birthtime_ns, t["crtime_ns"].get<int64_t>());
    }
    if (e.contains("dos_name")) {
      size_t slash = path.rfind('/');
      std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
      uint64_t pref = NTFS_RD_ROOT;
      ASSERT_EQ(ntfs_rd_resolve(r_, parent.c_str(), &pref), 0);
      ntfs_rd_dirent d;
      ASSERT_EQ(ntfs_rd_lookup(r_, pref, e["dos_name"].get<std::string>().c_str(), &d), 0);
      EXPECT_EQ(d.reference, ref);
      EXPECT_EQ(std::string(d.name), path.substr(slash + 1));
      EXPECT_NE(d.namespace_id, 2);
    }
    // Named streams.
    std::set<std::string> names = XattrNames(r_, ref);
    for (const auto& s : e.value("streams", json::array())) {
      const std::string name = s["name"];
      SCOPED_TRACE(name);
      if (name == "AFP_AfpInfo" || (name == "WofCompressedData" && kind == "wof")) {
        EXPECT_EQ(names.count(name), 0u);
        continue;
      }
      std::string shown = name == "AFP_Resource" ? "com.apple.ResourceFork" : name;
      if (name == "AFP_Resource" && s["size"].get<uint64_t>() == 0) continue;
      EXPECT_EQ(names.count(shown), 1u);
      int err = 0;
      std::string v = Xattr(r_, ref, shown, &err);
      ASSERT_EQ(err, 0);
      EXPECT_EQ(v.size(), s["size"].get<uint64_t>());
      EXPECT_EQ(qm::testing::Sha256Hex(v), s["sha256"].get<std::string>());
    }
  }
}

// Sizes, link counts and times as an ntfs-3g mount of the same image shows
// them, for every entry both list.
TEST_P(ImageTest, StatusMatchesAnNtfs3gMount) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  Ntfs3gMount mnt(image_);
  ASSERT_TRUE(mnt.ok()) << mnt.error();
  std::vector<std::string> paths;
  ListMount(mnt.Path(""), "", &paths);
  std::map<std::u16string, std::string> theirs;
  for (const auto& p : paths) theirs[PathKey(r_, p)] = p;
  std::map<std::string, Listed> listed;
  ListTree(r_, NTFS_RD_ROOT, "", &listed);
  size_t compared = 0;
  for (const auto& [path, l] : listed) {
    auto it = theirs.find(PathKey(r_, path));
    ASSERT_NE(it, theirs.end()) << "ntfs-3g does not list " << path;
    SCOPED_TRACE(path);
    struct stat their;
    if (::lstat(mnt.Path(it->second).c_str(), &their) != 0) continue;  // e.g. reparse points it cannot read
    ntfs_rd_stat st{};
    ASSERT_EQ(ntfs_rd_entry_get(r_, l.reference, &st, nullptr), 0);
    auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
    // ntfs-3g drops the fraction of times before 1970 (it truncates towards
    // zero); the manifest test checks those exactly.
    auto same_time = [&](int64_t ours, const timespec& t) {
      if (ours < 0) {
        EXPECT_EQ(ours / 1000000000, static_cast<int64_t>(t.tv_sec));
      } else {
        EXPECT_EQ(ours, ns(t));
      }
    };
    same_time(st.mtime_ns, their.st_mtim);
    same_time(st.atime_ns, their.st_atim);
    same_time(st.ctime_ns, their.st_ctim);
    if (S_ISREG(their.st_mode) && st.mode == NTFS_RD_MODE_FILE) {
      EXPECT_EQ(st.size, static_cast<uint64_t>(their.st_size));
      EXPECT_EQ(st.nlink, static_cast<uint32_t>(their.st_nlink));
    }
    if (S_ISDIR(their.st_mode)) {
      EXPECT_EQ(st.mode, NTFS_RD_MODE_DIR);
    }
    compared++;
  }
  EXPECT_GT(compared, 0u);
}

INSTANTIATE_TEST_SUITE_P(Images, ImageTest,
                         ::testing::Values("rich", "plain", "fragmented", "bigdir", "hiber", "hiber-wake",
                                           "hiber-zero", "hiber-short", "c512", "c1k", "c2k", "c8k", "c64k",
                                           "c128k", "sector4k"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string n = info.param;
                           for (char& c : n) {
                             if (c == '-') c = '_';
                           }
                           return n;
                         });

}  // namespace
