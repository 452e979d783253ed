// The two stages of a cluster allocation over $Bitmap's pages: the run
// policy, which takes whole free runs, and the zone allocator, which walks
// the zones bit by bit.  Both run under the cluster bitmap lock.

#include <algorithm>
#include <cstring>

#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_cluster_policy.h"
#include "ntfs/driver/ntfs_lcnalloc.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "platform/errno/qerrno.h"

int ntfs_alloc_runs_append(ntfs_alloc_runs* runs, LCN lcn, int64_t length) {
  ntfs_runlist* rl = &runs->rl;
  if (rl->elements > 0) {
    ntfs_run_entry& last = rl->rl[rl->elements - 1];
    if (last.lcn + last.length == lcn) {
      last.length += length;
      runs->next_vcn += length;
      runs->clusters += length;
      return 0;
    }
  }
  if (int e = ntfs_rl_grow(rl, 1)) return e;
  rl->rl[rl->elements - 1] = ntfs_run_entry{runs->next_vcn, lcn, length};
  runs->next_vcn += length;
  runs->clusters += length;
  return 0;
}

namespace {

enum : uint8_t { kMft = 1, kData1 = 2, kData2 = 4, kAllZones = 7 };

// Where MFT-zone searches go back to: the $MFT LCN, or 0 when the zone is
// empty.
int64_t MftHome(const ntfs_volume* vol) {
  return vol->mft_zone_end > vol->mft_zone_start ? vol->mft_lcn : 0;
}

// Moves the position of zone `z` past the clusters taken there (`next` is
// the cluster after the last one): back to the zone's beginning at its end,
// else forward when the search started at or beyond the old position or
// passed it.
void MovePosition(ntfs_volume* vol, uint8_t z, int64_t search_start, int64_t next) {
  switch (z) {
    case kMft: {
      int64_t old = vol->mft_zone_pos;
      if (next >= vol->mft_zone_end) {
        vol->mft_zone_pos = MftHome(vol);
      } else if ((search_start >= old || next > old) && next >= vol->mft_lcn) {
        vol->mft_zone_pos = next;
      }
      break;
    }
    case kData1: {
      int64_t old = vol->data1_zone_pos;
      if (next >= vol->nr_clusters) {
        vol->data1_zone_pos = vol->mft_zone_end;
      } else if ((search_start >= old || next > old) && next >= vol->mft_zone_end) {
        vol->data1_zone_pos = next;
      }
      break;
    }
    default: {
      int64_t old = vol->data2_zone_pos;
      if (next >= vol->mft_zone_start) {
        vol->data2_zone_pos = 0;
      } else if (search_start >= old || next > old) {
        vol->data2_zone_pos = next;
      }
      break;
    }
  }
}

// The bounds of zone z.
void ZoneBounds(const ntfs_volume* vol, uint8_t z, int64_t* begin, int64_t* end) {
  switch (z) {
    case kMft:
      *begin = vol->mft_zone_start;
      *end = vol->mft_zone_end;
      break;
    case kData1:
      *begin = vol->mft_zone_end;
      *end = vol->nr_clusters;
      break;
    default:
      *begin = 0;
      *end = vol->mft_zone_start;
      break;
  }
}

// The fresh frees that fall into the bitmap page at byte `offset`, marked in
// the allocator's scratch page: the page, or null when none fall into it.
// The marks of the last page asked for are kept until the page asked for or
// the fresh-free list changes: an allocation maps the same page again and
// again, and the list may hold thousands of runs.
const uint8_t* FreshFreesOfPage(ntfs_volume* vol, int64_t offset) {
  ntfs_lcnalloc* la = vol->lcnalloc;
  if (la == nullptr || la->fresh == nullptr || la->scratch == nullptr || la->nr_fresh == 0) return nullptr;
  if (la->scratch_gen != la->fresh_gen || la->scratch_offset != offset) {
    const int64_t first = offset << 3, end = first + NTFS_BITS_PER_PAGE;
    bool any = false;
    for (uint32_t i = 0; i < la->nr_fresh; i++) {
      int64_t a = std::max<int64_t>(first, static_cast<int64_t>(la->fresh[i].first));
      int64_t b = std::min<int64_t>(end, static_cast<int64_t>(la->fresh[i].first + la->fresh[i].count));
      if (a >= b) continue;
      if (!any) memset(la->scratch, 0, PAGE_SIZE);
      any = true;
      ntfs_bits_fill(la->scratch, static_cast<uint64_t>(a - first), static_cast<uint64_t>(b - a), true);
    }
    la->scratch_any = any;
    la->scratch_offset = offset;
    la->scratch_gen = la->fresh_gen;
  }
  return la->scratch_any ? la->scratch : nullptr;
}

// to = a | b over a page (three pages apart).
void OrPage(uint8_t* __restrict to, const uint8_t* __restrict a, const uint8_t* __restrict b) {
  for (size_t i = 0; i < PAGE_SIZE; i++) to[i] = static_cast<uint8_t>(a[i] | b[i]);
}

// The policy's view of $Bitmap: the pages of `base`, with every fresh free
// marked in use (in a copy, so that the bitmap itself is untouched).  The
// copy is made from the page at every map (the page may have changed since);
// only the marks are kept between maps.
struct PolicyPages {
  const ntfs_bitmap_pages* base;
  ntfs_volume* vol;

  static int Map(void* ctx, int64_t offset, ntfs_bitmap_page* page) {
    auto* self = static_cast<PolicyPages*>(ctx);
    if (int e = self->base->map(self->base->ctx, offset, page)) return e;
    ntfs_stat_inc(NTFS_STAT_al_maps);
    ntfs_lcnalloc* la = self->vol->lcnalloc;
    if (la == nullptr || la->copy == nullptr || page->addr == la->copy) return 0;
    const uint8_t* marks = FreshFreesOfPage(self->vol, offset);
    if (marks == nullptr) return 0;
    OrPage(la->copy, page->addr, marks);
    self->base->unmap(self->base->ctx, page, false);
    *page = ntfs_bitmap_page{la->copy, nullptr, nullptr};
    return 0;
  }
  static void Unmap(void* ctx, ntfs_bitmap_page* page, bool dirty) {
    auto* self = static_cast<PolicyPages*>(ctx);
    ntfs_lcnalloc* la = self->vol->lcnalloc;
    if (la != nullptr && page->addr == la->copy && page->upl == nullptr) return;
    self->base->unmap(self->base->ctx, page, dirty);
  }
};

}  // namespace

void ntfs_mft_zone_restore(ntfs_volume* vol) {
  if (vol->mft_zone_end_mount <= vol->mft_zone_start_mount) return;
  if (vol->mft_zone_start == vol->mft_zone_start_mount && vol->mft_zone_end == vol->mft_zone_end_mount) return;
  vol->mft_zone_start = vol->mft_zone_start_mount;
  vol->mft_zone_end = vol->mft_zone_end_mount;
  if (vol->mft_zone_pos < vol->mft_zone_start || vol->mft_zone_pos >= vol->mft_zone_end) {
    vol->mft_zone_pos = vol->mft_lcn;
  }
  if (vol->data1_zone_pos < vol->mft_zone_end) vol->data1_zone_pos = vol->mft_zone_end;
  if (vol->data2_zone_pos >= vol->mft_zone_start) vol->data2_zone_pos = 0;
  ntfs_stat_inc(NTFS_STAT_mft_zone_restores);
}

int64_t ntfs_al_allocate(ntfs_volume* vol, const ntfs_bitmap_pages* pages, ntfs_alloc_runs* runs,
                         VCN start_vcn, int64_t count, LCN hint) {
  ntfs_lcnalloc* la = vol->lcnalloc;
  if ((ntfs_tunable(NTFS_TUN_al) & 1) == 0 || la == nullptr || la->summary == nullptr) return count;
  if (la->nr_fresh != 0 && la->copy == nullptr) return count;
  const int64_t fill = ntfs_tunable(NTFS_TUN_al_fill);
  if (fill != 0 && !((vol->nr_clusters - vol->nr_free_clusters) * 100 < fill * vol->nr_clusters)) {
    ntfs_stat_inc(NTFS_STAT_al_fill_skips);
    return count;
  }
  const int64_t end_vcn = start_vcn + count;
  const int64_t threshold = std::max<int64_t>(1, ntfs_tunable(NTFS_TUN_al_threshold) / vol->cluster_size);
  const bool small = end_vcn < threshold;
  if (small && (ntfs_tunable(NTFS_TUN_al) & 2) == 0) return count;
  PolicyPages view{pages, vol};
  ntfs_bitmap_pages read{&view, PolicyPages::Map, PolicyPages::Unmap};
  int64_t remaining = count;
  LCN next_hint = hint;
  while (remaining > 0) {
    ntfs_al_request req{};
    req.wanted = remaining;
    req.min_run = small ? remaining : threshold;
    req.strategy = small ? NTFS_AL_NEXT_FIT : ntfs_tunable(NTFS_TUN_al_strategy);
    req.hint = next_hint;
    if (req.hint < 0 && small) req.hint = vol->data1_zone_pos;
    const ntfs_al_zone zones[4] = {
        {vol->data1_zone_pos, vol->nr_clusters},
        {vol->mft_zone_end, vol->data1_zone_pos},
        {vol->data2_zone_pos, vol->mft_zone_start},
        {0, std::min(vol->data2_zone_pos, vol->mft_zone_start)},
    };
    for (const ntfs_al_zone& z : zones) {
      if (z.start < z.end) req.zones[req.nr_zones++] = z;
    }
    int64_t start = 0, length = 0;
    int r = ntfs_al_find_run(la->summary, &read, &req, &start, &length);
    if (r < 0) {
      ntfs_stat_inc(NTFS_STAT_al_errors);
      return r;
    }
    if (r == 1) {
      ntfs_stat_inc(NTFS_STAT_al_fallbacks);
      break;
    }
    if (int e = ntfs_alloc_runs_append(runs, start, length)) return -e;
    if (int e = ntfs_bitmap_pages_set_run(vol, pages, start, length, 1, false)) {
      // Not taken: drop it from the runs again.
      runs->rl.rl[runs->rl.elements - 1].length -= length;
      if (runs->rl.rl[runs->rl.elements - 1].length == 0) runs->rl.elements--;
      runs->next_vcn -= length;
      runs->clusters -= length;
      ntfs_stat_inc(NTFS_STAT_al_errors);
      return -e;
    }
    ntfs_al_summary_invalidate_range(la->summary, start, length);
    vol->nr_free_clusters = std::max<int64_t>(0, vol->nr_free_clusters - length);
    ntfs_stat_inc(NTFS_STAT_al_runs);
    const int64_t end = start + length;
    if (start < vol->mft_zone_start) {
      vol->data2_zone_pos = end >= vol->mft_zone_start ? 0 : end;
    } else if (start >= vol->mft_zone_end) {
      vol->data1_zone_pos = end >= vol->nr_clusters ? vol->mft_zone_end : end;
    }
    next_hint = end < vol->nr_clusters ? end : -1;
    remaining -= length;
  }
  return remaining;
}

int ntfs_zone_alloc(ntfs_volume* vol, const ntfs_bitmap_pages* pages, ntfs_alloc_runs* runs,
                    int64_t count, LCN hint, int zone) {
  static const char fn[] = "ntfs_cluster_alloc";
  if (count <= 0) return 0;
  uint8_t done = zone == DATA_ZONE ? kMft : 0;
  int64_t start;
  int pass;
  if (hint == -1) {
    start = zone == DATA_ZONE ? vol->data1_zone_pos : vol->mft_zone_pos;
    pass = start == 0 ? 2 : 1;
  } else if (zone == DATA_ZONE && hint >= vol->mft_zone_start && hint < vol->mft_zone_end) {
    start = vol->mft_zone_end;
    pass = 2;
  } else if (zone == MFT_ZONE && (hint < vol->mft_zone_start || hint >= vol->mft_zone_end)) {
    start = MftHome(vol);
    pass = 2;
  } else {
    start = hint;
    pass = 1;
  }
  uint8_t cur;
  if (zone == MFT_ZONE) {
    cur = kMft;
  } else if (start >= vol->mft_zone_end) {
    cur = kData1;
  } else {
    cur = kData2;
  }
  int64_t begin, zone_end;
  ZoneBounds(vol, cur, &begin, &zone_end);
  int64_t end = zone_end;
  int64_t search_start = start;  // where the current pass began
  int64_t visit_next = -1;       // the cluster after the last one taken in this zone visit

  for (;;) {
    // Walk [start, end) page by page.
    int64_t bit = std::max<int64_t>(start, 0);
    while (bit < end) {
      const int64_t offset = (bit >> NTFS_BITS_PER_PAGE_SHIFT) << PAGE_SHIFT;
      const int64_t page_first = offset << 3;
      const int64_t stop = std::min(end, page_first + NTFS_BITS_PER_PAGE);
      ntfs_bitmap_page page{};
      if (int e = pages->map(pages->ctx, offset, &page)) {
        ntfs_log_error(fn, vol->mp, "Failed to map page.");
        if (visit_next >= 0) MovePosition(vol, cur, search_start, visit_next);
        return e;
      }
      const uint8_t* fresh = FreshFreesOfPage(vol, offset);
      bool dirty = false;
      uint64_t b = static_cast<uint64_t>(bit - page_first);
      const uint64_t b_end = static_cast<uint64_t>(stop - page_first);
      while (b < b_end) {
        uint8_t used = page.addr[b >> 3];
        if (fresh != nullptr) used |= fresh[b >> 3];
        if ((b & 7) == 0 && b_end - b >= 8 && used == 0xFF) {
          b += 8;
          continue;
        }
        if ((used >> (b & 7)) & 1) {
          b++;
          continue;
        }
        const int64_t lcn = page_first + static_cast<int64_t>(b);
        if (int e = ntfs_alloc_runs_append(runs, lcn, 1)) {
          ntfs_log_error(fn, vol->mp, "Failed to allocate memory.");
          pages->unmap(pages->ctx, &page, dirty);
          if (visit_next >= 0) MovePosition(vol, cur, search_start, visit_next);
          return e;
        }
        page.addr[b >> 3] |= static_cast<uint8_t>(1u << (b & 7));
        dirty = true;
        if (vol->nr_free_clusters > 0) vol->nr_free_clusters--;
        visit_next = lcn + 1;
        if (--count == 0) {
          pages->unmap(pages->ctx, &page, true);
          MovePosition(vol, cur, search_start, visit_next);
          return 0;
        }
        b++;
      }
      pages->unmap(pages->ctx, &page, dirty);
      bit = stop;
    }
    // The end of the zone's range.
    if (pass == 1) {
      // Wrap once: from the zone's beginning up to where this search began.
      pass = 2;
      end = std::min(zone_end, std::max(begin, search_start));
      start = begin;
      search_start = start;
      continue;
    }
    if (visit_next >= 0) MovePosition(vol, cur, search_start, visit_next);
    visit_next = -1;
    done |= cur;
    // Switch to the next zone that is not done.
    for (;;) {
      if (done == kAllZones) break;
      uint8_t next = (cur == kData1) ? kData2 : kData1;
      if (done & next) {
        done = kAllZones;
        break;
      }
      cur = next;
      ZoneBounds(vol, cur, &begin, &zone_end);
      if (begin >= zone_end) {
        done |= cur;
        continue;
      }
      int64_t* pos = cur == kData1 ? &vol->data1_zone_pos : &vol->data2_zone_pos;
      if (*pos >= zone_end || *pos < begin) {
        *pos = begin;
        pass = 2;
      } else {
        pass = *pos == begin ? 2 : 1;
      }
      start = *pos;
      break;
    }
    if (done == kAllZones) {
      if (zone == MFT_ZONE) return Q_ENOSPC;
      // The data zones are full: give half of the MFT zone to data zone 1
      // and search it again.
      const int64_t size = vol->mft_zone_end - vol->mft_zone_start;
      if (size < 1) return Q_ENOSPC;
      if (size == 1) {
        vol->mft_zone_start = vol->mft_zone_end = 0;
        vol->data2_zone_pos = 0;
      } else {
        vol->mft_zone_end = vol->mft_zone_start + size / 2;
      }
      if (vol->mft_zone_pos >= vol->mft_zone_end) vol->mft_zone_pos = MftHome(vol);
      vol->data1_zone_pos = vol->mft_zone_end;
      cur = kData1;
      done &= static_cast<uint8_t>(~kData1);
      ZoneBounds(vol, cur, &begin, &zone_end);
      start = vol->data1_zone_pos;
      pass = 2;
    }
    end = zone_end;
    search_start = start;
  }
}

int ntfs_lcn_bits_set(ntfs_volume* vol, int64_t first, int64_t count, uint8_t value, bool is_rollback) {
  ntfs_lcnalloc* la = vol->lcnalloc;
  if (la == nullptr || la->pages.map == nullptr) return Q_ENXIO;
  ntfs_al_summary_invalidate_range(la->summary, first, count);
  return ntfs_bitmap_pages_set_run(vol, &la->pages, first, count, value, is_rollback);
}
