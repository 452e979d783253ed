// Inode names and ancestry (see ntfs_names.h).

#include "ntfs/driver/ntfs_names.h"

#include <sys/stat.h>

#include <cstring>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/core/ntfs_unistr.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "platform/errno/qerrno.h"

namespace {

using ull = unsigned long long;

}  // namespace

// One loop walks the $FILE_NAME attributes of the base record. The cached name or the given parent
// narrows the choice; if they reject every candidate, a second pass accepts the first usable name.
// *parent_mref is input as well as output with have_parent, and it is written only on success.
int ntfs_inode_get_name_and_parent_mref(ntfs_inode* ni, bool have_parent, uint64_t* parent_mref,
                                        char* name) {
  const char* fn = "ntfs_inode_get_name_and_parent_mref";
  if (have_parent && name == nullptr) panic("%s(): have_parent && !name\n", fn);
  ntfs_volume* vol = ni->vol;
  ntfschar* wanted = nullptr;
  ssize_t wanted_len = 0;
  // With fewer than two links there is nothing to choose between, so a given parent is ignored
  // here, even one that would not match.
  if (ni->link_count < 2) {
    have_parent = false;
  } else if (name == nullptr && ni->vn != nullptr) {
    const char* cached = vnode_getname(ni->vn);
    if (cached != nullptr) {
      size_t size = 0;
      wanted_len = utf8_to_ntfs(vol, reinterpret_cast<const uint8_t*>(cached), std::strlen(cached) + 1,
                                &wanted, &size);
      vnode_putname(cached);
      // A failed conversion does not fail the call: the volume is marked as having errors and the
      // search goes on without a wanted name.
      if (wanted_len < 0) {
        ntfs_log_warning(fn, vol->mp,
                         "Failed to convert cached name to Unicode (error %d).  This may indicate "
                         "corruption.  You should unmount and run chkdsk.",
                         static_cast<int>(-wanted_len));
        NVolSetErrors(vol, "ntfs_inode", 5498);
        kshim_free(wanted);
        wanted = nullptr;
        wanted_len = 0;
      }
    }
  }
  // An attribute inode has no names of its own; they sit in the record of its base inode, so both
  // link counts must be nonzero.
  ntfs_inode* base = NIno(ni, NInoAttr) && ni->base_ni != nullptr ? ni->base_ni : ni;
  if (ni->link_count == 0 || base->link_count == 0) {
    kshim_free(wanted);
    return Q_ENOENT;
  }
  ntfs_mft_record* m = nullptr;
  int err = ntfs_mft_record_map(base, &m);
  if (err) {
    ntfs_log_error(fn, vol->mp, "Failed to map mft record (error %d).", err);
    kshim_free(wanted);
    return err;
  }
  if (!(m->flags & MFT_RECORD_IN_USE)) {
    ntfs_mft_record_unmap(base);
    kshim_free(wanted);
    return Q_ENOENT;
  }
  ntfs_attr_cursor* ctx = ntfs_attr_cursor_open(base, m);
  if (ctx == nullptr) {
    ntfs_log_error(fn, vol->mp, "Failed to allocate search context (error %d).", Q_ENOMEM);
    ntfs_mft_record_unmap(base);
    kshim_free(wanted);
    return Q_ENOMEM;
  }
  const uint64_t given = have_parent ? *parent_mref : 0;
  bool passed_over = false;  // a non-DOS name that did not fit
  for (;;) {
    // Each lookup goes on from where the cursor stands, so continue moves to the next name and
    // ENOENT means the record has no more.
    err = ntfs_attr_lookup(AT_FILE_NAME, nullptr, 0, 0, nullptr, 0, ctx);
    // Both filters are cleared before the rewind, so this branch runs at most once. With links "a"
    // and "b" and a cached name "c", the first pass rejects both and the second answers "a".
    if (err == Q_ENOENT && passed_over && (wanted != nullptr || have_parent)) {
      // Nothing fitted: any name will do.
      kshim_free(wanted);
      wanted = nullptr;
      have_parent = false;
      passed_over = false;
      ntfs_attr_cursor_rewind(ctx);
      continue;
    }
    if (err) {
      ntfs_log_error(fn, vol->mp, "Failed to find a valid filename attribute (error %d).", err);
      break;
    }
    const ntfs_attr_record* a = ctx->a;
    // The value must hold the fixed header and end inside the attribute before any field of it is
    // read. The sum is taken in 64 bits so that a huge value_length cannot wrap past the test.
    if (a->non_resident || a->resident.value_length < NTFS_FILE_NAME_ATTR_HEADER_SIZE ||
        uint64_t{a->resident.value_offset} + a->resident.value_length > a->length) {
      ntfs_log_error(fn, vol->mp, "Found corrupt filename attribute in mft_no 0x%llx.  Unmount and run chkdsk.",
                     static_cast<ull>(base->mft_no));
      NVolSetErrors(vol, "ntfs_inode", 5550);
      err = Q_EIO;
      break;
    }
    const auto* fna = reinterpret_cast<const ntfs_file_name_attr*>(ntfs_attr_value(a));
    // file_name_length counts 16-bit units: a name of 5 needs the header plus 10 bytes. The check
    // above has already shown that the length field itself lies inside the value.
    if (NTFS_FILE_NAME_ATTR_HEADER_SIZE + 2u * fna->file_name_length > a->resident.value_length) {
      ntfs_log_error(fn, vol->mp, "Found corrupt filename attribute in mft_no 0x%llx.  Unmount and run chkdsk.",
                     static_cast<ull>(base->mft_no));
      NVolSetErrors(vol, "ntfs_inode", 5550);
      err = Q_EIO;
      break;
    }
    // DOS names do not set passed_over, so a record holding nothing else ends in ENOENT without a
    // second pass.
    if (fna->file_name_type == FILE_NAME_DOS) continue;
    const auto* fname = reinterpret_cast<const ntfschar*>(reinterpret_cast<const uint8_t*>(fna) +
                                                          NTFS_FILE_NAME_ATTR_HEADER_SIZE);
    bool fits = true;
    if (wanted != nullptr) {
      // The match is exact, case included. Comparing lengths first keeps memcmp inside both names.
      fits = static_cast<ssize_t>(fna->file_name_length) == wanted_len &&
             std::memcmp(fname, wanted, 2u * static_cast<size_t>(wanted_len)) == 0;
    }
    if (fits && have_parent) {
      // A sequence number of 0 in the given reference matches any: record 40 with sequence 0
      // accepts a parent of record 40, sequence 3, while sequence 2 rejects it.
      fits = ntfs_mref_record(fna->parent_directory) == ntfs_mref_record(given) &&
             (ntfs_mref_seq(given) == 0 || ntfs_mref_seq(given) == ntfs_mref_seq(fna->parent_directory));
    }
    if (!fits) {
      passed_over = true;
      continue;
    }
    if (name != nullptr) {
      uint8_t* out = reinterpret_cast<uint8_t*>(name);
      size_t size = NTFS_NAME_BUFFER;
      // A name that cannot be converted is skipped in favour of the next one, and *parent_mref
      // stays untouched, so name and parent always come from the same attribute.
      const ssize_t n = ntfs_to_utf8(vol, fname, 2u * fna->file_name_length, &out, &size);
      if (n < 0) {
        ntfs_log_warning(fn, vol->mp, "Failed to convert name of mft_no 0x%llx to UTF8 (error %d).",
                         static_cast<ull>(base->mft_no), static_cast<int>(-n));
        continue;
      }
    }
    *parent_mref = fna->parent_directory;
    err = 0;
    break;
  }
  // Every way out of the loop passes here. The cursor points into the mapped record, so it is
  // closed before the record is unmapped.
  ntfs_attr_cursor_close(ctx);
  ntfs_mft_record_unmap(base);
  kshim_free(wanted);
  return err;
}

// Each round tests the current inode, finds and locks its parent, then lets the child go. `start`
// belongs to the caller and is never released here. *is_parent is left unset on an error.
int ntfs_inode_is_parent(ntfs_inode* ancestor, ntfs_inode* start, int* is_parent, ntfs_inode* forbidden) {
  const char* fn = "ntfs_inode_is_parent";
  ntfs_volume* vol = start->vol;
  ntfs_inode* cur = start;
  bool held = false;  // whether `cur` is locked and referenced by this walk
  int err = 0;
  // The lock goes before the vnode reference, because the reference is what keeps the inode, and
  // the lock in it, from being reclaimed.
  auto release = [&](ntfs_inode* ni) {
    lck_rw_unlock_shared(ni->lock);
    vnode_put(ni->vn);
  };
  for (;;) {
    // `ancestor` is tested only after a step up, at the foot of the loop. Starting at the root
    // therefore answers 0, while a walk that climbs to the root with the root as `ancestor`
    // answers 1.
    if (cur == vol->root_ni) {
      *is_parent = 0;
      break;
    }
    if (cur == forbidden) {
      err = Q_EINVAL;
      break;
    }
    ntfs_inode* parent = nullptr;
    // The cached parent saves reading the record. Both branches must leave `parent` locked shared
    // and referenced, since release() undoes exactly that.
    vnode_t pvp = cur->vn != nullptr ? vnode_getparent(cur->vn) : nullptr;
    if (pvp != nullptr) {
      parent = NTFS_I(pvp);
      lck_rw_lock_shared(parent->lock);
      if (NIno(parent, NInoDeleted)) {
        panic("%s(): vnode_getparent() returned NInoDeleted() inode!\n", fn);
      }
      if (parent->link_count == 0) {
        ntfs_log_error(fn, vol->mp, "Parent mft_no 0x%llx has been deleted.  Returning ENOENT.",
                       static_cast<ull>(parent->mft_no));
        release(parent);
        err = Q_ENOENT;
        break;
      }
    } else {
      uint64_t pref = 0;
      // `cur` stays locked during this call, because the name search needs its inode held.
      err = ntfs_inode_get_name_and_parent_mref(cur, false, &pref, nullptr);
      if (err) {
        ntfs_log_error(fn, vol->mp, "Failed to determine parent mft reference of mft_no 0x%llx (error %d).",
                       static_cast<ull>(cur->mft_no), err);
        break;
      }
      err = ntfs_inode_get(vol, ntfs_mref_record(pref), false, NTFS_LOCK_SHARED, &parent, nullptr, nullptr);
      if (err) {
        ntfs_log_error(fn, vol->mp, "Failed to obtain parent mft_no 0x%llx of mft_no 0x%llx (error %d).",
                       static_cast<ull>(ntfs_mref_record(pref)), static_cast<ull>(cur->mft_no), err);
        break;
      }
      // The inode was fetched by record number alone, and the record may have been reused since. A
      // reference with sequence 3 that finds an inode with sequence 4 names a directory that is
      // gone; 0 skips the check.
      if (ntfs_mref_seq(pref) != 0 && ntfs_mref_seq(pref) != parent->seq_no) {
        ntfs_log_error(fn, vol->mp, "Parent mft_no 0x%llx has been deleted.  Returning ENOENT.",
                       static_cast<ull>(parent->mft_no));
        release(parent);
        err = Q_ENOENT;
        break;
      }
    }
    // The child is released only once its parent is held, so two inodes of the chain are briefly
    // locked together.
    if (held) release(cur);
    cur = parent;
    held = true;
    if (cur == ancestor) {
      *is_parent = 1;
      break;
    }
  }
  // Covers the error exits too: those that obtained a parent have already released it, which
  // leaves only `cur`.
  if (held) release(cur);
  return err;
}
