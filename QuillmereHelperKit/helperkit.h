// The helper kit: what the app and the privileged helper share.
//
// Every byte that reaches the helper over its socket comes from a less
// trusted process, and every file the helper writes is written as root; the
// decoders and readers here check what they read and refuse cleanly.
//
// Conventions of this folder:
//  - Everything lives in the namespace qm::helperkit; file names are
//    snake_case and name the record or service they hold (md_code.h,
//    product_ids.h, line_socket.h, ...).
//  - Type names are the records' own names in upper camel case (`MDCode`,
//    `HelperRequest`, `MountPolicyStore`); members are in lower camel case.
//  - An operation keeps its base name; its argument labels become the
//    parameter names.  Where two operations of one type differ only by their
//    first argument label, that label joins the name in upper camel case
//    (`effectivePolicy(for:fstab:)` -> effectivePolicyFor(uuid, fstab)).
//    A Swift initialiser that can fail is a static `parse`/`fromJSON` that
//    returns std::optional or throws.
//  - An enumeration with a wire name is an enum class whose enumerators are
//    the case names, with an EnumTraits table (enum_table.h): rawValue(x),
//    fromRawValue<E>(text) and allCases<E>().  Its other members are free
//    functions taking the value (title(format), topic(code)); a type nested
//    in an enumeration joins its name (MDCode.Severity -> MDCodeSeverity).
//  - Values are structs, long-lived services are classes; an optional value
//    is a std::optional.  An operation that can fail throws a typed
//    exception carrying the user-facing text and, where there is one, the
//    `MDCode`; checks that only answer yes or no return false or nullopt.
//  - Wire records are compact JSON through nlohmann::json (json_record.h):
//    an absent optional field is left out (never null), unknown keys are
//    ignored, and a missing required key, a wrong JSON type or an unknown
//    enumeration text fails the whole record.
//  - Time goes through platform/clock: deadlines on the monotonic clock, so
//    that tests run on a ManualClock.
//  - Every absolute path lies under PathRoot (product_ids.h); files are
//    written with writeFileAtomically and read with readFileCapped
//    (safe_file.h).
//  - An authorization form is a SecretText: never logged, wiped after use.

#ifndef QM_QUILLMEREHELPERKIT_HELPERKIT_H_
#define QM_QUILLMEREHELPERKIT_HELPERKIT_H_

namespace qm::helperkit {}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_HELPERKIT_H_
