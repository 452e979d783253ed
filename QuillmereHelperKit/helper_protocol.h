// The fixed values the app and the helper agree on, the actions a request
// can name, and the rule by which the helper accepts a protocol version for
// an action.

#ifndef QM_QUILLMEREHELPERKIT_HELPER_PROTOCOL_H_
#define QM_QUILLMEREHELPERKIT_HELPER_PROTOCOL_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "QuillmereHelperKit/enum_table.h"

namespace qm::helperkit {

enum class HelperAction : uint8_t {
  status,
  checkAuthorization,
  verify,
  verifyOther,
  selfUpdate,
  restartForUpdate,
  updateRehearse,
  updateInstall,
  updateStageLocal,
  updateStageOffer,
  reportModuleEnabled,
  mount,
  unmount,
  eject,
  repair,
  hibernationState,
  diskInfo,
  discardHibernation,
  setMountPolicy,
  spotlightStatus,
  setSpotlight,
  setSleepUnmount,
  setSleepExternal,
  unlockAfterSleep,
  erase,
  unlockVolume,
  eraseDisk,
  eraseAPFSVolume,
  installDriver,
  installAddon,
  reconcileFSBundle,
  removeAddon,
  watch,
};

template <>
struct EnumTraits<HelperAction> {
  static constexpr std::array<EnumCase<HelperAction>, 33> kCases{{
      {HelperAction::status, "status"},
      {HelperAction::checkAuthorization, "checkAuthorization"},
      {HelperAction::verify, "verify"},
      {HelperAction::verifyOther, "verifyOther"},
      {HelperAction::selfUpdate, "selfUpdate"},
      {HelperAction::restartForUpdate, "restartForUpdate"},
      {HelperAction::updateRehearse, "updateRehearse"},
      {HelperAction::updateInstall, "updateInstall"},
      {HelperAction::updateStageLocal, "updateStageLocal"},
      {HelperAction::updateStageOffer, "updateStageOffer"},
      {HelperAction::reportModuleEnabled, "reportModuleEnabled"},
      {HelperAction::mount, "mount"},
      {HelperAction::unmount, "unmount"},
      {HelperAction::eject, "eject"},
      {HelperAction::repair, "repair"},
      {HelperAction::hibernationState, "hibernationState"},
      {HelperAction::diskInfo, "diskInfo"},
      {HelperAction::discardHibernation, "discardHibernation"},
      {HelperAction::setMountPolicy, "setMountPolicy"},
      {HelperAction::spotlightStatus, "spotlightStatus"},
      {HelperAction::setSpotlight, "setSpotlight"},
      {HelperAction::setSleepUnmount, "setSleepUnmount"},
      {HelperAction::setSleepExternal, "setSleepExternal"},
      {HelperAction::unlockAfterSleep, "unlockAfterSleep"},
      {HelperAction::erase, "erase"},
      {HelperAction::unlockVolume, "unlockVolume"},
      {HelperAction::eraseDisk, "eraseDisk"},
      {HelperAction::eraseAPFSVolume, "eraseAPFSVolume"},
      {HelperAction::installDriver, "installDriver"},
      {HelperAction::installAddon, "installAddon"},
      {HelperAction::reconcileFSBundle, "reconcileFSBundle"},
      {HelperAction::removeAddon, "removeAddon"},
      {HelperAction::watch, "watch"},
  }};
};

struct HelperProtocol {
  // The version every request built here carries.
  static constexpr int version = 2;
  // This build's helper (and module) version; see HelperVersion.
  static constexpr std::string_view helperVersion = "0.31.31";
  static constexpr std::string_view destructiveRight = "com.marrowbylabs.quillmere.destructive";
  // Most bytes of one line, line feed not counted (enforced by the reader).
  static constexpr int maxLineBytes = 65536;
  // Most tool-output lines streamed as output events for one request.
  static constexpr int maxOutputLines = 5000;

  // Deadlines of the helper's own work, in seconds.  The client waits a
  // margin longer on its socket.
  static constexpr double verifyDeadline = 3600;
  static constexpr double otherVerifyDeadline = 2592000;  // 30 days
  static constexpr double mountDeadline = 1800;
  static constexpr double unmountDeadline = 60;  // also eject
  static constexpr double repairDeadline = 14400;
  static constexpr double hibernationStateDeadline = 30;
  static constexpr double diskInfoDeadline = 10;
  static constexpr double discardHibernationDeadline = 300;
  static constexpr double eraseDeadline = 1800;  // all three erases
  static constexpr double installDriverDeadline = 120;

  // APFS volume roles that are not system roles: a volume is erased (or
  // taken down as a volume of an external disk) only when every role it has
  // is one of these; a volume without roles passes.
  static constexpr std::array<std::string_view, 1> erasableAPFSRoles{"Backup"};

  // The helper's socket: ProductIDs::socket(), taken once at first use.
  static const std::string& socketPath();

  // Version 2 for every action; version 1 only for status,
  // checkAuthorization and restartForUpdate; no other version.
  static bool accepts(int64_t version, HelperAction action);
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_HELPER_PROTOCOL_H_
