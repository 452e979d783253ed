// Reads a disk's partition table: the classic MBR's four primary entries and
// the logical drives of its extended partitions, or the GPT behind a
// protective MBR.  Pure code over the
// first sectors of the disk, given as bytes; 512-byte sectors.
//
// A GPT is taken only when its header signature, header CRC and entry-array
// CRC are right; a damaged GPT reads as no table rather than as guesses.
// Partition numbers follow the kernel's rule, so that partition M is the
// device loopXpM: the GPT entry's index + 1, the MBR slot + 1, or 5 on for
// the logical drives in the order of their chain.  An extended partition
// itself is not listed (it holds no volume).

#ifndef QM_DISKLAB_PARTITION_TABLE_H_
#define QM_DISKLAB_PARTITION_TABLE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm::disklab {

enum class TableScheme { none, mbr, gpt };

struct Partition {
  int number = 0;              // 1-based, as the kernel numbers it
  uint64_t firstByte = 0;
  uint64_t bytes = 0;
  std::string content;         // "Microsoft Basic Data", "Linux Filesystem", "EFI", ...
  std::string typeGuid;        // GPT only, upper case
  std::string partitionGuid;   // GPT only, upper case
  uint8_t mbrType = 0;         // MBR only
};

struct PartitionTable {
  TableScheme scheme = TableScheme::none;
  std::vector<Partition> partitions;
  // "GUID_partition_scheme", "FDisk_partition_scheme" or "".
  std::string contentName() const;
};

// Reads `length` bytes at `offset` into `out`; false on a short read.
using ReadAt = std::function<bool(uint64_t offset, size_t length, uint8_t* out)>;

PartitionTable ReadPartitionTable(const ReadAt& read, uint64_t diskBytes);

uint32_t Crc32(const uint8_t* data, size_t length);

}  // namespace qm::disklab

#endif  // QM_DISKLAB_PARTITION_TABLE_H_
