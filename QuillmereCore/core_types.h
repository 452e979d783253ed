// Shared conventions of the app's core library (QuillmereCore).
//
// The core is the app without windows: the volume model and its records,
// their coded forms, the stores kept in the user's folders, the app-side
// failure codes, the Backend interface with the demo backend, and the one
// coroutine runtime (core_async.h) that every app-side part above it uses.
//
// Decisions that hold for the whole app side:
// - The core links QtCore at most (the Qt event loop is the production
//   executor, qt_executor.h); no widgets.  It includes platform/ and
//   QuillmereHelperKit/ only, never the NTFS stack.
// - One async runtime: C++20 coroutines over an Executor, cooperative
//   cancellation, an injected Clock (core_async.h).  Tests use ManualExecutor
//   and VirtualClock and never sleep.
// - One error style: an operation that reports failure by an error throws a
//   typed exception; where there is a user-visible code it adopts
//   helperkit::CodedAppError and carries the MDCode.  Operations that return
//   an OperationResult carry the code in it and never throw.
// - Per-instance state: no globals beyond constants computed once
//   (function-local statics, initialised thread-safely).
// - Times in files are strict ISO 8601 (helperkit utc_time.h); preferences
//   go through helperkit::PreferencesStore, whose file store lives under the
//   XDG config folder (core_paths.h).
// - Texts are UTF-8; the typographic characters of the user texts (U+00B7,
//   U+2026, U+2014, U+201C/U+201D) are written as such in the sources.
//
// Names: everything lives in namespace qm::core; the helper kit's shared
// records are used under their own names through the using-declarations
// below.
#ifndef QM_QUILLMERECORE_CORE_TYPES_H_
#define QM_QUILLMERECORE_CORE_TYPES_H_

#include <string>
#include <string_view>

#include "QuillmereHelperKit/enum_table.h"
#include "QuillmereHelperKit/erase_parameters.h"
#include "QuillmereHelperKit/file_system_modules.h"
#include "QuillmereHelperKit/json_record.h"
#include "QuillmereHelperKit/md_code.h"
#include "QuillmereHelperKit/mount_policy.h"
#include "QuillmereHelperKit/uuid.h"

namespace qm::core {

using helperkit::allCases;
using helperkit::EnumCase;
using helperkit::EnumTraits;
using helperkit::EraseFormat;
using helperkit::EraseName;
using helperkit::FileSystemEngine;
using helperkit::FileSystemModule;
using helperkit::FileSystemModules;
using helperkit::fromRawValue;
using helperkit::Json;
using helperkit::MDCode;
using helperkit::MountPolicy;
using helperkit::PartitionScheme;
using helperkit::rawValue;
using helperkit::UUID;

// A new random (version 4) UUID.
UUID randomUUID();
// Its standard upper-case text.
std::string randomUUIDText();

// Whether `haystack` contains `needle`, ignoring the case of ASCII letters.
// The model's "case-insensitive containment" tests use it: the texts they
// search (file-system names, media names) are ASCII on every disk seen.
bool containsIgnoringCase(std::string_view haystack, std::string_view needle);

// Whether the whole of `name` is "disk", one to four digits, and optionally
// "s" and one to four digits (disk4, disk4s2).
bool isDeviceName(std::string_view name);

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_CORE_TYPES_H_
