// The helper daemon's registration on Linux: a systemd unit.
//
// SystemdHelperService keeps the unit file "quillmere-helper.service" in a
// unit folder (by default /etc/systemd/system) and drives systemctl through
// the process runner (argv only, never a shell).  Its status answers with
// the four registration values the app shows:
//   enabled           `is-enabled` says enabled, enabled-runtime or alias
//   requiresApproval  masked (an administrator has to unmask it first)
//   notFound          systemd knows no such unit
//   notRegistered     anything else (disabled, static, linked, ...)
// Register writes the unit file, then daemon-reload, enable and start;
// unregister runs disable --now, removes the file and reloads.  The calls
// block; the set-up runs them off the executor.
//
// SystemdHelperSetup is the model's HelperSetup over that service: at
// attach it reads the status once and registers a helper it finds not
// registered (once per object); a readiness fact saying the helper is not
// registered for any reason but approval does the same.  The stale-job
// repair reads the unit's state once per run and, when the unit is enabled
// but its service is gone or failed, writes the unit again and restarts it
// (once).  Its state for the registration fact's "setup" detail follows
// the last status: "enabled", "requiresApproval", else "notRegistered" (the
// app's location never stands in the way here).  Unregistering takes the
// service down and stops the first-sight registration for good, so that the
// next registration read does not bring back what an uninstall removed.
// Everything but the blocking calls runs on the runtime's executor; tasks
// hold the set-up weakly.  The readiness bus given to attach must outlive
// the set-up (the model owns both).
#ifndef QM_QUILLMERECORE_HELPER_SYSTEMD_H_
#define QM_QUILLMERECORE_HELPER_SYSTEMD_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "QuillmereCore/app_model.h"
#include "QuillmereCore/helper_unit.h"
#include "platform/process/process.h"

namespace qm::core {

enum class HelperRegistrationStatus : uint8_t { notRegistered, enabled, requiresApproval, notFound };
// "notRegistered", "enabled", "requiresApproval", "notFound".
const char* helperRegistrationStatusName(HelperRegistrationStatus status);

// The helper's service as systemd runs it.
struct HelperJobStatus {
  bool running = false;            // active, or being (re)started by systemd
  bool failed = false;             // systemd marked it failed
  std::optional<int32_t> lastExit;  // the main process's last exit status
  bool missing = false;            // systemd has no such unit
  // Gone, failed, or stopped with a non-zero exit status.
  bool stale() const { return missing || (!running && (failed || (lastExit && *lastExit != 0))); }
  friend bool operator==(const HelperJobStatus&, const HelperJobStatus&) = default;
};

// A registration step that failed: the step ("write", "daemon-reload",
// "enable", "start", "restart", "disable", "remove"), systemctl's exit
// status when it ran to an exit, and the text shown to the user.
class HelperServiceError : public std::runtime_error {
 public:
  HelperServiceError(std::string step, std::optional<int32_t> exitCode, const std::string& text)
      : std::runtime_error(text), step_(std::move(step)), exitCode_(exitCode) {}
  const std::string& step() const { return step_; }
  std::optional<int32_t> exitCode() const { return exitCode_; }

 private:
  std::string step_;
  std::optional<int32_t> exitCode_;
};

class SystemdHelperService {
 public:
  using Config = HelperUnitConfig;
  SystemdHelperService(Config config, std::shared_ptr<process::ProcessRunner> runner)
      : config_(std::move(config)), runner_(std::move(runner)) {}

  // None when systemctl could not be asked (not started, killed, no answer).
  std::optional<HelperRegistrationStatus> status();
  // Each throws HelperServiceError at the first failing step.
  void registerService();
  void unregisterService();
  // Writes the unit again, reloads, enables and restarts the service.
  void reregisterService();
  // None when systemctl could not be asked or answered without a state.
  std::optional<HelperJobStatus> jobStatus();

  std::string unitPath() const { return config_.unitDirectory + "/" + config_.unitName; }
  const Config& config() const { return config_; }

 private:
  struct Run {
    process::ProcessOutcome outcome;
    std::vector<std::string> lines;
  };
  Run systemctl(std::vector<std::string> arguments);
  void step(const std::string& name, std::vector<std::string> arguments);
  void writeUnit();

  Config config_;
  std::shared_ptr<process::ProcessRunner> runner_;
};

// One word of a unit's command line as systemd reads it back: % and $ doubled,
// quoted where it holds a blank, a quote, a backslash or a semicolon.  An
// empty word or one with a line break throws HelperServiceError.
std::string unitCommandWord(const std::string& word);
// The unit for the helper program at `helperPath` serving user `allowedUid`
// (the path as `unitCommandWord` writes it).
std::string helperUnitText(const std::string& helperPath, uid_t allowedUid);

class SystemdHelperSetup final : public AppModel::HelperSetup,
                                 public std::enable_shared_from_this<SystemdHelperSetup> {
 public:
  using Log = std::function<void(const std::string& line)>;
  SystemdHelperSetup(async::Runtime& runtime, AppModel::BlockingRunner runBlocking,
                     std::shared_ptr<SystemdHelperService> service, bool registersOnFirstSight, Log log = {});
  ~SystemdHelperSetup() override;

  void attach(ReadinessBus& readiness) override;
  void healStaleJob() override;
  std::string stateName() const override;
  // Off the executor; the answer also becomes the set-up's status.
  Task<std::optional<std::string>> readRegistration() override;
  // Off the executor; throws the service's HelperServiceError.
  Task<void> unregisterService() override;

  // The last status read; none before the first.
  std::optional<HelperRegistrationStatus> status() const { return status_; }
  // The last registration error's text; none after a success.
  const std::optional<std::string>& failure() const { return failure_; }
  bool isRegistering() const { return isRegistering_; }
  bool autoRegistered() const { return autoRegistered_; }
  bool healedStaleJob() const { return healedStaleJob_; }
  bool unregistered() const { return unregistered_; }

 private:
  enum class Attempt : uint8_t { registerOnce, reregister };
  void applyFact(const ReadinessState& state);
  void considerFirstSight();
  static Task<void> readStatusThenFirstSight(std::weak_ptr<SystemdHelperSetup> weak);
  static Task<void> registerTask(std::weak_ptr<SystemdHelperSetup> weak, Attempt attempt);
  static Task<void> healTask(std::weak_ptr<SystemdHelperSetup> weak);

  async::Runtime& runtime_;
  AppModel::BlockingRunner runBlocking_;
  std::shared_ptr<SystemdHelperService> service_;
  bool registersOnFirstSight_;
  Log log_;
  ReadinessBus* readiness_ = nullptr;
  std::optional<UUID> observer_;
  std::optional<HelperRegistrationStatus> status_;
  std::optional<std::string> failure_;
  bool isRegistering_ = false;
  bool autoRegistered_ = false;
  bool healChecking_ = false;
  bool healedStaleJob_ = false;
  bool unregistered_ = false;
};

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_HELPER_SYSTEMD_H_
