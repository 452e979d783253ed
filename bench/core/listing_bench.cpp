// The live backend's full listing (SystemBackend::listVolumes over the disk
// tools) with 1, 10 and 50 lab disks plugged as USB disks, each with an NTFS
// and an ext4 partition: wall time per listing, and tool runs and helper
// questions per listing, so that the growth with the number of disks shows.
//
// The helper's disk information (asked for every external whole disk) is
// answered here by running the same `diskutil info -plist` the helper runs,
// counted as a helper question; the helper's own round trip is measured by
// bench/helper.  The hibernation questions (once per volume and situation,
// not per listing) are left out.  Needs root and loop devices; uses a lab state folder of its
// own and resets it at the end (also after a failure).
//
//   listing_bench [--disks 1,10,50] [--listings 7]
//                 [--lab QNTFS-LAB] [--libexec LAB-LIBEXEC] [--reader QNTFS-RDR]
// (the lab's programs default to this build's)
//
// Prints one line per disk count: median and min/max of the timed listings
// (after one untimed), runs per listing, volumes listed.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QuillmereCore/system_calls.h"
#include "disklab/run_tool.h"
#include "disklab/testing/lab_images.h"

namespace {

using namespace qm;
using Clock = std::chrono::steady_clock;

class CountingRunner final : public process::ProcessRunner {
 public:
  process::ProcessOutcome run(const process::ProcessSpec& spec) override {
    runs++;
    return real_.run(spec);
  }
  std::atomic<int64_t> runs{0};

 private:
  process::PosixProcessRunner real_;
};

struct Lab {
  std::string program = QNTFS_LAB_PROGRAM;
  std::string libexec = QNTFS_LAB_LIBEXEC;
  std::string reader = QNTFS_LAB_READER_PROGRAM;
  std::string root;
  std::string state;
  std::string diskutil;  // a wrapper that hands the lab's state to its diskutil

  std::string run(const std::vector<std::string>& argv, bool mustSucceed = true) const {
    disklab::ToolResult r = disklab::RunTool(argv);
    if (mustSucceed && r.exitStatus != 0) {
      std::fprintf(stderr, "listing_bench: %s failed (%d): %s\n", argv.front().c_str(), r.exitStatus,
                   r.output.c_str());
      reset();
      std::exit(1);
    }
    return r.output;
  }
  void reset() const { disklab::RunTool({program, "reset"}); }
};

// A 48 MiB GPT image (sparse) with a 31 MiB and a 16 MiB partition,
// plugged as a USB disk; the partitions are then formatted NTFS and ext4,
// so that every disk's volumes have identities of their own.
void plugFormattedDisk(const Lab& lab, int number) {
  std::string image = lab.root + "/disk" + std::to_string(number) + ".img";
  uint64_t sectors = uint64_t{48} << 11;
  auto head = disklab::testing::LabGptHead(
      sectors, {{2048, sectors - (16 << 11) - 1, false}, {sectors - (16 << 11), sectors - 40, true}});
  std::ofstream(image, std::ios::binary)
      .write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  std::filesystem::resize_file(image, uint64_t{48} << 20);
  std::string disk, loop;
  std::istringstream(lab.run({lab.program, "plug", image, "--as", "usb"})) >> disk >> loop;
  lab.run({"/usr/sbin/mkntfs", "-f", "-q", "-L", "Bench Files " + std::to_string(number), loop + "p1"});
  lab.run({"/usr/sbin/mkfs.ext4", "-q", "-F", "-L", "BENCH" + std::to_string(number), loop + "p2"});
}

// What the helper answers for a disk: its diskutil information.
core::Task<std::string> answerAsTheHelper(core::RunReadCommand run, std::string device) {
  core::CommandOutput out = co_await run(core::ReadCommand::info(device));
  co_return out.data;
}

std::vector<int> parseCounts(const char* text) {
  std::vector<int> out;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) out.push_back(std::atoi(part.c_str()));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts{1, 10, 50};
  int listings = 7;
  Lab lab;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--disks") counts = parseCounts(argv[i + 1]);
    if (option == "--listings") listings = std::max(1, std::atoi(argv[i + 1]));
    if (option == "--lab") lab.program = argv[i + 1];
    if (option == "--libexec") lab.libexec = argv[i + 1];
    if (option == "--reader") lab.reader = argv[i + 1];
  }
  if (::geteuid() != 0 || ::access("/dev/loop-control", R_OK | W_OK) != 0) {
    std::fprintf(stderr, "listing_bench: needs root and /dev/loop-control\n");
    return 2;
  }
  char folder[] = "/tmp/listing-bench-XXXXXX";
  if (!::mkdtemp(folder)) return 1;
  lab.root = folder;
  lab.state = lab.root + "/state";
  lab.diskutil = lab.root + "/diskutil";
  std::filesystem::create_directories(lab.state);
  ::chmod(lab.state.c_str(), 0700);
  ::setenv("QNTFS_LAB_STATE", lab.state.c_str(), 1);
  ::setenv("QNTFS_LAB_READER", lab.reader.c_str(), 1);
  std::ofstream(lab.diskutil) << "#!/bin/sh\nexport QNTFS_LAB_STATE='" << lab.state << "' QNTFS_LAB_READER='"
                              << lab.reader << "'\nexec '" << lab.libexec << "/diskutil' \"$@\"\n";
  ::chmod(lab.diskutil.c_str(), 0755);

  auto runner = std::make_shared<CountingRunner>();
  auto helperQuestions = std::make_shared<std::atomic<int64_t>>(0);
  core::SystemTools tools;
  tools.diskutil = lab.diskutil;
  tools.fstab = lab.root + "/fstab";
  tools.labState = lab.state;
  core::SystemBackend::Calls calls =
      core::liveSystemCalls(runner, tools, helperkit::HelperClient(lab.root + "/no-helper.sock", helperkit::HelperClient::rejectWithEventError));
  core::RunReadCommand run = calls.listing.run;
  calls.listing.diskInfo = [run, helperQuestions](std::string device) {
    (*helperQuestions)++;
    return answerAsTheHelper(run, std::move(device));
  };
  calls.hibernationStateCall = nullptr;  // asked once per volume, not per listing
  calls.mountCheckReader = core::MountCheckReader(lab.root + "/mount-checks");
  calls.mountPolicyStoreReader = [] { return helperkit::MountPolicyStore(); };

  core::async::ManualExecutor executor;
  core::async::VirtualClock clock{executor};
  core::async::Runtime runtime{executor, clock};
  auto backend = core::SystemBackend::make(runtime, std::move(calls));
  auto listOnce = [&](size_t* volumes) {
    auto h = core::async::spawn(runtime, backend->listVolumes());
    while (!h.done()) {
      if (executor.runUntilIdle() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (h.error()) {
      std::fprintf(stderr, "listing_bench: the listing failed\n");
      lab.reset();
      std::exit(1);
    }
    *volumes = h.result()->size();
  };

  std::printf("disks  listings  median_ms  min_ms  max_ms  tool_runs/listing  helper_questions/listing  volumes\n");
  int plugged = 0;
  for (int want : counts) {
    for (; plugged < want; plugged++) plugFormattedDisk(lab, plugged);
    size_t volumes = 0;
    listOnce(&volumes);  // untimed: first reads, page cache
    std::vector<double> ms;
    int64_t toolRuns = runner->runs, helper = *helperQuestions;
    for (int i = 0; i < listings; i++) {
      auto start = Clock::now();
      listOnce(&volumes);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    double perListing = double(runner->runs - toolRuns) / listings;
    double helperPerListing = double(*helperQuestions - helper) / listings;
    std::sort(ms.begin(), ms.end());
    std::printf("%5d  %8d  %9.1f  %6.1f  %6.1f  %17.1f  %24.1f  %7zu\n", want, listings, ms[ms.size() / 2],
                ms.front(), ms.back(), perListing, helperPerListing, volumes);
    std::fflush(stdout);
  }
  backend.reset();
  executor.runUntilIdle();
  runtime.shutdown();
  lab.reset();
  std::filesystem::remove_all(lab.root);
  return 0;
}
