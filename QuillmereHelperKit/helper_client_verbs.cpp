// One method of HelperClient per helper action: each builds a request with
// only the fields its action needs, chooses the socket time-out (the
// helper's deadline plus a margin, so that the helper's own time-out and
// answer arrive first) and takes one thing out of the result.

#include <cstring>

#include "QuillmereHelperKit/base64.h"
#include "QuillmereHelperKit/helper_client.h"
#include "QuillmereHelperKit/product_ids.h"

namespace qm::helperkit {

namespace {

using P = HelperProtocol;

// Margins on top of the helper's deadlines.
constexpr double kVolumeActionMargin = 60;
// Added by verify, verifyOther, repair and discardHibernation.
constexpr double kCheckMargin = 30;
constexpr double kHibernationStateMargin = 15;
// From here to kReconcileTimeout the values are whole time-outs, not margins. They serve the
// methods that neither take a time-out from the caller nor use a deadline of HelperProtocol.
constexpr double kReportModuleEnabledTimeout = 10;
constexpr double kAddonTimeout = 120;
constexpr double kReconcileTimeout = 15;
constexpr size_t kMaxDiskInfoBytes = 65536;

// Encodes the form as Base64 for the JSON request; 32 bytes become 44 characters. The plain string
// is wiped, but only after the SecretText has been built from it, or the secret would be built
// from wiped text.
SecretText authorizationText(const AuthorizationExternalForm& form) {
  std::string text = base64Encode(form.data(), form.size());
  SecretText secret(text);
  wipe(text);
  return secret;
}

// Leaves every other field at its default, including version; the methods that need version 1 set
// it afterwards.
HelperRequest request(HelperAction action) { return HelperRequest{.action = action}; }

HelperRequest request(HelperAction action, const std::string& device) {
  HelperRequest q = request(action);
  q.device = device;
  return q;
}

// Takes the request by value and returns it, so it can wrap request(...) inside a single
// expression.
HelperRequest authorized(HelperRequest q, const AuthorizationExternalForm& form) {
  q.authorization = authorizationText(form);
  return q;
}

// The request of erase and eraseAPFSVolume.
HelperRequest eraseRequest(HelperAction action, const std::string& device,
                           const std::optional<std::string>& volumeUUID, const std::string& name,
                           EraseFormat format, const AuthorizationExternalForm& form) {
  // The two callers differ only in the action. An empty volumeUUID is passed on as empty, which
  // leaves its key out of the request.
  HelperRequest q = authorized(request(action, device), form);
  q.volumeUUID = volumeUUID;
  q.volumeName = name;
  q.eraseFormat = format;
  return q;
}

// HelperClient::tool throws badResponse when the event has no tool, so a volume action never
// returns without one. A missing busy list is no error and becomes an empty vector.
HelperClient::VolumeActionResult volumeResult(const HelperEvent& event) {
  return {HelperClient::tool(event), event.busyProcesses.value_or(std::vector<std::string>{})};
}

// For fields a successful result must carry. The test is for presence, not for the value: an
// optional<bool> holding false returns false, and only an empty one throws badResponse.
template <typename T>
T required(const std::optional<T>& field) {
  if (!field) throw HelperClientError::badResponse();
  return *field;
}

}  // namespace

HelperStatus HelperClient::status(double timeout) const {
  HelperRequest q = request(HelperAction::status);
  // statusForUpdate sends this same request to the legacy socket, so a change of version here
  // changes what that helper is asked too.
  q.version = 1;
  return required(perform(q, timeout).status);
}

// Asks the client's own socket first and the legacy one only if that helper could not be reached.
// A refusal, a time-out or a bad response is rethrown, as it says something about the current
// helper.
HelperStatus HelperClient::statusForUpdate(double timeout) const {
  try {
    return status(timeout);
  } catch (const HelperClientError& e) {
    // The second condition keeps the fallback to clients of the product's own socket; one bound to
    // another path gets its own error back.
    if (e.kind() != HelperClientError::Kind::unavailable || socketPath_ != ProductIDs::socket()) {
      throw;
    }
  }
  // A copy keeps the client's other settings and leaves this const object as it was. Only the path
  // and the rejection change, so a refusal by the legacy helper is reported with its own error
  // text. The second attempt gets the full timeout again.
  HelperClient legacy = *this;
  legacy.socketPath_ = ProductIDs::legacySocket();
  legacy.rejection_ = rejectWithEventError;
  return legacy.status(timeout);
}

// A refusal of the authorization is an ordinary answer: "authorized":false returns false.
// Exceptions mean that the question itself failed or that the field was missing.
bool HelperClient::checkAuthorization(const AuthorizationExternalForm& externalForm,
                                      double timeout) const {
  HelperRequest q = authorized(request(HelperAction::checkAuthorization), externalForm);
  q.version = 1;
  return required(perform(q, timeout).authorized);
}

void HelperClient::restartForUpdate(double timeout) const {
  HelperRequest q = request(HelperAction::restartForUpdate);
  q.version = 1;
  // The event is dropped because success has nothing to report; a failed result leaves perform as
  // an exception. The other methods returning void work the same way.
  perform(q, timeout);
}

void HelperClient::reportModuleEnabled(bool enabled) const {
  HelperRequest q = request(HelperAction::reportModuleEnabled);
  q.enabled = enabled;
  perform(q, kReportModuleEnabledTimeout);
}

// Returns the tool's findings even when its exit code is not zero, as long as the result itself is
// ok. The verify deadline of 3600 s plus the margin of 30 gives 3630 s on the socket.
ToolCheck HelperClient::verify(const std::string& device, const OutputFn& onOutput) const {
  return tool(perform(request(HelperAction::verify, device), P::verifyDeadline + kCheckMargin,
                      onOutput));
}

ToolCheck HelperClient::verifyOther(const std::string& device, const std::string& volumeUUID,
                                    const OutputFn& onOutput) const {
  HelperRequest q = request(HelperAction::verifyOther, device);
  // Goes along with the device, so the request names the volume in both ways. The deadline is
  // 2592000 s, which is 30 days, so this call can block for very long.
  q.volumeUUID = volumeUUID;
  return tool(perform(q, P::otherVerifyDeadline + kCheckMargin, onOutput));
}

ToolCheck HelperClient::repair(const std::string& device,
                               const AuthorizationExternalForm& externalForm,
                               const OutputFn& onOutput) const {
  // The deadline of 14400 s plus 30 gives 14430 s, four times that of verify before the margin.
  return tool(perform(authorized(request(HelperAction::repair, device), externalForm),
                      P::repairDeadline + kCheckMargin, onOutput));
}

ToolCheck HelperClient::hibernationState(const std::string& device,
                                         const OutputFn& onOutput) const {
  // Needs no authorization, unlike discardHibernation, and has the smaller margin: 30 s plus 15
  // gives 45.
  return tool(perform(request(HelperAction::hibernationState, device),
                      P::hibernationStateDeadline + kHibernationStateMargin, onOutput));
}

ToolCheck HelperClient::discardHibernation(const std::string& device,
                                           const AuthorizationExternalForm& externalForm,
                                           const OutputFn& onOutput) const {
  return tool(perform(authorized(request(HelperAction::discardHibernation, device), externalForm),
                      P::discardHibernationDeadline + kCheckMargin, onOutput));
}

// The bytes travel as Base64 in the "line" field of the result, the same field that output events
// use for their text. No margin is added to the deadline here.
std::vector<uint8_t> HelperClient::diskInfo(const std::string& device) const {
  HelperEvent event = perform(request(HelperAction::diskInfo, device), P::diskInfoDeadline);
  if (!event.line) throw HelperClientError::badResponse();
  std::optional<std::vector<uint8_t>> bytes = base64Decode(*event.line, kMaxDiskInfoBytes);
  // Text that does not decode within the limit is reported just like a missing line, so callers
  // see one kind of error for both.
  if (!bytes) throw HelperClientError::badResponse();
  return *bytes;
}

HelperClient::VolumeActionResult HelperClient::mount(const std::string& device,
                                                     const std::string& engine, bool readOnly,
                                                     bool noReplay,
                                                     const OutputFn& onOutput) const {
  HelperRequest q = request(HelperAction::mount, device);
  q.engine = engine;
  // Both flags are written even when false, in contrast to wholeDisk in eject, so the request
  // always states them.
  q.readOnly = readOnly;
  q.noReplay = noReplay;
  return volumeResult(perform(q, P::mountDeadline + kVolumeActionMargin, onOutput));
}

HelperClient::VolumeActionResult HelperClient::unmount(const std::string& device,
                                                       const OutputFn& onOutput) const {
  // The deadline of 60 s plus the volume margin of 60 gives 120 s.
  return volumeResult(perform(request(HelperAction::unmount, device),
                              P::unmountDeadline + kVolumeActionMargin, onOutput));
}

HelperClient::VolumeActionResult HelperClient::eject(const std::string& device, bool wholeDisk,
                                                     const OutputFn& onOutput) const {
  HelperRequest q = request(HelperAction::eject, device);
  // Written only when true: for a single volume the key is absent from the request, not false. The
  // deadline is that of unmount.
  if (wholeDisk) q.wholeDisk = true;
  return volumeResult(perform(q, P::unmountDeadline + kVolumeActionMargin, onOutput));
}

HelperClient::VolumeActionResult HelperClient::erase(const std::string& device,
                                                     const std::optional<std::string>& volumeUUID,
                                                     const std::string& name, EraseFormat format,
                                                     const AuthorizationExternalForm& externalForm,
                                                     const OutputFn& onOutput) const {
  // Throws badResponse if the result carries no tool, even one marked ok, so a normal return means
  // that the helper reported on a tool.
  return volumeResult(perform(
      eraseRequest(HelperAction::erase, device, volumeUUID, name, format, externalForm),
      P::eraseDeadline + kVolumeActionMargin, onOutput));
}

HelperClient::VolumeActionResult HelperClient::eraseAPFSVolume(
    const std::string& device, const std::optional<std::string>& volumeUUID,
    const std::string& name, EraseFormat format, const AuthorizationExternalForm& externalForm,
    const OutputFn& onOutput) const {
  // Same fields, deadline and result as erase; only the action tells the helper which of the two
  // is meant.
  return volumeResult(perform(
      eraseRequest(HelperAction::eraseAPFSVolume, device, volumeUUID, name, format, externalForm),
      P::eraseDeadline + kVolumeActionMargin, onOutput));
}

HelperClient::VolumeActionResult HelperClient::eraseDisk(
    const std::string& device, const std::string& name, EraseFormat format,
    PartitionScheme scheme, std::optional<uint64_t> diskSize,
    const std::optional<std::string>& mediaName, const AuthorizationExternalForm& externalForm,
    const OutputFn& onOutput) const {
  // Does not use eraseRequest, because it names no volume UUID and adds the partition scheme and
  // the description of the disk.
  HelperRequest q = authorized(request(HelperAction::eraseDisk, device), externalForm);
  q.volumeName = name;
  q.eraseFormat = format;
  q.partitionScheme = scheme;
  // An empty size or media name leaves its key out of the request, so the helper can tell "not
  // given" from a value.
  q.diskSize = diskSize;
  q.mediaName = mediaName;
  return volumeResult(perform(q, P::eraseDeadline + kVolumeActionMargin, onOutput));
}

void HelperClient::setMountPolicy(const std::string& device, MountPolicy policy,
                                  double timeout) const {
  HelperRequest q = request(HelperAction::setMountPolicy, device);
  q.mountPolicy = policy;
  perform(q, timeout);
}

void HelperClient::setSleepUnmount(bool enabled, double timeout) const {
  HelperRequest q = request(HelperAction::setSleepUnmount);
  // Sent for false as well: switching off is a value of its own, not the absence of one.
  q.enabled = enabled;
  perform(q, timeout);
}

void HelperClient::setSleepExternal(bool enabled, double timeout) const {
  HelperRequest q = request(HelperAction::setSleepExternal);
  q.enabled = enabled;
  perform(q, timeout);
}

void HelperClient::unlockAfterSleep(const std::string& volumeUUID,
                                    const AuthorizationExternalForm& externalForm,
                                    double timeout) const {
  // Built without a device: the volume is named by its UUID alone.
  HelperRequest q = authorized(request(HelperAction::unlockAfterSleep), externalForm);
  q.volumeUUID = volumeUUID;
  perform(q, timeout);
}

void HelperClient::unlockVolume(const std::string& volumeUUID,
                                const AuthorizationExternalForm& externalForm,
                                double timeout) const {
  HelperRequest q = authorized(request(HelperAction::unlockVolume), externalForm);
  q.volumeUUID = volumeUUID;
  perform(q, timeout);
}

// A missing report is not an error here and comes back as an empty optional, so callers must check
// before using it. A report that is present but malformed still throws badResponse.
std::optional<UpdateFreezeReport> HelperClient::updateRehearse(double timeout) const {
  return perform(request(HelperAction::updateRehearse), timeout).updateReport;
}

std::optional<UpdateFreezeReport> HelperClient::updateInstall(
    bool labFailFinish, const std::optional<std::string>& labHold, double timeout) const {
  HelperRequest q = request(HelperAction::updateInstall);
  // The two lab fields leave no trace in an ordinary request: the flag is written only when true
  // and the hold only when it has a value.
  if (labFailFinish) q.labFailFinish = true;
  q.labHold = labHold;
  // The report can have ok false and a stop reason although the result was ok; that comes back as
  // a value, not as an exception.
  return perform(q, timeout).updateReport;
}

std::string HelperClient::updateStageLocal(const std::string& archive,
                                           const std::string& manifest, double timeout) const {
  HelperRequest q = request(HelperAction::updateStageLocal);
  q.updateArchivePath = archive;
  q.updateManifestPath = manifest;
  // The text is optional, so a result without it gives an empty string. In selfUpdate and
  // installDriver the same missing field is a bad response.
  return perform(q, timeout).installed.value_or("");
}

std::string HelperClient::updateStageOffer(const UpdateOffer& offer, double timeout) const {
  HelperRequest q = request(HelperAction::updateStageOffer);
  q.updateOffer = offer;
  return perform(q, timeout).installed.value_or("");
}

std::string HelperClient::selfUpdate(const AuthorizationExternalForm& externalForm,
                                     double timeout) const {
  // The authorization is encoded into the request for this one call; the method itself keeps no
  // copy of the form.
  return required(
      perform(authorized(request(HelperAction::selfUpdate), externalForm), timeout).installed);
}

std::string HelperClient::installDriver(const std::string& driverUUID,
                                        const AuthorizationExternalForm& externalForm,
                                        double timeout, const OutputFn& onOutput) const {
  HelperRequest q = authorized(request(HelperAction::installDriver), externalForm);
  q.driverUUID = driverUUID;
  return required(perform(q, timeout, onOutput).installed);
}

AddonDescriptor HelperClient::installAddon(const std::string& path,
                                           const AuthorizationExternalForm& externalForm) const {
  HelperRequest q = authorized(request(HelperAction::installAddon), externalForm);
  q.addonPath = path;
  // Both a missing descriptor and one that cannot be read, such as a driver folder that is not a
  // file URL, end in badResponse.
  return required(perform(q, kAddonTimeout).addon);
}

void HelperClient::removeAddon(const AuthorizationExternalForm& externalForm) const {
  perform(authorized(request(HelperAction::removeAddon), externalForm), kAddonTimeout);
}

// The returned bool is the helper's word on whether the bundle was renamed, not on success: false
// is a normal answer, and failure throws.
bool HelperClient::reconcileFSBundle() const {
  return required(perform(request(HelperAction::reconcileFSBundle), kReconcileTimeout)
                      .fsBundleRenamed);
}

}  // namespace qm::helperkit
