// Directory listing, lookup and path resolution over a mutated volume:
// walks the tree (bounded), looks every listed name up again (and in upper
// case), resolves paths with ".." and ".", and lists with batches.

#include <cctype>
#include <string>
#include <vector>

#include "fuzz/reader/fuzz_rd_image.h"
#include "ntfs/reader/ntfs_rd_dir.h"

namespace {

struct Walk {
  ntfs_reader* r;
  int budget = 400;  // entries looked at, over the whole walk
};

int Refuse(void*, const ntfs_rd_dirent*, uint64_t, uint64_t) { return 1; }

void List(Walk* w, uint64_t dir, const std::string& path, int depth) {
  if (depth > 6) return;
  uint64_t cookie = 0;
  ntfs_rd_dirent d;
  std::vector<std::pair<std::string, uint64_t>> subdirs;
  while (w->budget-- > 0 && ntfs_rd_readdir(w->r, dir, &cookie, &d) == 0) {
    ntfs_rd_dirent again;
    ntfs_rd_lookup(w->r, dir, d.name, &again);
    std::string upper = d.name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ntfs_rd_lookup(w->r, dir, upper.c_str(), &again);
    uint64_t ref;
    std::string full = path + "/" + d.name;
    ntfs_rd_resolve(w->r, full.c_str(), &ref);
    ntfs_rd_resolve(w->r, (full + "/../.").c_str(), &ref);
    uint64_t parent;
    qntfs_parent(w->r, d.reference, &parent);
    if (d.attributes & 0x10000000) subdirs.emplace_back(full, d.reference);
  }
  uint64_t bc = 0;
  ntfs_rd_readdir_batch(w->r, dir, &bc, Refuse, nullptr);
  for (const auto& [p, ref] : subdirs) List(w, ref, p, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzrd::Device dev;
  if (!dev.Load(data, size)) return 0;
  ntfs_rd_io_ops ops = dev.Ops();
  ntfs_reader* r = nullptr;
  if (ntfs_rd_open(&ops, &r) != 0) return 0;
  Walk w{r};
  List(&w, NTFS_RD_ROOT, "", 0);
  ntfs_rd_dirent d;
  ntfs_rd_lookup(r, NTFS_RD_ROOT, "missing-name", &d);
  ntfs_rd_lookup(r, NTFS_RD_ROOT, "e\xCC\x81t\xC3\xA9", &d);
  ntfs_rd_close(r);
  return 0;
}
