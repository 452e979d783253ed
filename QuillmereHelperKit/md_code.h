// The user-visible error codes, their help topics and texts.
//
// A code is "MD-" + a family letter + three digits.  Families: A add-ons,
// E erasing, F file system and disk engine, H helper, app identity and
// updates, K driver, M mounting, ejecting, disk images and unlocking,
// S stored preferences, V checking, repairing and Windows hibernation,
// X internal and generic outcomes.  Numbers within a family have gaps; the
// gaps are not codes.  The enumerators are declared in ascending order of
// their text, which is also the order of allCases<MDCode>().
//
// The help page of a code is its topic's page, at the code's anchor
// (helpURL).  The user texts are shown unchanged.

#ifndef QM_QUILLMEREHELPERKIT_MD_CODE_H_
#define QM_QUILLMEREHELPERKIT_MD_CODE_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "QuillmereHelperKit/enum_table.h"

namespace qm::helperkit {

// The values count up from 0 without gaps, even where the numbers in the names skip: A101 is 0,
// A102 is 1 and A104 is 2. The value is therefore the index into kMDCodeTable. A new code goes at
// its place in text order, with its row at the same place in the table and kMDCodeCount raised by
// one. That shifts the value of each later code, so the text, not the number, is what identifies a
// code from one build to the next.
enum class MDCode : uint8_t {
  // Values 0 to 10. A104 is the one code of this family that leads to the kextRestart page; the
  // others lead to addonInvalid.
  A101, A102, A104, A105, A106, A107, A108, A109, A110, A111, A112,
  // Values 11 to 28. Most of these split between eraseNotAllowed, where the user has to choose or
  // change something first, and eraseFailed, where the work itself went wrong. E102 leads to
  // diskImage instead.
  E101, E102, E103, E104, E105, E107, E108, E109, E111, E112, E113, E115,
  E116, E117, E118, E119, E120, E122,
  // Values 29 to 54. This family spreads over the most topics, so a code's page cannot be told
  // from its letter: F101 leads to needsRepair, F106 to diskInUse, F137 to readOnlyMedia and F152
  // to eraseFailed.
  F101, F102, F103, F104, F105, F106, F111, F112, F122, F131, F132, F134,
  F135, F136, F137, F138, F139, F140, F142, F143, F144, F148, F149, F150,
  F151, F152,
  // Values 55 to 88, the largest family. H107 is about a busy disk rather than the helper, and so
  // leads to diskInUse.
  H101, H102, H103, H104, H105, H106, H107, H108, H109, H110, H111, H112,
  H113, H114, H115, H116, H117, H118, H119, H120, H121, H122, H124, H125,
  H126, H127, H128, H129, H130, H131, H133, H135, H136, H137,
  // Values 89 to 93. The five codes use three topics: K101 and K102 updateFailed, K105 and K106
  // kextRestart, K108 restartApp.
  K101, K102, K105, K106, K108,
  // Values 94 to 120. M128 has the same topic, severity and user text as F150, so the two differ
  // only in the code and the anchor of their help address. A change to the wording of one belongs
  // in the other too.
  M101, M102, M103, M104, M105, M106, M107, M108, M109, M110, M111, M112,
  M113, M114, M115, M116, M117, M118, M119, M121, M123, M124, M125, M126,
  M127, M128, M129,
  // Values 121 to 132. S110 and S111 concern sleep and lead to sleepUnlock; the rest lead to
  // mountSettings.
  S101, S102, S103, S104, S106, S107, S108, S109, S110, S111, S112, S113,
  // Values 133 to 145. V108 shares the windowsFastStartup page with F150 and M128 but is an error,
  // since there the repair cannot go ahead, while the other two are warnings about writing.
  V101, V102, V103, V105, V106, V107, V108, V109, V110, V111, V113, V115,
  V116,
  // Values 146 to 151, all on the internalError page. X108 is last, so its value plus one is
  // kMDCodeCount.
  X101, X102, X103, X104, X107, X108,
};

// Must equal the number of enumerators in MDCode. It sizes both the table and the list of cases.
// If it is larger than the number of rows, the spare rows are value-initialized with code A101 and
// an empty text, and the static_assert below fails; if it is smaller, the table has too many
// initializers and does not compile.
inline constexpr size_t kMDCodeCount = 152;

// Set for each code in the table, not derived from its family or topic. The warnings are F136,
// F148, F150, M114, M128, V109 and V113; the other rows are errors.
enum class MDCodeSeverity : uint8_t { error, warning };

// The pages of the help site, in declaration order.
enum class HelpTopic : uint8_t {
  // Reached from three families: F106, H107, M102, M105 and M127. A code belongs here when
  // something still holds the disk or volume, whichever part of the program noticed it.
  diskInUse,
  // Reached only from the M family, from M101 to M123. It also takes the general volume failure
  // M119, besides failures of mounting proper.
  mountFailed,
  // Reached only from M129, whose text names the macOS privacy setting that the user has to turn
  // on.
  removableVolumes,
  // Reached from F111, F138, F140 and M106: the layout is invalid, the volume is not recognized,
  // or the chosen item is not one the action supports.
  notNtfs,
  // Reached from F150, M128 and V108, whose texts all ask for a full Windows shutdown.
  windowsFastStartup,
  // Reached from F101, V106 and V116, where a repair has to come before anything else. A repair
  // that was tried and did not fully succeed belongs to repairIncomplete.
  needsRepair,
  // Reached from the error F137, a change that was refused, and from the warning M114, advice to
  // use writable media.
  readOnlyMedia,
  // Reached from most V codes and from F151. V113, a check that completed and found problems, is
  // the only warning among them.
  verifyProblems,
  // Reached from V109, where some problems remain, and V115, where the volume could not be
  // repaired. The first is a warning, the second an error.
  repairIncomplete,
  // Reached from the E codes for work that failed, and from F152 for NTFS formatting. Refusals go
  // to eraseNotAllowed.
  eraseFailed,
  // Reached from E codes whose remedy lies with the user's choice or the state of the disk, such
  // as E113 for a locked volume or E115 for an invalid name.
  eraseNotAllowed,
  // Reached from M107 to M112 and from E102, where images stored on the volume block erasing it.
  diskImage,
  // Covers more than an absent helper: lost contact, timeouts, oversized or unreadable messages
  // and incomplete replies also lead here. H113 is the code that asks the user to set the helper
  // up.
  helperMissing,
  // Reached from H101, H102, H103, H105 and H106. Besides the administrator request these cover
  // the identity of the app and the user account it is opened from.
  helperApproval,
  // Reached from H104, H127 to H131 and K108. Only H104 is cured by a restart alone according to
  // its text; the others ask for a reinstall or an update of the helper.
  restartApp,
  // Reached from the H codes about update packages and a helper that is changing version, and from
  // K101 and K102 about driver files.
  updateFailed,
  // Reached from the whole A family except A104, including codes about removing an add-on that is
  // itself valid.
  addonInvalid,
  // Reached from A104, K105 and K106.
  kextRestart,
  fskitExtensionOff,
  // The most used topic and the general page of the F family; an F code goes elsewhere only when a
  // narrower page fits it.
  fskitModuleError,
  // Reached from M113 and M124 to M126 as well as S110 and S111, so it serves unlocking in general
  // and not only unlocking after sleep.
  sleepUnlock,
  // Reached from the S codes except S110 and S111, including S112, which concerns the Spotlight
  // preference.
  mountSettings,
  // Reached from the whole X family, which includes a plain cancellation, X101, and not just
  // internal faults.
  internalError,
};

template <>
struct EnumTraits<MDCodeSeverity> {
  // The 2 has to follow the enum. One entry too few would still compile and leave a
  // value-initialized entry at the end, because an array accepts fewer initializers than it has
  // elements.
  static constexpr std::array<EnumCase<MDCodeSeverity>, 2> kCases{{
      {MDCodeSeverity::error, "error"},
      {MDCodeSeverity::warning, "warning"},
  }};
};

template <>
struct EnumTraits<HelpTopic> {
  // These texts are the path part of help addresses: helpURL puts the text of notNtfs, "not-ntfs",
  // between the base and "/#MD-M106". Changing a text therefore moves the page the app opens. The
  // entries follow the declaration order, and the length must be raised with each new topic;
  // tableIsWellFormed looks only at kMDCodeTable and does not check this list.
  static constexpr std::array<EnumCase<HelpTopic>, 23> kCases{{
    {HelpTopic::diskInUse, "disk-in-use"},
    {HelpTopic::mountFailed, "mount-failed"},
    {HelpTopic::removableVolumes, "removable-volumes"},
    {HelpTopic::notNtfs, "not-ntfs"},
    {HelpTopic::windowsFastStartup, "windows-fast-startup"},
    {HelpTopic::needsRepair, "needs-repair"},
    {HelpTopic::readOnlyMedia, "read-only-media"},
    {HelpTopic::verifyProblems, "verify-problems"},
    {HelpTopic::repairIncomplete, "repair-incomplete"},
    {HelpTopic::eraseFailed, "erase-failed"},
    {HelpTopic::eraseNotAllowed, "erase-not-allowed"},
    {HelpTopic::diskImage, "disk-image"},
    {HelpTopic::helperMissing, "helper-missing"},
    {HelpTopic::helperApproval, "helper-approval"},
    {HelpTopic::restartApp, "restart-app"},
    {HelpTopic::updateFailed, "update-failed"},
    {HelpTopic::addonInvalid, "addon-invalid"},
    {HelpTopic::kextRestart, "kext-restart"},
    {HelpTopic::fskitExtensionOff, "fskit-extension-off"},
    {HelpTopic::fskitModuleError, "fskit-module-error"},
    {HelpTopic::sleepUnlock, "sleep-unlock"},
    {HelpTopic::mountSettings, "mount-settings"},
    {HelpTopic::internalError, "internal-error"},
  }};
};

// One row of the code table.
struct MDCodeRow {
  // Repeats what the row's position already says, so that the compile-time check can compare the
  // two and a misplaced row stops the build.
  MDCode code;
  // The full seven characters, such as "MD-M102". It is also the anchor in the help address, so it
  // has to match the page exactly, including upper case.
  std::string_view rawValue;
  // Chosen by what helps the user, not by the code's letter; many codes share a topic, and the
  // anchor tells them apart on the page.
  HelpTopic topic;
  MDCodeSeverity severity;
  // One or more sentences, never empty and ending in a full stop; the check below enforces both.
  // Like rawValue it views a string literal, so it stays valid for the whole run.
  std::string_view userText;
};

// Every code in declaration order; row i describes the code whose
// enumerator value is i (checked below).
inline constexpr std::array<MDCodeRow, kMDCodeCount> kMDCodeTable{{
    {MDCode::A101, "MD-A101", HelpTopic::addonInvalid, MDCodeSeverity::error,
     "Choose the standard engine before removing this add-on."},
    {MDCode::A102, "MD-A102", HelpTopic::addonInvalid, MDCodeSeverity::error,
     "The add-on could not be installed or replaced."},
    {MDCode::A104, "MD-A104", HelpTopic::kextRestart, MDCodeSeverity::error,
     "Restart with the standard engine selected before removing this add-on."},
    {MDCode::A105, "MD-A105", HelpTopic::addonInvalid, MDCodeSeverity::error,
     "Eject disks using this add-on before removing it."},
    {MDCode::A106, "MD-A106", HelpTopic::addonInvalid, MDCodeSeverity::error,
     "The add-on operation could not be completed."},
    {MDCode::A107, "MD-A107", HelpTopic::addonInvalid, MDCodeSeverity::error,
     "Choose a complete add-on downloaded from Marrowby Labs."},
    {MDCode::A108, "MD-A108", HelpTopic::addonInvalid, MDCodeSeverity::error,
     "Download the add-on again because its authenticity could not be verified."},
    {MDCode::A109, "MD-A109", HelpTopic::addonInvalid, MDCodeSeverity::error,
     "Install an add-on from the same publisher as Marrowby Drive."},
    {MDCode::A110, "MD-A110", HelpTopic::addonInvalid, MDCodeSeverity::error,
     "Choose a disk engine in Settings before removing this add-on."},
    {MDCode::A111, "MD-A111", HelpTopic::addonInvalid, MDCodeSeverity::error,
     "Restart your Mac before trying to remove this add-on."},
    {MDCode::A112, "MD-A112", HelpTopic::addonInvalid, MDCodeSeverity::error,
     "Reinstall the add-on because its location is unsafe."},
    {MDCode::E101, "MD-E101", HelpTopic::eraseNotAllowed, MDCodeSeverity::error,
     "Erase this volume in Disk Utility."},
    {MDCode::E102, "MD-E102", HelpTopic::diskImage, MDCodeSeverity::error,
     "Eject images stored on this volume before erasing it."},
    {MDCode::E103, "MD-E103", HelpTopic::eraseNotAllowed, MDCodeSeverity::error,
     "Wait for the Time Machine backup to finish before erasing."},
    {MDCode::E104, "MD-E104", HelpTopic::eraseNotAllowed, MDCodeSeverity::error,
     "Choose a format with the same handling of uppercase and lowercase names."},
    {MDCode::E105, "MD-E105", HelpTopic::eraseNotAllowed, MDCodeSeverity::error,
     "Select the disk again because it changed while you were choosing."},
    {MDCode::E107, "MD-E107", HelpTopic::eraseFailed, MDCodeSeverity::error,
     "The disk or volume could not be erased."},
    {MDCode::E108, "MD-E108", HelpTopic::eraseNotAllowed, MDCodeSeverity::error,
     "Reconnect the disk so it can be identified safely before erasing."},
    {MDCode::E109, "MD-E109", HelpTopic::eraseNotAllowed, MDCodeSeverity::error,
     "Choose a supported format for this volume."},
    {MDCode::E111, "MD-E111", HelpTopic::eraseFailed, MDCodeSeverity::error,
     "Try erasing again because the formatting tool failed."},
    {MDCode::E112, "MD-E112", HelpTopic::eraseNotAllowed, MDCodeSeverity::error,
     "Select the disk or volume you want to erase again."},
    {MDCode::E113, "MD-E113", HelpTopic::eraseNotAllowed, MDCodeSeverity::error,
     "Unlock the volume before erasing it."},
    {MDCode::E115, "MD-E115", HelpTopic::eraseNotAllowed, MDCodeSeverity::error,
     "Choose a valid volume name for this format."},
    {MDCode::E116, "MD-E116", HelpTopic::eraseFailed, MDCodeSeverity::error,
     "The erase or format operation could not be completed."},
    {MDCode::E117, "MD-E117", HelpTopic::eraseFailed, MDCodeSeverity::error,
     "Open Erase again because no new data volume was found."},
    {MDCode::E118, "MD-E118", HelpTopic::eraseFailed, MDCodeSeverity::error,
     "Open Erase again because the new data volume could not be identified safely."},
    {MDCode::E119, "MD-E119", HelpTopic::eraseFailed, MDCodeSeverity::error,
     "Reconnect the disk because its new volumes could not be listed."},
    {MDCode::E120, "MD-E120", HelpTopic::eraseFailed, MDCodeSeverity::error,
     "The disk could not be prepared for formatting."},
    {MDCode::E122, "MD-E122", HelpTopic::eraseNotAllowed, MDCodeSeverity::error,
     "System and internal volumes cannot be erased here."},
    {MDCode::F101, "MD-F101", HelpTopic::needsRepair, MDCodeSeverity::error,
     "Run First Aid in Disk Utility on this volume, then mount it again."},
    {MDCode::F102, "MD-F102", HelpTopic::fskitModuleError, MDCodeSeverity::error,
     "Check this volume because its state could not be determined."},
    {MDCode::F103, "MD-F103", HelpTopic::fskitModuleError, MDCodeSeverity::error,
     "Try again because the disk engine agent could not be restarted."},
    {MDCode::F104, "MD-F104", HelpTopic::fskitModuleError, MDCodeSeverity::error,
     "Restart Marrowby Drive because its disk engine agent could not start."},
    {MDCode::F105, "MD-F105", HelpTopic::fskitModuleError, MDCodeSeverity::error,
     "Try again because restarting the disk engine agent took too long."},
    {MDCode::F106, "MD-F106", HelpTopic::diskInUse, MDCodeSeverity::error,
     "Eject the other volume or close the operation using this disk, then try again."},
    {MDCode::F111, "MD-F111", HelpTopic::notNtfs, MDCodeSeverity::error,
     "The disk size or NTFS layout is invalid, so this volume cannot be used."},
    {MDCode::F112, "MD-F112", HelpTopic::fskitModuleError, MDCodeSeverity::error,
     "Reconnect the disk because it could not be read or written."},
    {MDCode::F122, "MD-F122", HelpTopic::fskitModuleError, MDCodeSeverity::error,
     "Check this volume with First Aid because the disk engine could not open it."},
    {MDCode::F131, "MD-F131", HelpTopic::fskitModuleError, MDCodeSeverity::error,
     "Reconnect the disk and try again because no device was available."},
    {MDCode::F132, "MD-F132", HelpTopic::fskitModuleError, MDCodeSeverity::error,
     "Free some space on this volume and try again."},
    {MDCode::F134, "MD-F134", HelpTopic::fskitModuleError, MDCodeSeverity::error,
     "The operation was not permitted on this volume."},
    {MDCode::F135, "MD-F135", HelpTopic::fskitModuleError, MDCodeSeverity::error,
     "Reinstall Marrowby Drive because its disk support files could not be installed."},
    {MDCode::F136, "MD-F136", HelpTopic::fskitModuleError, MDCodeSeverity::warning,
     "Check this volume because the disk engine encountered a fault."},
    {MDCode::F137, "MD-F137", HelpTopic::readOnlyMedia, MDCodeSeverity::error,
     "This disk is read-only, so the change was refused."},
    {MDCode::F138, "MD-F138", HelpTopic::notNtfs, MDCodeSeverity::error,
     "This volume is not recognized as NTFS."},
    {MDCode::F139, "MD-F139", HelpTopic::fskitModuleError, MDCodeSeverity::error,
     "Choose supported mount options and try again."},
    {MDCode::F140, "MD-F140", HelpTopic::notNtfs, MDCodeSeverity::error,
     "The selected resource is not a disk the NTFS engine can use."},
    {MDCode::F142, "MD-F142", HelpTopic::fskitModuleError, MDCodeSeverity::error,
     "Contact support because the disk engine settings are invalid."},
    {MDCode::F143, "MD-F143", HelpTopic::fskitModuleError, MDCodeSeverity::error,
     "Check access to your disk engine settings and try again."},
    {MDCode::F144, "MD-F144", HelpTopic::fskitModuleError, MDCodeSeverity::error,
     "Try enabling the disk engine again because its settings could not be saved."},
    {MDCode::F148, "MD-F148", HelpTopic::fskitModuleError, MDCodeSeverity::warning,
     "Check this volume because it could not be unmounted cleanly."},
    {MDCode::F149, "MD-F149", HelpTopic::fskitModuleError, MDCodeSeverity::error,
     "This operation is not supported on NTFS volumes."},
    {MDCode::F150, "MD-F150", HelpTopic::windowsFastStartup, MDCodeSeverity::warning,
     "Shut Windows down fully to allow writing to this volume."},
    {MDCode::F151, "MD-F151", HelpTopic::verifyProblems, MDCodeSeverity::error,
     "The check or repair found problems or could not finish."},
    {MDCode::F152, "MD-F152", HelpTopic::eraseFailed, MDCodeSeverity::error,
     "The disk could not be formatted as NTFS."},
    {MDCode::H101, "MD-H101", HelpTopic::helperApproval, MDCodeSeverity::error,
     "Approve the administrator request and try again."},
    {MDCode::H102, "MD-H102", HelpTopic::helperApproval, MDCodeSeverity::error,
     "The authorization prompt was cancelled."},
    {MDCode::H103, "MD-H103", HelpTopic::helperApproval, MDCodeSeverity::error,
     "Restart Marrowby Drive because its identity could not be checked."},
    {MDCode::H104, "MD-H104", HelpTopic::restartApp, MDCodeSeverity::error,
     "Restart Marrowby Drive after updating it."},
    {MDCode::H105, "MD-H105", HelpTopic::helperApproval, MDCodeSeverity::error,
     "Run an authentic copy of Marrowby Drive from Applications."},
    {MDCode::H106, "MD-H106", HelpTopic::helperApproval, MDCodeSeverity::error,
     "Open Marrowby Drive from the user account that set it up."},
    {MDCode::H107, "MD-H107", HelpTopic::diskInUse, MDCodeSeverity::error,
     "Wait for the current disk operation to finish."},
    {MDCode::H108, "MD-H108", HelpTopic::helperMissing, MDCodeSeverity::error,
     "Contact with the helper was lost."},
    {MDCode::H109, "MD-H109", HelpTopic::helperMissing, MDCodeSeverity::error,
     "Wait a moment for the helper to finish its other requests."},
    {MDCode::H110, "MD-H110", HelpTopic::helperMissing, MDCodeSeverity::error,
     "Restart Marrowby Drive because a message to its helper is too large."},
    {MDCode::H111, "MD-H111", HelpTopic::helperMissing, MDCodeSeverity::error,
     "Restart Marrowby Drive because its helper sent an unreadable message."},
    {MDCode::H112, "MD-H112", HelpTopic::updateFailed, MDCodeSeverity::error,
     "Restart the helper to finish updating it."},
    {MDCode::H113, "MD-H113", HelpTopic::helperMissing, MDCodeSeverity::error,
     "Set up the Marrowby Drive helper in Settings."},
    {MDCode::H114, "MD-H114", HelpTopic::helperMissing, MDCodeSeverity::error,
     "The helper operation could not be completed."},
    {MDCode::H115, "MD-H115", HelpTopic::updateFailed, MDCodeSeverity::error,
     "The update package could not be read and verified."},
    {MDCode::H116, "MD-H116", HelpTopic::updateFailed, MDCodeSeverity::error,
     "Wait for the update package to finish being written."},
    {MDCode::H117, "MD-H117", HelpTopic::updateFailed, MDCodeSeverity::error,
     "Download a complete update package with valid version information."},
    {MDCode::H118, "MD-H118", HelpTopic::updateFailed, MDCodeSeverity::error,
     "Download Marrowby Drive again because its signature could not be verified."},
    {MDCode::H119, "MD-H119", HelpTopic::updateFailed, MDCodeSeverity::error,
     "Try installing again because the installed files still differ from this app."},
    {MDCode::H120, "MD-H120", HelpTopic::updateFailed, MDCodeSeverity::error,
     "Update the app and helper together."},
    {MDCode::H121, "MD-H121", HelpTopic::helperMissing, MDCodeSeverity::error,
     "The helper could not understand the request."},
    {MDCode::H122, "MD-H122", HelpTopic::helperMissing, MDCodeSeverity::error,
     "Restart Marrowby Drive because its helper sent an incomplete reply."},
    {MDCode::H124, "MD-H124", HelpTopic::helperMissing, MDCodeSeverity::error,
     "The app could not create a helper connection."},
    {MDCode::H125, "MD-H125", HelpTopic::helperMissing, MDCodeSeverity::error,
     "Set up the helper again because its connection address is invalid."},
    {MDCode::H126, "MD-H126", HelpTopic::helperMissing, MDCodeSeverity::error,
     "The helper did not respond in time."},
    {MDCode::H127, "MD-H127", HelpTopic::restartApp, MDCodeSeverity::error,
     "Reinstall Marrowby Drive because a required disk tool could not start."},
    {MDCode::H128, "MD-H128", HelpTopic::restartApp, MDCodeSeverity::error,
     "Reinstall Marrowby Drive because its disk checker cannot be found or opened."},
    {MDCode::H129, "MD-H129", HelpTopic::restartApp, MDCodeSeverity::error,
     "Reinstall Marrowby Drive because its disk checker could not be verified."},
    {MDCode::H130, "MD-H130", HelpTopic::restartApp, MDCodeSeverity::error,
     "Reinstall Marrowby Drive because its disk checker has no readable publisher information."},
    {MDCode::H131, "MD-H131", HelpTopic::restartApp, MDCodeSeverity::error,
     "Reinstall Marrowby Drive because its disk checker comes from a different publisher."},
    {MDCode::H133, "MD-H133", HelpTopic::helperMissing, MDCodeSeverity::error,
     "Communication with the helper failed."},
    {MDCode::H135, "MD-H135", HelpTopic::updateFailed, MDCodeSeverity::error,
     "Wait for the helper to finish updating."},
    {MDCode::H136, "MD-H136", HelpTopic::updateFailed, MDCodeSeverity::error,
     "Restart Marrowby Drive because the helper restarted with a different version."},
    {MDCode::H137, "MD-H137", HelpTopic::updateFailed, MDCodeSeverity::error,
     "Restart Marrowby Drive because the helper did not return after updating."},
    {MDCode::K101, "MD-K101", HelpTopic::updateFailed, MDCodeSeverity::error,
     "Try installing again because the driver files could not be installed safely."},
    {MDCode::K102, "MD-K102", HelpTopic::updateFailed, MDCodeSeverity::error,
     "Reinstall Marrowby Drive because it has no usable driver files."},
    {MDCode::K105, "MD-K105", HelpTopic::kextRestart, MDCodeSeverity::error,
     "Try again because the optional disk driver could not finish."},
    {MDCode::K106, "MD-K106", HelpTopic::kextRestart, MDCodeSeverity::error,
     "Review the driver requirements before installing it."},
    {MDCode::K108, "MD-K108", HelpTopic::restartApp, MDCodeSeverity::error,
     "Update the helper because it carries a different driver from this app."},
    {MDCode::M101, "MD-M101", HelpTopic::mountFailed, MDCodeSeverity::error,
     "The selected volume is already mounted."},
    {MDCode::M102, "MD-M102", HelpTopic::diskInUse, MDCodeSeverity::error,
     "Close files using this disk and try again."},
    {MDCode::M103, "MD-M103", HelpTopic::mountFailed, MDCodeSeverity::error,
     "Log in to your Mac before mounting this volume."},
    {MDCode::M104, "MD-M104", HelpTopic::mountFailed, MDCodeSeverity::error,
     "Reconnect the disk so its information can be read."},
    {MDCode::M105, "MD-M105", HelpTopic::diskInUse, MDCodeSeverity::error,
     "The disk could not be ejected."},
    {MDCode::M106, "MD-M106", HelpTopic::notNtfs, MDCodeSeverity::error,
     "Choose a supported volume for this action."},
    {MDCode::M107, "MD-M107", HelpTopic::diskImage, MDCodeSeverity::error,
     "The disk image could not be attached."},
    {MDCode::M108, "MD-M108", HelpTopic::diskImage, MDCodeSeverity::error,
     "The disk image could not be detached. Eject it manually."},
    {MDCode::M109, "MD-M109", HelpTopic::diskImage, MDCodeSeverity::error,
     "The image has no usable volumes."},
    {MDCode::M110, "MD-M110", HelpTopic::diskImage, MDCodeSeverity::error,
     "Choose a supported raw or DMG disk image."},
    {MDCode::M111, "MD-M111", HelpTopic::diskImage, MDCodeSeverity::error,
     "The attached volumes could not be read."},
    {MDCode::M112, "MD-M112", HelpTopic::diskImage, MDCodeSeverity::error,
     "Choose a disk image file."},
    {MDCode::M113, "MD-M113", HelpTopic::sleepUnlock, MDCodeSeverity::error,
     "Unlock the volume before performing this action."},
    {MDCode::M114, "MD-M114", HelpTopic::readOnlyMedia, MDCodeSeverity::warning,
     "Use writable media to make changes on this disk."},
    {MDCode::M115, "MD-M115", HelpTopic::mountFailed, MDCodeSeverity::error,
     "The volume could not be mounted."},
    {MDCode::M116, "MD-M116", HelpTopic::mountFailed, MDCodeSeverity::error,
     "macOS did not permit the volume to mount."},
    {MDCode::M117, "MD-M117", HelpTopic::mountFailed, MDCodeSeverity::error,
     "Try mounting again because a folder for the volume could not be created."},
    {MDCode::M118, "MD-M118", HelpTopic::mountFailed, MDCodeSeverity::error,
     "The selected volume is no longer mounted."},
    {MDCode::M119, "MD-M119", HelpTopic::mountFailed, MDCodeSeverity::error,
     "The volume operation could not be completed."},
    {MDCode::M121, "MD-M121", HelpTopic::mountFailed, MDCodeSeverity::error,
     "The NTFS volume could not be read."},
    {MDCode::M123, "MD-M123", HelpTopic::mountFailed, MDCodeSeverity::error,
     "Reconnect the disk and select the volume again."},
    {MDCode::M124, "MD-M124", HelpTopic::sleepUnlock, MDCodeSeverity::error,
     "The encrypted volume could not be unlocked."},
    {MDCode::M125, "MD-M125", HelpTopic::sleepUnlock, MDCodeSeverity::error,
     "Save this disk password in the System keychain before unlocking here."},
    {MDCode::M126, "MD-M126", HelpTopic::sleepUnlock, MDCodeSeverity::error,
     "Update the saved disk password because it was not accepted."},
    {MDCode::M127, "MD-M127", HelpTopic::diskInUse, MDCodeSeverity::error,
     "The volume could not be unmounted."},
    {MDCode::M128, "MD-M128", HelpTopic::windowsFastStartup, MDCodeSeverity::warning,
     "Shut Windows down fully to allow writing to this volume."},
    {MDCode::M129, "MD-M129", HelpTopic::removableVolumes, MDCodeSeverity::error,
     "macOS has not allowed Marrowby Drive to access external disks. Click Allow Access… on the main window, or turn on Removable Volumes for Marrowby Drive in System Settings → Privacy & Security → Files & Folders."},
    {MDCode::S101, "MD-S101", HelpTopic::mountSettings, MDCodeSeverity::error,
     "Try saving the mounting preference again."},
    {MDCode::S102, "MD-S102", HelpTopic::mountSettings, MDCodeSeverity::error,
     "Contact support to resolve the conflicting mounting preference."},
    {MDCode::S103, "MD-S103", HelpTopic::mountSettings, MDCodeSeverity::error,
     "Contact support because the saved mounting preferences contain unreadable text."},
    {MDCode::S104, "MD-S104", HelpTopic::mountSettings, MDCodeSeverity::error,
     "Contact support because the saved mounting preferences are too large."},
    {MDCode::S106, "MD-S106", HelpTopic::mountSettings, MDCodeSeverity::error,
     "The mount or sleep preference operation could not be completed."},
    {MDCode::S107, "MD-S107", HelpTopic::mountSettings, MDCodeSeverity::error,
     "Save your disk preferences again because the stored settings are invalid."},
    {MDCode::S108, "MD-S108", HelpTopic::mountSettings, MDCodeSeverity::error,
     "Check access to the saved disk preferences and try again."},
    {MDCode::S109, "MD-S109", HelpTopic::mountSettings, MDCodeSeverity::error,
     "Try saving your disk preference again."},
    {MDCode::S110, "MD-S110", HelpTopic::sleepUnlock, MDCodeSeverity::error,
     "The sleep preference could not be changed."},
    {MDCode::S111, "MD-S111", HelpTopic::sleepUnlock, MDCodeSeverity::error,
     "This volume could not be unlocked after sleep."},
    {MDCode::S112, "MD-S112", HelpTopic::mountSettings, MDCodeSeverity::error,
     "The Spotlight preference could not be read or saved."},
    {MDCode::S113, "MD-S113", HelpTopic::mountSettings, MDCodeSeverity::error,
     "Reconnect this volume because it has no usable identifier for saving preferences."},
    {MDCode::V101, "MD-V101", HelpTopic::verifyProblems, MDCodeSeverity::error,
     "The volume could not be checked."},
    {MDCode::V102, "MD-V102", HelpTopic::verifyProblems, MDCodeSeverity::error,
     "The checker could not open the selected volume."},
    {MDCode::V103, "MD-V103", HelpTopic::verifyProblems, MDCodeSeverity::error,
     "The checker could not read the selected volume."},
    {MDCode::V105, "MD-V105", HelpTopic::verifyProblems, MDCodeSeverity::error,
     "The Windows hibernation could not be discarded."},
    {MDCode::V106, "MD-V106", HelpTopic::needsRepair, MDCodeSeverity::error,
     "Repair the volume in Windows before discarding its saved Windows session."},
    {MDCode::V107, "MD-V107", HelpTopic::verifyProblems, MDCodeSeverity::error,
     "Try again because the saved Windows session could not be changed."},
    {MDCode::V108, "MD-V108", HelpTopic::windowsFastStartup, MDCodeSeverity::error,
     "Shut Windows down fully before repairing this volume."},
    {MDCode::V109, "MD-V109", HelpTopic::repairIncomplete, MDCodeSeverity::warning,
     "Repair this volume in Windows because some problems remain."},
    {MDCode::V110, "MD-V110", HelpTopic::verifyProblems, MDCodeSeverity::error,
     "Unmount this volume before checking or repairing it."},
    {MDCode::V111, "MD-V111", HelpTopic::verifyProblems, MDCodeSeverity::error,
     "The check, repair or hibernation operation could not be completed."},
    {MDCode::V113, "MD-V113", HelpTopic::verifyProblems, MDCodeSeverity::warning,
     "Repair this volume because the check found problems."},
    {MDCode::V115, "MD-V115", HelpTopic::repairIncomplete, MDCodeSeverity::error,
     "The volume could not be repaired."},
    {MDCode::V116, "MD-V116", HelpTopic::needsRepair, MDCodeSeverity::error,
     "Repair this volume in Windows because its unfinished changes could not be recovered."},
    {MDCode::X101, "MD-X101", HelpTopic::internalError, MDCodeSeverity::error,
     "The operation was cancelled."},
    {MDCode::X102, "MD-X102", HelpTopic::internalError, MDCodeSeverity::error,
     "Try again because the operation took too long and was stopped."},
    {MDCode::X103, "MD-X103", HelpTopic::internalError, MDCodeSeverity::error,
     "The operation ended unexpectedly."},
    {MDCode::X104, "MD-X104", HelpTopic::internalError, MDCodeSeverity::error,
     "An invalid disk operation was requested."},
    {MDCode::X107, "MD-X107", HelpTopic::internalError, MDCodeSeverity::error,
     "The operation is stuck and could not be stopped."},
    {MDCode::X108, "MD-X108", HelpTopic::internalError, MDCodeSeverity::error,
     "Try again or contact support with this code."},
}};

namespace md_code_detail {

// Written out because the check runs at compile time, where std::isdigit cannot be used; it also
// does not depend on the locale.
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Each row sits at its enumerator's index, its text has the code form, and
// the texts ascend.
constexpr bool tableIsWellFormed() {
  // Stops at the first bad row and gives only false, so a failed build does not say which row is
  // at fault. The row edited last is the place to look.
  for (size_t i = 0; i < kMDCodeTable.size(); i++) {
    const MDCodeRow& r = kMDCodeTable[i];
    // Catches a row that is missing, doubled or out of place. If the row of A104 were left out,
    // A105 with value 3 would sit at index 2 and fail here. The lookups index the table without
    // searching, so a shifted row would otherwise give the topic and text of another code.
    if (static_cast<size_t>(r.code) != i) return false;
    std::string_view t = r.rawValue;
    // The length is tested first, so the accesses to t[3] here and to t[4] to t[6] below stay
    // within the text. It also rejects the empty text of a value-initialized row.
    if (t.size() != 7 || t.substr(0, 3) != "MD-" || t[3] < 'A' || t[3] > 'Z') return false;
    if (!isDigit(t[4]) || !isDigit(t[5]) || !isDigit(t[6])) return false;
    // Strictly ascending, so two equal texts fail too, and each text names one code. As the texts
    // all have the same length and form, this is order by family letter and then by number:
    // "MD-A112" < "MD-E101". Row 0 has no predecessor and is skipped.
    if (i > 0 && !(kMDCodeTable[i - 1].rawValue < t)) return false;
    // The emptiness test must come first, since back() on an empty view is undefined. Only the
    // last character is examined, so a text may hold several sentences, as M108 does.
    if (r.userText.empty() || r.userText.back() != '.') return false;
  }
  return true;
}
// Runs in each build that includes this header, which lets the lookups do without checks at run
// time.
static_assert(tableIsWellFormed());

// Derives the list of cases from the table, so a code's text is written once and the two cannot
// disagree.
constexpr std::array<EnumCase<MDCode>, kMDCodeCount> cases() {
  // The braces value-initialize the array, which a constant expression needs before C++20; the
  // loop then overwrites each element.
  std::array<EnumCase<MDCode>, kMDCodeCount> out{};
  for (size_t i = 0; i < kMDCodeCount; i++) out[i] = {kMDCodeTable[i].code, kMDCodeTable[i].rawValue};
  return out;
}

}  // namespace md_code_detail

// The code's text ("MD-F131"), its case through fromRawValue<MDCode> (exact:
// "md-f131" is no code) and allCases<MDCode>() come from this table.
template <>
struct EnumTraits<MDCode> {
  // Computed at compile time after the table is complete, and in table order, so entry 95 is M102
  // with "MD-M102". Nothing has to be changed here when a code is added.
  static constexpr std::array<EnumCase<MDCode>, kMDCodeCount> kCases = md_code_detail::cases();
};

// This and the next two functions index the table by the enumerator's value without a range check.
// The argument has to be a declared enumerator; a number cast to MDCode must first be known to be
// below kMDCodeCount. Text from outside should come in through fromRawValue instead.
HelpTopic topic(MDCode code);
// The view refers to a literal in the table, so the caller may keep it without copying.
std::string_view userText(MDCode code);
MDCodeSeverity severity(MDCode code);

// The help site's base address, ending in "/".
inline constexpr std::string_view kHelpSiteBase = "https://help.marrowbylabs.com/drive/";

// base + topic + "/#" + code, e.g. ".../disk-in-use/#MD-M102".
std::string helpURL(MDCode code);

// Errors of the app and the helper that carry a code adopt this; code that
// maps an arbitrary error to a code asks it first.
class CodedAppError {
 public:
  // Virtual so that an error can be destroyed through this interface. The class does not derive
  // from std::exception, so a handler that holds another base type reaches it with a dynamic_cast,
  // which works because the class is polymorphic.
  virtual ~CodedAppError() = default;
  // May give none: implementing the interface does not promise a code, so the caller still needs a
  // fallback for that case.
  virtual std::optional<MDCode> code() const = 0;
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_MD_CODE_H_
