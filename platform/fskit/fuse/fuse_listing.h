// Which directory listings of a read-only mount carry their entries'
// attributes (FUSE readdirplus).
//
// Attributes cost the volume every listed entry's record; their absence
// costs a lookup round trip for every entry the caller then looks at, about
// ten times as much per entry.  So a listing carries attributes for callers
// that look at what they list and names and types alone for callers that
// only walk names (find), which the volume serves from the directory's index
// without reading the entries' records.
//
// A caller (the thread id the kernel gives with each request) becomes a
// looker with its first lookup of a name that is not a directory, its first
// attribute request for anything but the root, its first extended attribute
// request, or a second lookup of a directory before it opened the first:
// walkers that descend by names look up directories only, and open each one
// right after its lookup, whereas a caller that looks at every entry (du)
// looks up all directories of a listing before it descends into one.
// Requests without a caller (id 0, the kernel's own) count as a looker's.
// Thread ids are reused; a new thread that inherits a looker's id gets the
// attributes, as every listing did before.
//
// Thread-safe.

#ifndef QM_PLATFORM_FSKIT_FUSE_FUSE_LISTING_H_
#define QM_PLATFORM_FSKIT_FUSE_FUSE_LISTING_H_

#include <sys/types.h>

#include <mutex>
#include <unordered_set>

namespace qm::fskit {

class ListingPolicy {
 public:
  // Lookers remembered at most; past that the set starts again empty.
  static constexpr size_t kMaxLookers = 4096;

  // The caller looked at a listed entry.
  void NoteLooker(pid_t caller) {
    if (caller == 0) return;
    std::lock_guard<std::mutex> g(mu_);
    AddLooker(caller);
  }

  // The caller looked up a directory: a second one before it opens a
  // directory makes it a looker.
  void NoteDirectoryLookup(pid_t caller) {
    if (caller == 0) return;
    std::lock_guard<std::mutex> g(mu_);
    if (lookers_.count(caller) != 0) return;
    if (looked_up_dir_.size() >= kMaxLookers) looked_up_dir_.clear();
    if (!looked_up_dir_.insert(caller).second) {
      looked_up_dir_.erase(caller);
      AddLooker(caller);
    }
  }

  // The caller opened a directory.
  void NoteOpenDirectory(pid_t caller) {
    if (caller == 0) return;
    std::lock_guard<std::mutex> g(mu_);
    looked_up_dir_.erase(caller);
  }

  // Whether a listing for this caller carries attributes.
  bool WantsAttributes(pid_t caller) const {
    if (caller == 0) return true;
    std::lock_guard<std::mutex> g(mu_);
    return lookers_.count(caller) != 0;
  }

 private:
  // REQUIRES: mu_.
  void AddLooker(pid_t caller) {
    if (lookers_.size() >= kMaxLookers) lookers_.clear();
    lookers_.insert(caller);
  }

  mutable std::mutex mu_;
  std::unordered_set<pid_t> lookers_;  // guarded by mu_
  // Callers whose last lookup was of a directory they have not opened yet.
  std::unordered_set<pid_t> looked_up_dir_;  // guarded by mu_
};

}  // namespace qm::fskit

#endif  // QM_PLATFORM_FSKIT_FUSE_FUSE_LISTING_H_
