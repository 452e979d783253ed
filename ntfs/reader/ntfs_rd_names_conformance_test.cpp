// The reader's normalisation against the Unicode Character Database's own
// conformance file (NormalizationTest.txt of Debian's unicode-data package):
// names shown to the host are NFD, names looked up are NFC.  Lines are left
// out where the converter deliberately differs from plain NFC/NFD: code
// points in U+2000..U+2FFF and U+F900..U+FAFF (never decomposed), characters
// that travel as private-use units, and a first character that is not a
// starter (the converter takes the first character as the starter).

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "ntfs/reader/ntfs_rd_names.h"
#include "platform/unicode/unicode_tables.h"

namespace {

using Cps = std::vector<uint32_t>;

// Encodes separately from the converter, so that an expected value does not come from the code
// under test. For example U+00E9 is below 0x800 and gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
std::string Utf8(const Cps& cps) {
  std::string s;
  for (uint32_t c : cps) {
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (c >> 18));
      s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return s;
}

// Code points above U+FFFF become a surrogate pair: for U+1D15E the offset 0xD15E gives D800 +
// 0x34 = D834 and DC00 + 0x15E = DD5E.
std::u16string Utf16(const Cps& cps) {
  std::u16string s;
  for (uint32_t c : cps) {
    if (c > 0xFFFF) {
      s += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      s += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      s += static_cast<char16_t>(c);
    }
  }
  return s;
}

bool Excluded(uint32_t c) {
  if ((c >= 0x2000 && c <= 0x2FFF) || (c >= 0xF900 && c <= 0xFAFF)) return true;
  if (c < 0x20 || c == 0x7F) return true;
  // A space or period is mapped only as the last character, but is left out at any position, so
  // that the test need not look at where it stands. "/" is here because it is shown as "_".
  for (char m : std::string("\"*:<>?\\|/ .")) {
    if (c == static_cast<unsigned char>(m)) return true;
  }
  return c >= 0xF000 && c <= 0xF0FF;
}

// A code point that the table does not list has class 0, which makes it a starter.
uint8_t ClassOf(uint32_t c) {
  for (size_t i = 0; i < qm::unicode::kCombiningClassCount; i++) {
    if (qm::unicode::kCombiningClasses[i].code_point == c) return qm::unicode::kCombiningClasses[i].combining_class;
  }
  return 0;
}

TEST(NamesConformanceTest, NfdOutNfcIn) {
  const char* kFile = "/usr/share/unicode/NormalizationTest.txt.bz2";
  // Opened only to see whether the file exists: popen starts a shell and can succeed even when the
  // file is missing.
  FILE* f = std::fopen(kFile, "rb");
  if (f == nullptr) GTEST_SKIP() << kFile << " is not installed";
  std::fclose(f);
  FILE* p = popen((std::string("bzcat ") + kFile + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) GTEST_SKIP() << "bzcat is not available";
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
  // The status is known only once the output has been read to its end. A missing bzcat also ends
  // here, as a non-zero status from the shell.
  if (pclose(p) != 0 || text.empty()) GTEST_SKIP() << "bzcat failed";

  std::istringstream in(text);
  std::string line;
  size_t checked = 0, failures = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == '@') continue;
    std::vector<Cps> cols;
    std::istringstream ls(line.substr(0, line.find('#')));
    std::string col;
    // A line such as "1E0A;1E0A;0044 0307;1E0A;0044 0307;" gives five columns, each a list of
    // hexadecimal code points separated by spaces.
    for (int k = 0; k < 5 && std::getline(ls, col, ';'); k++) {
      Cps cps;
      std::istringstream cs(col);
      std::string hex;
      while (cs >> hex) cps.push_back(static_cast<uint32_t>(std::stoul(hex, nullptr, 16)));
      cols.push_back(cps);
    }
    if (cols.size() < 5) continue;
    bool skip = false;
    // Columns 4 and 5 are not compared below, yet an excluded character in them also drops the
    // line. The empty test has to come before c[0] is read.
    for (const Cps& c : cols) {
      for (uint32_t cp : c) skip = skip || Excluded(cp);
      skip = skip || c.empty() || ClassOf(c[0]) != 0;
    }
    if (skip) continue;
    checked++;
    // NFC(c1) = NFC(c2) = NFC(c3) = c2; NFD(c1) = NFD(c2) = NFD(c3) = c3.
    for (int k = 0; k < 3; k++) {
      std::vector<uint16_t> units(1024);
      // Set again for each column, because the call reads it as the room and overwrites it with
      // the units written.
      uint32_t cap = 1024;
      const int err = ntfs_rd_utf16(nullptr, Utf8(cols[k]).c_str(), units.data(), &cap);
      const std::u16string got(reinterpret_cast<const char16_t*>(units.data()), err == 0 ? cap : 0);
      if (err != 0 || got != Utf16(cols[1])) {
        // Only the first ten failures are printed, but every one is counted for the check at the
        // end. The NFD check below shares this counter.
        if (++failures <= 10) ADD_FAILURE() << "NFC of column " << k + 1 << ": " << line;
      }
      std::vector<char> out(4096);
      const std::u16string u = Utf16(cols[k]);
      const int err2 = ntfs_rd_utf8_decomposed(nullptr, reinterpret_cast<const uint16_t*>(u.data()),
                                               static_cast<uint32_t>(u.size()), out.data(), out.size());
      if (err2 != 0 || std::string(out.data()) != Utf8(cols[2])) {
        if (++failures <= 10) ADD_FAILURE() << "NFD of column " << k + 1 << ": " << line;
      }
    }
  }
  EXPECT_EQ(failures, 0u);
  // Without this floor the test would pass with nothing checked if the parsing or the exclusions
  // dropped nearly every line.
  EXPECT_GT(checked, 15000u) << "the file should give most of its lines";
}

}  // namespace
