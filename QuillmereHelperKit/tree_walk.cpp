/*
 * Walks a folder tree depth first by recursion, with one Walk shared by all levels, so its entry
 * count bounds the whole tree rather than each folder.
 */
#include "QuillmereHelperKit/tree_walk.h"

#include <dirent.h>

#include <cerrno>

namespace qm::helperkit {

namespace {

struct Walk {
  const std::string& root;
  const TreeWalkLimits& limits;
  const std::function<bool(const std::string&, const struct stat&)>& visit;
  size_t entries = 0;

  bool folder(const std::string& relative, int depth) {
    // With maxDepth 32, a folder at depth 32 is still visited, but entering it asks for depth 33
    // and fails the walk, even if it is empty.
    if (depth > limits.maxDepth) return false;
    DIR* d = opendir((relative.empty() ? root : root + "/" + relative).c_str());
    if (d == nullptr) return false;
    bool ok = true;
    while (ok) {
      // readdir returns null both at the end and on an error; only errno, cleared beforehand,
      // tells them apart.
      errno = 0;
      dirent* e = readdir(d);
      if (e == nullptr) {
        ok = errno == 0;  // an error while listing fails the walk
        break;
      }
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string rel = relative.empty() ? name : relative + "/" + name;
      struct stat st;
      // The order matters: the entry is counted before lstat, and st is filled before visit and
      // S_ISDIR use it. A link to a folder has the link's own mode here, so it is visited but not
      // entered.
      ok = ++entries <= limits.maxEntries && lstat((root + "/" + rel).c_str(), &st) == 0 &&
           visit(rel, st) && (!S_ISDIR(st.st_mode) || folder(rel, depth + 1));
    }
    closedir(d);
    return ok;
  }
};

}  // namespace

bool walkTree(const std::string& folder, const TreeWalkLimits& limits,
              const std::function<bool(const std::string& relative, const struct stat& st)>& visit) {
  Walk walk{folder, limits, visit};
  return walk.folder("", 1);
}

}  // namespace qm::helperkit
