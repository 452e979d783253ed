// What the allocation and record code asks of the write-ahead journal: its
// transaction numbers, whether they are durable, commit requests, and the
// capture of changed MFT records.
//
// A transaction number is 1-based and counts commits; a number is durable
// once the journal's durable count has reached it.  0 means "no transaction"
// everywhere below.
//
// This build has no journal: a volume's `journal` is always null, and the
// calls answer as for a volume without one (nothing is protected, every
// transaction is durable, nothing is captured).
// XXX: the journal replaces these bodies; the answers for a null `journal`
// stay as they are.

#ifndef QM_NTFS_DRIVER_NTFS_JOURNAL_H_
#define QM_NTFS_DRIVER_NTFS_JOURNAL_H_

#include <cstdint>

struct ntfs_volume;
struct ntfs_mft_record;

// Reasons of a commit request (bits).
enum : uint32_t {
  J_COMMIT_DEFERRED_FREE = 0x400,   // a free went the deferred way
  J_COMMIT_IMMEDIATE_FREE = 0x1000, // a free the log cannot describe was done at once
};

// The transaction number the next commit will cover, 0 when the log thread
// is off.
uint64_t j_commit_ticket(ntfs_volume* vol);
// The same while full write-ahead logging is on, else 0.
uint64_t j_wal_ticket(ntfs_volume* vol);
// Whether full write-ahead logging is on.
bool j_wal_active(ntfs_volume* vol);
// The last durable and the last checkpointed transaction numbers; both -1
// when the journal is off or broken.
void j_commit_progress(ntfs_volume* vol, int64_t* durable, int64_t* checkpointed);
// Whether transaction `ticket` is durable (true without a journal).
bool j_ticket_durable(ntfs_volume* vol, uint64_t ticket);
// Asks the log thread for a commit, for `reasons` (J_COMMIT_*).
void j_request_commit(ntfs_volume* vol, uint32_t reasons);
// Captures the image of record `mft_no` into the running transaction; `in_buffer`
// (or null) is where the record lies in its $MFT buffer, for a record changed
// straight in that buffer.
void j_capture_record(ntfs_volume* vol, uint64_t mft_no, const ntfs_mft_record* rec,
                      uint8_t* in_buffer);

// Whether an fsync may be answered by a journal commit (the glue's fsync
// commit then waits for one instead of syncing the whole volume).
bool j_fsync_commit_active(ntfs_volume* vol);

#endif  // QM_NTFS_DRIVER_NTFS_JOURNAL_H_
