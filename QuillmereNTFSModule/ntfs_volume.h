// The read-only volume: an NTFS volume served to the framework by the
// reader, never written.
//
// The load creates it when Windows left the volume hibernated or the device
// is not writable.  It reads only through its session (ntfs_session.h) and
// the reader.  Files are items (NTFSItem) kept in a table, one per record
// number; an item is valid for an operation when it belongs to this volume
// object (its `owner` is the volume's `generation`) and is still live.  A
// deactivation kills every item; a reclaim kills one.
//
//   ntfs_volume.cpp          the volume object: properties, statistics,
//                            activation, mount, sync, deactivation, items
//   ntfs_volume_ops.cpp      item operations: attributes, lookup, listing,
//                            reads, links, extended attributes, extents,
//                            and the refused changes
//   ntfs_volume_control.cpp  the control attributes ("qntfs.*" on the root)
//
// Every operation times itself under its name in the module's counters and
// replies exactly once.  Errors reach the framework as POSIX errors with the
// platform's numbers, or as the framework's own where said.
//
// Locks: the item table's guard (shared by activation and the two lookups,
// exclusive by reclaim) before its map lock; an item's lock is never held
// with the map lock; the active lock alone.  Any number of operations run at
// once; the reader serves concurrent callers.

#ifndef QM_QUILLMERENTFSMODULE_NTFS_VOLUME_H_
#define QM_QUILLMERENTFSMODULE_NTFS_VOLUME_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "QuillmereNTFSModule/ntfs_active_volume.h"
#include "QuillmereNTFSModule/ntfs_admission.h"
#include "QuillmereNTFSModule/ntfs_counters.h"
#include "QuillmereNTFSModule/ntfs_session.h"
#include "QuillmereNTFSModule/ntfs_volume_guard.h"
#include "ntfs/reader/ntfs_rd_stat.h"
#include "platform/fskit/fskit_volume.h"

struct ntfs_reader_attr;

namespace qm::module {

inline constexpr uint64_t kRecordMask = 0xFFFFFFFFFFFFull;  // record number: low 48 bits

// The framework's item type of a file's mode bits: directories, symbolic
// links, FIFOs, sockets and device nodes by their type bits, anything else a
// file.
inline fskit::ItemType ItemTypeOfMode(uint32_t mode) {
  switch (mode & 0xF000) {
    case 0x4000:
      return fskit::ItemType::kDirectory;
    case 0xA000:
      return fskit::ItemType::kSymlink;
    case 0x1000:
      return fskit::ItemType::kFIFO;
    case 0x2000:
      return fskit::ItemType::kCharDevice;
    case 0x6000:
      return fskit::ItemType::kBlockDevice;
    case 0xC000:
      return fskit::ItemType::kSocket;
    default:
      return fskit::ItemType::kFile;
  }
}
inline constexpr uint64_t kRootRecord = 5;

// What the framework's attributes of a file are made of.  The read-only
// volume takes them from the reader's status record; the read-write one from
// the driver's attributes under the item's lock, with its own numbering of a
// parent and its own say on offloaded I/O.
struct ItemFacts {
  uint64_t reference = 0;  // the file's record number in the low 48 bits
  uint64_t parentID = 0;   // the parent's item identifier (the root's is fixed)
  uint32_t mode = 0;       // permission and type bits
  uint32_t linkCount = 0;
  uint32_t flags = 0;  // BSD file flags
  uint64_t rdev = 0;   // a device node's number
  uint64_t size = 0;
  uint64_t allocated = 0;
  fskit::Timespec accessTime;
  fskit::Timespec modifyTime;
  fskit::Timespec changeTime;
  fskit::Timespec birthTime;
  bool inhibitKernelOffloadedIO = true;
};

// The framework's attribute record of a file: its type by the mode's type
// bits, owner 99:99, record 5 as the root (2) whose parent is 1, the birth
// time as the added time, no backup time, no limited extended attributes.
fskit::ItemAttributes ItemAttributesOf(const ItemFacts& facts);

// The capabilities of both volumes: names case-sensitive, or case-insensitive
// and case-preserving, hard and symbolic links, 64-bit identifiers, files of
// 2 TB and more, hidden files, a fast statfs; sparse files and case as the
// volume says.
fskit::VolumeCapabilities VolumeCapabilitiesOf(bool sparseFiles, bool ignoreCase);
inline constexpr double kReclaimWaitSeconds = 10.0;
inline constexpr size_t kListingBatch = 256;

// One file or directory of the volume.  Only the table makes items.
class NTFSItem final : public fskit::Item {
 public:
  NTFSItem(uint64_t reference, const fskit::Uuid& owner) : reference(reference), owner(owner) {}

  const uint64_t reference;  // record number (low 48 bits) and sequence number (high 16)
  const fskit::Uuid owner;   // the generation of the volume that made it

  bool live() const;
  void kill();  // never live again

 private:
  mutable std::mutex lock_;
  bool live_ = true;  // guarded by lock_
};
using NTFSItemPtr = std::shared_ptr<NTFSItem>;

// The items handed to the framework, at most one per record number.
class NTFSItemTable {
 public:
  // The table's item for the reference, made when there is none (an entry
  // of the same record with another sequence number is replaced, but not
  // killed).
  NTFSItemPtr item(uint64_t reference, const fskit::Uuid& owner);
  // Empties the table and kills every item it held.
  void invalidateAll();
  // Under the exclusive guard, lets the framework decide (Item::tryReclaim)
  // and, when it agrees, forgets the item.  Waits for the guard on the
  // environment's clock (the last request to let go of it ends the wait);
  // false, with nothing changed, when it stays taken for `waitSeconds`.
  bool reclaim(const NTFSItemPtr& item, double waitSeconds);
  // Kills the item and removes its entry when the entry is this very item.
  void forget(const NTFSItemPtr& item);
  int count() const;

  // Shared by activation and the lookups, exclusive by reclaim.
  VolumeGuard guardLock;

 private:
  mutable std::mutex mapLock_;
  std::unordered_map<uint64_t, NTFSItemPtr> items_;  // guarded by mapLock_
};

// Parses an activation's task options: "--rdonly", "-o VALUE", "-oVALUE",
// with VALUE split at commas ("ro"/"rdonly" read-only, "rw" read-write; the
// last one wins).  A device that is not `writable` starts read-only and
// stays so ("rw" is ignored).  EINVAL (and "MD-F139") for "-o" without a
// value.
fskit::Result<bool> parseMountOptions(const std::vector<std::string>& options,
                                      bool writable = true);
// Whether the options (as parseMountOptions reads them) ask for names
// looked up ignoring case ("ignore_case"); without it the read-write volume
// compares names exactly.
bool namesIgnoreCase(const std::vector<std::string>& options);

// Whether the control attributes of the test channel answer.  Only builds
// made for testing (QM_TEST_CHANNEL) have them; tests of such builds may
// switch them off.
bool TestChannel();
void SetTestChannelForTesting(bool on);

class NTFSVolume final : public fskit::Volume,
                         public fskit::VolumeOperations,
                         public fskit::XattrOperations,
                         public fskit::ReadWriteOperations,
                         public fskit::KernelOffloadedIOOperations,
                         public fskit::IdleGiveBackOperations,
                         public NTFSActiveVolume,
                         public std::enable_shared_from_this<NTFSVolume> {
 public:
  static std::shared_ptr<NTFSVolume> Create(std::shared_ptr<NTFSSession> session,
                                            std::shared_ptr<NTFSCounters> counters,
                                            const NTFSAdmission& admission);
  ~NTFSVolume() override;

  // NTFSActiveVolume.
  bool isActive() const override;

  // The session's give-back (its cache) goes into the registry.
  void setIdleGiveBacks(std::shared_ptr<fskit::IdleGiveBacks> registry) override {
    session_->setIdleGiveBacks(std::move(registry));
  }

  // Properties.
  fskit::VolumeCapabilities supportedVolumeCapabilities() const override;
  fskit::StatFSResult volumeStatistics() override;
  uint32_t requestedMountOptions() const override { return fskit::kMountReadOnly; }
  uint32_t maximumLinkCount() const override { return 1024; }
  uint32_t maximumNameLength() const override { return 255; }
  bool restrictsOwnershipChanges() const override { return true; }
  bool truncatesLongNames() const override { return false; }
  uint32_t maximumXattrSizeInBits() const override { return 63; }
  uint64_t maximumFileSize() const override { return INT64_MAX; }

  // Volume operations.
  void activate(const fskit::TaskOptions& options, fskit::Reply<fskit::ItemPtr> reply) override;
  void mount(const fskit::TaskOptions& options, fskit::Reply<void> reply) override;
  void synchronize(fskit::SyncFlags flags, fskit::Reply<void> reply) override;
  void unmount(fskit::Reply<void> reply) override;
  void deactivate(fskit::DeactivateOptions options, fskit::Reply<void> reply) override;
  void reclaimItem(const fskit::ItemPtr& item, fskit::Reply<void> reply) override;
  void reclaimItems(std::vector<fskit::ItemPtr> items, fskit::Reply<void> reply) override;

  // Item operations (ntfs_volume_ops.cpp).
  void getAttributes(const fskit::AttributeRequest& request, const fskit::ItemPtr& item,
                     const fskit::OperationContext& ctx,
                     fskit::Reply<fskit::ItemAttributes> reply) override;
  void lookupItem(const fskit::FileName& name, const fskit::ItemPtr& directory,
                  const fskit::OperationContext& ctx,
                  fskit::Reply<fskit::LookupResult> reply) override;
  void lookupItem(const fskit::FileName& name, const fskit::ItemPtr& directory,
                  fskit::ExtentPacker& packer, const fskit::OperationContext& ctx,
                  fskit::Reply<fskit::LookupResult> reply) override;
  void enumerateDirectory(const fskit::ItemPtr& directory, uint64_t cookie, uint64_t verifier,
                          const fskit::AttributeRequest* attributes,
                          fskit::DirectoryEntryPacker& packer, const fskit::OperationContext& ctx,
                          fskit::Reply<uint64_t> reply) override;
  void read(const fskit::ItemPtr& item, int64_t offset, int64_t length,
            fskit::MutableBuffer buffer, fskit::Reply<fskit::ReadResult> reply) override;
  void readSymbolicLink(const fskit::ItemPtr& item, const fskit::OperationContext& ctx,
                        fskit::Reply<fskit::SymlinkResult> reply) override;
  void getXattr(const fskit::FileName& name, const fskit::ItemPtr& item,
                const fskit::OperationContext& ctx,
                fskit::Reply<std::vector<uint8_t>> reply) override;
  void listXattrs(const fskit::ItemPtr& item, const fskit::OperationContext& ctx,
                  fskit::Reply<std::vector<fskit::FileName>> reply) override;
  void setXattr(const fskit::FileName& name, const std::optional<std::vector<uint8_t>>& value,
                const fskit::ItemPtr& item, fskit::SetXattrPolicy policy,
                const fskit::OperationContext& ctx, fskit::Reply<fskit::SpaceResult> reply) override;
  void blockmapFile(const fskit::ItemPtr& item, int64_t offset, int64_t length, uint32_t flags,
                    uint64_t operationID, fskit::ExtentPacker& packer,
                    fskit::Reply<fskit::SpaceResult> reply) override;
  void completeIO(const fskit::ItemPtr& item, int64_t offset, int64_t length,
                  std::optional<fskit::Error> status, uint32_t flags, uint64_t operationID,
                  fskit::Reply<fskit::ItemAttributes> reply) override;

  // Refused changes: "MD-F137" and EROFS.
  void setAttributes(const fskit::SetAttributesRequest& request, const fskit::ItemPtr& item,
                     const fskit::OperationContext& ctx,
                     fskit::Reply<fskit::ItemAttributes> reply) override;
  void createItem(const fskit::FileName& name, fskit::ItemType type,
                  const fskit::ItemPtr& directory, const fskit::SetAttributesRequest& attributes,
                  const fskit::OperationContext& ctx,
                  fskit::Reply<fskit::CreateResult> reply) override;
  void createFile(const fskit::FileName& name, const fskit::ItemPtr& directory,
                  const fskit::SetAttributesRequest& attributes, fskit::ExtentPacker& packer,
                  const fskit::OperationContext& ctx,
                  fskit::Reply<fskit::CreateResult> reply) override;
  void createSymbolicLink(const fskit::FileName& name, const fskit::ItemPtr& directory,
                          const fskit::SetAttributesRequest& attributes,
                          const fskit::FileName& contents, const fskit::OperationContext& ctx,
                          fskit::Reply<fskit::CreateResult> reply) override;
  void createLink(const fskit::ItemPtr& item, const fskit::FileName& name,
                  const fskit::ItemPtr& directory, const fskit::OperationContext& ctx,
                  fskit::Reply<fskit::FileName> reply) override;
  void removeItem(const fskit::ItemPtr& item, const fskit::FileName& name,
                  const fskit::ItemPtr& directory, const fskit::OperationContext& ctx,
                  fskit::Reply<void> reply) override;
  void renameItem(const fskit::ItemPtr& item, const fskit::ItemPtr& sourceDirectory,
                  const fskit::FileName& sourceName, const fskit::FileName& destinationName,
                  const fskit::ItemPtr& destinationDirectory, const fskit::ItemPtr& overItem,
                  const fskit::OperationContext& ctx, fskit::Reply<fskit::FileName> reply) override;
  void write(std::span<const uint8_t> contents, const fskit::ItemPtr& item, int64_t offset,
             fskit::Reply<fskit::WriteResult> reply) override;

  // For the file-system object, the control attributes and tests.
  const std::shared_ptr<NTFSSession>& session() const { return session_; }
  const std::shared_ptr<NTFSCounters>& counters() const { return counters_; }
  const NTFSAdmission& admission() const { return admission_; }
  const fskit::Uuid& generation() const { return generation_; }
  NTFSItemTable& table() { return table_; }
  // The directory verifier: the generation's first eight bytes as a
  // little-endian number, lowest bit set.
  uint64_t directoryVerifier() const;
  // The attributes of a file (ntfs_rd_entry_get), or the reader's errno
  // (statusError).
  fskit::Result<fskit::ItemAttributes> attributes(uint64_t reference);
  // The same, handing the file's data extents to the packer.
  fskit::Result<fskit::ItemAttributes> attributes(uint64_t reference, fskit::ExtentPacker& packer);
  // The framework's attribute record of a status record.
  static fskit::ItemAttributes itemAttributes(const ntfs_rd_stat& status, uint64_t reference);
  // Record 5 is the framework's root (2); others are their record numbers.
  static uint64_t itemIdentifier(uint64_t reference);
  // The errno for a failure to read the records of an item that exists (a
  // listing or a lookup found it): the reader's ENOENT and ESTALE are
  // damage there, EIO; other values as they are.
  static int damageError(int err);
  // The same for a file's status, where the reader's EINVAL can only mean
  // an extent record in place of a file's base record: EIO too.
  static int statusError(int err);

 private:
  NTFSVolume(std::shared_ptr<NTFSSession> session, std::shared_ptr<NTFSCounters> counters,
             const NTFSAdmission& admission, const fskit::Uuid& identifier,
             const fskit::FileName& name);

  // The item as this volume's live NTFSItem, or null.
  NTFSItemPtr validItem(const fskit::ItemPtr& item) const;
  // A lookup with or without a packer.
  void doLookup(const fskit::FileName& name, const fskit::ItemPtr& directory,
                fskit::ExtentPacker* packer, fskit::Reply<fskit::LookupResult> reply);
  // Gives the extents of [start, end) of the data to the packer until it is
  // full: 0 or the reader's errno.
  int packExtents(const ntfs_reader_attr& data, uint64_t start, uint64_t end,
                  fskit::ExtentPacker& packer);
  uint64_t freeBytes() const;
  void setInactive();
  // Counts "MD-F112" for a listed entry whose record cannot be read, and
  // logs it with its record number the first time its directory has one.
  void noteDamagedEntry(uint64_t directory, uint64_t reference, int err);

  // Control attributes (ntfs_volume_control.cpp).  True when the name was
  // answered here (the reply sent).
  bool controlGet(const std::string& name, const NTFSItemPtr& item,
                  const fskit::OperationContext& ctx, uint64_t t0,
                  fskit::Reply<std::vector<uint8_t>>& reply);
  bool controlSet(const std::string& name, const std::optional<std::vector<uint8_t>>& value,
                  const NTFSItemPtr& item, fskit::SetXattrPolicy policy,
                  const fskit::OperationContext& ctx, uint64_t t0,
                  fskit::Reply<fskit::SpaceResult>& reply);
  std::string statisticsText();
  void resetCounters();

  template <class T>
  void refuse(const char* name, fskit::Reply<T>& reply);

  const std::shared_ptr<NTFSSession> session_;
  const std::shared_ptr<NTFSCounters> counters_;
  const fskit::Uuid generation_;
  NTFSItemTable table_;
  std::optional<std::pair<uint64_t, uint64_t>> fileCounts_;  // (total, free)
  const NTFSAdmission admission_;
  mutable std::mutex activeLock_;
  bool active_ = false;  // guarded by activeLock_
  // Directories whose damaged entries have been logged (at most
  // kDamagedDirectoriesLogged; past that every one is logged again).
  static constexpr size_t kDamagedDirectoriesLogged = 4096;
  std::mutex damageLock_;
  std::unordered_set<uint64_t> damagedDirectories_;  // guarded by damageLock_
};

}  // namespace qm::module

#endif  // QM_QUILLMERENTFSMODULE_NTFS_VOLUME_H_
