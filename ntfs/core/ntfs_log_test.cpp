// The driver's log lines, with and without a mount.

#include "ntfs/core/ntfs_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_objects.h"
#include "platform/log/log.h"

namespace {

// Logs three lines through the public functions and compares what a capture sink receives under
// the "kext" category. The sink is added before the first call and removed at the end, and the
// mount's device name is filled in by hand because the error line prints it. The third message,
// 2000 characters long, is cut twice: the formatting buffer keeps 1023 of them, then the prefix
// pushes the whole line past 1023 again, so fewer x's survive.
TEST(NtfsLog, LineShapes) {
  auto capture = std::make_shared<qm::log::CaptureSink>();
  qm::log::AddSink(capture);
  mount_t mp = kshim_mount_alloc();
  ASSERT_NE(mp, nullptr);
  snprintf(vfs_statfs(mp)->f_mntfromname, sizeof vfs_statfs(mp)->f_mntfromname, "%s", "disk4s1");
  int pid = kshim_selfpid();

  ntfs_log_error("ntfs_mount", mp, "Failed to load $MFT (error %d).", 5);
  ntfs_log_warning("ntfs_dirty_enter", nullptr, "%s", "no mount");
  ntfs_log_error(nullptr, nullptr, "%s", std::string(2000, 'x').c_str());

  auto messages = capture->Messages("", "kext");
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "NTFS-fs error (device disk4s1, pid " + std::to_string(pid) +
                             "): ntfs_mount(): Failed to load $MFT (error 5).");
  EXPECT_EQ(messages[1], "NTFS-fs warning (pid " + std::to_string(pid) +
                             "): ntfs_dirty_enter(): no mount");
  // No function name shows as an empty one; the kernel printf cuts the line
  // at 1023 characters.
  std::string prefix = "NTFS-fs error (pid " + std::to_string(pid) + "): (): ";
  EXPECT_EQ(messages[2].substr(0, prefix.size()), prefix);
  EXPECT_EQ(messages[2], prefix + std::string(1023 - prefix.size(), 'x'));
  qm::log::RemoveSink(capture);
  EXPECT_EQ(kshim_mount_free(mp), 0);
}

}  // namespace
