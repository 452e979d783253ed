// Errors of the user-space file-system framework, as values.
//
// The framework reports failures as errors of two domains: the POSIX domain,
// carrying a platform errno (platform/errno/qerrno.h numbers, never Linux's),
// and the framework's own domain with its codes (4501 resource not
// recognised, 4502 resource damaged, 4506 invalid directory cookie, ...).
// `PosixError` plays the framework's fs_errorForPOSIXError.
//
// Operations hand errors back as values: `Result<T>` holds either a value or
// an `Error`, `Status` (= Result<void>) only an optional error.  Nothing in the
// framework layer throws.

#ifndef QM_PLATFORM_FSKIT_FSKIT_ERROR_H_
#define QM_PLATFORM_FSKIT_FSKIT_ERROR_H_

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qm::fskit {

enum class ErrorDomain { kPosix, kFSKit };

// The framework's own error codes.
inline constexpr int kErrorModuleLoadFailed = 4500;
inline constexpr int kErrorResourceUnrecognized = 4501;
inline constexpr int kErrorResourceDamaged = 4502;
inline constexpr int kErrorResourceUnusable = 4503;
inline constexpr int kErrorInvalidDirectoryCookie = 4506;

struct Error {
  ErrorDomain domain = ErrorDomain::kPosix;
  int code = 0;

  // "Input/output error (POSIX 5)", "resource damaged (FSKit 4502)".
  std::string description() const;

  bool isPosix(int qerr) const { return domain == ErrorDomain::kPosix && code == qerr; }
  bool isFSKit(int c) const { return domain == ErrorDomain::kFSKit && code == c; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.domain == b.domain && a.code == b.code;
  }
};

// The framework's error for a platform errno (fs_errorForPOSIXError).
inline Error PosixError(int qerr) { return Error{ErrorDomain::kPosix, qerr}; }
// An error of the framework's own domain.
inline Error FSKitError(int code) { return Error{ErrorDomain::kFSKit, code}; }

// The host (Linux) errno that stands for an error at the edges (FUSE
// replies, command-line exit messages): POSIX errors translate their platform
// number; an invalid directory cookie is EINVAL; the resource errors, which
// only ever fail a mount, are ENODEV (not recognised) and EIO (damaged and
// others).
int HostErrno(const Error& error);

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : v_(std::in_place_index<1>, error) {}         // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  // REQUIRES: !ok().
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success, or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(error) {}  // NOLINT: implicit on purpose
  Result(std::optional<Error> error) : error_(error) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // REQUIRES: !ok().
  const Error& error() const { return *error_; }
  const std::optional<Error>& optionalError() const { return error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace qm::fskit

#endif  // QM_PLATFORM_FSKIT_FSKIT_ERROR_H_
