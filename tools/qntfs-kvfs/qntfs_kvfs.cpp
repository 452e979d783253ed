// qntfs-kvfs: look into an NTFS volume through the driver, mounted over the
// kernel emulation layer (kvfs_mount) and read through the layer's file calls.
//
//   qntfs-kvfs [--rw] IMAGE-OR-DEVICE ls    [PATH]   entries: type, size, name
//   qntfs-kvfs [--rw] IMAGE-OR-DEVICE stat  [PATH]   status, one "name value" per line
//   qntfs-kvfs [--rw] IMAGE-OR-DEVICE cat   PATH     contents to standard output
//   qntfs-kvfs [--rw] IMAGE-OR-DEVICE xattr [PATH]   extended attributes: name, size, sha256
//   qntfs-kvfs [--rw] IMAGE-OR-DEVICE walk  [PATH]   every entry below PATH, depth first
//                                                    in name order
//
// walk prints one line per entry: the path from the volume's root (UTF-8, as
// the volume shows it), a tab, the type (f, d, l; o for anything else), a
// tab, the size in bytes, a tab, the link count, a tab, and for a regular
// file the SHA-256 of its contents, for a symbolic link its target.  An entry
// that cannot be read is reported on standard error with its path and the
// error's text, and the walk goes on.
//
// The volume is mounted read-only unless --rw is given.  Exit status: 0, 1
// when anything failed, 2 for a usage error.  Standard output carries only
// the answers: the emulated kernel's own log lines, which it writes to
// standard output, are sent to standard error.

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kvfs/kshim_fatal.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr size_t kChunk = 1 << 20;

// Where the answers go (the process's standard output, set up in main).
FILE* g_out = stdout;

struct Args {
  bool rw = false;
  std::string image;
  std::string command;
  std::string path = "/";
};

const char kUsage[] = "usage: qntfs-kvfs [--rw] IMAGE-OR-DEVICE ls|stat|cat|xattr|walk [PATH]\n";

// Parses the command line; false for a usage error.
bool ParseArgs(int argc, char** argv, Args* a) {
  std::vector<std::string> pos;
  for (int i = 1; i < argc; i++) {
    const std::string s = argv[i];
    if (s == "--rw") {
      a->rw = true;
    } else if (s.size() > 1 && s[0] == '-' && s != "-") {
      return false;
    } else {
      pos.push_back(s);
    }
  }
  if (pos.size() < 2 || pos.size() > 3) return false;
  a->image = pos[0];
  a->command = pos[1];
  if (pos.size() == 3) a->path = pos[2];
  static const char* kCommands[] = {"ls", "stat", "cat", "xattr", "walk"};
  if (std::none_of(std::begin(kCommands), std::end(kCommands), [&](const char* c) { return a->command == c; })) {
    return false;
  }
  return a->command != "cat" || pos.size() == 3;
}

int Report(const std::string& what, int err) {
  std::fprintf(stderr, "qntfs-kvfs: %s: %s\n", what.c_str(), q_strerror(err));
  return 1;
}

std::string Hex(const unsigned char* d, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; i++) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

std::string Sha256(const uint8_t* p, size_t n) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(p, n, d, &len, EVP_sha256(), nullptr);
  return Hex(d, len);
}

// The SHA-256 of a file's contents, read in 1 MiB pieces.
int FileSha256(vnode* vp, uint64_t size, std::string* out) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kChunk]);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  int err = kvfs_open(vp, 0);
  if (err == 0) {
    uint64_t off = 0;
    while (off < size) {
      uint64_t done = 0;
      err = kvfs_read(vp, off, buf.get(), std::min<uint64_t>(kChunk, size - off), &done);
      if (err) break;
      if (done == 0) {
        err = Q_EIO;  // shorter than its size
        break;
      }
      EVP_DigestUpdate(ctx, buf.get(), done);
      off += done;
    }
    kvfs_close(vp, 0);
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, d, &len);
  EVP_MD_CTX_free(ctx);
  if (err == 0) *out = Hex(d, len);
  return err;
}

char TypeChar(uint32_t mode) {
  switch (mode & 0xF000) {
    case 0x8000: return 'f';
    case 0x4000: return 'd';
    case 0xA000: return 'l';
    default: return 'o';
  }
}

int Names(vnode* dir, std::vector<std::string>* names) {
  auto cb = [](void* ctx, const char* name, uint8_t, uint64_t) -> int {
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
      static_cast<std::vector<std::string>*>(ctx)->push_back(name);
    }
    return 0;
  };
  const int err = kvfs_readdir(dir, cb, names);
  std::sort(names->begin(), names->end());
  return err;
}

std::string Join(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "/" + name;
}

int Target(vnode* vp, std::string* out) {
  char buf[4096];
  size_t n = 0;
  const int err = kvfs_readlink(vp, buf, sizeof buf, &n);
  if (err == 0) out->assign(buf, n);
  return err;
}

int Walk(vnode* dir, const std::string& prefix) {
  std::vector<std::string> names;
  int rc = 0;
  int err = Names(dir, &names);
  if (err) return Report(prefix.empty() ? "/" : prefix, err);
  for (const std::string& name : names) {
    const std::string path = Join(prefix, name);
    vnode* vp = nullptr;
    err = kvfs_lookup(dir, name.c_str(), &vp);
    if (err) {
      rc |= Report(path, err);
      continue;
    }
    kvfs_attr a;
    err = kvfs_getattr(vp, &a);
    std::string extra;
    const char type = err ? 'o' : TypeChar(a.mode);
    if (err == 0 && type == 'f') err = FileSha256(vp, a.size, &extra);
    if (err == 0 && type == 'l') err = Target(vp, &extra);
    if (err) {
      rc |= Report(path, err);
    } else {
      std::fprintf(g_out, "%s\t%c\t%" PRIu64 "\t%u\t%s\n", path.c_str(), type, a.size, a.nlink, extra.c_str());
      if (type == 'd') rc |= Walk(vp, path);
    }
    kvfs_put(vp);
  }
  return rc;
}

int Ls(vnode* vp, const std::string& path) {
  kvfs_attr a;
  int err = kvfs_getattr(vp, &a);
  if (err) return Report(path, err);
  if (TypeChar(a.mode) != 'd') {
    std::fprintf(g_out, "%c\t%" PRIu64 "\t%s\n", TypeChar(a.mode), a.size, path.c_str());
    return 0;
  }
  std::vector<std::string> names;
  err = Names(vp, &names);
  if (err) return Report(path, err);
  int rc = 0;
  for (const std::string& name : names) {
    vnode* child = nullptr;
    err = kvfs_lookup(vp, name.c_str(), &child);
    if (err == 0) err = kvfs_getattr(child, &a);
    if (err) {
      rc |= Report(Join(path == "/" ? "" : path, name), err);
    } else {
      std::fprintf(g_out, "%c\t%" PRIu64 "\t%s\n", TypeChar(a.mode), a.size, name.c_str());
    }
    kvfs_put(child);
  }
  return rc;
}

int Stat(vnode* vp, const std::string& path) {
  kvfs_attr a;
  const int err = kvfs_getattr(vp, &a);
  if (err) return Report(path, err);
  std::fprintf(g_out, "fileid %" PRIu64 "\nparentid %" PRIu64 "\nsize %" PRIu64 "\nalloc_size %" PRIu64
              "\nmode 0%o\nnlink %u\nflags 0x%x\n",
              a.fileid, a.parentid, a.size, a.alloc_size, a.mode, a.nlink, a.flags);
  const struct {
    const char* name;
    kvfs_time t;
  } times[] = {{"mtime", a.mtime}, {"ctime", a.ctime}, {"atime", a.atime}, {"crtime", a.crtime}};
  for (const auto& t : times) std::fprintf(g_out, "%s %" PRId64 ".%09" PRId64 "\n", t.name, t.t.sec, t.t.nsec);
  return 0;
}

int Cat(vnode* vp, const std::string& path) {
  kvfs_attr a;
  int err = kvfs_getattr(vp, &a);
  if (err == 0) err = kvfs_open(vp, 0);
  if (err) return Report(path, err);
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kChunk]);
  for (uint64_t off = 0; off < a.size;) {
    uint64_t done = 0;
    err = kvfs_read(vp, off, buf.get(), kChunk, &done);
    if (err || done == 0) break;
    std::fwrite(buf.get(), 1, done, g_out);
    off += done;
  }
  kvfs_close(vp, 0);
  return err ? Report(path, err) : 0;
}

int Xattr(vnode* vp, const std::string& path) {
  size_t size = 0;
  int err = kvfs_listxattr(vp, nullptr, 0, &size);
  if (err) return Report(path, err);
  std::vector<char> names(size + 1);
  err = kvfs_listxattr(vp, names.data(), size, &size);
  if (err) return Report(path, err);
  int rc = 0;
  for (size_t i = 0; i < size;) {
    const std::string name(names.data() + i);
    i += name.size() + 1;
    size_t vsize = 0;
    err = kvfs_getxattr(vp, name.c_str(), nullptr, 0, &vsize);
    std::vector<uint8_t> value(vsize + 1);
    if (err == 0) err = kvfs_getxattr(vp, name.c_str(), value.data(), vsize, &vsize);
    if (err) {
      rc |= Report(path + ": " + name, err);
      continue;
    }
    std::fprintf(g_out, "%s\t%zu\t%s\n", name.c_str(), vsize, Sha256(value.data(), vsize).c_str());
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!ParseArgs(argc, argv, &args)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The answers keep standard output; the kernel's log lines go to standard
  // error with the rest of the diagnostics.
  const int out_fd = ::dup(STDOUT_FILENO);
  if (out_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0 || (g_out = ::fdopen(out_fd, "w")) == nullptr) {
    std::perror("qntfs-kvfs: standard output");
    return 1;
  }
  // A fatal inside the emulated kernel fails the call instead of the process.
  kvfs_set_fatal_mode(1);
  kvfs* handle = nullptr;
  int err = kvfs_mount(args.image.c_str(), args.rw ? 1 : 0, &handle);
  if (err) return Report(args.image, err);
  vnode* vp = nullptr;
  err = kvfs_namei(handle, args.path.c_str(), &vp);
  int rc;
  if (err) {
    rc = Report(args.path, err);
  } else {
    std::string prefix = args.path;
    while (!prefix.empty() && prefix.front() == '/') prefix.erase(0, 1);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    if (args.command == "walk") {
      rc = Walk(vp, prefix);
    } else if (args.command == "ls") {
      rc = Ls(vp, args.path);
    } else if (args.command == "stat") {
      rc = Stat(vp, args.path);
    } else if (args.command == "cat") {
      rc = Cat(vp, args.path);
    } else {
      rc = Xattr(vp, args.path);
    }
    kvfs_put(vp);
  }
  std::fflush(g_out);
  err = kvfs_unmount(handle, 0);
  if (err) rc |= Report("unmount", err);
  return rc;
}
