// Mounts a mutated small volume read-only through kvfs_mount_host and walks
// it through the kvfs calls: every directory listed, every entry looked up
// and statted, files read in part, link targets and extended attributes read.
// Whatever the bytes, the driver answers errors and never crashes or hangs;
// a fatal inside the emulated kernel poisons the volume, which is reset for
// the next input.
//
// The input is a volume in the sparse form of fuzz/reader/fuzz_rd_image.h;
// the seeds are the reader's (fuzz/reader/make_seeds.sh).

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/reader/fuzz_rd_image.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_testing.h"
#include "kvfs/kshim_wait.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr int kMaxEntries = 400;
constexpr int kMaxDepth = 12;
constexpr uint64_t kReadBytes = 64 * 1024;

// The image of the input being walked.  A volume that a fatal poisoned is
// abandoned, and its work still under way may read after the next input
// has come: the image of such an input is kept (reachable, never freed) and
// the next input gets a new one.
std::vector<uint8_t>* g_image = new std::vector<uint8_t>;
std::vector<std::vector<uint8_t>*>* g_abandoned_images = new std::vector<std::vector<uint8_t>*>;

int Read(void* ctx, uint64_t off, void* buf, uint64_t len) {
  const auto* image = static_cast<const std::vector<uint8_t>*>(ctx);
  if (off > image->size() || len > image->size() - off) return Q_EIO;
  std::memcpy(buf, image->data() + off, len);
  return 0;
}

struct Walk {
  int entries = 0;
  std::vector<uint8_t> buf = std::vector<uint8_t>(kReadBytes);

  void Dir(vnode* dir, int depth) {
    std::vector<std::string> names;
    auto cb = [](void* ctx, const char* name, uint8_t, uint64_t) -> int {
      auto* v = static_cast<std::vector<std::string>*>(ctx);
      if (v->size() >= kMaxEntries) return 1;
      v->push_back(name);
      return 0;
    };
    if (kvfs_readdir(dir, cb, &names) == Q_EIO) return;
    for (const std::string& name : names) {
      if (++entries > kMaxEntries) return;
      if (name == "." || name == "..") continue;
      vnode* vp = nullptr;
      if (kvfs_lookup(dir, name.c_str(), &vp) != 0) continue;
      Entry(vp, depth);
      kvfs_put(vp);
    }
  }

  void Entry(vnode* vp, int depth) {
    kvfs_attr a;
    if (kvfs_getattr(vp, &a) != 0) return;
    size_t size = 0;
    if (kvfs_listxattr(vp, nullptr, 0, &size) == 0 && size < 4096) {
      std::vector<char> names(size + 1);
      if (kvfs_listxattr(vp, names.data(), size, &size) == 0) {
        for (size_t i = 0; i < size;) {
          const std::string n(names.data() + i);
          i += n.size() + 1;
          size_t got = 0;
          kvfs_getxattr(vp, n.c_str(), buf.data(), buf.size(), &got);
        }
      }
    }
    switch (a.mode & 0xF000) {
      case 0x8000: {
        if (kvfs_open(vp, 0) == 0) {
          uint64_t done = 0;
          kvfs_read(vp, 0, buf.data(), buf.size(), &done);
          if (a.size > kReadBytes) kvfs_read(vp, a.size - kReadBytes / 2, buf.data(), buf.size(), &done);
          kvfs_close(vp, 0);
        }
        break;
      }
      case 0xA000: {
        size_t n = 0;
        kvfs_readlink(vp, reinterpret_cast<char*>(buf.data()), buf.size(), &n);
        break;
      }
      case 0x4000:
        if (depth < kMaxDepth) Dir(vp, depth + 1);
        break;
      default:
        break;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kvfs_set_fatal_mode(1);
  kvfs_set_wait_limit(10);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fuzzrd::Expand(data, size, *g_image)) return 0;
  kvfs_host host{g_image, g_image->size(), 512, Read, nullptr, nullptr};
  kvfs* handle = nullptr;
  if (kvfs_mount_host(&host, "fuzz", 0, &handle) == 0) {
    vnode* root = nullptr;
    if (kvfs_namei(handle, "/", &root) == 0) {
      Walk w;
      w.Dir(root, 0);
      kvfs_put(root);
    }
    kvfs_unmount(handle, 0);
  }
  if (kvfs_poisoned()) {
    g_abandoned_images->push_back(g_image);
    g_image = new std::vector<uint8_t>;
    kshim_fatal_test_reset();
    kvfs_host_test_reset();
  }
  return 0;
}
