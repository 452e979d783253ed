// fsck_quillmere: checks an NTFS device or image.
//
//   fsck_quillmere [-f] [-m] [-v] <mode> <device | image>
//
// Exactly one mode letter; exit status 0 nothing wrong, 3 the state asked about
// is present, 4 problems found or a write refused, 8 failure.

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fsck/fsck_check.h"
#include "fsck/fsck_mount.h"

namespace {

[[noreturn]] void usage_exit() {
  fsck_out_fprintf(stderr,
                   "usage: fsck_quillmere [-f] [-m] [-v] (-q | -n | -y | -p | -j | -a | -J | -R | "
                   "-L | -D) <device | image>\n");
  exit(8);
}

// A raw device name becomes the matching block device name.
std::string raw_to_block(const std::string& p) {
  if (p.rfind("/dev/rdisk", 0) == 0) return "/dev/" + p.substr(6);
  return p;
}

bool resolve(const char* path, std::string* out) {
  char buf[PATH_MAX];
  if (!realpath(path, buf)) return false;
  *out = raw_to_block(buf);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  fsck_ro_write_aborts = true;
  fsck_volume vol;
  char mode = 0;
  int force = 0;
  int c;
  opterr = 0;  // an unknown option gets the usage text alone
  // "+": stop at the first operand, as the platform's getopt does, so that
  // options after the device are refused.
  while ((c = getopt(argc, argv, "+qnypjaJRLDHWfmv")) != -1) {
    switch (c) {
      case 'f':
        force = 1;
        break;
      case 'm':
        vol.link_report = 1;
        break;
      case 'v':
        vol.verbose = 1;
        break;
      case 'p':
        mode = 'y';
        break;
      case 'q': case 'n': case 'y': case 'j': case 'a': case 'J':
      case 'R': case 'L': case 'D': case 'H': case 'W':
        if (mode && mode != c) usage_exit();
        mode = static_cast<char>(c);
        break;
      default:
        usage_exit();
    }
  }
  if (!mode || argc - optind != 1) usage_exit();
  const char* operand = argv[optind];

  std::string name;
  if (!resolve(operand, &name)) {
    fsck_out_fprintf(stderr, "fsck_quillmere: cannot resolve %s\n", operand);
    return 8;
  }
  bool writes = strchr("yjRLDH", mode) != nullptr;
  bool ro_ok = strchr("qnJW", mode) != nullptr;
  std::string again;
  fsck_mount_state ms = resolve(name.c_str(), &again)
                            ? fsck_mount_state_of(again.c_str(), nullptr, nullptr)
                            : FSCK_MOUNT_UNKNOWN;
  int read_only;
  if (ms == FSCK_NOT_MOUNTED) {
    read_only = writes ? 0 : 1;
  } else if (ms == FSCK_MOUNTED_RW && mode != 'q') {
    fsck_out_fprintf(stderr, "fsck_quillmere: %s is mounted read-write\n", name.c_str());
    return 8;
  } else if (ms == FSCK_MOUNT_UNKNOWN) {
    if (!ro_ok) {
      fsck_out_fprintf(stderr, "fsck_quillmere: cannot determine mount state of %s\n",
                       name.c_str());
      return 8;
    }
    read_only = 1;
  } else {
    if (!ro_ok) {
      fsck_out_fprintf(stderr, "fsck_quillmere: %s is mounted\n", name.c_str());
      return 8;
    }
    read_only = 1;
  }
  if (!strchr("qnWHyjRLaJD", mode)) {
    fsck_out_fprintf(stderr, "fsck_quillmere: mode -%c is not available in this build\n", mode);
    return 8;
  }
  if (fsck_guard(&vol, [&] { return fsck_vol_open(&vol, name.c_str(), read_only); }) != 0 ||
      fsck_vol_load(&vol) != 0) {
    if (vol.out_of_memory) fsck_out_fprintf(stderr, "fsck_quillmere: out of memory\n");
    fsck_vol_close(&vol);
    return 8;
  }
  return fsck_run_mode(&vol, name.c_str(), mode, force);
}
