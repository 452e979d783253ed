/*
 * Checks the text parsers, the helper probe and the reading of a bundle, using real files in a
 * temporary folder. The parser tests are tables of an input and the value it should give. The
 * bundle test takes one folder through a series of states, with signature check, probe and driver
 * choice replaced by lambdas, so its steps depend on what earlier ones left on disk and can't be
 * reordered. Results of coroutines are fetched through runToEnd().
 */
#include "QuillmereCore/update_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "QuillmereHelperKit/testing/bundle_builder.h"
#include "QuillmereHelperKit/testing/test_support.h"

namespace qm::core {
namespace {

using helperkit::MDCode;
using helperkit::testing::putFile;
using helperkit::testing::putInfoPlist;
using helperkit::testing::TempFolder;

// Runs a task to its end from a plain test body. The executor works only while it is pumped here,
// and the short real sleeps give the thread that does the blocking read time to post its
// resumption.
template <typename T>
T runToEnd(async::Task<T> task) {
  async::ManualExecutor ex;
  async::VirtualClock clk(ex);
  async::Runtime rt(ex, clk);
  auto handle = async::spawn(rt, std::move(task));
  auto start = std::chrono::steady_clock::now();
  // The limit is in real time. The virtual clock is not advanced here, so a task that slept on it
  // would use up the 10 s.
  while (!handle.done() && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    ex.runUntilIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // EXPECT, since gtest's ASSERT macros need a function that returns void.
  EXPECT_TRUE(handle.done());
  return *handle.result();
}

TEST(UpdateSourceTest, BuildNumbersAndDates) {
  struct BuildCase {
    std::string text;
    std::optional<int64_t> want;
  };
  // Blanks are not trimmed, and a sign needs a digit after it. The last two rows sit on either
  // side of the int64_t maximum: one more than it is refused, not wrapped.
  const BuildCase builds[] = {
      {"42", 42}, {"+42", 42}, {"-1", -1}, {"007", 7}, {" 42", std::nullopt}, {"42 ", std::nullopt},
      {"12a", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"+-1", std::nullopt},
      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
  };
  for (const auto& c : builds) EXPECT_EQ(parseBuildNumber(c.text), c.want) << "'" << c.text << "'";

  const BuildDate noon{std::chrono::sys_days{std::chrono::year{2025} / 1 / 31} + std::chrono::hours{12}};
  struct DateCase {
    std::string text;
    std::optional<BuildDate> want;
  };
  // The offset is subtracted to get UTC: 14:30 at +02:30 and 07:00 at -05:00 are both 12:00. Each
  // refused row breaks one rule: a fraction, no zone, a space for the T, a day that does not
  // exist, an offset without its colon.
  const DateCase dates[] = {
      {"2025-01-31T12:00:00Z", noon},
      {"2025-01-31T14:30:00+02:30", noon},
      {"2025-01-31T07:00:00-05:00", noon},
      {"2025-01-31T12:00:00.5Z", std::nullopt},
      {"2025-01-31T12:00:00", std::nullopt},
      {"2025-01-31 12:00:00Z", std::nullopt},
      {"2025-02-30T12:00:00Z", std::nullopt},
      {"2025-01-31T12:00:00+0200", std::nullopt},
  };
  for (const auto& c : dates) EXPECT_EQ(parseInternetDate(c.text), c.want) << c.text;
}

TEST(UpdateSourceTest, HelperVersionOutput) {
  struct Case {
    std::string output;
    std::optional<std::string> want;
  };
  // Any run of blanks, tabs or newlines may surround the words, and text after the version is
  // ignored. The version itself must be exactly three non-empty numbers, so "2.4", "2..1" and
  // "1.2.3." all give none.
  const Case cases[] = {
      {"quillmere-helper 2.4.1\n", "2.4.1"},
      {"quillmere-helper 1.2.3 (arm64)", "1.2.3"},
      {"\n quillmere-helper\t1.2.3\nmore", "1.2.3"},
      {"other 1.2.3", std::nullopt},
      {"quillmere-helper v1.2.3", std::nullopt},
      {"quillmere-helper 2.4", std::nullopt},
      {"quillmere-helper 2..1", std::nullopt},
      {"quillmere-helper 1.2.3.", std::nullopt},
      {"quillmere-helper", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(BundleUpdateSource::parseHelperVersion(c.output), c.want) << c.output;
}

TEST(UpdateSourceTest, SiblingHelperProbe) {
  TempFolder dir;
  const std::string bundle = dir / "Quillmere.app";
  const std::string helper = bundle + "/Contents/MacOS/quillmere-helper";
  EXPECT_EQ(BundleUpdateSource::siblingHelperVersion(bundle), std::nullopt);  // no helper
  // The script would print a valid version if it ran, so getting none shows that the missing
  // execute permission is what stops it.
  putFile(helper, "#!/bin/sh\necho quillmere-helper 3.1.4\n", 0644);
  EXPECT_EQ(BundleUpdateSource::siblingHelperVersion(bundle), std::nullopt);  // not executable
  // Prints only when its first argument is "version", which makes the result prove the argument as
  // well.
  putFile(helper, "#!/bin/sh\n[ \"$1\" = version ] && echo quillmere-helper 3.1.4\n", 0755);
  EXPECT_EQ(BundleUpdateSource::siblingHelperVersion(bundle), "3.1.4");
  // One that never exits is stopped at the limit and what it printed counts.
  putFile(helper, "#!/bin/sh\necho quillmere-helper 3.1.5\nexec sleep 30\n", 0755);
  // With exec the sleep takes over the shell's own process, so stopping the helper's process ends
  // the sleep too.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(BundleUpdateSource::siblingHelperVersion(bundle, 0.3), "3.1.5");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // not the 30 s sleep
}

TEST(UpdateSourceTest, ReadingABundle) {
  TempFolder dir;
  const std::string bundle = dir / "Quillmere.app";
  // Captured by reference, so the steps below change the answer of the same source object.
  bool signatureOK = true;
  int probes = 0;
  BundleUpdateSource source(
      bundle, [&](const std::string&) { return signatureOK; },
      [&](const std::string&) -> std::optional<std::string> {
        ++probes;
        return "0.31.31";
      },
      [](const std::optional<std::string>& bundled) { return bundled; });

  struct Failing {
    const char* name;
    std::function<void()> arrange;
    MDCode code;
  };
  // The rows run in order on one folder, each arrange() replacing the plist of the row before. A
  // missing key or a top level that is no dictionary gives H116; keys that are present with
  // unusable values give H117. The last row's plist is valid, which leaves the signature as its
  // one reason to fail.
  const Failing failing[] = {
      {"no Info.plist", [] {}, MDCode::H116},
      {"no build key", [&] { putInfoPlist(bundle, {{"CFBundleShortVersionString", "1.2"}}); }, MDCode::H116},
      {"both keys, bad build",
       [&] { putInfoPlist(bundle, {{"CFBundleShortVersionString", "1.2"}, {"CFBundleVersion", "12a"}}); },
       MDCode::H117},
      {"both keys, empty version",
       [&] { putInfoPlist(bundle, {{"CFBundleShortVersionString", ""}, {"CFBundleVersion", "12"}}); }, MDCode::H117},
      {"not a dictionary",
       [&] { putFile(bundle + "/Contents/Info.plist", "<plist version=\"1.0\"><array/></plist>"); }, MDCode::H116},
      {"unsigned",
       [&] {
         putInfoPlist(bundle, {{"CFBundleShortVersionString", "1.2"}, {"CFBundleVersion", "+12"}});
         signatureOK = false;
       },
       MDCode::H118},
  };
  for (const auto& f : failing) {
    f.arrange();
    UpdateSourceResult r = source.read();
    // ASSERT, because std::get on the wrong alternative would throw.
    ASSERT_TRUE(std::holds_alternative<UpdateSourceFailure>(r)) << f.name;
    EXPECT_EQ(std::get<UpdateSourceFailure>(r).code, f.code) << f.name;
  }
  EXPECT_EQ(probes, 0);  // a bundle that fails is not probed

  signatureOK = true;
  // The plist is still the one of the "unsigned" row, so "+12" reads as 12. It has no build date
  // and the bundle has no driver folder yet, hence the two empty fields.
  UpdatePackage want{"1.2", 12, "0.31.31", std::nullopt, std::nullopt};
  EXPECT_EQ(runToEnd(source.newest()), want);

  putInfoPlist(bundle, {{"CFBundleShortVersionString", "1.3"},
                        {"CFBundleVersion", "13"},
                        {"QuillmereBuildDate", "2025-01-31T12:00:00Z"}});
  std::filesystem::create_directories(bundle + "/Contents/Resources/Driver");
  want = {"1.3", 13, "0.31.31", bundle + "/Contents/Resources/Driver",
          BuildDate{std::chrono::sys_days{std::chrono::year{2025} / 1 / 31} + std::chrono::hours{12}}};
  EXPECT_EQ(std::get<UpdatePackage>(runToEnd(source.newestResult())), want);

  // A fractional build date is dropped; the package stays.
  putInfoPlist(bundle, {{"CFBundleShortVersionString", "1.3"},
                        {"CFBundleVersion", "13"},
                        {"QuillmereBuildDate", "2025-01-31T12:00:00.5Z"}});
  // The driver folder made above is still there, so the date is the only field of the expected
  // package that changes.
  want.buildDate.reset();
  EXPECT_EQ(runToEnd(source.newest()), want);

  signatureOK = false;
  EXPECT_EQ(runToEnd(source.newest()), std::nullopt);
  // launchInfo() is static and does not ask the verify hook, so it still reads the version while
  // signatureOK is false.
  EXPECT_EQ(BundleUpdateSource::launchInfo(bundle), (BundleInfo{"1.3", 13}));
  EXPECT_EQ(BundleUpdateSource::launchInfo(dir / "none.app"), (BundleInfo{"0.1.0", 0}));
}

// A source that only knows newest(): none becomes the coded failure.
class NothingSource final : public UpdateSource {
 public:
  async::Task<std::optional<UpdatePackage>> newest() override { co_return std::nullopt; }
};

TEST(UpdateSourceTest, DefaultResultOfAPlainSource) {
  NothingSource source;
  UpdateSourceResult r = runToEnd(source.newestResult());
  ASSERT_TRUE(std::holds_alternative<UpdateSourceFailure>(r));
  // Compares the whole failure, so the wording is pinned along with the code.
  EXPECT_EQ(std::get<UpdateSourceFailure>(r),
            (UpdateSourceFailure{"The update source did not provide a readable, verified package.", MDCode::H115}));
}

}  // namespace
}  // namespace qm::core
