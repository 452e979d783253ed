// Test support: fills the $LogFile of a volume image with transactions the
// way the driver's journal leaves them after a crash, using our own log
// writer (the records of a change logged, the change itself not yet, or only
// partly, on the disk).
//
// The image is opened read-write with the checker's volume layer; $LogFile is
// re-formatted clean above the highest LSN on the volume, then Finish marks
// it in use, naming the clean checkpoint, so that the log needs a replay.

#ifndef QM_TESTS_FSCK_IMAGE_JOURNAL_H_
#define QM_TESTS_FSCK_IMAGE_JOURNAL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fsck/fsck_replay.h"
#include "fsck/fsck_volume.h"
#include "fsck/journal/nl_test_log.h"

namespace fsck_test {

class ImageJournal {
 public:
  // Throws std::runtime_error when the image cannot be opened or its log
  // cannot be formatted.
  explicit ImageJournal(const std::string& image, int major = 1);
  ~ImageJournal();
  ImageJournal(const ImageJournal&) = delete;
  ImageJournal& operator=(const ImageJournal&) = delete;

  fsck_volume* vol() { return &vol_; }
  nl_test::Writer& writer() { return *writer_; }

  // Logs an OpenNonresidentAttribute for an attribute at a target offset of
  // the open attribute table (24, 64, 104, ...).
  void OpenAttribute(uint16_t target, uint64_t file_ref, uint32_t type, const std::u16string& name = u"");

  // Aims a record at $MFT record n: target VCN, LCNs and cluster block
  // offset of the record's place in $MFT.
  void AimAtRecord(nl_test::Op* op, uint64_t n) const;
  // Aims a record at byte `offset` of a non-resident attribute whose runs
  // are `rl`: the target VCN is the cluster holding it, with `clusters`
  // LCNs from there.
  void AimAtData(nl_test::Op* op, const fsck_runlist& rl, uint64_t offset, uint32_t clusters = 1) const;

  // MFT record n with its fixups removed.
  std::vector<uint8_t> Record(uint64_t n);
  // Writes record n (fixups applied here) as if the driver had written it
  // home after logging `lsn`, which goes into the record's LSN field.
  void WriteRecordHome(uint64_t n, std::vector<uint8_t> rec, uint64_t lsn);

  // Marks the log in use, naming the clean checkpoint, and closes the
  // volume.  Called by the destructor when a test did not.
  void Finish();

  uint64_t checkpoint() const { return checkpoint_; }

 private:
  fsck_volume vol_;
  fsck_log_access log_;
  std::unique_ptr<nl_test::Writer> writer_;
  uint64_t checkpoint_ = 0;
  bool finished_ = false;
};

}  // namespace fsck_test

#endif  // QM_TESTS_FSCK_IMAGE_JOURNAL_H_
