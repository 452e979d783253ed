// The small pieces of the framework stand-in: errors, identifiers, items,
// packers, tasks and the container status.

#include <sys/random.h>

#include <cerrno>
#include <cstdio>

#include "platform/errno/qerrno.h"
#include "platform/fskit/fskit_error.h"
#include "platform/fskit/fskit_filesystem.h"
#include "platform/fskit/fskit_reply.h"
#include "platform/fskit/fskit_types.h"
#include "platform/fskit/fskit_volume.h"
#include "platform/log/log.h"

namespace qm::fskit {

// ---- errors

std::string Error::description() const {
  char buf[160];
  if (domain == ErrorDomain::kPosix) {
    std::snprintf(buf, sizeof buf, "%s (POSIX %d)", q_strerror(code), code);
  } else {
    const char* what = "file-system framework error";
    switch (code) {
      case kErrorModuleLoadFailed:
        what = "module load failed";
        break;
      case kErrorResourceUnrecognized:
        what = "resource not recognized";
        break;
      case kErrorResourceDamaged:
        what = "resource damaged";
        break;
      case kErrorResourceUnusable:
        what = "resource unusable";
        break;
      case kErrorInvalidDirectoryCookie:
        what = "invalid directory cookie";
        break;
      // An unlisted code keeps the general wording, so 4510 gives "file-system framework error
      // (FSKit 4510)".
      default:
        break;
    }
    std::snprintf(buf, sizeof buf, "%s (FSKit %d)", what, code);
  }
  return buf;
}

int HostErrno(const Error& error) {
  if (error.domain == ErrorDomain::kPosix) {
    int host = q_errno_to_host(error.code);
    // Holding an Error means failure, so PosixError(0) must not come out as 0, which would read as
    // success at the edge.
    return host == 0 ? EIO : host;
  }
  switch (error.code) {
    case kErrorInvalidDirectoryCookie:
      return EINVAL;
    case kErrorResourceUnrecognized:
      return ENODEV;
    default:
      return EIO;
  }
}

namespace internal {
void ReportReplyMisuse(const char* what) {
  static const log::Logger logger("com.marrowbylabs.quillmere.fskit", "reply");
  logger.Fault("fskit: %{public}s", what);
}
}  // namespace internal

// ---- identifiers

Uuid Uuid::Random() {
  std::array<uint8_t, 16> b{};
  size_t got = 0;
  // getrandom may return fewer bytes than asked for, so each pass requests the remainder at offset
  // got; a call interrupted by a signal is repeated.
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  // Six bits are fixed and the other 122 stay as drawn: 0xAB in byte 6 becomes 0x4B, and 0xFF in
  // byte 8 becomes 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // variant 1
  return Uuid(b);
}

std::optional<Uuid> Uuid::Parse(std::string_view text) {
  // Exactly 36 characters, 32 digits and 4 dashes, lets the loop read text[i + 1] without a bounds
  // test. The groups between dashes have even lengths, so a digit pair never straddles a dash and
  // k ends at 16.
  if (text.size() != 36) return std::nullopt;
  std::array<uint8_t, 16> b{};
  size_t k = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(text[i]), lo = hex(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The digits '4' and 'f' give 4 << 4 | 15, which is 0x4F. Either case is accepted, while
    // text() writes upper case.
    b[k++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return Uuid(b);
}

std::string Uuid::text() const {
  char buf[37];
  const auto& b = bytes_;
  std::snprintf(buf, sizeof buf,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return buf;
}

// ---- items

bool Item::tryReclaim(const std::function<void()>& reclaim) {
  // The lock is held through the callback so that frameworkRetain cannot add a reference between
  // the zero test and the reclaim. The callback must therefore not call this item's reference
  // methods, which lock the same mutex, nor destroy the item. With an empty callback the result is
  // still true.
  std::lock_guard<std::mutex> g(framework_mu_);
  if (framework_refs_ != 0) return false;
  if (reclaim) reclaim();
  return true;
}

void Item::frameworkRetain(uint64_t n) {
  std::lock_guard<std::mutex> g(framework_mu_);
  framework_refs_ += n;
}

void Item::frameworkRelease(uint64_t n) {
  std::lock_guard<std::mutex> g(framework_mu_);
  // Clamps at zero: releasing 5 of 3 references leaves 0, where unsigned subtraction would wrap to
  // a huge count and block reclaiming.
  framework_refs_ = n > framework_refs_ ? 0 : framework_refs_ - n;
}

uint64_t Item::frameworkReferences() const {
  std::lock_guard<std::mutex> g(framework_mu_);
  return framework_refs_;
}

// ---- packers

bool VectorEntryPacker::packEntry(const FileName& name, ItemType type, uint64_t itemID,
                                  uint64_t nextCookie, const ItemAttributes* attributes) {
  // A full packer stores nothing and returns false; the entries already packed stay.
  if (entries.size() >= capacity_) return false;
  std::optional<ItemAttributes> attrs;
  // Copied, so the stored entry does not depend on the caller's pointer; null becomes an empty
  // optional.
  if (attributes != nullptr) attrs = *attributes;
  entries.push_back(PackedEntry{name, type, itemID, nextCookie, attrs});
  return true;
}

bool VectorExtentPacker::packExtent(const std::shared_ptr<BlockDeviceResource>& resource,
                                    ExtentType type, uint64_t logicalOffset,
                                    uint64_t physicalOffset, uint64_t length) {
  if (extents.size() >= capacity_) return false;
  extents.push_back(PackedExtent{resource, type, logicalOffset, physicalOffset, length});
  return true;
}

// ---- tasks

void Task::logMessage(const std::string& line) {
  {
    std::lock_guard<std::mutex> g(mu_);
    messages_.push_back(line);
  }
  // Runs after mu_ is released, so an override can call messages() without deadlocking.
  onMessage(line);
}

void Task::didComplete(std::optional<Error> error) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // The test and the set share one lock, so if two threads complete at once, just one goes on to
    // onComplete; this return leaves the whole function.
    if (completed_) return;
    completed_ = true;
    error_ = error;
  }
  onComplete(error);
}

std::vector<std::string> Task::messages() const {
  std::lock_guard<std::mutex> g(mu_);
  return messages_;
}

bool Task::completed() const {
  std::lock_guard<std::mutex> g(mu_);
  return completed_;
}

std::optional<Error> Task::completionError() const {
  std::lock_guard<std::mutex> g(mu_);
  // An empty result means either success or not finished yet; completed() tells them apart.
  return error_;
}

// ---- file system

ContainerStatus UnaryFileSystem::containerStatus() const {
  std::lock_guard<std::mutex> g(status_mu_);
  return status_;
}

void UnaryFileSystem::setContainerStatus(const ContainerStatus& status) {
  std::lock_guard<std::mutex> g(status_mu_);
  status_ = status;
}

}  // namespace qm::fskit
