// The qntfs-kvfs tool: its command line, and a walk of a fixture image that
// agrees with the image's manifest, with errors on standard error while the
// walk goes on.

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

using qm::testing::RunCommand;

std::string Tool() { return std::string(QM_TEST_BUILD_DIR) + "/tools/qntfs-kvfs/qntfs-kvfs"; }

TEST(QntfsKvfsTest, UsageErrorsExitWithTwo) {
  const std::string img = qm::testing::FixturePath("plain");
  const std::vector<std::vector<std::string>> bad = {
      {},                            // nothing
      {img},                         // no command
      {img, "frobnicate"},           // unknown command
      {img, "cat"},                  // cat needs a path
      {img, "ls", "/", "extra"},     // one path at most
      {"--ro", img, "ls"},           // unknown option
  };
  for (const auto& args : bad) {
    std::vector<std::string> argv = {Tool()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunCommand(argv);
    EXPECT_EQ(r.exit_code, 2) << args.size();
    EXPECT_NE(r.err.find("usage: qntfs-kvfs"), std::string::npos);
  }
  auto r = RunCommand({Tool(), "/nonexistent.img", "ls"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("/nonexistent.img: No such file or directory"), std::string::npos) << r.err;
}

TEST(QntfsKvfsTest, WalkAgreesWithTheManifest) {
  auto r = RunCommand({Tool(), qm::testing::FixturePath("c1k"), "walk"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, std::vector<std::string>> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream ls(line);
    for (std::string field; std::getline(ls, field, '\t');) f.push_back(field);
    if (line.back() == '\t') f.emplace_back();
    ASSERT_EQ(f.size(), 5u) << line;
    lines[f[0]] = f;
  }
  const auto& m = qm::testing::Manifest("c1k");
  size_t files = 0;
  for (const auto& e : m["entries"]) {
    const std::string path = e["path"];
    ASSERT_TRUE(lines.count(path)) << path;
    const auto& f = lines[path];
    if (e["type"] == "dir") {
      EXPECT_EQ(f[1], "d") << path;
      continue;
    }
    EXPECT_EQ(f[1], "f") << path;
    EXPECT_EQ(f[2], std::to_string(e["size"].get<uint64_t>())) << path;
    EXPECT_EQ(f[4], e["sha256"].get<std::string>()) << path;
    files++;
  }
  EXPECT_GT(files, 300u);
  EXPECT_EQ(lines["files/link-to-100.bin"][3], "2") << "a hard link counts its names";
  // Depth first in name order: a directory's entries follow it at once.
  const size_t dir = r.out.find("dir300\td");
  ASSERT_NE(dir, std::string::npos);
  EXPECT_EQ(r.out.compare(r.out.find('\n', dir) + 1, 15, "dir300/name-000"), 0);
}

TEST(QntfsKvfsTest, ErrorsGoToStandardErrorAndTheWalkGoesOn) {
  auto r = RunCommand({Tool(), qm::testing::FixturePath("rich"), "walk", "reparse"});
  EXPECT_EQ(r.exit_code, 1);
  // Offline files: their data is not on the volume.
  EXPECT_NE(r.err.find("qntfs-kvfs: reparse/offline-cloud: Input/output error"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("qntfs-kvfs: reparse/offline-dedup: Input/output error"), std::string::npos) << r.err;
  // ... and the entries after them are there.
  EXPECT_NE(r.out.find("reparse/sym-rel-file\tl\t10\t1\ttarget.txt\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("reparse/wof-1.bin\tf\t60000\t"), std::string::npos) << r.out;
  auto cat = RunCommand({Tool(), qm::testing::FixturePath("plain"), "cat", "/hello.txt"});
  ASSERT_EQ(cat.exit_code, 0) << cat.err;
  EXPECT_EQ(qm::testing::Sha256Hex(cat.out), qm::testing::ManifestEntry(qm::testing::Manifest("plain"), "hello.txt")->at("sha256"));
}

}  // namespace
