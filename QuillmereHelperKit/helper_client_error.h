// The errors the helper client raises itself, with their user-facing texts.

#ifndef QM_QUILLMEREHELPERKIT_HELPER_CLIENT_ERROR_H_
#define QM_QUILLMEREHELPERKIT_HELPER_CLIENT_ERROR_H_

#include <optional>
#include <stdexcept>
#include <string>

namespace qm::helperkit {

class HelperClientError : public std::runtime_error {
 public:
  enum class Kind { unavailable, rejected, timedOut, badResponse, cancelled };

  // "The helper is not available: " + reason
  static HelperClientError unavailable(const std::string& reason);
  // "The helper refused: " + reason
  static HelperClientError rejected(const std::string& reason);
  // "The helper did not answer in time."
  static HelperClientError timedOut();
  // "The helper sent something unreadable."
  static HelperClientError badResponse();
  // "Cancelled at the password prompt."
  static HelperClientError cancelled();

  Kind kind() const { return kind_; }
  const std::string& reason() const { return reason_; }  // unavailable, rejected

  // Same case and, where there is one, the same reason.
  friend bool operator==(const HelperClientError& a, const HelperClientError& b) {
    return a.kind_ == b.kind_ && a.reason_ == b.reason_;
  }

 private:
  HelperClientError(Kind kind, std::string reason, const std::string& text)
      : std::runtime_error(text), kind_(kind), reason_(std::move(reason)) {}
  Kind kind_;
  std::string reason_;
};

// An older helper refused the watch action with "MD-H120" or "MD-H121".
class HelperWatchUnsupported : public std::runtime_error {
 public:
  explicit HelperWatchUnsupported(std::optional<std::string> code);
  const std::optional<std::string>& code() const { return code_; }
  friend bool operator==(const HelperWatchUnsupported& a, const HelperWatchUnsupported& b) {
    return a.code_ == b.code_;
  }

 private:
  std::optional<std::string> code_;
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_HELPER_CLIENT_ERROR_H_
