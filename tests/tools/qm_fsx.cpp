// qm-fsx: a file-system exerciser.  Seeded random operations on one file
// (writes at random offsets and lengths, past the end too; truncations up and
// down; reads; reads and writes through a shared mapping; fsync; close and
// reopen), each checked against an in-memory copy of what the file must hold.
// On the first difference it prints the seed, the operation, the first bad
// offset and the last operations, and exits 1; 2 is a bad command line or a
// call that failed.  The same seed gives the same operations.
//
//   qm-fsx [-n operations] [-s seed] [-l max file length] [-o max op length] [-q] FILE

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

// Runs a seeded loop that picks an operation, logs it, applies it to the file and to a copy in
// memory, and compares the two. Step chooses the operation and its range, the Do methods carry it
// out, and a nonzero result travels straight back through Run to main as the exit status. Writes
// and truncations check just the size at once; their bytes are compared when a later read, a
// reopen or the final check covers them. The file, the copy, the random generator and the
// operation number must advance together, so a change to the order of random draws changes what a
// seed means.
enum class Op { kWrite, kRead, kTruncate, kMapRead, kMapWrite, kFsync, kReopen };
const char* OpName(Op op) {
  switch (op) {
    case Op::kWrite: return "write";
    case Op::kRead: return "read";
    case Op::kTruncate: return "truncate";
    case Op::kMapRead: return "mapread";
    case Op::kMapWrite: return "mapwrite";
    case Op::kFsync: return "fsync";
    case Op::kReopen: return "reopen";
  }
  return "?";
}

// An entry is stored before its operation runs, so the last one printed is the one that failed.
// Fsync and reopen leave offset and length at 0.
struct LogEntry {
  uint64_t number;
  Op op;
  uint64_t offset, length;  // truncate: the new size in offset
  uint64_t sizeBefore;
};

struct Options {
  uint64_t operations = 10000;
  uint64_t seed = 0;
  // Kept apart from the value so that an explicit -s 0 is honoured and not replaced by a random
  // seed.
  bool seeded = false;
  uint64_t maxFileLength = 256 * 1024;
  uint64_t maxOpLength = 64 * 1024;
  bool quiet = false;
  std::string path;
};

class Exerciser {
 public:
  // The seed must be final in the options by now, since the generator is seeded here once. The
  // options are held by reference and must outlive this object.
  explicit Exerciser(const Options& o) : o_(o), rng_(o.seed), page_(static_cast<uint64_t>(::sysconf(_SC_PAGESIZE))) {}

  int Run() {
    // O_TRUNC empties an existing file, to match the copy, which starts empty.
    fd_ = ::open(o_.path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd_ < 0) return Fail("open");
    for (n_ = 1; n_ <= o_.operations; ++n_) {
      if (int r = Step(); r != 0) return r;
    }
    // Catches damage in ranges that no later read touched. The loop has left the number one past
    // the last operation, so with 10000 operations a failure here is reported as operation 10001.
    if (int r = CheckWhole("final check"); r != 0) return r;
    ::close(fd_);
    return 0;
  }

 private:
  // Returns a value from 0 to n - 1. For n of 0 it gives 0 without drawing from the generator.
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

  int Step() {
    // Weights: data operations most often, the rest now and then.
    static const Op kTable[] = {Op::kWrite,   Op::kWrite,    Op::kWrite,    Op::kWrite, Op::kRead,
                                Op::kRead,    Op::kRead,     Op::kTruncate, Op::kMapRead, Op::kMapRead,
                                Op::kMapWrite, Op::kMapWrite, Op::kFsync,   Op::kReopen};
    // An operation's share is its number of slots: write has 4 of the 14, truncate 1 of 14.
    const Op op = kTable[Below(sizeof(kTable) / sizeof(kTable[0]))];
    const uint64_t size = shadow_.size();
    LogEntry e{n_, op, 0, 0, size};
    switch (op) {
      case Op::kWrite:
      case Op::kMapWrite:
        // Anywhere up to the length limit: past the end leaves a hole.
        e.offset = Below(o_.maxFileLength);
        // The offset is below the limit, so at least one byte of room is left and the end never
        // passes the limit. With a limit of 262144 and offset 262000, the room is 144 and the
        // length falls between 1 and 144.
        e.length = 1 + Below(std::min(o_.maxOpLength, o_.maxFileLength - e.offset));
        break;
      case Op::kRead:
      case Op::kMapRead:
        if (size == 0) {
          // An empty file has no byte to read, so the turn becomes an fsync, and the log shows it
          // as one.
          e.op = Op::kFsync;
          break;
        }
        e.offset = Below(size);
        e.length = 1 + Below(std::min(o_.maxOpLength, size - e.offset));
        break;
      case Op::kTruncate:
        // The + 1 lets the new size be the limit itself as well as 0.
        e.offset = Below(o_.maxFileLength + 1);
        break;
      default:
        break;
    }
    Remember(e);
    switch (e.op) {
      case Op::kWrite: return DoWrite(e);
      case Op::kRead: return DoRead(e);
      case Op::kTruncate: return DoTruncate(e.offset);
      case Op::kMapRead: return DoMapRead(e);
      case Op::kMapWrite: return DoMapWrite(e);
      case Op::kFsync: return ::fsync(fd_) == 0 ? 0 : Fail("fsync");
      case Op::kReopen: return DoReopen();
    }
    return 0;
  }

  void Remember(const LogEntry& e) {
    log_.push_back(e);
    if (log_.size() > 30) log_.pop_front();
  }

  // Values run from 1 to 251, never 0, so written data cannot be mistaken for a hole. Operation 1
  // starts with 8 (7 % 251 + 1), operation 2 with 15.
  void Fill(std::vector<uint8_t>* buf) {
    // Bytes that name the operation: a stale or misplaced block shows whose it is.
    for (size_t i = 0; i < buf->size(); ++i) (*buf)[i] = static_cast<uint8_t>((n_ * 7 + i) % 251 + 1);
  }

  int DoWrite(const LogEntry& e) {
    std::vector<uint8_t> buf(e.length);
    Fill(&buf);
    size_t done = 0;
    // pwrite may take fewer bytes than asked, so the rest is sent from where it stopped.
    while (done < buf.size()) {
      ssize_t w = ::pwrite(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(e.offset + done));
      if (w <= 0) return Fail("pwrite");
      done += static_cast<size_t>(w);
    }
    // The gap between the old end and the offset is filled with zeros, which is what a hole must
    // read as.
    if (shadow_.size() < e.offset + e.length) shadow_.resize(e.offset + e.length, 0);
    std::copy(buf.begin(), buf.end(), shadow_.begin() + static_cast<ptrdiff_t>(e.offset));
    return CheckSize("write");
  }

  int DoRead(const LogEntry& e) {
    std::vector<uint8_t> buf(e.length);
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t r = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(e.offset + done));
      if (r < 0) return Fail("pread");
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    // Step keeps reads inside the expected size, so an early end of file is a difference, not a
    // normal end.
    if (done != e.length) return Mismatch("read", "short read", e.offset + done, 0, 0);
    return Compare("read", e.offset, buf.data(), buf.size());
  }

  int DoTruncate(uint64_t to) {
    if (::ftruncate(fd_, static_cast<off_t>(to)) != 0) return Fail("ftruncate");
    shadow_.resize(to, 0);
    return CheckSize("truncate");
  }

  // A shared mapping of [offset, offset + length), from the page it starts in.
  struct Mapping {
    uint8_t* base = nullptr;
    size_t length = 0;
    uint64_t skip = 0;  // offset - the page's start
  };
  // mmap wants a file offset on a page boundary, so the mapping starts at the page and skip leads
  // to the wanted byte. With 4096-byte pages, offset 5000 gives start 4096 and skip 904. The
  // caller unmaps base with the full length, skip included.
  bool Map(uint64_t offset, uint64_t length, int prot, Mapping* m) {
    const uint64_t start = offset / page_ * page_;
    m->skip = offset - start;
    m->length = static_cast<size_t>(m->skip + length);
    void* p = ::mmap(nullptr, m->length, prot, MAP_SHARED, fd_, static_cast<off_t>(start));
    if (p == MAP_FAILED) return false;
    m->base = static_cast<uint8_t*>(p);
    return true;
  }

  int DoMapRead(const LogEntry& e) {
    Mapping m;
    if (!Map(e.offset, e.length, PROT_READ, &m)) return Fail("mmap (read)");
    // The bytes are copied out so that the mapping can be dropped before the comparison.
    std::vector<uint8_t> buf(m.base + m.skip, m.base + m.skip + e.length);
    ::munmap(m.base, m.length);
    return Compare("mapread", e.offset, buf.data(), buf.size());
  }

  int DoMapWrite(const LogEntry& e) {
    // A mapping cannot grow the file: extend it first, as an application would.
    if (shadow_.size() < e.offset + e.length) {
      // The extension goes through DoTruncate, so the copy grows with zeros too and a wrong size
      // is reported as "truncate". The log still holds just the mapwrite.
      if (int r = DoTruncate(e.offset + e.length); r != 0) return r;
    }
    Mapping m;
    if (!Map(e.offset, e.length, PROT_READ | PROT_WRITE, &m)) return Fail("mmap (write)");
    std::vector<uint8_t> buf(e.length);
    Fill(&buf);
    std::memcpy(m.base + m.skip, buf.data(), buf.size());
    // The result is kept so that the mapping is released whether or not msync succeeded; the copy
    // is updated on success alone.
    const bool synced = ::msync(m.base, m.length, MS_SYNC) == 0;
    ::munmap(m.base, m.length);
    if (!synced) return Fail("msync");
    std::copy(buf.begin(), buf.end(), shadow_.begin() + static_cast<ptrdiff_t>(e.offset));
    return CheckSize("mapwrite");
  }

  int DoReopen() {
    if (::close(fd_) != 0) return Fail("close");
    // Opened without O_TRUNC, since the old contents must still be there for the whole check that
    // follows.
    fd_ = ::open(o_.path.c_str(), O_RDWR);
    if (fd_ < 0) return Fail("reopen");
    return CheckWhole("reopen");
  }

  int CheckSize(const char* what) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return Fail("fstat");
    if (static_cast<uint64_t>(st.st_size) != shadow_.size()) {
      return Mismatch(what, "size", static_cast<uint64_t>(st.st_size), shadow_.size(), 0);
    }
    return 0;
  }

  // The size is checked first, so the buffer, sized from the copy, covers the whole file. An empty
  // file passes without a read.
  int CheckWhole(const char* what) {
    if (int r = CheckSize(what); r != 0) return r;
    std::vector<uint8_t> buf(shadow_.size());
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t r = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(done));
      if (r < 0) return Fail("pread");
      if (r == 0) return Mismatch(what, "short read", done, 0, 0);
      done += static_cast<size_t>(r);
    }
    return Compare(what, 0, buf.data(), buf.size());
  }

  // The caller must keep offset + length within the copy, as the index is not checked here.
  int Compare(const char* what, uint64_t offset, const uint8_t* got, size_t length) {
    for (size_t i = 0; i < length; ++i) {
      if (got[i] != shadow_[offset + i]) return Mismatch(what, "data", offset + i, shadow_[offset + i], got[i]);
    }
    return 0;
  }

  // For kind "size", at carries the file's real size and want the expected one; otherwise at is
  // the first bad offset. Returns 1, which ends the run.
  int Mismatch(const char* what, const char* kind, uint64_t at, uint64_t want, uint64_t got) {
    std::fprintf(stderr, "qm-fsx: seed %" PRIu64 ": operation %" PRIu64 " (%s): %s differs", o_.seed, n_, what, kind);
    if (std::strcmp(kind, "size") == 0) {
      std::fprintf(stderr, ": file %" PRIu64 ", expected %" PRIu64 "\n", at, want);
    } else {
      std::fprintf(stderr, " at offset %" PRIu64 " (0x%" PRIx64 "): expected 0x%02" PRIx64 ", got 0x%02" PRIx64 "\n",
                   at, at, want, got);
    }
    PrintLog();
    return 1;
  }

  // Must be called before anything else changes errno, whose text it prints. Returns 2, to tell a
  // failed call from a difference in data.
  int Fail(const char* call) {
    std::fprintf(stderr, "qm-fsx: seed %" PRIu64 ": operation %" PRIu64 ": %s: %s\n", o_.seed, n_, call,
                 std::strerror(errno));
    PrintLog();
    return 2;
  }

  void PrintLog() const {
    std::fprintf(stderr, "last operations (number op offset length size-before):\n");
    for (const LogEntry& e : log_) {
      std::fprintf(stderr, "  %" PRIu64 " %s %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", e.number, OpName(e.op), e.offset,
                   e.length, e.sizeBefore);
    }
  }

  const Options& o_;
  std::mt19937_64 rng_;
  const uint64_t page_;
  std::vector<uint8_t> shadow_;
  std::deque<LogEntry> log_;
  uint64_t n_ = 0;
  int fd_ = -1;
};

// Base 0 takes decimal, 0x hexadecimal and leading-0 octal, so "010" is 8. Text with anything
// after the number, such as "64k", is refused, and out is then left unchanged.
bool Number(const char* text, uint64_t* out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0') return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int c;
  while ((c = ::getopt(argc, argv, "n:s:l:o:q")) != -1) {
    bool ok = true;
    switch (c) {
      case 'n': ok = Number(optarg, &o.operations); break;
      case 's': ok = Number(optarg, &o.seed); o.seeded = true; break;
      case 'l': ok = Number(optarg, &o.maxFileLength) && o.maxFileLength > 0; break;
      case 'o': ok = Number(optarg, &o.maxOpLength) && o.maxOpLength > 0; break;
      case 'q': o.quiet = true; break;
      default: ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "usage: qm-fsx [-n operations] [-s seed] [-l max file length] [-o max op length] [-q] FILE\n");
      return 2;
    }
  }
  if (optind + 1 != argc) {
    std::fprintf(stderr, "usage: qm-fsx [-n operations] [-s seed] [-l max file length] [-o max op length] [-q] FILE\n");
    return 2;
  }
  o.path = argv[optind];
  // The seed chosen here is printed with the result, so the run can be repeated with -s. Offsets
  // and lengths also depend on -l and -o, which must be given the same values again.
  if (!o.seeded) o.seed = std::random_device{}();
  const auto t0 = std::chrono::steady_clock::now();
  Exerciser x(o);
  const int r = x.Run();
  // Quiet drops the success line alone; differences and failures are still printed.
  if (r == 0 && !o.quiet) {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("qm-fsx: seed %" PRIu64 ": %" PRIu64 " operations clean in %.2f s\n", o.seed, o.operations, s);
  }
  return r;
}
