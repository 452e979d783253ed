// Text that must not outlive its use or reach a log: the authorization
// external form in a request.  Its bytes are overwritten when it is
// destroyed, moved from or reassigned; it has no stream output, and a
// request's description shows it only as "<redacted>".

#ifndef QM_QUILLMEREHELPERKIT_SECRET_TEXT_H_
#define QM_QUILLMEREHELPERKIT_SECRET_TEXT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace qm::helperkit {

// Overwrites the bytes (the whole capacity) before they are released.
void wipe(std::string& text);
void wipe(std::vector<uint8_t>& bytes);

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(const SecretText& other) : text_(other.text_) {}
  SecretText(SecretText&& other) noexcept : text_(other.text_) { wipe(other.text_); }
  SecretText& operator=(const SecretText& other) {
    if (this != &other) {
      wipe(text_);
      text_ = other.text_;
    }
    return *this;
  }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe(text_);
      text_ = other.text_;
      wipe(other.text_);
    }
    return *this;
  }
  ~SecretText() { wipe(text_); }

  const std::string& reveal() const { return text_; }

  friend bool operator==(const SecretText& a, const SecretText& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_SECRET_TEXT_H_
