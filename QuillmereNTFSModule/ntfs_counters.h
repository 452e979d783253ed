// Counters shared by the module glue: per-operation counters with times
// (one table per module process, kept by the file-system object and handed
// to the volume it loads), process-wide counters of the user-visible error
// codes ("MD-F111" ...), the module clock, and the two statistics texts the
// volumes put into their "qntfs.stats" extended attribute.
//
// Threading: counting and timing happen on any thread; every update is one
// atomic read-modify-write (the maximum through a compare-and-swap loop), so
// no lock is taken.  The texts read the values one at a time without a lock.

#ifndef QM_QUILLMERENTFSMODULE_NTFS_COUNTERS_H_
#define QM_QUILLMERENTFSMODULE_NTFS_COUNTERS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "ntfs/reader/qntfs_cache.h"

namespace qm::module {

// Nanoseconds of the module clock: the raw monotonic clock, which does not
// advance while the machine sleeps.  Starts and ends of one timing must both
// come from it.
uint64_t ModuleClockNanos();

// The operation slots: the name of a slot is its key in the statistics text.
// Slots 28 to 31 are also the read-only volume's directory-prefetch counters
// (calls, records asked for, device reads, nanoseconds).
inline constexpr int kSlotCount = 30;
extern const char* const kSlotNames[kSlotCount];

// Slot index of a name, or -1.
int SlotIndex(std::string_view name);

class NTFSCounters {
 public:
  // Creates the table; throws std::bad_alloc when memory runs out.
  NTFSCounters();
  ~NTFSCounters();
  NTFSCounters(const NTFSCounters&) = delete;
  NTFSCounters& operator=(const NTFSCounters&) = delete;

  // Adds 1 to the count of the named slot.  REQUIRES: a slot name (another
  // name is a programming error; it asserts in debug builds and counts
  // nothing otherwise).
  void count(std::string_view slot);
  // Records the nanoseconds since `since` (a module-clock reading) in the
  // named slot: count + 1, total + elapsed, maximum raised.  Timed
  // operations call it when they end, succeeded or failed.
  void time(std::string_view slot, uint64_t since);

  // "name count\n" for the 30 slots, with "name_ns total\n" and
  // "name_max_ns max\n" after a non-zero count (never for probe, load,
  // unload, check and format), then the four prefetch lines.
  std::string statisticsText() const;

  qntfs_counters* raw() const { return raw_; }

 private:
  qntfs_counters* raw_;
};

// The code table: 19 user-visible codes, each with a process-wide counter
// that starts at 0 and is never reset.
inline constexpr int kCodeCount = 19;
extern const char* const kCodes[kCodeCount];

// Adds 1 to a code's counter; a code outside the table is ignored.
void countCode(std::string_view code);
// Counts the code that belongs to an errno the read-write volume receives
// from the driver (platform numbers): EPERM and EACCES "MD-F134", EIO
// "MD-F112", ENOSPC "MD-F132", ENOTSUP "MD-F149"; nothing for others.
void countCode(int posix_error);
// A code's count (0 for a code outside the table).
uint64_t codeCount(std::string_view code);
// "code_<code> count\n" for each code of the table, in order.
std::string codeStatisticsText();

}  // namespace qm::module

#endif  // QM_QUILLMERENTFSMODULE_NTFS_COUNTERS_H_
