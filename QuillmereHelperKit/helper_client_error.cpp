/*
 * Pairs each kind of failure with its user-facing text. The reason is also kept apart from that
 * text for callers and comparisons; kinds without one hold an empty string, so equality then rests
 * on the kind.
 */
#include "QuillmereHelperKit/helper_client_error.h"

namespace qm::helperkit {

HelperClientError HelperClientError::unavailable(const std::string& reason) {
  return {Kind::unavailable, reason, "The helper is not available: " + reason};
}

HelperClientError HelperClientError::rejected(const std::string& reason) {
  return {Kind::rejected, reason, "The helper refused: " + reason};
}

HelperClientError HelperClientError::timedOut() {
  return {Kind::timedOut, "", "The helper did not answer in time."};
}

HelperClientError HelperClientError::badResponse() {
  return {Kind::badResponse, "", "The helper sent something unreadable."};
}

HelperClientError HelperClientError::cancelled() {
  return {Kind::cancelled, "", "Cancelled at the password prompt."};
}

// The base is initialised before code_, so the text is built while code still holds its value.
HelperWatchUnsupported::HelperWatchUnsupported(std::optional<std::string> code)
    : std::runtime_error("This helper does not know the watch stream (" +
                         code.value_or("no code") + ")."),
      code_(std::move(code)) {}

}  // namespace qm::helperkit
