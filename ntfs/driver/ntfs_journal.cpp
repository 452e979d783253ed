// The journal queries of a build without the write-ahead journal (see
// ntfs_journal.h).

#include "ntfs/driver/ntfs_journal.h"

uint64_t j_commit_ticket(ntfs_volume* /*vol*/) { return 0; }

uint64_t j_wal_ticket(ntfs_volume* /*vol*/) { return 0; }

bool j_wal_active(ntfs_volume* /*vol*/) { return false; }

bool j_fsync_commit_active(ntfs_volume* /*vol*/) { return false; }

void j_commit_progress(ntfs_volume* /*vol*/, int64_t* durable, int64_t* checkpointed) {
  *durable = -1;
  *checkpointed = -1;
}

bool j_ticket_durable(ntfs_volume* /*vol*/, uint64_t /*ticket*/) { return true; }

void j_request_commit(ntfs_volume* /*vol*/, uint32_t /*reasons*/) {}

void j_capture_record(ntfs_volume* /*vol*/, uint64_t /*mft_no*/, const ntfs_mft_record* /*rec*/,
                      uint8_t* /*in_buffer*/) {}
