/*
 * Maps one registration answer to a readiness fact and picks the wait before the next read;
 * readHelperRegistration() fetches the answer and detail, then hands both to
 * publishHelperRegistration().
 */
#include "QuillmereCore/readiness_registration.h"

namespace qm::core {

double publishHelperRegistration(ReadinessBus& bus, const std::optional<std::string>& answer,
                                 ReadinessDetail detail) {
  // An empty string is still an answer, so it becomes not ready with an empty reason.
  ReadinessState state = !answer                ? ReadinessState::unknown()
                         : *answer == "enabled" ? ReadinessState::ready()
                                                : ReadinessState::notReady(*answer);
  bus.publish(ReadinessFactID::helperRegistration, std::move(state), std::move(detail), kRegistrationFactLifetime);
  return answer == "enabled" ? 10 : 3;
}

Task<double> readHelperRegistration(ReadinessBus& bus, AppModel::SensorSources sources) {
  std::optional<std::string> answer;
  // Without a reader the answer stays empty and unknown is published.
  if (sources.readRegistration) {
    Task<std::optional<std::string>> read = sources.readRegistration();
    answer = co_await std::move(read);
  }
  ReadinessDetail detail = sources.registrationDetail ? sources.registrationDetail() : ReadinessDetail{};
  co_return publishHelperRegistration(bus, answer, std::move(detail));
}

}  // namespace qm::core
