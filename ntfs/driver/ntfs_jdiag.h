// The journal diagnostic ring: a process-wide ring of 131,072 fixed-size
// events (3 MiB) that the journal and the code around it append to without
// logging text.  Off by default; switched by `kvfs_jdiag_set` (and the sysctl
// "journal_jdiag") and read as an image by `kvfs_jdiag_read`.
//
// Image: u32 head (events written since the ring was last started; event n
// sits in slot n & 0x1FFFF), u32 slot count (131072, or 0 before the ring was
// ever started), then the slots {u32 kind, u32 value, u64 a, u64 b}.
// Writers take their slot with one atomic increment and take no lock; a
// reader may see an event half written.

#ifndef QM_NTFS_DRIVER_NTFS_JDIAG_H_
#define QM_NTFS_DRIVER_NTFS_JDIAG_H_

#include <cstdint>

inline constexpr uint32_t JDIAG_SLOTS = 131072;

struct jdiag_event_rec {
  uint32_t kind;
  uint32_t value;
  uint64_t a;
  uint64_t b;
};
static_assert(sizeof(jdiag_event_rec) == 24);

// Appends an event (nothing while the ring is off).
void jdiag_event(uint32_t kind, uint32_t value, uint64_t a, uint64_t b);
// Starts (emptied) or stops the ring: 0, or ENOMEM when it cannot be
// allocated (the ring is then off).
int jdiag_switch(bool on);
// Whether the ring is recording.
bool jdiag_on(void);
// The ring's events (null before it was first started) and *head.
const jdiag_event_rec* jdiag_snapshot(uint32_t* head);
// Switches the ring off and frees it (driver stop).
void jdiag_release(void);
// Copies up to `length` bytes of the image from `offset`: *copied and
// *image_size (8 + slots × 24).
void jdiag_read_image(uint64_t offset, void* buffer, uint64_t length, uint64_t* copied,
                      uint64_t* image_size);

#endif  // QM_NTFS_DRIVER_NTFS_JDIAG_H_
