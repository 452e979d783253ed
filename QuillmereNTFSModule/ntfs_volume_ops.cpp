// Item operations of the read-only volume: each checks its item, converts
// its arguments, calls the reader and shapes the framework's answer.  They
// keep no state between calls: a listing's position lives in the
// framework's cookie, data handles are closed before the reply.
//
// Directory cookies:
//   0   the start; without attributes "." comes first
//   1   without attributes: ".." comes next
//   2   without attributes: the first real entry comes next
//   other  the reader's position, (index node << 16) | entry offset, or all
//          ones for the end; the reader never uses 0, 1 or 2
// With attributes asked there are no dot entries: 0 is the start of the real
// entries, 1 and 2 are invalid.
//
// Damage: the items here exist (a listing or a lookup found them), so a
// record of theirs that the reader finds free, missing or of another
// generation is damage on the volume, answered EIO like any other damage
// (never ENOENT, which the kernel would take for a missing name or the end
// of a directory, nor ESTALE, which it would take for a stale handle).
// Listings follow the rule of the reader's (ntfs_rd_dir.h): one damaged
// entry costs that entry's attributes, not its directory.

#include <algorithm>
#include <cstring>
#include <optional>

#include "QuillmereNTFSModule/ntfs_glue.h"
#include "QuillmereNTFSModule/ntfs_volume.h"
#include "ntfs/reader/ntfs_rd_data.h"
#include "ntfs/reader/ntfs_rd_dir.h"
#include "ntfs/reader/ntfs_reader.h"
#include "ntfs/reader/qntfs_cache.h"
#include "platform/errno/qerrno.h"

namespace qm::module {
namespace {

using fskit::PosixError;

// The name's bytes as UTF-8 text: EILSEQ when they are not well-formed
// UTF-8 or hold a NUL byte.  Names are not normalised here (the reader
// does that).
bool DecodeName(const std::string& bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    int more;
    uint32_t cp, min;
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (n - i <= static_cast<size_t>(more)) return false;
    for (int k = 1; k <= more; ++k) {
      if ((s[i + static_cast<size_t>(k)] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (s[i + static_cast<size_t>(k)] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += static_cast<size_t>(more) + 1;
  }
  return true;
}

// The key's "has a file-name index" attribute: the entry is a directory.
constexpr uint32_t kAttrDirectoryIndex = 0x10000000;
constexpr uint32_t kAttrReparsePoint = 0x400;
constexpr uint32_t kAttrSystem = 0x4;  // Interix links and special files are system files
// The largest data of a file that a Finder-information link can be (the
// reader takes no longer data for a link target).
constexpr uint64_t kFinderLinkMaxData = 1024;

// A bulk section of the calling thread for the scope.
struct BulkSection {
  BulkSection() { qntfs_bulk_begin(); }
  ~BulkSection() { qntfs_bulk_end(); }
};

// The calling thread's reads of these ranges are served from their bytes
// while one lives (qntfs_overlay_set).
struct OverlaySection {
  explicit OverlaySection(const std::vector<qntfs_overlay>& ranges) {
    qntfs_overlay_set(ranges.data(), static_cast<uint32_t>(ranges.size()));
  }
  ~OverlaySection() { qntfs_overlay_set(nullptr, 0); }
  OverlaySection(const OverlaySection&) = delete;
  OverlaySection& operator=(const OverlaySection&) = delete;
};

// The calling thread's reads read no further than asked while one lives.
struct ExactSection {
  explicit ExactSection(bool on) : on_(on) {
    if (on_) qntfs_exact_begin();
  }
  ~ExactSection() {
    if (on_) qntfs_exact_end();
  }
  ExactSection(const ExactSection&) = delete;
  ExactSection& operator=(const ExactSection&) = delete;
  bool on_;
};

// An attribute handle closed on every way out.
struct DataHandle {
  explicit DataHandle(ntfs_reader* r) : reader(r) {}
  ~DataHandle() { ntfs_rd_attr_close(reader, &attr); }
  ntfs_reader* reader;
  ntfs_reader_attr attr{};
};

struct BatchEntry {
  uint64_t reference;
  uint64_t next;
  uint32_t attributes;  // the index key's file attributes
  uint64_t size;        // the index key's data size
  std::string name;
};

int CollectEntry(void* handler, const ntfs_rd_dirent* entry, uint64_t, uint64_t next) {
  auto* batch = static_cast<std::vector<BatchEntry>*>(handler);
  if (batch->size() >= kListingBatch) return 1;  // refused: offered again next turn
  batch->push_back(BatchEntry{entry->reference, next, entry->attributes, entry->size,
                              std::string(entry->name, strnlen(entry->name, sizeof entry->name))});
  return 0;
}

// The type of a listed entry when its index key settles it, so that a
// listing of names reads no record: a directory without a reparse point, or
// a file without one whose data cannot be a Finder-information link's
// (empty, or longer than any link target).  Reparse points (links,
// junctions, compressed files), system files (Interix links and special
// files) and short files are typed from their records.  The key's flags and
// size are the ones every writer keeps in the parent's index; a key left
// stale by another system types its file as the key says until the file
// itself is looked up.
std::optional<fskit::ItemType> TypeFromKey(const BatchEntry& e) {
  if (e.attributes & kAttrReparsePoint) return std::nullopt;
  if ((e.attributes & kAttrSystem) && !(e.attributes & kAttrDirectoryIndex)) return std::nullopt;
  if (e.attributes & kAttrDirectoryIndex) return fskit::ItemType::kDirectory;
  if (e.size == 0 || e.size > kFinderLinkMaxData) return fskit::ItemType::kFile;
  return std::nullopt;
}

}  // namespace

int NTFSVolume::damageError(int err) { return err == Q_ENOENT || err == Q_ESTALE ? Q_EIO : err; }

int NTFSVolume::statusError(int err) { return err == Q_EINVAL ? Q_EIO : damageError(err); }

void NTFSVolume::noteDamagedEntry(uint64_t directory, uint64_t reference, int err) {
  countCode("MD-F112");
  {
    std::lock_guard<std::mutex> g(damageLock_);
    if (damagedDirectories_.size() < kDamagedDirectoriesLogged &&
        !damagedDirectories_.insert(directory).second) {
      return;  // logged before
    }
  }
  MountLog().Error("[%{public}s] qntfs: directory %{public}llu lists entries whose records cannot be "
                   "read (record %{public}llu: error %{public}d); they are listed without attributes",
                   "MD-F112", static_cast<unsigned long long>(directory),
                   static_cast<unsigned long long>(reference & kRecordMask), err);
}

int NTFSVolume::packExtents(const ntfs_reader_attr& data, uint64_t start, uint64_t end,
                            fskit::ExtentPacker& packer) {
  const uint32_t cluster = session_->info().cluster_size;
  const auto& resource = session_->device()->resource();
  uint64_t offset = start;
  while (offset < end) {
    qntfs_extent ext{};
    int r = qntfs_koio_extent(&data, cluster, offset, end, &ext);
    if (r != 0) return r;
    if (ext.length == 0) return Q_EIO;  // a mapping that does not move on
    if (!packer.packExtent(resource, ext.hole ? fskit::ExtentType::kZeroFill : fskit::ExtentType::kData,
                           ext.file_offset, ext.device_offset, ext.length)) {
      break;  // full: not an error
    }
    if (__builtin_add_overflow(offset, ext.length, &offset)) break;
  }
  return 0;
}

fskit::Result<fskit::ItemAttributes> NTFSVolume::attributes(uint64_t reference,
                                                            fskit::ExtentPacker& packer) {
  ntfs_rd_stat st{};
  DataHandle data(session_->core());
  int r = ntfs_rd_entry_get(session_->core(), reference, &st, &data.attr);
  if (r != 0) return PosixError(statusError(r));
  if (st.direct == 1) {
    r = packExtents(data.attr, 0, data.attr.data_size, packer);
    if (r != 0) return PosixError(damageError(r));
  }
  return itemAttributes(st, reference);
}

void NTFSVolume::getAttributes(const fskit::AttributeRequest&, const fskit::ItemPtr& item,
                               const fskit::OperationContext&,
                               fskit::Reply<fskit::ItemAttributes> reply) {
  const uint64_t t0 = ModuleClockNanos();
  NTFSItemPtr it = validItem(item);
  fskit::Result<fskit::ItemAttributes> r =
      it ? attributes(it->reference) : fskit::Result<fskit::ItemAttributes>(PosixError(Q_ESTALE));
  counters_->time("getattr", t0);
  reply(std::move(r));
}

void NTFSVolume::doLookup(const fskit::FileName& name, const fskit::ItemPtr& directory,
                          fskit::ExtentPacker* packer, fskit::Reply<fskit::LookupResult> reply) {
  const uint64_t t0 = ModuleClockNanos();
  // Held until the reply is sent, so that a reclaim cannot take the item
  // away between the lookup and the framework's taking it.
  std::shared_lock<VolumeGuard> guard(table_.guardLock);
  auto finish = [&](fskit::Result<fskit::LookupResult> r) {
    bool miss = !r.ok() && r.error().isPosix(Q_ENOENT);
    counters_->time(miss ? "lookup_miss" : "lookup", t0);
    reply(std::move(r));
  };
  NTFSItemPtr dir = validItem(directory);
  if (!dir) return finish(PosixError(Q_ESTALE));
  if (!DecodeName(name.bytes())) return finish(PosixError(Q_EILSEQ));
  auto entry = std::make_unique<ntfs_rd_dirent>();
  int r = ntfs_rd_lookup(session_->core(), dir->reference, name.bytes().c_str(), entry.get());
  if (r != 0) return finish(PosixError(r));
  NTFSItemPtr found = table_.item(entry->reference, generation_);
  fskit::FileName stored(std::string(entry->name, strnlen(entry->name, sizeof entry->name)));
  // A directory (as its key in the parent says) is read without the $MFT
  // read-on: the records after its own are usually its files', which its
  // listing reads for itself (readListingRecords) or prefetches.
  std::optional<fskit::Result<fskit::ItemAttributes>> a;
  {
    ExactSection exact((entry->attributes & kAttrDirectoryIndex) != 0);
    a = packer != nullptr ? attributes(found->reference, *packer) : attributes(found->reference);
  }
  if (!a->ok()) return finish(a->error());
  // A directory looked up is usually listed next (a walk of a tree): the
  // host reads its first index blocks meanwhile.
  if (a->value().type == fskit::ItemType::kDirectory) session_->hintIndex(found->reference);
  finish(fskit::LookupResult{found, stored, a->value()});
}

void NTFSVolume::lookupItem(const fskit::FileName& name, const fskit::ItemPtr& directory,
                            const fskit::OperationContext&,
                            fskit::Reply<fskit::LookupResult> reply) {
  doLookup(name, directory, nullptr, std::move(reply));
}

void NTFSVolume::lookupItem(const fskit::FileName& name, const fskit::ItemPtr& directory,
                            fskit::ExtentPacker& packer, const fskit::OperationContext&,
                            fskit::Reply<fskit::LookupResult> reply) {
  doLookup(name, directory, &packer, std::move(reply));
}

void NTFSVolume::enumerateDirectory(const fskit::ItemPtr& directory, uint64_t cookie,
                                    uint64_t verifier, const fskit::AttributeRequest* wanted,
                                    fskit::DirectoryEntryPacker& packer,
                                    const fskit::OperationContext&, fskit::Reply<uint64_t> reply) {
  const uint64_t t0 = ModuleClockNanos();
  BulkSection bulk;
  auto finish = [&](fskit::Result<uint64_t> r) {
    counters_->time("enumerate", t0);
    reply(std::move(r));
  };
  const fskit::Error badCookie = fskit::FSKitError(fskit::kErrorInvalidDirectoryCookie);
  NTFSItemPtr dir = validItem(directory);
  if (!dir) return finish(PosixError(Q_ESTALE));
  const uint64_t v = directoryVerifier();
  if (verifier != 0 && verifier != v) return finish(badCookie);
  ntfs_reader* core = session_->core();
  const uint64_t dirRecord = dir->reference & kRecordMask;

  uint64_t position = cookie;
  if (wanted != nullptr) {
    if (cookie == 1 || cookie == 2) return finish(badCookie);
  } else if (cookie <= 2) {
    if (cookie == 0) {
      if (!packer.packEntry(fskit::FileName("."), fskit::ItemType::kDirectory,
                            itemIdentifier(dir->reference), 1, nullptr)) {
        return finish(v);
      }
    }
    if (cookie <= 1) {
      uint64_t parent = dirRecord;
      if (dirRecord != kRootRecord) {
        int r = qntfs_parent(core, dir->reference, &parent);
        if (r != 0) return finish(PosixError(statusError(r)));
      }
      if (!packer.packEntry(fskit::FileName(".."), fskit::ItemType::kDirectory,
                            itemIdentifier(parent), 2, nullptr)) {
        return finish(v);
      }
    }
    position = 0;
  }

  std::vector<BatchEntry> batch;
  std::vector<uint64_t> refs;
  for (;;) {
    batch.clear();
    // The index blocks this batch and the next ones read, read together (a
    // fragmented index is a device read per run, one after another): for a
    // listing of names into its own buffer, which the reader's reads of
    // this batch are served from, else into the cache.
    NTFSSession::ListingReads reads;
    int rr;
    if (wanted != nullptr) {
      session_->prefetchIndex(dir->reference, position, *counters_);
      rr = ntfs_rd_readdir_batch(core, dir->reference, &position, CollectEntry, &batch);
    } else {
      session_->readListingIndex(dir->reference, position, *counters_, &reads);
      OverlaySection overlay(reads.index);
      rr = ntfs_rd_readdir_batch(core, dir->reference, &position, CollectEntry, &batch);
    }
    // Only the records a batch needs are read: all of them for attributes,
    // else those whose keys leave the type open.
    refs.clear();
    for (const auto& e : batch) {
      if (wanted != nullptr || !TypeFromKey(e)) refs.push_back(e.reference);
    }
    // A listing of names reads the records it types for itself, past the
    // cache; one with attributes reads them into the cache, for the full
    // status.
    if (!refs.empty()) {
      if (wanted != nullptr) {
        session_->prefetchRecords(refs, *counters_);
      } else {
        session_->readListingRecords(refs, *counters_, &reads);
      }
    }
    size_t typed = 0;  // the entries of refs met so far
    for (const auto& e : batch) {
      if (wanted == nullptr) {
        if (auto keyed = TypeFromKey(e)) {
          if (!packer.packEntry(fskit::FileName(e.name), *keyed, itemIdentifier(e.reference), e.next,
                                nullptr)) {
            return finish(v);
          }
          continue;
        }
      }
      // A listing of names needs only the type: the reader's mode pass,
      // which answers a plain file from its record without the full status.
      ntfs_rd_stat st{};
      const uint8_t* bytes = typed < reads.bytes.size() ? reads.bytes[typed] : nullptr;
      ++typed;
      int r = wanted != nullptr ? ntfs_rd_entry_get(core, e.reference, &st, nullptr)
                                : ntfs_rd_entry_mode_of(core, e.reference, bytes, &st.mode);
      if (r == Q_ENOMEM) return finish(PosixError(r));
      std::optional<fskit::ItemAttributes> attrs;
      fskit::ItemType type;
      if (r != 0) {
        // Its record is damaged: listed from its index key alone.
        noteDamagedEntry(dirRecord, e.reference, r);
        type = (e.attributes & kAttrDirectoryIndex) ? fskit::ItemType::kDirectory : fskit::ItemType::kFile;
      } else {
        type = ItemTypeOfMode(st.mode);
        if (wanted != nullptr) attrs = itemAttributes(st, e.reference);
      }
      if (!packer.packEntry(fskit::FileName(e.name), type, itemIdentifier(e.reference), e.next,
                            attrs ? &*attrs : nullptr)) {
        return finish(v);
      }
    }
    if (rr == 0) {
      if (batch.empty()) return finish(PosixError(Q_EIO));  // no progress: never loop
      continue;
    }
    if (rr == Q_ENOENT) return finish(v);
    if (rr == Q_EINVAL) return finish(badCookie);
    return finish(PosixError(damageError(rr)));
  }
}

void NTFSVolume::read(const fskit::ItemPtr& item, int64_t offset, int64_t length,
                      fskit::MutableBuffer buffer, fskit::Reply<fskit::ReadResult> reply) {
  const uint64_t t0 = ModuleClockNanos();
  auto finish = [&](fskit::Result<fskit::ReadResult> r) {
    counters_->time("read", t0);
    reply(std::move(r));
  };
  NTFSItemPtr it = validItem(item);
  if (!it) return finish(PosixError(Q_ESTALE));
  if (offset < 0 || length < 0 || buffer.length < static_cast<uint64_t>(length) ||
      (buffer.data == nullptr && buffer.length != 0)) {
    return finish(PosixError(Q_EINVAL));
  }
  uint64_t n = 0;
  int r = qntfs_file_read(session_->core(), it->reference, static_cast<uint64_t>(offset),
                          buffer.data, static_cast<uint64_t>(length), &n);
  if (n > buffer.length) n = buffer.length;
  auto* bytes = static_cast<unsigned char*>(buffer.data);
  if (r != 0) {
    if (buffer.length) std::memset(bytes, 0, buffer.length);
    return finish(PosixError(damageError(r)));
  }
  if (buffer.length > n) std::memset(bytes + n, 0, buffer.length - n);
  auto a = attributes(it->reference);
  if (!a.ok()) return finish(a.error());
  finish(fskit::ReadResult{n, a.value()});
}

void NTFSVolume::readSymbolicLink(const fskit::ItemPtr& item, const fskit::OperationContext&,
                                  fskit::Reply<fskit::SymlinkResult> reply) {
  const uint64_t t0 = ModuleClockNanos();
  auto finish = [&](fskit::Result<fskit::SymlinkResult> r) {
    counters_->time("readlink", t0);
    reply(std::move(r));
  };
  NTFSItemPtr it = validItem(item);
  if (!it) return finish(PosixError(Q_ESTALE));
  uint64_t length = 0;
  int r = ntfs_rd_readlink(session_->core(), it->reference, nullptr, 0, &length);
  if (r != 0) return finish(PosixError(damageError(r)));
  if (length > (1u << 20)) return finish(PosixError(Q_EIO));  // no link target is that long
  std::vector<char> buf(std::max<uint64_t>(length, 1));
  uint64_t got = 0;
  r = ntfs_rd_readlink(session_->core(), it->reference, buf.data(), buf.size(), &got);
  if (r != 0) return finish(PosixError(damageError(r)));
  fskit::FileName target(std::string(buf.data(), std::min<uint64_t>(got, buf.size())));
  auto a = attributes(it->reference);
  if (!a.ok()) return finish(a.error());
  finish(fskit::SymlinkResult{target, a.value()});
}

void NTFSVolume::getXattr(const fskit::FileName& name, const fskit::ItemPtr& item,
                          const fskit::OperationContext& ctx,
                          fskit::Reply<std::vector<uint8_t>> reply) {
  const uint64_t t0 = ModuleClockNanos();
  auto finish = [&](fskit::Result<std::vector<uint8_t>> r) {
    counters_->time("xattr", t0);
    reply(std::move(r));
  };
  NTFSItemPtr it = validItem(item);
  if (!it) return finish(PosixError(Q_ESTALE));
  if (controlGet(name.bytes(), it, ctx, t0, reply)) return;
  if (!DecodeName(name.bytes())) return finish(PosixError(Q_EILSEQ));
  ntfs_reader* core = session_->core();
  uint64_t size = 0;
  int r = ntfs_rd_getxattr(core, it->reference, name.bytes().c_str(), nullptr, &size);
  if (r != 0) return finish(PosixError(damageError(r)));
  std::vector<uint8_t> value(std::max<uint64_t>(size, 1));
  uint64_t got = size;
  r = ntfs_rd_getxattr(core, it->reference, name.bytes().c_str(), value.data(), &got);
  if (r != 0) return finish(PosixError(damageError(r)));
  value.resize(std::min<uint64_t>(got, size));
  finish(std::move(value));
}

void NTFSVolume::listXattrs(const fskit::ItemPtr& item, const fskit::OperationContext&,
                            fskit::Reply<std::vector<fskit::FileName>> reply) {
  const uint64_t t0 = ModuleClockNanos();
  auto finish = [&](fskit::Result<std::vector<fskit::FileName>> r) {
    counters_->time("xattr", t0);
    reply(std::move(r));
  };
  NTFSItemPtr it = validItem(item);
  if (!it) return finish(PosixError(Q_ESTALE));
  ntfs_reader* core = session_->core();
  uint64_t size = 0;
  int r = ntfs_rd_listxattr(core, it->reference, nullptr, &size);
  if (r != 0) return finish(PosixError(damageError(r)));
  std::vector<char> buf(std::max<uint64_t>(size, 1));
  uint64_t got = size;
  r = ntfs_rd_listxattr(core, it->reference, buf.data(), &got);
  if (r != 0) return finish(PosixError(damageError(r)));
  std::vector<fskit::FileName> names;
  const uint64_t end = std::min<uint64_t>(got, size);
  uint64_t i = 0;
  while (i < end) {
    uint64_t j = i;
    while (j < end && buf[j] != '\0') ++j;
    if (j > i) names.push_back(fskit::FileName::FromBytes(buf.data() + i, j - i));
    i = j + 1;
  }
  finish(std::move(names));
}

void NTFSVolume::setXattr(const fskit::FileName& name,
                          const std::optional<std::vector<uint8_t>>& value,
                          const fskit::ItemPtr& item, fskit::SetXattrPolicy policy,
                          const fskit::OperationContext& ctx,
                          fskit::Reply<fskit::SpaceResult> reply) {
  const uint64_t t0 = ModuleClockNanos();
  NTFSItemPtr it = validItem(item);
  if (it && controlSet(name.bytes(), value, it, policy, ctx, t0, reply)) return;
  counters_->time("xattr", t0);
  reply(PosixError(it ? Q_ENOTSUP : Q_ESTALE));
}

void NTFSVolume::blockmapFile(const fskit::ItemPtr& item, int64_t offset, int64_t length,
                              uint32_t flags, uint64_t, fskit::ExtentPacker& packer,
                              fskit::Reply<fskit::SpaceResult> reply) {
  const uint64_t t0 = ModuleClockNanos();
  auto finish = [&](fskit::Result<fskit::SpaceResult> r) {
    counters_->time("blockmap", t0);
    reply(std::move(r));
  };
  if (flags & fskit::kBlockmapWrite) {
    countCode("MD-F137");
    return finish(PosixError(Q_EROFS));
  }
  NTFSItemPtr it = validItem(item);
  if (!it) return finish(PosixError(Q_ESTALE));
  int64_t end = 0;
  if (offset < 0 || length < 0 || __builtin_add_overflow(offset, length, &end)) {
    return finish(PosixError(Q_EINVAL));
  }
  ntfs_reader* core = session_->core();
  ntfs_rd_stat st{};
  int r = ntfs_rd_getattr(core, it->reference, &st);
  if (r != 0) return finish(PosixError(damageError(r)));
  DataHandle data(core);
  uint8_t eligible = 0;
  r = qntfs_koio_open(core, it->reference, &st, &data.attr, &eligible);
  if (r != 0) return finish(PosixError(damageError(r)));
  if (!eligible) return finish(PosixError(Q_EINVAL));
  if (static_cast<uint64_t>(offset) < data.attr.data_size) {
    r = packExtents(data.attr, static_cast<uint64_t>(offset), data.attr.data_size, packer);
    if (r != 0) return finish(PosixError(damageError(r)));
  }
  finish(fskit::SpaceResult{freeBytes()});
}

void NTFSVolume::completeIO(const fskit::ItemPtr& item, int64_t, int64_t,
                            std::optional<fskit::Error>, uint32_t, uint64_t,
                            fskit::Reply<fskit::ItemAttributes> reply) {
  // Nothing was written: the answer is the file's attributes.
  const uint64_t t0 = ModuleClockNanos();
  NTFSItemPtr it = validItem(item);
  fskit::Result<fskit::ItemAttributes> r =
      it ? attributes(it->reference) : fskit::Result<fskit::ItemAttributes>(PosixError(Q_ESTALE));
  counters_->time("completeIO", t0);
  reply(std::move(r));
}

// ---- refused changes: the item is not even looked at

template <class T>
void NTFSVolume::refuse(const char* name, fskit::Reply<T>& reply) {
  const uint64_t t0 = ModuleClockNanos();
  countCode("MD-F137");
  counters_->time(name, t0);
  reply(PosixError(Q_EROFS));
}

void NTFSVolume::setAttributes(const fskit::SetAttributesRequest&, const fskit::ItemPtr&,
                               const fskit::OperationContext&,
                               fskit::Reply<fskit::ItemAttributes> reply) {
  refuse("setattr", reply);
}
void NTFSVolume::createItem(const fskit::FileName&, fskit::ItemType, const fskit::ItemPtr&,
                            const fskit::SetAttributesRequest&, const fskit::OperationContext&,
                            fskit::Reply<fskit::CreateResult> reply) {
  refuse("create", reply);
}
void NTFSVolume::createFile(const fskit::FileName&, const fskit::ItemPtr&,
                            const fskit::SetAttributesRequest&, fskit::ExtentPacker&,
                            const fskit::OperationContext&,
                            fskit::Reply<fskit::CreateResult> reply) {
  refuse("create", reply);
}
void NTFSVolume::createSymbolicLink(const fskit::FileName&, const fskit::ItemPtr&,
                                    const fskit::SetAttributesRequest&, const fskit::FileName&,
                                    const fskit::OperationContext&,
                                    fskit::Reply<fskit::CreateResult> reply) {
  refuse("symlink", reply);
}
void NTFSVolume::createLink(const fskit::ItemPtr&, const fskit::FileName&, const fskit::ItemPtr&,
                            const fskit::OperationContext&, fskit::Reply<fskit::FileName> reply) {
  refuse("link", reply);
}
void NTFSVolume::removeItem(const fskit::ItemPtr&, const fskit::FileName&, const fskit::ItemPtr&,
                            const fskit::OperationContext&, fskit::Reply<void> reply) {
  refuse("remove", reply);
}
void NTFSVolume::renameItem(const fskit::ItemPtr&, const fskit::ItemPtr&, const fskit::FileName&,
                            const fskit::FileName&, const fskit::ItemPtr&, const fskit::ItemPtr&,
                            const fskit::OperationContext&, fskit::Reply<fskit::FileName> reply) {
  refuse("rename", reply);
}
void NTFSVolume::write(std::span<const uint8_t>, const fskit::ItemPtr&, int64_t,
                       fskit::Reply<fskit::WriteResult> reply) {
  refuse("write", reply);
}

}  // namespace qm::module
