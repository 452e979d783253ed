// Synthetic Mach-O files for tests: thin 32- and 64-bit images in either
// byte order with chosen load commands, and universal files of 32- or
// 64-bit slice tables around them.  Linux binaries are ELF, so every
// executable a bundle fixture needs is made here.

#ifndef QM_QUILLMEREHELPERKIT_TESTING_MACH_O_BUILDER_H_
#define QM_QUILLMEREHELPERKIT_TESTING_MACH_O_BUILDER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereHelperKit/uuid.h"

namespace qm::helperkit::testing {

inline constexpr uint32_t kCPUArm64 = 0x0100000C;
inline constexpr uint32_t kCPUX86_64 = 0x01000007;
inline constexpr uint32_t kSubtypeArm64 = 0;
inline constexpr uint32_t kSubtypeArm64E = 2;

inline void putNumber(std::string& out, uint64_t v, size_t size, bool bigEndian) {
  for (size_t i = 0; i < size; i++) {
    size_t shift = 8 * (bigEndian ? size - 1 - i : i);
    out += static_cast<char>((v >> shift) & 0xFF);
  }
}

struct LoadCommand {
  uint32_t cmd;
  std::string body;  // after the 8-byte head
};

inline LoadCommand uuidCommand(const UUID& u) {
  return {0x1B, std::string(reinterpret_cast<const char*>(u.bytes.data()), 16)};
}

struct ThinImage {
  uint32_t cpu = kCPUArm64;
  uint32_t subtype = kSubtypeArm64;
  bool is64 = true;
  bool bigEndian = false;
  std::vector<LoadCommand> commands;
  std::string trailer = std::string(16, '\0');  // bytes after the commands

  std::string bytes() const {
    std::string cmds;
    for (const LoadCommand& c : commands) {
      putNumber(cmds, c.cmd, 4, bigEndian);
      putNumber(cmds, 8 + c.body.size(), 4, bigEndian);
      cmds += c.body;
    }
    std::string out;
    putNumber(out, is64 ? 0xFEEDFACF : 0xFEEDFACE, 4, bigEndian);
    putNumber(out, cpu, 4, bigEndian);
    putNumber(out, subtype, 4, bigEndian);
    putNumber(out, 2, 4, bigEndian);  // executable
    putNumber(out, commands.size(), 4, bigEndian);
    putNumber(out, cmds.size(), 4, bigEndian);
    putNumber(out, 0, 4, bigEndian);  // flags
    if (is64) putNumber(out, 0, 4, bigEndian);
    return out + cmds + trailer;
  }
};

// A thin little-endian 64-bit arm64 executable with one LC_UUID.
inline std::string arm64Executable(const UUID& u) {
  ThinImage image;
  image.commands = {{0x19, std::string(64, '\0')}, uuidCommand(u)};
  return image.bytes();
}

struct FatSlice {
  uint32_t cpu;
  uint32_t subtype;
  std::string image;
};

// A universal file: header, slice table, then each slice at a 16-byte
// aligned offset.  `declaredCount` overrides the slice count written.
inline std::string universal(const std::vector<FatSlice>& slices, bool fat64, bool bigEndian,
                             int64_t declaredCount = -1) {
  size_t entry = fat64 ? 32 : 20;
  size_t offset = 8 + entry * slices.size();
  std::string table, body;
  for (const FatSlice& s : slices) {
    offset = (offset + 15) / 16 * 16;
    size_t at = offset;
    putNumber(table, s.cpu, 4, bigEndian);
    putNumber(table, s.subtype, 4, bigEndian);
    putNumber(table, at, fat64 ? 8 : 4, bigEndian);
    putNumber(table, s.image.size(), fat64 ? 8 : 4, bigEndian);
    putNumber(table, 4, 4, bigEndian);
    if (fat64) putNumber(table, 0, 4, bigEndian);
    offset += s.image.size();
  }
  std::string out;
  uint32_t magic = fat64 ? 0xCAFEBABF : 0xCAFEBABE;
  putNumber(out, magic, 4, true);
  if (!bigEndian) {
    out.clear();
    putNumber(out, magic, 4, false);  // the byte-swapped magic
  }
  putNumber(out, declaredCount >= 0 ? static_cast<uint64_t>(declaredCount) : slices.size(), 4,
            bigEndian);
  out += table;
  for (const FatSlice& s : slices) {
    out.resize((out.size() + 15) / 16 * 16, '\0');
    out += s.image;
  }
  return out;
}

}  // namespace qm::helperkit::testing

#endif  // QM_QUILLMEREHELPERKIT_TESTING_MACH_O_BUILDER_H_
