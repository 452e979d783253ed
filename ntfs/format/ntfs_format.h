// Volume formatter: writes a new, empty NTFS 3.1 volume onto a whole device
// through two callbacks (write and flush).
//
// It validates the parameters, chooses the cluster size and the place of
// every system file, builds the metadata in memory and writes it in an order
// that makes the device recognisable as NTFS only once everything else is
// durable: both end sectors are zeroed first, then every region but the boot
// region is written, then (after a flush) the backup boot sector and the boot
// region, then a final flush.  A failure after the first write zeroes both
// end sectors again, so an interrupted format never looks like NTFS.
//
// Results are errno values in the platform's numbering (platform/errno):
// Q_EINVAL, Q_EILSEQ, Q_ENAMETOOLONG, Q_EFBIG, Q_ENOSPC, Q_ENOMEM,
// Q_EOVERFLOW, Q_EIO, or what a callback returned.

#ifndef QM_NTFS_FORMAT_NTFS_FORMAT_H_
#define QM_NTFS_FORMAT_NTFS_FORMAT_H_

#include <cstddef>
#include <cstdint>

struct ntfs_format_params {
  const char* label;        // UTF-8, may be null (empty)
  uint32_t cluster_size;    // bytes; 0 picks the default
  uint64_t hidden_sectors;  // must fit 32 bits
  uint64_t device_size;     // bytes
  uint32_t sector_size;     // 512 or 4096
  uint64_t serial;          // 0: random
  uint64_t time;            // NTFS time for every time field; 0: now
};

struct ntfs_format_io {
  void* ctx;
  int (*write)(void* ctx, uint64_t offset, const void* buf, size_t len);  // 0 or an errno
  int (*flush)(void* ctx);
};

// Where the serial number and the format time come from when the parameters
// leave them 0.  Null members (or no env at all) use the system: getrandom
// and the platform's wall clock.
struct ntfs_format_env {
  void* ctx;
  int (*random)(void* ctx, void* buf, size_t len);  // 0 on success
  int (*now)(void* ctx, int64_t* unix_nanos);       // 0 on success
};

int ntfs_format(const ntfs_format_params* params, const ntfs_format_io* io,
                const ntfs_format_env* env = nullptr);

// The largest cluster size the read-write driver mounts.  The geometry
// allows clusters up to 2 MiB, and the default choice takes them on devices
// of more than 256 TiB; such volumes are read through the read-only reader.
// A cluster size asked for explicitly above this is refused (Q_EINVAL), so
// that nobody makes by choice a volume that cannot be written.
inline constexpr uint32_t NTFS_FORMAT_MAX_WRITABLE_CLUSTER = 65536;

// The smallest device the formatter makes a volume on.
inline constexpr uint64_t NTFS_FORMAT_MIN_DEVICE_SIZE = 20ull * 1024 * 1024;

// Why ntfs_format refuses `params`, in words a user can act on: a label it
// does not take (not UTF-8, a forbidden character, longer than 32 UTF-16
// units), a cluster size the geometry allows but the read-write driver
// cannot mount, a device (device_size, when not 0) below the minimum; null
// otherwise (other refusals are told by the errno).
const char* ntfs_format_refusal(const ntfs_format_params* params);

// UTF-8 label -> UTF-16LE: 0, Q_EILSEQ (not well-formed UTF-8), Q_EINVAL
// (a control character or one of " * / : < > ? \ |) or Q_ENAMETOOLONG (more
// than 32 UTF-16 units).  `out` has room for 32 units; *bytes gets the length.
int label_to_utf16(const char* label, uint16_t* out, uint32_t* bytes);

// ---- geometry and layout (exposed for tests and tools) -------------------------

inline constexpr uint32_t NTFS_FORMAT_MAX_REGIONS = 16;

struct ntfs_format_layout {
  uint32_t cluster_size;     // L
  uint32_t shift;            // log2 L
  uint64_t total_sectors;    // device size / sector size - 1
  uint64_t clusters;         // U
  uint64_t mft_size;         // bytes: 262144, or L with 64 KiB clusters and more
  uint32_t mft_bitmap_size;  // bytes: 4104, or 8
  uint64_t bitmap_size;      // bytes of $Bitmap
  uint64_t log_size;         // bytes of $LogFile
  uint64_t boot_lcn, mftmirr_lcn, upcase_lcn, attrdef_lcn, root_index_lcn;
  int64_t mft_bitmap2_lcn;   // second $MFT bitmap cluster (4 KiB clusters), else -1
  uint64_t mft_lcn, mft_bitmap_lcn, bitmap_lcn, log_lcn, sds_lcn, sdh_lcn;
};

// Steps 3 to 10 of a format: checks the sizes and computes the layout.
// 0, Q_EINVAL, Q_EFBIG or Q_ENOSPC.
int ntfs_format_plan(uint64_t device_size, uint32_t sector_size, uint64_t hidden_sectors,
                     uint32_t cluster_size, ntfs_format_layout* out);

#endif  // QM_NTFS_FORMAT_NTFS_FORMAT_H_
