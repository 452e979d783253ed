// qntfs-rdr: look into an NTFS image with the read-only reader.
//
//   qntfs-rdr info IMG            volume geometry, label, counts
//   qntfs-rdr ls IMG [PATH] [-R]  directory listing (one name per line)
//   qntfs-rdr cat IMG PATH        file contents to standard output
//   qntfs-rdr stat IMG PATH       status fields, one "name value" per line
//   qntfs-rdr xattr IMG PATH [NAME]  extended attribute names, or one value
//   qntfs-rdr readlink IMG PATH   a symbolic link's target
//   qntfs-rdr state IMG           the volume state probe: journal, dirty flag, hibernation
//
// Errors are printed as the platform's errno text; the exit status is 1.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ntfs/reader/ntfs_rd_data.h"
#include "ntfs/reader/ntfs_rd_dir.h"
#include "ntfs/reader/ntfs_rd_probe.h"
#include "ntfs/reader/ntfs_rd_stat.h"
#include "ntfs/reader/ntfs_reader.h"
#include "platform/blockdev/blockdev.h"

namespace {

// Opens an image as a block device, hands the reader a table of callbacks for reading, memory and
// logging, and runs one command against it. For commands that take a path, main resolves it to a
// reference first, and the command functions work on that reference alone. Each of those returns
// an exit status, 0 or 1, after printing its own error. The device must stay open for as long as
// the reader, which reaches it through the raw pointer passed back to this callback.
int DeviceRead(void* dev, uint64_t off, void* buf, uint64_t len) {
  return static_cast<qm::blockdev::BlockDevice*>(dev)->Read(off, buf, len);
}
void* Alloc(void*, uint64_t size) { return std::malloc(size); }
void Free(void*, void* p) { std::free(p); }
// Messages go to standard error, so they do not mix with file contents or listings on standard
// output.
void Log(void*, const char* text) { std::fprintf(stderr, "qntfs-rdr: %s\n", text); }

int Fail(const char* what, int err) {
  std::fprintf(stderr, "qntfs-rdr: %s: %s\n", what, q_strerror(err));
  return 1;
}

// What LsEntry needs from Ls, passed through the callback's untyped pointer. The prefix is
// borrowed and must outlive the batch call.
struct LsState {
  std::vector<std::pair<std::string, uint64_t>> subdirs;
  const std::string* prefix;
  bool recursive;
};

int LsEntry(void* handler, const ntfs_rd_dirent* d, uint64_t, uint64_t) {
  auto* st = static_cast<LsState*>(handler);
  bool is_dir = d->attributes & 0x10000000;
  std::printf("%s%s%s\n", st->prefix->c_str(), d->name, is_dir ? "/" : "");
  // Subdirectories are noted here and listed after the batch has ended. Those with bit 0x400 set
  // are printed but not entered.
  if (st->recursive && is_dir && !(d->attributes & 0x400)) st->subdirs.emplace_back(d->name, d->reference);
  return 0;
}

int Ls(ntfs_reader* r, uint64_t dir, const std::string& prefix, bool recursive) {
  LsState st{{}, &prefix, recursive};
  uint64_t cookie = 0;
  int err = ntfs_rd_readdir_batch(r, dir, &cookie, LsEntry, &st);
  // Q_ENOENT marks the end of the directory here and counts as success. On another result the
  // subdirectories gathered so far are not visited.
  if (err != Q_ENOENT) return Fail(prefix.empty() ? "/" : prefix.c_str(), err);
  int rc = 0;
  // A directory's own names all come out before those of its subdirectories. With prefix "a/" and
  // name "b" the next prefix is "a/b/". A failure below sets the status to 1 but the remaining
  // subdirectories are still listed.
  for (const auto& [name, ref] : st.subdirs) rc |= Ls(r, ref, prefix + name + "/", true);
  return rc;
}

int Cat(ntfs_reader* r, uint64_t ref) {
  std::vector<uint8_t> buf(1 << 20);
  uint64_t off = 0, done = 0;
  for (;;) {
    int err = qntfs_file_read(r, ref, off, buf.data(), buf.size(), &done);
    if (err) return Fail("read", err);
    // The end is found by a read that returns no bytes, so no size is asked for beforehand. If a
    // later read fails, the earlier pieces have already been written.
    if (done == 0) return 0;
    fwrite(buf.data(), 1, done, stdout);
    off += done;
  }
}

int Stat(ntfs_reader* r, uint64_t ref) {
  ntfs_rd_stat st;
  int err = ntfs_rd_entry_get(r, ref, &st, nullptr);
  if (err) return Fail("stat", err);
  // The format and the argument list run in the same order, so a new field must go into both at
  // the same place.
  std::printf("reference 0x%016" PRIx64 "\nsize %" PRIu64 "\nallocated %" PRIu64 "\nmode 0%o\nnlink %u\n"
              "attributes 0x%x\nflags 0x%x\nbirthtime_ns %" PRId64 "\nmtime_ns %" PRId64
              "\nctime_ns %" PRId64 "\natime_ns %" PRId64 "\nresident %u\ncompressed %u\nencrypted %u\n"
              "sparse %u\nreparse %u\nparent %" PRIu64 "\ndata_size %" PRIu64 "\ninitialized_size %" PRIu64
              "\ndata_flags 0x%x\ndirect %u\n",
              st.reference, st.size, st.allocated, st.mode, st.nlink, st.attributes, st.flags,
              st.birthtime_ns, st.mtime_ns, st.ctime_ns, st.atime_ns, st.resident, st.compressed,
              st.encrypted, st.sparse, st.reparse, st.parent, st.data_size, st.initialized_size,
              st.data_flags, st.direct);
  return 0;
}

// Without a name it lists the names, otherwise it writes that one value. Both ways call twice:
// first with a null buffer to learn the length, then with a buffer of that size.
int Xattr(ntfs_reader* r, uint64_t ref, const char* name) {
  if (!name) {
    uint64_t len = 0;
    int err = ntfs_rd_listxattr(r, ref, nullptr, &len);
    if (err) return Fail("listxattr", err);
    // The extra byte stays zero, so strlen stops inside the buffer even at the last name.
    std::vector<char> buf(len + 1);
    err = ntfs_rd_listxattr(r, ref, buf.data(), &len);
    if (err) return Fail("listxattr", err);
    // Names lie end to end, each closed by a zero byte. For "ab", "c" the length is 5 and i goes
    // 0, 3, 5.
    for (uint64_t i = 0; i < len; i += std::strlen(buf.data() + i) + 1) std::printf("%s\n", buf.data() + i);
    return 0;
  }
  uint64_t len = 0;
  int err = ntfs_rd_getxattr(r, ref, name, nullptr, &len);
  if (err) return Fail(name, err);
  // The extra byte keeps the pointer non-null for an empty value, as a null one asks for the
  // length.
  std::vector<uint8_t> buf(len + 1);
  err = ntfs_rd_getxattr(r, ref, name, buf.data(), &len);
  if (err) return Fail(name, err);
  // Written raw, without a newline, since a value may hold arbitrary bytes.
  fwrite(buf.data(), 1, len, stdout);
  return 0;
}

int Readlink(ntfs_reader* r, uint64_t ref) {
  char buf[1025];
  uint64_t len = 0;
  int err = ntfs_rd_readlink(r, ref, buf, sizeof(buf), &len);
  if (err) return Fail("readlink", err);
  // The length bounds the print, so the target needs no closing zero byte.
  std::printf("%.*s\n", static_cast<int>(len), buf);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qntfs-rdr info|ls|cat|stat|xattr|readlink|state IMG [PATH] [-R | NAME]\n");
    return 2;
  }
  std::string cmd = argv[1];
  std::unique_ptr<qm::blockdev::BlockDevice> dev;
  int err = qm::blockdev::OpenFile(argv[2], {}, &dev);
  if (err) return Fail(argv[2], err);
  ntfs_rd_io_ops ops{dev.get(), DeviceRead, Alloc, Free, Log};
  ntfs_reader* r = nullptr;
  err = ntfs_rd_open(&ops, &r);
  if (err) return Fail("open", err);
  int rc = 0;
  // In "ls IMG -R" the fourth argument is the flag and not a path, so the root is listed. In "ls
  // IMG /a -R" the path is /a, and the flag is found as the last argument.
  const char* path = argc > 3 && std::strcmp(argv[3], "-R") != 0 ? argv[3] : "/";
  bool recursive = argc > 3 && std::strcmp(argv[argc - 1], "-R") == 0;
  if (cmd == "info") {
    const ntfs_rd_info* i = ntfs_rd_volume_info(r);
    std::printf("label %s\nversion %u.%u\nsector_size %u\ncluster_size %u\nrecord_size %u\n"
                "index_size %u\ntotal_clusters %" PRIu64 "\nfree_clusters %" PRIu64
                "\nserial %016" PRIX64 "\nflags 0x%04x\n",
                i->name, i->major, i->minor, i->sector_size, i->cluster_size, i->record_size,
                i->index_size, i->total_clusters, i->free_clusters, i->serial, i->flags);
  } else if (cmd == "state") {
    ntfs_rd_vol_status st;
    ntfs_rd_log_state(r, &st);
    std::printf("state %u\ndirty %u\nhibernated %u\nlog_clean %u\nlog_text %s\nmessage %s\n", st.state,
                st.dirty, st.hibernated, st.log_clean, st.log_text, st.message);
  } else if (cmd == "ls") {
    uint64_t ref;
    err = ntfs_rd_resolve(r, path, &ref);
    // The prefix starts empty, so names are printed relative to PATH, not to the volume's root.
    rc = err ? Fail(path, err) : Ls(r, ref, "", recursive);
  } else if (cmd == "cat" || cmd == "stat" || cmd == "xattr" || cmd == "readlink") {
    uint64_t ref;
    err = ntfs_rd_resolve(r, path, &ref);
    if (err) {
      rc = Fail(path, err);
    } else if (cmd == "cat") {
      rc = Cat(r, ref);
    } else if (cmd == "stat") {
      rc = Stat(r, ref);
    } else if (cmd == "xattr") {
      rc = Xattr(r, ref, argc > 4 ? argv[4] : nullptr);
    } else {
      rc = Readlink(r, ref);
    }
  } else {
    // Reached after the image has been opened, so an image that cannot be opened is reported
    // first, with status 1 instead of 2.
    std::fprintf(stderr, "qntfs-rdr: unknown command %s\n", cmd.c_str());
    rc = 2;
  }
  // Closed here while dev still exists; dev is released when main returns.
  ntfs_rd_close(r);
  return rc;
}
