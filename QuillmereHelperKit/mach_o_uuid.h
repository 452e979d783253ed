// The UUID of a Mach-O executable (its LC_UUID load command), read from the
// file's bytes.
//
// Only 64-bit Arm code counts: a thin file must be for that cpu type (any
// subtype), and in a universal ("fat") file only the arm64e slices are
// examined, in table order.  The reader checks every offset and size
// against the bytes before it reads, with arithmetic that cannot overflow,
// and gives none for anything malformed, truncated or foreign.
//
// Formats, all integers unsigned:
//   universal header: magic (4, big-endian) | slice count (4) | entries
//     0xCAFEBABE / 0xBEBAFECA: 20-byte entries, big- / little-endian:
//       cpu type 4 | cpu subtype 4 | offset 4 | size 4 | alignment 4
//     0xCAFEBABF / 0xBFBAFECA: 32-byte entries, big- / little-endian:
//       cpu type 4 | cpu subtype 4 | offset 8 | size 8 | alignment 4 | reserved 4
//   thin header: magic 4 | cpu type 4 | cpu subtype 4 | file type 4 |
//     command count 4 | commands size 4 | flags 4 [| reserved 4 for 64-bit]
//     0xFEEDFACE / 0xCEFAEDFE: 28 bytes, big- / little-endian
//     0xFEEDFACF / 0xCFFAEDFE: 32 bytes, big- / little-endian
//   load command: command 4 | size 4 (including these 8) | contents;
//     LC_UUID (0x1B) is 24 bytes: the head and the 16 UUID bytes.

#ifndef QM_QUILLMEREHELPERKIT_MACH_O_UUID_H_
#define QM_QUILLMEREHELPERKIT_MACH_O_UUID_H_

#include <optional>
#include <string_view>

#include "QuillmereHelperKit/uuid.h"

namespace qm::helperkit {

struct MachOUUID {
  static std::optional<UUID> read(std::string_view bytes);
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_MACH_O_UUID_H_
