/*
 * Checks the printf-style formatter against exact strings, then follows log calls from a Logger
 * through the registered sinks to captured records or to stderr. Most format tests build a table
 * of CASE rows, and CheckCases compares what each row already rendered. The sink list and the
 * default sink's threshold are shared by the whole process, so tests that change them in the main
 * process put them back before they end. The environment test runs in a child process instead.
 */
#include "platform/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qm::log {
namespace {

// `got` is rendered while the row is being built; `fmt` is a borrowed pointer kept just to name
// the row in a failure message.
struct FormatCase {
  const char* fmt;
  std::string got;
  std::string want;
};

// The arguments are expanded twice, once for each call, so they must have no side effects. `want`
// comes first so that the variadic tail can be a format alone, as in the "100%" row.
#define CASE(want, ...) FormatCase{GetFirst(__VA_ARGS__), Format(__VA_ARGS__), want}

template <typename... A>
const char* GetFirst(const char* fmt, A...) {
  return fmt;
}

// EXPECT rather than ASSERT lets the later rows still be checked after one fails.
void CheckCases(const std::vector<FormatCase>& cases) {
  for (const FormatCase& c : cases) {
    EXPECT_EQ(c.got, c.want) << "format: \"" << c.fmt << "\"";
  }
}

// Strings and pointers are hidden unless marked public, while scalars are shown unless marked
// private. For bool markers any nonzero value is true, so -5 gives "true", and spaces around the
// names inside the braces are ignored.
TEST(LogFormatTest, PrivacyAndValueMarkers) {
  const char* dyn = "secret";
  // The rows for errors 45 and 93 expect Darwin's numbering. Linux gives those numbers other
  // meanings, so text taken from its strerror would fail them.
  CheckCases({
      CASE("[MD-F138] qntfs: /dev/disk4s1 is not recognized as NTFS",
           "[%{public}s] qntfs: /dev/%{public}s is not recognized as NTFS", "MD-F138", "disk4s1"),
      CASE("name=<private>", "name=%s", dyn),
      CASE("name=<private>", "name=%{private}s", dyn),
      CASE("name=<private>", "name=%{sensitive}s", dyn),
      CASE("ptr=<private>", "ptr=%p", static_cast<void*>(nullptr)),
      CASE("ptr=0x1000", "ptr=%{public}p", reinterpret_cast<void*>(0x1000)),
      // Scalars are public without a marker, private with one.
      CASE("n=42 c=x f=1.50", "n=%d c=%c f=%.2f", 42, 'x', 1.5),
      CASE("n=<private> u=7", "n=%{private}d u=%{public}u", 42, 7u),
      CASE("writable=true", "writable=%{bool,public}d", 1),
      CASE("writable=false", "writable=%{bool}d", 0),
      CASE("a=true b=false", "a=%{ public , bool }d b=%{bool}d", -5, 0),
      CASE("YES NO", "%{BOOL}d %{BOOL}d", 2, 0),
      CASE("<private>", "%{private,bool}d", 1),
      CASE("err [5: Input/output error]", "err %{errno}d", 5),
      CASE("[45: Operation not supported]", "%{darwin.errno}d", 45),
      CASE("[93: Attribute not found]", "%{errno}d", 93),
      // Unknown markers change nothing; the value's own rule applies.
      CASE("t=17 s=<private>", "t=%{time_t}d s=%{mask.hash}s", 17, dyn),
      CASE("loaded for check/repair only: dirty",
           "loaded for check/repair only: %{public}s", "dirty"),
  });
}

// Precision is applied before width: with 5 and 2, "abcdef" is cut to "ab" and then padded with
// three spaces. The "<private>" placeholder is not padded at all: it has nine characters, yet %10s
// adds no tenth.
TEST(LogFormatTest, FlagsWidthsAndPrecision) {
  CheckCases({
      CASE("00ff|   ff|ff   |0XFF", "%04x|%5x|%-5x|%#X", 255u, 255u, 255u, 255u),
      CASE("+7| 7|-7", "%+d|% d|%d", 7, 7, -7),
      CASE("[  abc][abc  ][ab]", "[%{public}5s][%{public}-5s][%{public}.2s]", "abc", "abc",
           "abcdef"),
      CASE("[   ab]", "[%{public}*.*s]", 5, 2, "abcdef"),
      // A negative `*` width left-justifies; a negative `*` precision is none.
      CASE("[ab   ][abcdef]", "[%{public}*.2s][%{public}.*s]", -5, "abcdef", -1, "abcdef"),
      CASE("[    42][00042]", "[%*d][%.*d]", 6, 42, 5, 42),
      CASE("3.14|3.141593|3.1e+00|  2.5|0x1p+0", "%.2f|%f|%.1e|%5g|%a", 3.14159, 3.1415926, 3.14,
           2.5, 1.0),
      CASE("17|017|0x11", "%o|%#o|%#x", 15u, 15u, 17u),
      CASE("%|100%|%d", "%%|100%%|%%d"),
      CASE("[<private>]", "[%10s]", "x"),
  });
}

// The trailing "next=9" shows that the argument before it was consumed at its full size. Short
// lengths wrap after reading an int: 300 - 256 = 44 for hhd, and 70000 - 65536 = 4464 for hd. The
// ld and tx rows need a 64-bit long and ptrdiff_t.
TEST(LogFormatTest, LengthModifiersPullTheRightTypes) {
  // Each directive must read exactly its argument's type; a wrong width
  // would garble this value and every one after it.
  CheckCases({
      CASE("18446744073709551615 next=9", "%{public}llu next=%d", ULLONG_MAX, 9),
      CASE("-9223372036854775808 next=9", "%{public}lld next=%d", LLONG_MIN, 9),
      CASE("4294967296 next=9", "%{public}ld next=%d", 4294967296L, 9),
      CASE("44 4464 next=9", "%hhd %hd next=%d", 300, 70000, 9),
      CASE("255 65535", "%hhu %hu", 511u, 131071u),
      CASE("18446744073709551615 -1 next=9", "%zu %zd next=%d", SIZE_MAX,
           static_cast<ssize_t>(-1), 9),
      CASE("-9223372036854775808 18446744073709551615", "%jd %ju", INTMAX_MIN, UINTMAX_MAX),
      CASE("-3 fffffffffffffffd", "%td %tx", static_cast<ptrdiff_t>(-3),
           static_cast<ptrdiff_t>(-3)),
      CASE("1.25 next=9", "%.2Lf next=%d", 1.25L, 9),
      CASE("1234567890123", "%qd", 1234567890123LL),
      CASE("\xC3\xA9 caf\xC3\xA9 next=9", "%lc %{public}ls next=%d", static_cast<wint_t>(0xE9),
           L"caf\u00e9", 9),
      CASE("<private> next=9", "%ls next=%d", L"x", 9),
      // %n reads its pointer and writes nothing.
      CASE("ab next=9", "ab%n next=%d", static_cast<int*>(nullptr), 9),
  });
}

// In the rows ending in 5, that value must still be there for the final %d. This holds for "%*.*y"
// too: its stars may not take arguments, because y is no conversion. Directives cut off by the end
// of the format are copied as they stand.
TEST(LogFormatTest, UnknownAndCutOffDirectivesAreLiteralAndReadNoArgument) {
  CheckCases({
      CASE("%y 5", "%y %d", 5),
      CASE("%{public}y 5", "%{public}y %d", 5),
      CASE("%*.*y 5", "%*.*y %d", 5),
      CASE("%@ 5", "%@ %d", 5),
      CASE("100%", "100%"),
      CASE("x %{public", "x %{public"),
      CASE("x %-5", "x %-5"),
      CASE("x %ll", "x %ll"),
      CASE("", ""),
  });
}

TEST(LogFormatTest, NullAndUnterminatedStrings) {
  // With a precision the argument need not be NUL-terminated: this buffer
  // holds exactly three bytes, and reading a fourth trips AddressSanitizer.
  std::unique_ptr<char[]> three(new char[3]{'a', 'b', 'c'});
  EXPECT_EQ(Format("[%{public}.3s]", three.get()), "[abc]");
  EXPECT_EQ(Format("[%{public}.*s]", 2, three.get()), "[ab]");
  EXPECT_EQ(Format("[%{public}s]", static_cast<const char*>(nullptr)), "[(null)]");
  // The precision also cuts the text printed for a null pointer, so "(null)" becomes "(n".
  EXPECT_EQ(Format("[%{public}.2s]", static_cast<const char*>(nullptr)), "[(n]");
  EXPECT_EQ(Format(nullptr), "");
}

TEST(LogFormatTest, HugeWidthsAreCapped) {
  // Without a cap, this width would ask for about 2 GB of padding.
  EXPECT_EQ(Format("%*d", INT_MAX, 1).size(), 4096u);
  // INT_MIN has no positive int counterpart, so turning this negative width into a left-justified
  // one cannot be a plain negation.
  EXPECT_EQ(Format("%{public}*s", INT_MIN, "x").size(), 4096u);
  // For an integer, precision is a minimum digit count filled with zeros, so it can inflate the
  // output just as a width can.
  EXPECT_EQ(Format("%.100000d", 1).size(), 4096u);
  // A string's precision only limits; it is not capped.
  std::string big(10000, 'z');
  // 9000 is above the 4096 cap but below the string's 10000 characters, so the precision alone
  // decides the length.
  EXPECT_EQ(Format("%{public}.9000s", big.c_str()).size(), 9000u);
}

// The result is 10003 characters: two runs of 5000 plus three literal ones.
TEST(LogFormatTest, LongOutputIsNotTruncated) {
  std::string big(5000, 'q');
  std::string got = Format("<%{public}s|%{public}s>", big.c_str(), big.c_str());
  EXPECT_EQ(got, "<" + big + "|" + big + ">");
}

TEST(LogTest, LoggerRecordsCarrySubsystemCategoryAndLevel) {
  ScopedCapture cap;
  Logger mount("com.marrowbylabs.quillmere.ntfsmodule", "mount");
  Logger check("com.marrowbylabs.quillmere.ntfsmodule", "check");
  mount.Notice("qntfs: load /dev/%{public}s writable=%{bool,public}d options=%{public}s", "disk4s1",
               1, "");
  check.Error("%{public}sqntfs: check -%{public}s%{public}s /dev/%{public}s: exit %{public}d",
              "[MD-F151] ", "n", " -f", "disk4s1", 4);
  mount.Debug("d");
  mount.Info("i");
  mount.Fault("f");
  mount.Log(Level::kError, "e %d", 1);
  // Emit takes finished text, so the directive in it must come through unexpanded.
  mount.Emit(Level::kInfo, "already %{public}s rendered");

  std::vector<Record> r = cap->Records();
  // ASSERT stops the test here, since the indexing below would run past a shorter vector.
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(r[0].subsystem, "com.marrowbylabs.quillmere.ntfsmodule");
  EXPECT_EQ(r[0].category, "mount");
  EXPECT_EQ(r[0].level, Level::kDefault);
  EXPECT_EQ(r[0].message, "qntfs: load /dev/disk4s1 writable=true options=");
  EXPECT_EQ(r[1].category, "check");
  EXPECT_EQ(r[1].level, Level::kError);
  EXPECT_EQ(r[1].message, "[MD-F151] qntfs: check -n -f /dev/disk4s1: exit 4");
  EXPECT_EQ(r[2].level, Level::kDebug);
  EXPECT_EQ(r[3].level, Level::kInfo);
  EXPECT_EQ(r[4].level, Level::kFault);
  EXPECT_EQ(r[5].message, "e 1");
  EXPECT_EQ(r[6].message, "already %{public}s rendered");

  EXPECT_EQ(cap->Messages("", "check"),
            std::vector<std::string>{"[MD-F151] qntfs: check -n -f /dev/disk4s1: exit 4"});
  EXPECT_EQ(cap->Messages("other.subsystem").size(), 0u);
  // Six of the seven records came from `mount`; the category filter leaves out the one from
  // `check`.
  EXPECT_EQ(cap->Messages("com.marrowbylabs.quillmere.ntfsmodule", "mount").size(), 6u);
  EXPECT_TRUE(cap->Contains("writable=true"));
  EXPECT_FALSE(cap->Contains("writable=false"));
  cap->Clear();
  EXPECT_TRUE(cap->Records().empty());
}

TEST(LogTest, RemovedSinkGetsNothing) {
  // The test holds its own reference, so the captured messages can still be read after the sink is
  // removed.
  auto sink = std::make_shared<CaptureSink>();
  AddSink(sink);
  Logger log("s", "c");
  log.Notice("one");
  RemoveSink(sink);
  log.Notice("two");
  EXPECT_EQ(sink->Messages(), std::vector<std::string>{"one"});
  RemoveSink(sink);  // removing twice is harmless
  AddSink(nullptr);  // and so is adding nothing
  log.Notice("three");
}

// Runs `fn` with stderr sent to a temporary file and returns what it wrote.
template <typename Fn>
std::string CaptureStderr(Fn fn) {
  // This must be a writable array, because mkstemp replaces the X's in place.
  char path[] = "/tmp/qm_log_test_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  // The file stays usable through `fd` after its name is gone, so nothing is left in /tmp.
  unlink(path);
  // Keeps the real stderr open under another number, so it can be put back once `fn` returns.
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  fn();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  // `fd` and the redirected stderr share one file offset, which the writes left at the end.
  // Without rewinding, read would return nothing.
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

TEST(LogTest, StderrSinkPrintsLinesAtOrAboveItsThreshold) {
  Logger log("com.marrowbylabs.quillmere.ntfsmodule", "kext");
  std::string out = CaptureStderr([&] {
    SetDefaultSinkThreshold(Level::kError);
    log.Notice("hidden");
    log.Error("shown %{public}s", "once");
    // The sink must not add a second line feed to a message that already ends in one.
    log.Fault("ends in newline\n");
    SetDefaultSinkThreshold(Level::kDebug);
    log.Debug("debug too");
    RemoveDefaultSink();
    log.Fault("nowhere");
    RestoreDefaultSink();
    // Later tests in this process use the same default sink, so its threshold goes back to
    // kDefault.
    SetDefaultSinkThreshold(Level::kDefault);
  });
  EXPECT_EQ(out,
            "error com.marrowbylabs.quillmere.ntfsmodule[kext] shown once\n"
            "fault com.marrowbylabs.quillmere.ntfsmodule[kext] ends in newline\n"
            "debug com.marrowbylabs.quillmere.ntfsmodule[kext] debug too\n");
}

// A sink that counts writes, to see whether the logger formats at all.
class CountingSink final : public Sink {
 public:
  explicit CountingSink(Level min) : min_(min) {}
  void Write(const Record&) override { ++writes; }
  // The comparison relies on the levels being declared in order of rising severity.
  bool Accepts(Level level) const override { return level >= min_; }
  int writes = 0;

 private:
  Level min_;
};

TEST(LogTest, IsEnabledFollowsTheSinks) {
  Logger log("s", "c");
  RemoveDefaultSink();
  // With no sinks left, even the highest level is disabled.
  EXPECT_FALSE(log.IsEnabled(Level::kFault));
  auto errors = std::make_shared<CountingSink>(Level::kError);
  AddSink(errors);
  EXPECT_FALSE(log.IsEnabled(Level::kDefault));
  EXPECT_TRUE(log.IsEnabled(Level::kError));
  // A record no sink wants is not passed on (nor formatted).
  log.Notice("%s", "skipped");
  log.Error("kept");
  // Only the Error record was written; the Notice is at kDefault, below this sink's minimum.
  EXPECT_EQ(errors->writes, 1);
  RemoveSink(errors);
  RestoreDefaultSink();
  SetDefaultSinkThreshold(Level::kDefault);
  EXPECT_TRUE(log.IsEnabled(Level::kDefault));
  EXPECT_FALSE(log.IsEnabled(Level::kInfo));
}

TEST(LogTest, LevelNamesParseBack) {
  for (Level l : {Level::kDebug, Level::kInfo, Level::kDefault, Level::kError, Level::kFault}) {
    // Starting from kFault exposes a parser that returns true without storing anything, for every
    // level except kFault itself.
    Level parsed = Level::kFault;
    ASSERT_TRUE(ParseLevel(LevelName(l), &parsed)) << LevelName(l);
    EXPECT_EQ(parsed, l);
  }
  Level untouched = Level::kInfo;
  // Notice is a Logger method, but the level it logs at goes by another name. A failed parse must
  // leave the output variable alone.
  EXPECT_FALSE(ParseLevel("notice", &untouched));
  EXPECT_FALSE(ParseLevel("", &untouched));
  EXPECT_FALSE(ParseLevel(nullptr, &untouched));
  EXPECT_EQ(untouched, Level::kInfo);
}

TEST(LogDeathTest, EnvironmentSetsTheStderrThreshold) {
  // The threadsafe style runs the test binary again for the child instead of continuing from a
  // fork of this process, where earlier tests may already have set up the sinks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child is a fresh process, so the sinks are set up after setenv.
  EXPECT_EXIT(
      {
        setenv("QM_LOG_LEVEL", "error", 1);
        Logger log("s", "c");
        bool ok = !log.IsEnabled(Level::kDefault) && log.IsEnabled(Level::kError);
        log.Error("threshold from the environment");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "error s\\[c\\] threshold from the environment");
}

TEST(LogTest, ConcurrentLoggingWhileSinksComeAndGo) {
  ScopedCapture cap;
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([t] {
      // A category for each thread lets its messages be picked out again below.
      Logger log("s", "t" + std::to_string(t));
      for (int i = 0; i < kEach; ++i) log.Info("%d:%d", t, i);
    });
  }
  // Meanwhile sinks are added and removed; removed ones may still be
  // written by a logger that already took them, and must stay alive.
  for (int i = 0; i < 200; ++i) {
    auto extra = std::make_shared<CaptureSink>();
    AddSink(extra);
    RemoveSink(extra);
  }
  // All writers must have finished before the records are counted: 4 threads times 300 messages
  // makes 1200.
  for (auto& th : threads) th.join();
  EXPECT_EQ(cap->Records().size(), static_cast<size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) {
    auto msgs = cap->Messages("s", "t" + std::to_string(t));
    ASSERT_EQ(msgs.size(), static_cast<size_t>(kEach));
    // Each thread's records keep its own order.
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(msgs[i], std::to_string(t) + ":" + std::to_string(i));
  }
}

}  // namespace
}  // namespace qm::log
