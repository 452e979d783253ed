// The layer's file calls over a small file system of the test's own: a root
// directory of named files whose operations record what they were asked.

#include "kvfs/kvfs_fileops.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kvfs/kpi/uio.h"
#include "kvfs/kpi/vnode_attr.h"
#include "kvfs/kshim.h"
#include "kvfs/kshim_objects.h"
#include "kvfs/kshim_testing.h"
#include "kvfs/kvfs_host.h"
#include "platform/errno/qerrno.h"

namespace {

// The file system: the root (fileno 2) holds files "f0".."f<n-1>" (fileno
// 10 + i), each holding its own name as data; "link" is a symbolic link and
// "d" a directory.  Names in g_gone are not found; the changing operations
// record what they were asked in g_calls.
struct Node {
  uint32_t fileno;
  vtype type;
};

vnop_handler_t* g_vector = nullptr;
mount_t g_mp = nullptr;
int g_files = 5;
std::vector<uint32_t> g_lookup_flags;  // cn_flags of every lookup asked
std::set<std::string> g_gone;          // names removed
std::vector<std::string> g_calls;      // "op name type mode" of the changing operations
bool g_remove_takes = true;            // false: a remove answers 0 but the name stays
bool g_untyped = false;                // Readdir lists without types, and "link", "d" and "gone" last

vnode_t MakeVnode(uint32_t fileno, vtype type, vnode_t parent) {
  auto* n = new Node{fileno, type};
  vnode_fsparam p{};
  p.vnfs_mp = g_mp;
  p.vnfs_vtype = type;
  p.vnfs_dvp = parent;
  p.vnfs_fsnode = n;
  p.vnfs_vops = g_vector;
  p.vnfs_markroot = fileno == 2;
  p.vnfs_filesize = 0;
  vnode_t vp = nullptr;
  EXPECT_EQ(0, vnode_create(VNCREATE_FLAVOR, sizeof p, &p, &vp));
  return vp;
}

Node* N(vnode_t vp) { return static_cast<Node*>(vnode_fsnode(vp)); }

std::string FileName(uint32_t i) { return "f" + std::to_string(i); }

int Lookup(vnop_lookup_args* a) {
  g_lookup_flags.push_back(a->a_cnp->cn_flags);
  const std::string name(a->a_cnp->cn_nameptr, static_cast<size_t>(a->a_cnp->cn_namelen));
  const uint32_t op = a->a_cnp->cn_nameiop;
  if (g_gone.count(name)) return op == CREATE || op == RENAME ? Q_EJUSTRETURN : Q_ENOENT;
  if (name == "..") {
    *a->a_vpp = a->a_dvp;
    return vnode_get(a->a_dvp);
  }
  for (int i = 0; i < g_files; i++) {
    if (name == FileName(static_cast<uint32_t>(i))) {
      *a->a_vpp = MakeVnode(10 + static_cast<uint32_t>(i), VREG, a->a_dvp);
      return 0;
    }
  }
  if (name == "link") {
    *a->a_vpp = MakeVnode(9, VLNK, a->a_dvp);
    return 0;
  }
  if (name == "d") {
    *a->a_vpp = MakeVnode(8, VDIR, a->a_dvp);
    return 0;
  }
  return op == CREATE || op == RENAME ? Q_EJUSTRETURN : Q_ENOENT;
}

std::string CnName(const componentname* cn) {
  return std::string(cn->cn_nameptr, static_cast<size_t>(cn->cn_namelen));
}

// create, mkdir and symlink: record the request, answer a new vnode.
int Make(vnode_t dvp, vnode_t* vpp, componentname* cn, vnode_attr* va, const char* what) {
  g_calls.push_back(std::string(what) + " " + CnName(cn) + " " + std::to_string(cn->cn_nameiop) + " " +
                    std::to_string(va->va_type) + " " + std::to_string(va->va_mode));
  *vpp = MakeVnode(50, va->va_type, dvp);
  return 0;
}
int Create(vnop_create_args* a) { return Make(a->a_dvp, a->a_vpp, a->a_cnp, a->a_vap, "create"); }
int Mkdir(vnop_mkdir_args* a) { return Make(a->a_dvp, a->a_vpp, a->a_cnp, a->a_vap, "mkdir"); }
int Symlink(vnop_symlink_args* a) {
  g_calls.push_back(std::string("target ") + a->a_target);
  return Make(a->a_dvp, a->a_vpp, a->a_cnp, a->a_vap, "symlink");
}
int Remove(vnop_remove_args* a) {
  g_calls.push_back("remove " + CnName(a->a_cnp) + " " + std::to_string(a->a_cnp->cn_nameiop));
  if (g_remove_takes) g_gone.insert(CnName(a->a_cnp));
  return 0;
}
int Rmdir(vnop_rmdir_args* a) {
  g_calls.push_back("rmdir " + CnName(a->a_cnp));
  g_gone.insert(CnName(a->a_cnp));
  return 0;
}
int Rename(vnop_rename_args* a) {
  g_calls.push_back("rename " + CnName(a->a_fcnp) + " " + std::to_string(a->a_fcnp->cn_nameiop) + " " +
                    CnName(a->a_tcnp) + " " + std::to_string(a->a_tcnp->cn_nameiop) + " " +
                    (a->a_tvp != nullptr ? "over" : "new"));
  return 0;
}
int Link(vnop_link_args* a) {
  g_calls.push_back("link " + CnName(a->a_cnp) + " " + std::to_string(a->a_cnp->cn_nameiop));
  return 0;
}
// Stores at most 4 bytes of a value.
int Setxattr(vnop_setxattr_args* a) {
  g_calls.push_back(std::string("setxattr ") + a->a_name + " " + std::to_string(a->a_options));
  char buf[4];
  const int64_t n = uio_resid(a->a_uio) < 4 ? uio_resid(a->a_uio) : 4;
  return uiomove(buf, static_cast<int>(n), a->a_uio);
}
int Removexattr(vnop_removexattr_args* a) {
  g_calls.push_back(std::string("removexattr ") + a->a_name + " " + std::to_string(a->a_options));
  return 0;
}

// Cookie = index of the next entry; one extended record per entry (the
// layer asks for them).
int Readdir(vnop_readdir_args* a) {
  if (a->a_flags != VNODE_READDIR_EXTENDED) return Q_ENOTSUP;
  static const char* const kExtra[] = {"link", "d", "gone"};
  const int64_t count = g_files + (g_untyped ? 3 : 0);
  int64_t i = uio_offset(a->a_uio);
  *a->a_numdirent = 0;
  for (; i < count; i++) {
    const std::string name = i < g_files ? FileName(static_cast<uint32_t>(i)) : kExtra[i - g_files];
    uint8_t rec[64] = {};
    const uint16_t reclen = static_cast<uint16_t>(DIRENTRY_RECLEN(name.size()));
    if (uio_resid(a->a_uio) < reclen) break;
    const uint64_t fileno = 10 + static_cast<uint64_t>(i);
    const uint16_t namlen = static_cast<uint16_t>(name.size());
    std::memcpy(rec, &fileno, 8);
    std::memcpy(rec + 16, &reclen, 2);
    std::memcpy(rec + 18, &namlen, 2);
    rec[20] = g_untyped ? KVFS_DT_UNKNOWN : KVFS_DT_REG;
    std::memcpy(rec + DIRENTRY_NAME_OFFSET, name.data(), name.size());
    const int64_t off = uio_offset(a->a_uio);
    uiomove(reinterpret_cast<char*>(rec), reclen, a->a_uio);
    uio_setoffset(a->a_uio, off + 1);  // the cookie counts entries, not bytes
    ++*a->a_numdirent;
  }
  *a->a_eofflag = i >= count;
  return 0;
}

int Read(vnop_read_args* a) {
  const std::string data = FileName(N(a->a_vp)->fileno - 10);
  const int64_t off = uio_offset(a->a_uio);
  if (off >= static_cast<int64_t>(data.size())) return 0;
  return uiomove(data.data() + off, static_cast<int>(data.size() - static_cast<size_t>(off)),
                 a->a_uio);
}

int Getattr(vnop_getattr_args* a) {
  vnode_attr* va = a->a_vap;
  va->va_fileid = N(a->a_vp)->fileno;
  va->va_parentid = 2;
  va->va_nlink = 1;
  va->va_mode = 0100644;  // type bits here are ignored: the vnode's type counts
  va->va_data_size = 7;
  va->va_modify_time = {100, 5};
  va->va_supported = va->va_active;
  return 0;
}

int Readlink(vnop_readlink_args* a) {
  static const char target[] = "f1";
  return uiomove(target, 2, a->a_uio);
}

int Listxattr(vnop_listxattr_args* a) {
  static const char names[] = "one\0two";
  if (a->a_uio == nullptr) {
    *a->a_size = sizeof(names);
    return 0;
  }
  if (uio_resid(a->a_uio) < static_cast<int64_t>(sizeof(names))) return Q_ERANGE;
  return uiomove(names, sizeof(names), a->a_uio);
}

int Reclaim(vnop_reclaim_args* a) {
  delete N(a->a_vp);
  vnode_clearfsnode(a->a_vp);
  return 0;
}

const vnodeopv_entry_desc kEntries[] = {
    {&vnop_default_desc, kshim_vop_enotsup},
    VNOP_ENTRY(lookup, Lookup),
    VNOP_ENTRY(readdir, Readdir),
    VNOP_ENTRY(read, Read),
    VNOP_ENTRY(getattr, Getattr),
    VNOP_ENTRY(readlink, Readlink),
    VNOP_ENTRY(listxattr, Listxattr),
    VNOP_ENTRY(reclaim, Reclaim),
    VNOP_ENTRY(create, Create),
    VNOP_ENTRY(mkdir, Mkdir),
    VNOP_ENTRY(symlink, Symlink),
    VNOP_ENTRY(remove, Remove),
    VNOP_ENTRY(rmdir, Rmdir),
    VNOP_ENTRY(rename, Rename),
    VNOP_ENTRY(link, Link),
    VNOP_ENTRY(setxattr, Setxattr),
    VNOP_ENTRY(removexattr, Removexattr),
    {&vnop_inactive_desc, kshim_vop_nop},
    {nullptr, nullptr},
};
vnodeopv_desc g_opv = {&g_vector, kEntries};
vnodeopv_desc* g_opvs[] = {&g_opv};
vfsops g_vfsops{};

class KvfsFileopsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vfs_fsentry fe{};
    fe.vfe_vfsops = &g_vfsops;
    fe.vfe_vopcnt = 1;
    fe.vfe_opvdescs = g_opvs;
    std::strncpy(fe.vfe_fsname, "listfs", sizeof fe.vfe_fsname - 1);
    vfstable_t handle;
    ASSERT_EQ(0, vfs_fsadd(&fe, &handle));
    g_mp = kshim_mount_alloc();
  }
  void SetUp() override {
    kvfs_set_fatal_mode(1);
    kshim_fatal_test_reset();
    g_files = 5;
    g_lookup_flags.clear();
    g_calls.clear();
    g_remove_takes = true;
    g_untyped = false;
    g_gone = {"gone"};  // listed by an untyped Readdir, never found
    root_ = MakeVnode(2, VDIR, nullptr);
  }
  void TearDown() override { kvfs_put(root_); }

  vnode_t root_ = nullptr;
};

TEST_F(KvfsFileopsTest, LookupBuildsComponentNamesAndRefusesLongNames) {
  vnode_t vp = nullptr;
  ASSERT_EQ(kvfs_lookup(root_, ".", &vp), 0);
  EXPECT_EQ(vp, root_);  // "." answers the directory itself, with a new reference
  kvfs_put(vp);
  EXPECT_TRUE(g_lookup_flags.empty()) << "\".\" never reaches the file system";

  ASSERT_EQ(kvfs_lookup(root_, "..", &vp), 0);
  kvfs_put(vp);
  ASSERT_EQ(kvfs_lookup(root_, "f3", &vp), 0);
  EXPECT_EQ(N(vp)->fileno, 13u);
  kvfs_put(vp);
  ASSERT_EQ(g_lookup_flags.size(), 2u);
  EXPECT_EQ(g_lookup_flags[0], ISLASTCN | MAKEENTRY | ISDOTDOT);
  EXPECT_EQ(g_lookup_flags[1], ISLASTCN | MAKEENTRY);

  // The file system judges a name's length up to what a component buffer
  // holds (NTFS names reach 765 bytes of UTF-8); longer ones never reach it.
  EXPECT_EQ(kvfs_lookup(root_, std::string(765, 'x').c_str(), &vp), Q_ENOENT);
  EXPECT_EQ(kvfs_lookup(root_, std::string(1023, 'x').c_str(), &vp), Q_ENOENT);
  EXPECT_EQ(kvfs_lookup(root_, std::string(1024, 'x').c_str(), &vp), Q_ENAMETOOLONG);
  EXPECT_EQ(vp, nullptr);
  EXPECT_EQ(g_lookup_flags.size(), 4u) << "a 1024-byte name is refused before the lookup";
}

TEST_F(KvfsFileopsTest, ReadGetattrReadlinkAndXattrNames) {
  vnode_t vp = nullptr;
  ASSERT_EQ(kvfs_lookup(root_, "f4", &vp), 0);
  char buf[16] = {};
  uint64_t done = 0;
  ASSERT_EQ(kvfs_read(vp, 1, buf, sizeof buf, &done), 0);
  EXPECT_EQ(done, 1u);
  EXPECT_EQ(buf[0], '4');
  kvfs_attr a;
  ASSERT_EQ(kvfs_getattr(vp, &a), 0);
  EXPECT_EQ(a.fileid, 14u);
  EXPECT_EQ(a.mode, 0x8000u | 0644u);
  EXPECT_EQ(a.mtime.sec, 100);
  EXPECT_EQ(a.mtime.nsec, 5);
  size_t size = 0;
  ASSERT_EQ(kvfs_listxattr(vp, nullptr, 0, &size), 0);
  EXPECT_EQ(size, 8u);
  char names[8];
  ASSERT_EQ(kvfs_listxattr(vp, names, sizeof names, &size), 0);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(std::string(names + 4), "two");
  EXPECT_EQ(kvfs_listxattr(vp, names, 4, &size), Q_ERANGE);
  EXPECT_EQ(kvfs_getxattr(vp, "one", nullptr, 0, &size), Q_ENOTSUP) << "no handler: ENOTSUP";
  kvfs_put(vp);

  ASSERT_EQ(kvfs_lookup(root_, "link", &vp), 0);
  char target[8];
  size_t n = 0;
  ASSERT_EQ(kvfs_readlink(vp, target, sizeof target, &n), 0);
  EXPECT_EQ(std::string(target, n), "f1");
  kvfs_put(vp);
}

struct Seen {
  std::vector<std::string> names;
  size_t refuse_at = SIZE_MAX;  // refuse the entry with this index in `names`
};
int Collect(void* ctx, const char* name, uint8_t type, uint64_t fileno) {
  auto* s = static_cast<Seen*>(ctx);
  EXPECT_EQ(type, KVFS_DT_REG);
  EXPECT_EQ(fileno, 10u + std::stoul(std::string(name + 1)));
  if (s->names.size() == s->refuse_at) return 7;
  s->names.push_back(name);
  return 0;
}

TEST_F(KvfsFileopsTest, ReaddirAtResumesAtTheRefusedEntry) {
  g_files = 9;
  Seen whole;
  ASSERT_EQ(kvfs_readdir(root_, Collect, &whole), 0);
  ASSERT_EQ(whole.names.size(), 9u);
  Seen stop;
  stop.refuse_at = 4;
  EXPECT_EQ(kvfs_readdir(root_, Collect, &stop), 7) << "the callback's answer ends the call";

  // Refuse the third entry: the next call starts with it.
  Seen first;
  first.refuse_at = 2;
  uint64_t next = 0;
  int end = 0;
  ASSERT_EQ(kvfs_readdir_at(root_, 0, Collect, &first, &next, &end), 0);
  EXPECT_EQ(first.names, (std::vector<std::string>{"f0", "f1"}));
  EXPECT_EQ(end, 0);
  Seen rest;
  ASSERT_EQ(kvfs_readdir_at(root_, next, Collect, &rest, &next, &end), 0);
  EXPECT_EQ(rest.names.front(), "f2");
  EXPECT_EQ(rest.names.size(), 7u);
  EXPECT_EQ(end, 1);
  // Refusing the very first entry leaves the cookie where it was.
  Seen none;
  none.refuse_at = 0;
  ASSERT_EQ(kvfs_readdir_at(root_, 3, Collect, &none, &next, &end), 0);
  EXPECT_EQ(next, 3u);
  EXPECT_EQ(end, 0);
}

// A file system may list an entry without its type (NTFS lists reparse
// points and short files so: they may be links or special files): the layer
// gives each the type of its vnode, as lstat would, and leaves unknown only
// an entry whose lookup fails.
TEST_F(KvfsFileopsTest, UntypedEntriesAreListedWithTheirVnodesTypes) {
  g_files = 2;
  g_untyped = true;
  std::map<std::string, uint8_t> types;
  auto collect = [](void* ctx, const char* name, uint8_t type, uint64_t) {
    (*static_cast<std::map<std::string, uint8_t>*>(ctx))[name] = type;
    return 0;
  };
  ASSERT_EQ(kvfs_readdir(root_, collect, &types), 0);
  const std::map<std::string, uint8_t> want = {{"f0", KVFS_DT_REG}, {"f1", KVFS_DT_REG}, {"link", KVFS_DT_LNK},
                                               {"d", KVFS_DT_DIR}, {"gone", KVFS_DT_UNKNOWN}};
  EXPECT_EQ(types, want);
  types.clear();
  uint64_t next = 0;
  int end = 0;
  ASSERT_EQ(kvfs_readdir_at(root_, 0, collect, &types, &next, &end), 0);
  EXPECT_EQ(types, want);
  EXPECT_EQ(end, 1);
}

TEST_F(KvfsFileopsTest, CreateCallsLookFirstAndNameTypeAndMode) {
  vnode_t vp = nullptr;
  EXPECT_EQ(kvfs_create(root_, "f1", 0644, &vp), Q_EEXIST) << "an existing name is left alone";
  EXPECT_EQ(vp, nullptr);
  EXPECT_EQ(kvfs_mkdir(root_, std::string(1024, 'x').c_str(), 0755, &vp), Q_ENAMETOOLONG);
  EXPECT_TRUE(g_calls.empty());

  ASSERT_EQ(kvfs_create(root_, "new", 0104644, &vp), 0);
  EXPECT_EQ(N(vp)->type, VREG);
  kvfs_put(vp);
  ASSERT_EQ(kvfs_mkdir(root_, "dir", 0750, &vp), 0);
  kvfs_put(vp);
  ASSERT_EQ(kvfs_symlink(root_, "ln", "f1", &vp), 0);
  kvfs_put(vp);
  // The operation gets the CREATE component, the type, and only the low 12
  // mode bits; symbolic links get 0755.
  const std::vector<std::string> want = {
      "create new 1 " + std::to_string(VREG) + " " + std::to_string(04644),
      "mkdir dir 1 " + std::to_string(VDIR) + " " + std::to_string(0750),
      "target f1",
      "symlink ln 1 " + std::to_string(VLNK) + " " + std::to_string(0755),
  };
  EXPECT_EQ(g_calls, want);

  g_calls.clear();
  EXPECT_EQ(kvfs_link(root_, root_, "f2"), Q_EEXIST);
  ASSERT_EQ(kvfs_link(root_, root_, "other"), 0);
  EXPECT_EQ(g_calls, std::vector<std::string>{"link other 1"});
}

TEST_F(KvfsFileopsTest, RemoveRmdirAndRenameCheckKindsAndTargets) {
  EXPECT_EQ(kvfs_remove(root_, "d"), Q_EPERM) << "remove of a directory";
  EXPECT_EQ(kvfs_rmdir(root_, "f2"), Q_ENOTDIR) << "rmdir of a file";
  EXPECT_EQ(kvfs_remove(root_, "absent"), Q_ENOENT);
  EXPECT_TRUE(g_calls.empty());

  const uint64_t mismatches = kvfs_remove_mismatches();
  ASSERT_EQ(kvfs_remove(root_, "f2"), 0);
  ASSERT_EQ(kvfs_rmdir(root_, "d"), 0);
  EXPECT_EQ(kvfs_remove_mismatches(), mismatches);
  // A removal that answers 0 but leaves the name findable is counted; the
  // answer stays 0.
  g_remove_takes = false;
  ASSERT_EQ(kvfs_remove(root_, "f3"), 0);
  EXPECT_EQ(kvfs_remove_mismatches(), mismatches + 1);

  ASSERT_EQ(kvfs_rename(root_, "f0", root_, "f1"), 0);
  ASSERT_EQ(kvfs_rename(root_, "f0", root_, "fresh"), 0);
  EXPECT_EQ(kvfs_rename(root_, "f2", root_, "x"), Q_ENOENT) << "a missing source";
  const std::vector<std::string> want = {
      "remove f2 2", "rmdir d", "remove f3 2", "rename f0 2 f1 3 over", "rename f0 2 fresh 3 new",
  };
  EXPECT_EQ(g_calls, want);
}

TEST_F(KvfsFileopsTest, SetxattrReportsShortStoresAndAddsNoSecurity) {
  vnode_t vp = nullptr;
  ASSERT_EQ(kvfs_lookup(root_, "f1", &vp), 0);
  EXPECT_EQ(kvfs_setxattr(vp, "user.a", "abcd", 4, 0x2), 0);
  EXPECT_EQ(kvfs_setxattr(vp, "user.b", "abcdef", 6, 0), Q_EIO) << "two bytes left over";
  EXPECT_EQ(kvfs_setxattr(vp, std::string(256, 'n').c_str(), "a", 1, 0), Q_ENAMETOOLONG);
  EXPECT_EQ(kvfs_removexattr(vp, "user.a"), 0);
  const std::vector<std::string> want = {"setxattr user.a 10", "setxattr user.b 8", "removexattr user.a 8"};
  EXPECT_EQ(g_calls, want);
  kvfs_put(vp);
}

TEST_F(KvfsFileopsTest, StaleVidsAndPoisonedVolumes) {
  vnode_t vp = nullptr;
  ASSERT_EQ(kvfs_lookup(root_, "f1", &vp), 0);
  const uint32_t vid = kvfs_vid(vp);
  EXPECT_EQ(kvfs_isdir(vp), 0);
  EXPECT_EQ(kvfs_isdir(root_), 1);
  vnode_recycle(vp);
  kvfs_put(vp);  // the last reference: reclaimed now
  EXPECT_EQ(kvfs_get(vp, vid), Q_ESTALE);

  ASSERT_EQ(kvfs_get(root_, kvfs_vid(root_)), 0);
  kvfs_put(root_);
  // A fatal poisons the volume: guarded calls answer EIO, put does nothing.
  EXPECT_EQ(kshim_guard(Q_EIO, []() -> int { panic("test poisoning"); }), Q_EIO);
  EXPECT_EQ(kvfs_lookup(root_, "f1", &vp), Q_EIO);
  EXPECT_EQ(kvfs_get(root_, kvfs_vid(root_)), Q_EIO);
  kvfs_put(root_);  // nothing: the volume is poisoned
  kshim_fatal_test_reset();
}

}  // namespace
