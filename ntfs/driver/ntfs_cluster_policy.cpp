// The summary of $Bitmap and the search for whole free runs.

#include "ntfs/driver/ntfs_cluster_policy.h"

#include <algorithm>

#include "kvfs/kpi/kern_misc.h"
#include "ntfs/driver/ntfs_lcnalloc.h"
#include "ntfs/driver/ntfs_volume.h"

// Finds runs of free clusters without reading the whole bitmap for each request, by keeping one
// summary entry per bitmap page: its free count, its longest run and the runs touching its two
// ends. Entries start unknown, are computed when a search first needs them and become unknown
// again when their range is invalidated. ntfs_al_find_run tries the caller's hint, then scans the
// zones through a Search, which joins entries into candidate runs. A candidate built from entries
// is checked against the bitmap before it is returned; a mismatch invalidates those entries and
// repeats the scan.
ntfs_al_summary* ntfs_al_summary_create(int64_t nr_clusters) {
  if (nr_clusters <= 0) return nullptr;
  auto* s = static_cast<ntfs_al_summary*>(kshim_alloc(sizeof(ntfs_al_summary)));
  if (s == nullptr) return nullptr;
  s->chunk_shift = NTFS_BITS_PER_PAGE_SHIFT;
  s->nr_clusters = nr_clusters;
  // Rounds up so that a short last chunk gets an entry too: with 8 bits to a page, 20 clusters
  // would need (20 + 7) >> 3 = 3 entries.
  s->nr_entries = (static_cast<uint64_t>(nr_clusters) + NTFS_BITS_PER_PAGE - 1) >> s->chunk_shift;
  s->computed = 0;
  s->invalidated = 0;
  s->entries = static_cast<ntfs_al_entry*>(kshim_alloc(s->nr_entries * sizeof(ntfs_al_entry)));
  if (s->entries == nullptr) {
    kshim_free(s);
    return nullptr;
  }
  // Unknown needs its own marker because a free count of 0 is a valid result for a fully used
  // chunk.
  for (uint64_t i = 0; i < s->nr_entries; i++) s->entries[i] = {NTFS_AL_UNKNOWN, 0, 0, 0};
  return s;
}

void ntfs_al_summary_free(ntfs_al_summary* s) {
  if (s == nullptr) return;
  kshim_free(s->entries);
  kshim_free(s);
}

// Forgets every chunk the range touches, even partly. With 8-bit chunks, first 6 and count 4 give
// last = 9, so chunks 0 and 1 are both dropped. The range is cut at the end of the volume.
void ntfs_al_summary_invalidate_range(ntfs_al_summary* s, int64_t first, int64_t count) {
  if (s == nullptr || count <= 0 || first < 0 || first >= s->nr_clusters) return;
  int64_t last = std::min(first + count, s->nr_clusters) - 1;
  for (uint64_t c = static_cast<uint64_t>(first) >> s->chunk_shift;
       c <= static_cast<uint64_t>(last) >> s->chunk_shift; c++) {
    if (s->entries[c].free != NTFS_AL_UNKNOWN) {
      s->entries[c].free = NTFS_AL_UNKNOWN;
      s->invalidated++;
    }
  }
}

void ntfs_al_summary_invalidate(ntfs_volume* vol, int64_t first, int64_t count) {
  if (vol->lcnalloc != nullptr) ntfs_al_summary_invalidate_range(vol->lcnalloc->summary, first, count);
}

// Walks the page from one free run to the next; the page must be the bitmap page of this chunk. In
// a short last chunk, n stops at the volume's end, so the bits after it are not counted.
void ntfs_al_entry_compute(ntfs_al_summary* s, uint64_t chunk, const uint8_t* page) {
  const int64_t chunk_bits = int64_t{1} << s->chunk_shift;
  const int64_t start = static_cast<int64_t>(chunk) << s->chunk_shift;
  const uint64_t n = static_cast<uint64_t>(std::min(chunk_bits, s->nr_clusters - start));
  ntfs_al_entry e{0, 0, 0, 0};
  uint64_t bit = 0;
  while (bit < n) {
    uint64_t free_at = ntfs_bits_find_clear(page, bit, n);
    if (free_at >= n) break;
    uint64_t run = ntfs_bits_clear_run(page, free_at, n);
    e.free += static_cast<uint32_t>(run);
    e.longest = std::max(e.longest, static_cast<uint32_t>(run));
    if (free_at == 0) e.head = static_cast<uint32_t>(run);
    // Tail means that the run can go on into the next chunk, so a short last chunk keeps 0 here;
    // its final run still counts in longest.
    if (free_at + run == n && n == static_cast<uint64_t>(chunk_bits)) e.tail = static_cast<uint32_t>(run);
    bit = free_at + run;
  }
  s->entries[chunk] = e;
  s->computed++;
}

namespace {

// How far a candidate can be relied on: kExact was read from the bits during the scan, kAssembled
// has a known start but rests on summary entries, and kChunkOnly gives just a length somewhere
// inside one chunk.
enum Kind { kExact, kAssembled, kChunkOnly };

struct Candidate {
  int64_t start = -1;
  int64_t length = 0;  // 0: none
  Kind kind = kExact;
  uint64_t chunk = 0;  // kChunkOnly
};

// One search: the page source with one page kept mapped, and the candidates.
class Search {
 public:
  Search(ntfs_al_summary* s, const ntfs_bitmap_pages* pages, const ntfs_al_request* req)
      : s_(s), pages_(pages), req_(req) {}
  ~Search() { Release(); }

  // The run of clear bits from `first`, up to `limit`: its length, or a
  // negative errno.
  int64_t ClearRun(int64_t first, int64_t limit) {
    int64_t bit = first;
    while (bit < limit) {
      const uint8_t* page;
      if (int e = Page(bit, &page)) return -e;
      int64_t base = (bit >> NTFS_BITS_PER_PAGE_SHIFT) << NTFS_BITS_PER_PAGE_SHIFT;
      int64_t stop = std::min(limit, base + NTFS_BITS_PER_PAGE);
      uint64_t run = ntfs_bits_clear_run(page, static_cast<uint64_t>(bit - base),
                                         static_cast<uint64_t>(stop - base));
      bit += static_cast<int64_t>(run);
      // Stopping short of the page's end means a used bit was met; otherwise the run goes on in
      // the next page.
      if (bit < stop) break;
    }
    return bit - first;
  }

  // Calls emit(start, length) for every run of clear bits in [a, b), in
  // order; a run that reaches b is emitted with its length up to b.
  template <typename Emit>
  int Runs(int64_t a, int64_t b, Emit emit) {
    int64_t bit = a;
    while (bit < b) {
      const uint8_t* page;
      if (int e = Page(bit, &page)) return e;
      int64_t base = (bit >> NTFS_BITS_PER_PAGE_SHIFT) << NTFS_BITS_PER_PAGE_SHIFT;
      int64_t stop = std::min(b, base + NTFS_BITS_PER_PAGE);
      uint64_t at = ntfs_bits_find_clear(page, static_cast<uint64_t>(bit - base),
                                         static_cast<uint64_t>(stop - base));
      int64_t free_at = base + static_cast<int64_t>(at);
      if (free_at >= stop) {
        bit = stop;
        continue;
      }
      // ClearRun may replace the mapped page, so the page pointer is fetched again on the next
      // turn.
      int64_t len = ClearRun(free_at, b);
      if (len < 0) return static_cast<int>(-len);
      emit(free_at, len);
      bit = free_at + len;
    }
    return 0;
  }

  // The summary entry of chunk c, computed from its page when unknown.
  int Entry(uint64_t c, ntfs_al_entry* out) {
    if (s_->entries[c].free == NTFS_AL_UNKNOWN) {
      const uint8_t* page;
      if (int e = Page(static_cast<int64_t>(c) << s_->chunk_shift, &page)) return e;
      ntfs_al_entry_compute(s_, c, page);
    }
    *out = s_->entries[c];
    return 0;
  }

  // Scans the zones, offering candidates; 0 or the error of a page.
  int ScanZones() {
    // The search is repeated after a mismatch, so results of the previous scan must not survive.
    fit_ = largest_ = Candidate{};
    done_ = false;
    for (int z = 0; z < req_->nr_zones && !done_; z++) {
      if (int e = ScanZone(req_->zones[z].start, std::min(req_->zones[z].end, s_->nr_clusters))) return e;
    }
    return 0;
  }

  // The candidate the scan chose, or one of length 0.
  Candidate Choice() const { return fit_.length != 0 ? fit_ : largest_; }

  void Release() {
    if (mapped_ >= 0) pages_->unmap(pages_->ctx, &page_, false);
    mapped_ = -1;
  }

 private:
  // The address stays valid only until a bit of another page is asked for or Release is called. On
  // a failed map mapped_ stays -1, so nothing is unmapped twice.
  int Page(int64_t bit, const uint8_t** addr) {
    int64_t offset = (bit >> NTFS_BITS_PER_PAGE_SHIFT) << PAGE_SHIFT;
    if (mapped_ != offset) {
      Release();
      if (int e = pages_->map(pages_->ctx, offset, &page_)) return e;
      mapped_ = offset;
    }
    *addr = page_.addr;
    return 0;
  }

  // Remembers the largest run for every strategy as the fallback when nothing reaches the wanted
  // length; on equal lengths the earlier one stays. Next fit ends the scan at the first sufficient
  // run, best fit only at an exact match.
  void Offer(const Candidate& c) {
    if (done_ || c.length < req_->min_run || c.length <= 0) return;
    if (c.length > largest_.length) largest_ = c;
    switch (req_->strategy) {
      case NTFS_AL_NEXT_FIT:
        if (c.length >= req_->wanted) {
          fit_ = c;
          done_ = true;
        }
        break;
      case NTFS_AL_BEST_FIT:
        if (c.length >= req_->wanted && (fit_.length == 0 || c.length < fit_.length)) {
          fit_ = c;
          if (c.length == req_->wanted) done_ = true;
        }
        break;
      default:
        break;
    }
  }

  int ScanZone(int64_t zs, int64_t ze) {
    if (zs < 0) zs = 0;
    if (zs >= ze) return 0;
    // With 8-bit chunks, a tail of 3, a fully free chunk and a head of 2 grow this from {5, 3} to
    // length 11 and then 13, and only then is it offered. It starts empty in each zone, so runs
    // are not joined across zones.
    Candidate open;  // a run that may go on into the next chunk
    auto close = [&]() {
      if (open.length != 0) Offer(open);
      open = Candidate{};
    };
    const int64_t chunk_bits = int64_t{1} << s_->chunk_shift;
    for (uint64_t c = static_cast<uint64_t>(zs) >> s_->chunk_shift;
         c <= static_cast<uint64_t>(ze - 1) >> s_->chunk_shift && !done_; c++) {
      const int64_t cs = static_cast<int64_t>(c) << s_->chunk_shift;
      const int64_t ce = std::min(cs + chunk_bits, s_->nr_clusters);
      const int64_t a = std::max(cs, zs), b = std::min(ce, ze);
      if (a == cs && b == ce) {
        ntfs_al_entry e;
        if (int err = Entry(c, &e)) return err;
        if (e.free == static_cast<uint32_t>(ce - cs)) {
          if (open.length == 0) open = Candidate{cs, 0, kAssembled};
          open.length += ce - cs;
          open.kind = kAssembled;
          continue;
        }
        if (open.length != 0 && e.head > 0) {
          open.length += e.head;
          open.kind = kAssembled;
        } else if (open.length == 0 && e.head > 0) {
          open = Candidate{cs, e.head, kAssembled};
        }
        close();
        // A longest run equal to the head or tail is already covered by the open run. Otherwise it
        // lies inside the chunk at an unknown position, and cs only stands in for its start.
        if (e.longest > e.head && e.longest > e.tail) {
          Offer(Candidate{cs, static_cast<int64_t>(e.longest), kChunkOnly, c});
        }
        if (e.tail > 0) open = Candidate{ce - e.tail, e.tail, kAssembled};
        continue;
      }
      // A chunk cut by the zone's border: bit by bit.
      int err = Runs(a, b, [&](int64_t rs, int64_t len) {
        // Continues a run left open by the previous chunk, whose kind is kept, so a part taken
        // from the summary is still checked later.
        if (open.length != 0 && open.start + open.length == rs) {
          open.length += len;
        } else {
          close();
          open = Candidate{rs, len, kExact};
        }
        if (rs + len < b) close();
      });
      if (err != 0) return err;
      // A run that stopped before b was closed; one ending at b stays open.
      if (open.length != 0 && open.start + open.length != b) close();
    }
    close();
    return 0;
  }

  ntfs_al_summary* s_;
  const ntfs_bitmap_pages* pages_;
  const ntfs_al_request* req_;
  int64_t mapped_ = -1;
  ntfs_bitmap_page page_{};
  Candidate fit_, largest_;
  bool done_ = false;
};

}  // namespace

// Returns 0 with the run, 1 when none was found, or a negative errno; the outputs are set only
// with 0. The run is never longer than wanted but may be shorter.
int ntfs_al_find_run(ntfs_al_summary* s, const ntfs_bitmap_pages* pages, const ntfs_al_request* req,
                     int64_t* start, int64_t* length) {
  if (req->wanted <= 0) return 1;
  Search search(s, pages, req);
  // The hint first: the free run starting exactly there.
  if (req->hint >= 0) {
    for (int z = 0; z < req->nr_zones; z++) {
      int64_t zs = req->zones[z].start, ze = std::min(req->zones[z].end, s->nr_clusters);
      if (req->hint < zs || req->hint >= ze) continue;
      int64_t run = search.ClearRun(req->hint, std::min(ze, req->hint + req->wanted));
      if (run < 0) return static_cast<int>(run);
      // A hint run shorter than wanted is accepted from min_run upwards, without looking for a
      // longer one elsewhere.
      if (run >= req->min_run && run > 0) {
        *start = req->hint;
        *length = std::min(run, req->wanted);
        return 0;
      }
      break;
    }
  }
  // Each mismatch drops the entries that misled the scan, so the next attempt recomputes them;
  // after three the answer is the same as for no run.
  for (int attempt = 0; attempt < 3; attempt++) {
    if (int e = search.ScanZones()) return -e;
    Candidate c = search.Choice();
    if (c.length == 0) return 1;
    int64_t take = std::min(c.length, req->wanted);
    switch (c.kind) {
      case kExact:
        *start = c.start;
        *length = take;
        return 0;
      case kAssembled: {
        // Checks only the clusters to be handed out, not the whole candidate.
        int64_t run = search.ClearRun(c.start, c.start + take);
        if (run < 0) return static_cast<int>(run);
        if (run >= take) {
          *start = c.start;
          *length = take;
          return 0;
        }
        ntfs_al_summary_invalidate_range(s, c.start, c.length);
        break;
      }
      case kChunkOnly: {
        const int64_t cs = static_cast<int64_t>(c.chunk) << s->chunk_shift;
        const int64_t ce = std::min(cs + (int64_t{1} << s->chunk_shift), s->nr_clusters);
        int64_t found = -1, found_len = 0;
        int err = search.Runs(cs, ce, [&](int64_t rs, int64_t len) {
          // Takes the first run that is long enough, not the longest: for take 10, a run of 12
          // wins over a later one of 40, and 10 clusters of it are returned.
          if (found < 0 && len >= take) {
            found = rs;
            found_len = len;
          }
        });
        if (err != 0) return -err;
        if (found >= 0) {
          *start = found;
          *length = std::min(found_len, req->wanted);
          return 0;
        }
        ntfs_al_summary_invalidate_range(s, cs, 1);
        break;
      }
    }
  }
  return 1;
}
