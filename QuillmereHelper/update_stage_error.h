// Why an update could not be staged: the errors of the stager and of the
// staged-bundle checks, each with the sentence the app shows and a case
// name that the update journal records as its errorCode.

#ifndef QM_QUILLMEREHELPER_UPDATE_STAGE_ERROR_H_
#define QM_QUILLMEREHELPER_UPDATE_STAGE_ERROR_H_

#include <cstdint>
#include <stdexcept>
#include <string>

namespace qm::helper {

class UpdateStageError : public std::runtime_error {
 public:
  enum class Kind : uint8_t { offerMismatch, wrongProduct, macOSTooOld, archive, bundle, notNewer, badURL };

  static UpdateStageError offerMismatch(std::string detail) { return {Kind::offerMismatch, std::move(detail)}; }
  static UpdateStageError wrongProduct(std::string detail) { return {Kind::wrongProduct, std::move(detail)}; }
  static UpdateStageError macOSTooOld(std::string minimum) { return {Kind::macOSTooOld, std::move(minimum)}; }
  static UpdateStageError archive(std::string detail) { return {Kind::archive, std::move(detail)}; }
  static UpdateStageError bundle(std::string detail) { return {Kind::bundle, std::move(detail)}; }
  static UpdateStageError notNewer() { return {Kind::notNewer, ""}; }
  static UpdateStageError badURL() { return {Kind::badURL, ""}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "archive", "notNewer", ...: what the journal's errorCode says.
  const char* caseName() const;

  friend bool operator==(const UpdateStageError& a, const UpdateStageError& b) {
    return a.kind_ == b.kind_ && a.detail_ == b.detail_;
  }

 private:
  UpdateStageError(Kind kind, std::string detail);
  Kind kind_;
  std::string detail_;
};

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_UPDATE_STAGE_ERROR_H_
