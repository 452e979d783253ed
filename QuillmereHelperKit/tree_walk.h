// A bounded walk over a folder tree that never follows a link: each entry
// is examined with lstat, and only real folders are entered.  The add-on
// checks and the code seals walk folders that a less trusted user may
// have made, so the walk has limits on depth and on the number of entries.

#ifndef QM_QUILLMEREHELPERKIT_TREE_WALK_H_
#define QM_QUILLMEREHELPERKIT_TREE_WALK_H_

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>

namespace qm::helperkit {

struct TreeWalkLimits {
  int maxDepth = 32;          // an entry directly in the folder is at depth 1
  size_t maxEntries = 10000;  // files and folders together
};

// Calls `visit` for every entry below `folder` (depth first), with its path
// relative to `folder` ("Contents/Info.plist") and its lstat; a real folder
// is entered after its visit.  False, and the walk stops, when a folder
// cannot be listed, an entry cannot be examined, a limit is passed or
// `visit` returns false.
bool walkTree(const std::string& folder, const TreeWalkLimits& limits,
              const std::function<bool(const std::string& relative, const struct stat& st)>& visit);

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_TREE_WALK_H_
