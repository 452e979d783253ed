// Pins what the formatter writes: the SHA-256 of every write it makes (its
// offset, its length and its bytes, in order) for a spread of device sizes,
// sector sizes, cluster sizes, labels and hidden-sector counts.  A change to
// any byte of a new volume, or to the order it is written in, shows here; a
// deliberate change of the format updates the table.

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ntfs/format/ntfs_format.h"
#include "ntfs/format/testing/format_test_io.h"
#include "platform/blockdev/blockdev.h"
#include "platform/errno/qerrno.h"

namespace {

// A device of any size that keeps nothing but a digest of what is written
// to it.
class DigestDevice final : public qm::blockdev::BlockDevice {
 public:
  DigestDevice(uint64_t size, uint32_t sector) : size_(size), sector_(sector), ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
  }
  ~DigestDevice() override { EVP_MD_CTX_free(ctx_); }
  DigestDevice(const DigestDevice&) = delete;
  DigestDevice& operator=(const DigestDevice&) = delete;

  uint64_t Size() const override { return size_; }
  uint32_t SectorSize() const override { return sector_; }
  int Read(uint64_t, void*, uint64_t) override { return Q_EIO; }
  int Write(uint64_t offset, const void* buffer, uint64_t length) override {
    if (!InRange(offset, length)) return Q_EIO;
    const uint64_t where[2] = {offset, length};
    EVP_DigestUpdate(ctx_, where, sizeof where);
    EVP_DigestUpdate(ctx_, buffer, length);
    return 0;
  }
  int Flush() override {
    EVP_DigestUpdate(ctx_, "flush", 5);
    return 0;
  }
  int Unmap(uint64_t, uint64_t) override { return Q_ENOTSUP; }

  std::string Hex() {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    std::string s;
    char b[3];
    for (unsigned i = 0; i < n; i++) {
      std::snprintf(b, sizeof b, "%02x", md[i]);
      s += b;
    }
    return s;
  }

 private:
  uint64_t size_;
  uint32_t sector_;
  EVP_MD_CTX* ctx_;
};

constexpr uint64_t kMiB = 1024 * 1024;

TEST(NtfsFormatGoldenTest, WhatAFormatWritesIsPinned) {
  struct Case {
    const char* what;
    uint64_t size;
    uint32_t sector, cluster;
    uint64_t hidden;
    const char* label;
    const char* sha256;
  } const cases[] = {
      {"20 MiB, default clusters", 20 * kMiB, 512, 0, 0, "Quill",
       "1a90c25ec749cc22331ad8b64bc78de6f57f89aec2b1ef07b6e2740283f40b4a"},
      {"64 MiB, 8 KiB clusters, no label", 64 * kMiB, 512, 8192, 0, "",
       "5bd3b626d9159b38f59624d44932c999b076dce1a73958c8d377597b48a4a772"},
      {"64 MiB on 4 KiB sectors", 64 * kMiB, 4096, 4096, 0, "Tag",
       "7b23bf55a372effb0192172e8ae93aec37aee605ad4354962c6592bb7f7ca89c"},
      {"64 MiB, 64 KiB clusters: free records", 64 * kMiB, 512, 65536, 0, "big",
       "4a8a99dee23adcb8aebbaa34170c61e583ab61285875224a23306e75b3217f02"},
      {"1 GiB, 16 KiB clusters", 1024 * kMiB, 512, 16384, 63, "\xf0\x9f\x98\x80 x",
       "527b1d5856a284bb5abdd8d1898361b47c90ac38fbb27de54e9f62e3068b302b"},
      {"20 GiB, default clusters", 20 * 1024 * kMiB, 512, 0, 0, "abcdefghijklmnopqrstuvwxyz012345",
       "4c8d031fd8e380d83f1cde0f7e473ee3454f737e16dc736084f2e29e034b8bd9"},
  };
  for (const Case& c : cases) {
    DigestDevice dev(c.size, c.sector);
    ntfs_format_params p{c.label, c.cluster, c.hidden, c.size, c.sector, 0x0123456789ABCDEFull,
                         132000000000000000ull};
    ntfs_format_io io = FormatIoFor(&dev);
    ASSERT_EQ(ntfs_format(&p, &io), 0) << c.what;
    EXPECT_EQ(dev.Hex(), c.sha256) << c.what;
  }
}

}  // namespace
