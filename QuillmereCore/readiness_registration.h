// The "helper.registration" fact from one read of the helper daemon's
// registration, as the readiness sensors' "registration" sensor publishes
// it: "enabled" is ready, any other answer not ready with the answer as its
// reason, no answer unknown; the detail names the helper set-up's state;
// the fact lapses after 90 s.  The read's deadline and the helper poll that
// a new registration starts are the sensors' own.
#ifndef QM_QUILLMERECORE_READINESS_REGISTRATION_H_
#define QM_QUILLMERECORE_READINESS_REGISTRATION_H_

#include <optional>
#include <string>

#include "QuillmereCore/app_model.h"
#include "QuillmereCore/readiness_bus.h"

namespace qm::core {

inline constexpr double kRegistrationFactLifetime = 90;

// Publishes one answer; returns the seconds until the next read: 10 after
// "enabled", else 3.
double publishHelperRegistration(ReadinessBus& bus, const std::optional<std::string>& answer,
                                 ReadinessDetail detail);

// Reads the registration through the model's sources and publishes it;
// returns the seconds until the next read.
Task<double> readHelperRegistration(ReadinessBus& bus, AppModel::SensorSources sources);

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_READINESS_REGISTRATION_H_
