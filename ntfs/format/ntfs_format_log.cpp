// The first 64 KiB of a new volume's $LogFile: a clean log made by the
// log-file writer over an image in memory.  The rest of $LogFile is 0xFF.

#include <cstring>
#include <new>

#include "fsck/journal/lfsw.h"
#include "fsck/journal/nl_log.h"
#include "ntfs/format/ntfs_format_internal.h"
#include "platform/errno/qerrno.h"

namespace ntfs_fmt {
namespace {

// The log-file writer's I/O over the image.
struct ImageIo {
  static int Read(void* c, uint64_t off, void* buf, uint32_t len) {
    auto* img = static_cast<ntfs_format_image*>(c);
    if (off > img->size || len > img->size - off) return -1;
    std::memcpy(buf, img->bytes.get() + off, len);
    return 0;
  }
  static int Write(void* c, uint64_t off, const void* buf, uint32_t len) {
    auto* img = static_cast<ntfs_format_image*>(c);
    if (off > img->size || len > img->size - off) return -1;
    std::memcpy(img->bytes.get() + off, buf, len);
    return 0;
  }
  static int Flush(void*) { return 0; }
  static void* Alloc(void*, uint64_t n) { return new (std::nothrow) uint8_t[n]; }
  static void Free(void*, void* p, uint64_t) { delete[] static_cast<uint8_t*>(p); }
};

}  // namespace

int BuildLogImage(const ntfs_format_layout& g, ntfs_format_image* log) {
  std::memset(log->bytes.get(), 0xFF, log->size);
  lfsw_io io{log, ImageIo::Read, ImageIo::Write, ImageIo::Flush, ImageIo::Alloc, ImageIo::Free, nullptr};
  lfsw_state w;
  int rc = lfsw_format(&w, &io, g.log_size, 1, 1, 0);
  if (rc == 0) rc = nl_clean_checkpoint(&w, nullptr, g.cluster_size, nullptr);
  lfsw_close(&w);
  return rc == 0 ? 0 : Q_EIO;
}

}  // namespace ntfs_fmt
