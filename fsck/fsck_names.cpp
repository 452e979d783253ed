// Name and directory-tree checks over the name table that the record scan and
// the index walk built: names used twice in one directory, directory names
// that break the tree (own parent, second parent, loops), then one pass over
// all records comparing the $MFT bitmap with the records in use and the names
// with their parents.

#include <algorithm>
#include <cstring>

#include "fsck/fsck_check.h"

namespace {

using ull = unsigned long long;
// Kinds of finding that test this limit print line by line until their count reaches 20, unless
// the volume is verbose. Counting goes on past it, so the sums at the end stay complete.
constexpr uint64_t kCap = 20;

// True when the record is a valid directory for a name's parent reference.
bool valid_directory(const fsck_volume* vol, uint64_t ref);
// True when the reference still points at the record of a directory that was deleted and whose
// record has not been used again since. It is asked only after valid_directory has said no.
bool parent_deleted(const fsck_volume* vol, uint64_t ref);

// Bit i counts from the lowest bit of byte i / 8: for i = 10 that is mask 0x04 of byte 1. The
// index is not checked here, so the caller keeps it below the size of the map in bits.
bool bit(const uint8_t* map, uint64_t i) { return map[i >> 3] & (1u << (i & 7)); }

// Two flags must be set and two clear, tested in one comparison: sound and in use, but neither an
// extension record nor corrupt. Names of other records take no part in the duplicate and tree
// checks.
bool usable_base(const fsck_record& r) {
  return (r.flags & (FSCK_REC_SOUND | FSCK_REC_IN_USE | FSCK_REC_EXTENSION | FSCK_REC_CORRUPT)) ==
         (FSCK_REC_SOUND | FSCK_REC_IN_USE);
}

void name_utf8(const fsck_volume* vol, const fsck_name& s, char* out, size_t size) {
  fsck_name_to_utf8(vol->name_pool.data() + s.chars, s.name_length, out, size);
}

// Compares 16-bit units by value, so names that differ only in case are different. It reads
// a.name_length units of both names, so the lengths must be equal already; key_less sees to that
// before it calls.
int name_cmp(const fsck_volume* vol, const fsck_name& a, const fsck_name& b) {
  for (unsigned i = 0; i < a.name_length; i++) {
    uint16_t x = vol->name_pool[a.chars + i], y = vol->name_pool[b.chars + i];
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// A hash of what makes two names of one directory the same name: their
// namespace, length and characters.
uint64_t name_hash(const fsck_volume* vol, const fsck_name& s) {
  // Namespace and length go into the start value, so names that differ only there get different
  // start values. Equal names always hash alike, so no duplicate is missed; two different names
  // that happen to meet cost only a needless sort.
  uint64_t h = 0xcbf29ce484222325ull ^ (static_cast<uint64_t>(s.name_space) << 8 | s.name_length);
  h *= 0x100000001b3ull;
  const uint16_t* c = vol->name_pool.data() + s.chars;
  for (unsigned i = 0; i < s.name_length; i++) {
    h ^= c[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

// Finds names that two records use in one directory, picks the record that keeps each name, and
// marks the names of the others with used_twice. It relies on names_by_parent holding the names of
// one directory next to each other.
void names_twice(fsck_volume* vol) {
  // Name slots in order of parent, keeping the scan order (the scan's
  // names_by_parent); the record is the slot's base.
  std::vector<size_t> pairs;
  for (uint32_t slot : vol->names_by_parent) {
    fsck_name& s = vol->names[slot];
    if (!usable_base(vol->records[s.base])) continue;
    // Cleared before the parent is tested, so that a name left out of pairs does not keep an old
    // mark either.
    s.used_twice = 0;
    if (valid_directory(vol, s.parent_ref)) pairs.push_back(slot);
  }
  // Orders by parent record, namespace, length and characters, cheapest first. Two names are the
  // same when neither is less than the other, so names of different namespaces never count as a
  // duplicate.
  auto key_less = [vol](size_t x, size_t y) {
    const fsck_name &a = vol->names[x], &b = vol->names[y];
    if (ntfs_mref_record(a.parent_ref) != ntfs_mref_record(b.parent_ref))
      return ntfs_mref_record(a.parent_ref) < ntfs_mref_record(b.parent_ref);
    if (a.name_space != b.name_space) return a.name_space < b.name_space;
    if (a.name_length != b.name_length) return a.name_length < b.name_length;
    return name_cmp(vol, a, b) < 0;
  };
  // Each directory's names on their own, which stay in cache, where one
  // sort of every name did not.  A directory whose names all differ has
  // nothing to report: seen from a hash of each name, sorted, with no two
  // alike.  Only a directory where two hashes meet has its names sorted
  // and compared.
  std::vector<uint64_t> hashes;
  std::vector<size_t> dup_groups;  // [first, end) of each directory to compare, in pairs
  // Cuts pairs into one run per parent. With parents 30, 30, 41, 52, 52 the runs are [0,2), [2,3)
  // and [3,5); the run of one is skipped, and if only directory 52 has equal hashes, dup_groups
  // ends up as 3, 5.
  for (size_t g = 0; g < pairs.size();) {
    const uint64_t parent = ntfs_mref_record(vol->names[pairs[g]].parent_ref);
    size_t e = g + 1;
    while (e < pairs.size() && ntfs_mref_record(vol->names[pairs[e]].parent_ref) == parent) e++;
    if (e - g > 1) {
      hashes.clear();
      for (size_t i = g; i < e; i++) hashes.push_back(name_hash(vol, vol->names[pairs[i]]));
      std::sort(hashes.begin(), hashes.end());
      if (std::adjacent_find(hashes.begin(), hashes.end()) != hashes.end()) {
        // A stable sort keeps equal names in scan order, which decides the name that the choice
        // below starts from.
        std::stable_sort(pairs.begin() + static_cast<std::ptrdiff_t>(g), pairs.begin() + static_cast<std::ptrdiff_t>(e),
                         key_less);
        dup_groups.push_back(g);
        dup_groups.push_back(e);
      }
    }
    g = e;
  }
  char name[1100];
  size_t d = 0;  // the next directory of dup_groups
  for (size_t g = 0; g < pairs.size();) {
    // The other directories are passed over (their names are not sorted).
    while (d < dup_groups.size() && dup_groups[d + 1] <= g) d += 2;
    if (d == dup_groups.size()) break;
    // Jumps to the start of the next sorted directory, or stays put when g is already inside it.
    g = std::max(g, dup_groups[d]);
    // The names are sorted here, so one test is enough: a later name that is not greater is equal.
    // The run cannot leave the directory, because a name in the next one has a greater parent and
    // ends it.
    size_t e = g + 1;
    while (e < pairs.size() && !key_less(pairs[g], pairs[e])) e++;
    if (e - g > 1) {
      // The first name holds its place until a better one comes: a name listed in an index beats
      // one that is not, then the later si_times[2] wins if both records have valid times, then
      // the higher record number.
      size_t kept = pairs[g];
      for (size_t i = g + 1; i < e; i++) {
        const fsck_name &k = vol->names[kept], &c = vol->names[pairs[i]];
        const fsck_record &kr = vol->records[k.base], &cr = vol->records[c.base];
        bool replace;
        if (c.found != k.found)
          replace = c.found && !k.found;
        else if (kr.si_valid && cr.si_valid && kr.si_times[2] != cr.si_times[2])
          replace = cr.si_times[2] > kr.si_times[2];
        else
          replace = c.base > k.base;
        if (replace) kept = pairs[i];
      }
      uint64_t kept_rec = vol->names[kept].base;
      for (size_t i = g; i < e; i++) {
        const fsck_name& c = vol->names[pairs[i]];
        // A record that holds the same name twice does not compete with itself, so the names of
        // the kept record are left unmarked.
        if (c.base == kept_rec) continue;
        if (vol->names_twice < kCap || vol->verbose) {
          name_utf8(vol, c, name, sizeof name);
          fsck_out_printf("Directory 0x%llx: name \"%s\" of record 0x%llx is used by record 0x%llx too.\n",
                          static_cast<ull>(ntfs_mref_record(c.parent_ref)), name, static_cast<ull>(c.base),
                          static_cast<ull>(kept_rec));
        }
        fsck_record& cr = vol->records[c.base];
        uint64_t parent = ntfs_mref_record(c.parent_ref);
        // The losing record gives up all its names in this directory, not just the one that
        // clashed, so a second name in another namespace is marked along with it. The used_twice
        // test keeps a name from being counted again when its own run comes up.
        for (int32_t j = 0; j < cr.name_count; j++) {
          fsck_name& s = vol->names[static_cast<size_t>(cr.first_name + j)];
          if (ntfs_mref_record(s.parent_ref) == parent && !s.used_twice) {
            s.used_twice = 1;
            vol->names_twice++;
          }
        }
      }
    }
    g = e;
  }
}

void tree_line(fsck_volume* vol, uint64_t n, const fsck_name& s, const char* why) {
  char name[1100];
  name_utf8(vol, s, name, sizeof name);
  fsck_out_printf("Directory 0x%llx \"%s\" in 0x%llx: %s.\n", static_cast<ull>(n), name,
                  static_cast<ull>(ntfs_mref_record(s.parent_ref)), why);
}

// Gives each directory one primary name, marks names that contradict it, then follows the primary
// names upward to find loops. Record 5, the root, gets no primary name, which is what ends a sound
// chain.
void directory_tree(fsck_volume* vol) {
  const uint64_t count = vol->record_count;
  std::vector<int64_t> primary(count, -1);  // name slot of each directory's primary name
  for (uint64_t n = 0; n < count; n++) {
    fsck_record& r = vol->records[n];
    if (n == 5 || !usable_base(r) || !(r.flags & FSCK_REC_DIRECTORY)) continue;
    for (int32_t i = 0; i < r.name_count; i++) {
      fsck_name& s = vol->names[static_cast<size_t>(r.first_name + i)];
      if (ntfs_mref_record(s.parent_ref) == n) {
        s.breaks_tree = 1;
        vol->tree_breaks++;
        tree_line(vol, n, s, "the directory is its own parent");
      }
    }
    // The primary name is the first unbroken one that an index lists; failing that, the first
    // unbroken one. With neither it stays -1, and the loop search treats the directory as the end
    // of a chain.
    int64_t p = -1;
    for (int32_t i = 0; i < r.name_count && p < 0; i++) {
      const fsck_name& s = vol->names[static_cast<size_t>(r.first_name + i)];
      if (!s.breaks_tree && s.found) p = r.first_name + i;
    }
    for (int32_t i = 0; i < r.name_count && p < 0; i++)
      if (!vol->names[static_cast<size_t>(r.first_name + i)].breaks_tree) p = r.first_name + i;
    primary[n] = p;
    if (p < 0) continue;
    // Names in the same parent as the primary one are fine, since a file can have a long and a DOS
    // name there. A directory may not have a second parent, so names elsewhere are marked.
    uint64_t pp = ntfs_mref_record(vol->names[static_cast<size_t>(p)].parent_ref);
    for (int32_t i = 0; i < r.name_count; i++) {
      if (r.first_name + i == p) continue;
      fsck_name& s = vol->names[static_cast<size_t>(r.first_name + i)];
      if (!s.breaks_tree && ntfs_mref_record(s.parent_ref) != pp) {
        s.breaks_tree = 1;
        vol->tree_breaks++;
        tree_line(vol, n, s, "a second parent directory");
      }
    }
  }
  // Loops: follow each chain of primary parents.
  std::vector<uint8_t> state(count, 0);  // 0 unvisited, 1 on the path, 2 finished
  std::vector<uint64_t> path;
  // Each directory is walked once: a walk stops at one finished earlier, and its whole path is set
  // to 2 at the end. State 1 therefore always means the current path, and meeting it again proves
  // a loop.
  for (uint64_t start = 0; start < count; start++) {
    if (primary[start] < 0 || state[start]) continue;
    path.clear();
    uint64_t d = start;
    for (;;) {
      state[d] = 1;
      path.push_back(d);
      uint64_t parent = ntfs_mref_record(vol->names[static_cast<size_t>(primary[d])].parent_ref);
      if (parent >= count || primary[parent] < 0 || state[parent] == 2) break;
      if (state[parent] == 1) {
        // A loop: from the last directory added back to the one reached, pick
        // the first whose primary name no index lists; else the last added.
        size_t at = static_cast<size_t>(std::find(path.begin(), path.end(), parent) - path.begin());
        uint64_t chosen = path.back();
        // Runs from the end of the path down to index at, inclusive. For the path 30, 40, 41, 42
        // with 42 in 40, at is 1, so 42, 41 and 40 are looked at; 30 only leads into the loop and
        // is left alone.
        for (size_t i = path.size(); i-- > at;) {
          if (!vol->names[static_cast<size_t>(primary[path[i]])].found) {
            chosen = path[i];
            break;
          }
        }
        fsck_record& r = vol->records[chosen];
        uint64_t pp = ntfs_mref_record(vol->names[static_cast<size_t>(primary[chosen])].parent_ref);
        // Every name in the looping parent has to go, or a second name there would still hold the
        // loop together. Names in other parents were marked in the first pass.
        for (int32_t i = 0; i < r.name_count; i++) {
          fsck_name& s = vol->names[static_cast<size_t>(r.first_name + i)];
          if (!s.breaks_tree && ntfs_mref_record(s.parent_ref) == pp) {
            s.breaks_tree = 1;
            vol->tree_breaks++;
            tree_line(vol, chosen, s, "the parents go round in a loop");
          }
        }
        break;
      }
      d = parent;
    }
    for (uint64_t x : path) state[x] = 2;
  }
  if (vol->tree_breaks)
    fsck_out_printf("%llu directory names break the directory tree (-y removes them).\n",
                    static_cast<ull>(vol->tree_breaks));
}

// Joins neighbouring numbers into one line, so the list must be in ascending order; the record
// pass fills it that way. The list 5, 6, 7, 9 gives one line for 0x5 - 0x7 and one for 0x9.
void print_ranges(const fsck_volume* vol, const fsck_reclist& l, const char* what) {
  uint64_t ranges = 0;
  for (size_t i = 0; i < l.size();) {
    size_t j = i;
    while (j + 1 < l.size() && l[j + 1] == l[j] + 1) j++;
    if (ranges < kCap || vol->verbose) {
      if (i == j)
        fsck_out_printf("%s 0x%llx is %s.\n", "Record", static_cast<ull>(l[i]), what);
      else
        fsck_out_printf("%ss 0x%llx - 0x%llx are %s.\n", "Record", static_cast<ull>(l[i]),
                        static_cast<ull>(l[j]), what);
    }
    // Ranges not printed are counted too: with 25 of them and no verbose output, 20 lines are
    // followed by "... 5 more ranges."
    ranges++;
    i = j + 1;
  }
  if (ranges > kCap && !vol->verbose)
    fsck_out_printf("... %llu more ranges.\n", static_cast<ull>(ranges - kCap));
}

void records_and_names(fsck_volume* vol) {
  char name[1100];
  for (uint64_t n = 0; n < vol->record_count; n++) {
    fsck_record& r = vol->records[n];
    bool in_use = r.flags & FSCK_REC_IN_USE;
    bool marked = r.flags & FSCK_REC_IN_BITMAP;
    if (!in_use) {
      // The first 16 records are set aside for the file system's own files, so a free one that is
      // marked there is not reported.
      if (n >= 16 && marked) vol->free_marked_list.push_back(n);
      continue;
    }
    if (!marked) vol->used_unmarked_list.push_back(n);
    // The bitmap comparison above holds for every record in use, but the names, links and base
    // reference of a corrupt one are not judged.
    if (r.flags & FSCK_REC_CORRUPT) continue;
    if (r.flags & FSCK_REC_EXTENSION) {
      uint64_t b = ntfs_mref_record(r.base_ref);
      bool ok = b < vol->record_count;
      if (ok) {
        const fsck_record& br = vol->records[b];
        // The base must be sound, in use and not itself an extension, and its sequence number must
        // match the reference. A sequence of 0 in the reference matches any.
        ok = (br.flags & (FSCK_REC_SOUND | FSCK_REC_IN_USE)) == (FSCK_REC_SOUND | FSCK_REC_IN_USE) &&
             !(br.flags & FSCK_REC_EXTENSION) &&
             (ntfs_mref_seq(r.base_ref) == 0 || ntfs_mref_seq(r.base_ref) == br.sequence);
      }
      if (!ok) {
        fsck_out_printf("Extension record 0x%llx has no valid base record 0x%llx.\n",
                        static_cast<ull>(n), static_cast<ull>(b));
        vol->orphan_exts++;
      }
      continue;
    }
    if (r.name_count == 0 && n > 23 && !(r.flags & FSCK_REC_NAMED)) {
      fsck_out_printf("Record 0x%llx is in use but has no name (orphan).\n", static_cast<ull>(n));
      vol->orphans++;
    }
    for (int32_t i = 0; i < r.name_count; i++) {
      const fsck_name& s = vol->names[static_cast<size_t>(r.first_name + i)];
      if (s.found) continue;
      uint64_t parent = ntfs_mref_record(s.parent_ref);
      name_utf8(vol, s, name, sizeof name);
      if (valid_directory(vol, s.parent_ref)) {
        if (vol->names_missing < kCap || vol->verbose)
          fsck_out_printf("Record 0x%llx \"%s\" is missing from directory 0x%llx.\n",
                          static_cast<ull>(n), name, static_cast<ull>(parent));
        // The indexing is sound only because valid_directory has just shown that the parent is in
        // range and has a directory slot. The mark asks for that directory's index to be rebuilt.
        vol->dirs[static_cast<size_t>(vol->records[parent].dir_slot)].rebuild = 1;
        vol->names_missing++;
      } else if (parent_deleted(vol, s.parent_ref)) {
        if (vol->parent_deleted_names < kCap || vol->verbose)
          fsck_out_printf("Record 0x%llx \"%s\": parent directory 0x%llx was deleted.\n",
                          static_cast<ull>(n), name, static_cast<ull>(parent));
        vol->parent_deleted_names++;
      } else {
        if (vol->parent_gone < kCap || vol->verbose)
          fsck_out_printf("Record 0x%llx \"%s\": parent directory 0x%llx is gone.\n",
                          static_cast<ull>(n), name, static_cast<ull>(parent));
        vol->parent_gone++;
      }
    }
    // A record that no index names is left out here. A mismatch is always counted, but gets its
    // own line only when link_report or verbose is set.
    if (r.index_names != 0 && r.index_names != r.link_count) {
      if (vol->link_report || vol->verbose)
        fsck_out_printf("Record 0x%llx: link count %u, %u names in indexes.\n",
                        static_cast<ull>(n), r.link_count, r.index_names);
      vol->link_counts++;
    }
  }
  uint64_t bits = static_cast<uint64_t>(vol->mft_bitmap_size) * 8, first = 0, last = 0, past = 0;
  // Looks at the bits after the last record. With 100 records and a 16-byte bitmap these are 100
  // to 127; if 101 and 110 are set, the line gives 0x65 - 0x6e and a count of 2, so the range can
  // hold clear bits.
  for (uint64_t i = vol->record_count; i < bits; i++) {
    if (!bit(vol->mft_bitmap, i)) continue;
    if (!past) first = i;
    last = i;
    past++;
  }
  if (past)
    fsck_out_printf("Records 0x%llx - 0x%llx past the end of $MFT are marked as used (%llu).\n",
                    static_cast<ull>(first), static_cast<ull>(last), static_cast<ull>(past));
  vol->rec_past_end = past;
  print_ranges(vol, vol->free_marked_list, "free but marked as used");
  print_ranges(vol, vol->used_unmarked_list, "in use but marked as free");
  vol->rec_free_marked = vol->free_marked_list.size();
  vol->rec_used_unmarked = vol->used_unmarked_list.size();
  struct {
    uint64_t v;
    const char* fmt;
  } sums[] = {
      {vol->link_counts, "%llu records have a wrong link count.\n"},
      {vol->names_missing, "%llu names are missing from their directory.\n"},
      {vol->names_twice,
       "%llu names are used twice in their directory (-y moves the extra one to found.NNN).\n"},
      {vol->parent_gone, "%llu names have lost their parent directory.\n"},
      {vol->parent_deleted_names,
       "%llu names are in deleted directories (-y moves them to found.NNN, as chkdsk does).\n"},
      {vol->stale_entries, "%llu directory entries have stale times or sizes (minor).\n"},
  };
  // Each format takes exactly one unsigned long long, and a count of zero prints nothing.
  for (auto& s : sums)
    if (s.v) fsck_out_printf(s.fmt, static_cast<ull>(s.v));
}

bool valid_directory(const fsck_volume* vol, uint64_t ref) {
  uint64_t n = ntfs_mref_record(ref);
  if (n >= vol->record_count) return false;
  const fsck_record& r = vol->records[n];
  if ((r.flags & (FSCK_REC_SOUND | FSCK_REC_IN_USE | FSCK_REC_DIRECTORY | FSCK_REC_EXTENSION | FSCK_REC_CORRUPT)) !=
      (FSCK_REC_SOUND | FSCK_REC_IN_USE | FSCK_REC_DIRECTORY))
    return false;
  // A sequence number of 0 in the reference means no check; otherwise it must equal the record's,
  // or the record has been reused since the name was written.
  if (ntfs_mref_seq(ref) && ntfs_mref_seq(ref) != r.sequence) return false;
  return r.dir_slot >= 0 && vol->dirs[static_cast<size_t>(r.dir_slot)].root_record >= 0;
}

bool parent_deleted(const fsck_volume* vol, uint64_t ref) {
  uint64_t n = ntfs_mref_record(ref);
  uint16_t seq = ntfs_mref_seq(ref);
  if (n <= 23 || n >= vol->record_count || seq == 0) return false;
  const fsck_record& r = vol->records[n];
  if ((r.flags & (FSCK_REC_SOUND | FSCK_REC_DIRECTORY | FSCK_REC_IN_USE | FSCK_REC_EXTENSION)) !=
      (FSCK_REC_SOUND | FSCK_REC_DIRECTORY))
    return false;
  // Deleting a file raises its record's sequence number by one, passing over 0 when it wraps. A
  // reference with 7 fits a record now at 8; at 9 the record was used again in between, and the
  // parent counts as gone.
  uint16_t expect = seq == 0xFFFF ? 1 : static_cast<uint16_t>(seq + 1);
  return r.sequence == expect;
}

}  // namespace

// Needs the records, names, directory slots and found marks to be filled in already. names_twice
// has to come before records_and_names, which prints its count among the sums.
void fsck_check_names(fsck_volume* vol) {
  names_twice(vol);
  directory_tree(vol);
  records_and_names(vol);
}

// Builds the path from the record upward, putting each name in front, until it reaches record 5.
// The limit of 64 steps ends the walk when parents form a loop; a leading "?" means that the way
// up could not be followed.
std::string fsck_record_path(const fsck_volume* vol, uint64_t n) {
  std::string path;
  for (int depth = 0; depth < 64 && n != 5; depth++) {
    if (n >= vol->records.size()) return "?" + path;
    const fsck_record& r = vol->records[n];
    const fsck_name* best = nullptr;
    for (int32_t i = 0; i < r.name_count; i++) {
      const fsck_name& s = vol->names[static_cast<size_t>(r.first_name + i)];
      if (!best || (best->name_space == 2 && s.name_space != 2)) best = &s;  // not the DOS name when there is another
    }
    if (!best) {
      // No name of its own that reads: the entry that names it tells.
      const auto& by_entry = vol->corrupt_entry_names;
      // An entry that places the record in itself is no help, as the walk would stay on the same
      // record until the limit.
      auto it = std::find_if(by_entry.begin(), by_entry.end(), [n](const fsck_entry_name& en) { return en.record == n; });
      if (it == by_entry.end() || it->dir == n) return "?" + path;
      path = "/" + it->name + path;
      n = it->dir;
      continue;
    }
    char name[1100];
    name_utf8(vol, *best, name, sizeof name);
    path = "/" + std::string(name) + path;
    n = ntfs_mref_record(best->parent_ref);
  }
  return path.empty() ? "/" : path;
}
