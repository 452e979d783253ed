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
//
// Kinds and their fields (value; a; b).  "page" is a byte offset >> 12
// (JDIAG_PAGE_SHIFT) kept to 24 bits; "vnode" the vnode's address truncated
// to 32 bits.  Most events of index pages share one form, the "index form"
// (ntfs_page_index_event): value the vnode, a = mft number << 24 | page,
// b = page-cache size << 40 | (data size & 0xFFFFFF) << 16 | a 16-bit word
// given per kind.
//    1, 2  a freed record queued / the queue full: ticket; first bit; count
//    9     a chunk of $MFT's bitmap logged: ticket; byte offset; length
//   11     a logged record image not in use: ticket; mft number; 0
//   20, 21 space / fuzzy checkpoint: transactions; ticket; restart LSN or log base
//   30     a commit written: ticket; commit LSN; 0
//   31     the test trap cut a commit: ticket; 0; 0
//   40     an index page captured: transactions + 1; mft << 24 | page;
//          has-undo | 2 when a shadow was kept
//   41     an index block logged: ticket; file reference << 24 | page;
//          record LSN | chunk << 60
//   '*' (42) an index page-out wrote this page's logged shadow (the page
//          stays dirty): index form, word = the write's answer & 0xFF
//   '+' (43) an index page-out wrote this page's newest content: the same;
//          or, word 0x100, a page-out from this page with no page unlogged
//          while the dirty block table decides the stream's page-outs
//   ',' (44) an index page-out left its unlogged pages dirty for a snapshot:
//          index form for the first page, word = the answer (0 or ENOMEM)
//          & 0xFF | 0x100 when the request was waited
//   45, 46 the home sync's start and end: 0; 0 or its answer; 0
//   '/' (47) an index vnode reclaimed: index form, word = in use | dirty
//          blocks << 1
//   The kinds from '0' (48) on follow the index of $Extend\$Deleted only:
//   '0' (48) a data sync: index form, page 0, word = answer & 0xFF | 0x100
//          multi-sector records | 0x200 a home mark was taken
//   '1' (49) a page queried for the table: index form, word = the query's
//          answer & 0xFF | page flags << 8
//   '2' (50) a table entry removed by a page-out: LSN; mft << 24 | page;
//          the entry's commit LSN
//   '3', '4' (51, 52) a page unmapped / dumped: index form, page 0, word =
//          valid | dirty << 1 | mark dirty << 2 | no-cache << 3
//   '5' (53) an index block allocated: index form for the block's first
//          page, word = 1 the bitmap grew | 2 the root moved into a block
//   54     a vnode made for the index's record: vnode; mft << 24; page-cache
//          size << 40 | (file size & 0xFFFFFF) << 16 | index allocation |
//          directory << 1 | system << 2
//   '7' (55) a page-out of the index: index form for its first page, word =
//          the request's page-list flags & 0xFF | 0x100 refused (the range
//          lies outside the stream)
//   56, 57 the fuzzy checkpoint's oldest dirty block: attribute; (type / 16)
//          << 48 | file reference; VCN / last durable ticket; 0; commit LSN

#ifndef QM_NTFS_DRIVER_NTFS_JDIAG_H_
#define QM_NTFS_DRIVER_NTFS_JDIAG_H_

#include <cstdint>

inline constexpr uint32_t JDIAG_SLOTS = 131072;
// The events' "page" fields count 4 KiB, whatever the page cache's page size.
inline constexpr int JDIAG_PAGE_SHIFT = 12;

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
