// Helpers for the module's tests: calls that wait for a reply, and a
// read-only volume opened over a fixture image.

#ifndef QM_QUILLMERENTFSMODULE_TESTING_VOLUME_FIXTURE_H_
#define QM_QUILLMERENTFSMODULE_TESTING_VOLUME_FIXTURE_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereNTFSModule/ntfs_admission.h"
#include "QuillmereNTFSModule/ntfs_counters.h"
#include "QuillmereNTFSModule/ntfs_session.h"
#include "QuillmereNTFSModule/ntfs_volume.h"
#include "platform/fskit/fskit_resource.h"
#include "tests/support/test_support.h"

namespace qm::module::fakes {

// Runs an operation and returns its reply (waiting for it when it comes
// from another thread).
template <class T, class Start>
fskit::Result<T> Call(Start&& start) {
  return fskit::AwaitReply<T>(std::forward<Start>(start));
}

inline std::shared_ptr<fskit::FileBlockDeviceResource> OpenImageFile(const std::string& path) {
  auto r = fskit::FileBlockDeviceResource::Open(path, {});
  EXPECT_TRUE(r.ok()) << path;
  return r.ok() ? r.value() : nullptr;
}

inline std::shared_ptr<fskit::FileBlockDeviceResource> OpenImage(const std::string& image) {
  return OpenImageFile(qm::testing::FixturePath(image));
}

// A read-only volume over a fixture image, activated read-only unless asked
// otherwise.
struct OpenedVolume {
  std::shared_ptr<fskit::FileBlockDeviceResource> device;
  std::shared_ptr<NTFSCounters> counters;
  std::shared_ptr<NTFSVolume> volume;
  fskit::ItemPtr root;
};

// The same over an image file of the test's own (a damaged copy).
inline OpenedVolume OpenVolumeFile(const std::string& path, bool activate = true) {
  OpenedVolume v;
  v.device = OpenImageFile(path);
  if (!v.device) return v;
  auto s = NTFSSession::Open(v.device);
  EXPECT_NE(s.session, nullptr) << path << " " << s.error;
  if (!s.session) return v;
  v.counters = std::make_shared<NTFSCounters>();
  v.volume = NTFSVolume::Create(s.session, v.counters, NTFSAdmission::FromSession(*s.session));
  if (activate) {
    auto root = Call<fskit::ItemPtr>([&](fskit::Reply<fskit::ItemPtr> r) {
      v.volume->activate(fskit::TaskOptions{{"-o", "ro"}}, r);
    });
    EXPECT_TRUE(root.ok());
    if (root.ok()) v.root = root.value();
  }
  return v;
}

inline OpenedVolume OpenVolume(const std::string& image, bool activate = true) {
  return OpenVolumeFile(qm::testing::FixturePath(image), activate);
}

// Looks a '/'-separated path up from the root; null when a step fails.
inline fskit::ItemPtr LookupPath(NTFSVolume& volume, const fskit::ItemPtr& root,
                                 const std::string& path) {
  fskit::ItemPtr at = root;
  size_t i = 0;
  while (at && i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty()) continue;
    auto r = Call<fskit::LookupResult>([&](fskit::Reply<fskit::LookupResult> reply) {
      volume.lookupItem(fskit::FileName(part), at, fskit::OperationContext{}, reply);
    });
    at = r.ok() ? r.value().item : nullptr;
  }
  return at;
}

}  // namespace qm::module::fakes

#endif  // QM_QUILLMERENTFSMODULE_TESTING_VOLUME_FIXTURE_H_
