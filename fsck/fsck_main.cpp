// fsck_quillmere: checks an NTFS device or image.
//
//   fsck_quillmere [-f] [-m] [-v] <mode> <device | image>
//
// Exactly one mode letter; exit status 0 nothing wrong, 3 the state asked about
// is present, 4 problems found or a write refused, 8 failure.  --help (or -h)
// and --version, given before the operand, print the help or the version
// and exit 0.

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fsck/fsck_check.h"
#include "fsck/fsck_mount.h"

namespace {

// Turns the command line into one mode, one resolved device name and a read-only decision, then
// opens the volume and lets fsck_run_mode do the work. Help and version requests are answered
// first and exit 0. The mount state is settled before the device is opened, because it decides
// whether the mode may run at all and whether the open is read-only. Failures up to and including
// the load end with status 8; after that the status is whatever fsck_run_mode returns.
[[noreturn]] void usage_exit() {
  fsck_out_fprintf(stderr,
                   "usage: fsck_quillmere [-f] [-m] [-v] (-q | -n | -y | -p | -j | -a | -J | -R | "
                   "-L | -D) <device | image>\n");
  exit(8);
}

constexpr char kHelp[] =
    "usage: fsck_quillmere [-f] [-m] [-v] MODE DEVICE-OR-IMAGE\n"
    "\n"
    "Checks and repairs the NTFS volume on a block device or in an image file; also\n"
    "analyses, replays and re-creates its journal ($LogFile), tells and discards a\n"
    "Windows hibernation and frees the files waiting in $Extend\\$Deleted.  Exactly one\n"
    "mode; a mounted volume is refused, except that -q, -n, -J and -W read one that is\n"
    "mounted read-only.\n"
    "\n"
    "Modes:\n"
    "  -q   quick: print the volume line; exit 3 when the dirty flag is set\n"
    "  -n   check only, never write; a volume marked clean only with -f (a journal that\n"
    "       needs replay is reported as a problem)\n"
    "  -y   check and repair: the journal first (replay, mark clean), then the volume\n"
    "  -p   the same as -y\n"
    "  -j   settle the journal: replay it, mark it clean and empty, free $Extend\\$Deleted\n"
    "  -R   the same with a forced replay of the journal\n"
    "  -a   automatic: only when the journal needs a replay, settle it as -j does\n"
    "  -J   print the journal's analysis; never writes\n"
    "  -L   write a new clean journal over an emptied one\n"
    "  -D   before a mount: refresh $MFTMirr and free $Extend\\$Deleted\n"
    "  -H   discard a Windows hibernation (Windows's saved session is lost)\n"
    "  -W   report whether Windows left the volume hibernated; exit 3 when it did\n"
    "\n"
    "Options:\n"
    "  -f   force: -n checks a volume marked clean too\n"
    "  -m   print every link-count mismatch, not only the first ones\n"
    "  -v   verbose: lift the caps on repeated check messages\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the version and exit\n"
    "\n"
    "Exit status: 0 nothing wrong (or the work is done), 3 the state asked about is\n"
    "present (-q dirty, -W hibernated), 4 problems found or left, or a write refused,\n"
    "8 usage error or failure.  fsck.qntfs is the same check with fsck(8)'s statuses.\n"
    "See fsck_quillmere(8).\n";

// --help, -h, --version or -V before the operand: prints and exits 0.
void help_or_version(int argc, char** argv) {
  // Runs ahead of getopt, whose option string has neither h, V nor long options. The scan ends at
  // the first argument without a leading dash, so --help after the device is not honoured here.
  // Only whole arguments match: -vh falls through to getopt and gets the usage text.
  for (int i = 1; i < argc && argv[i][0] == '-'; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kHelp, stdout);
      exit(0);
    }
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
      std::printf("fsck_quillmere (Quillmere) %s\n", QM_PROJECT_VERSION);
      exit(0);
    }
  }
}

// A raw device name becomes the matching block device name.
std::string raw_to_block(const std::string& p) {
  // rfind with position 0 is a prefix test. Dropping six characters removes "/dev/r", so
  // /dev/rdisk2 becomes /dev/disk2.
  if (p.rfind("/dev/rdisk", 0) == 0) return "/dev/" + p.substr(6);
  return p;
}

// Follows symbolic links first and maps raw names afterwards, so a link to a raw device also ends
// at the block device. On failure, such as a path that does not exist, *out is left alone.
bool resolve(const char* path, std::string* out) {
  char buf[PATH_MAX];
  if (!realpath(path, buf)) return false;
  *out = raw_to_block(buf);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes each message appear as it is finished even when stdout is a pipe or a
  // file, which would otherwise be buffered in blocks.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  help_or_version(argc, argv);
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
        // Repeating the same letter is accepted; a different second one is refused.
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
  // Mode a is in neither list: on an unmounted volume it opens read-only, and on a mounted one or
  // one in an unknown state it is refused. The dispatcher reopens the volume for writing only once
  // it finds that the journal needs replay.
  bool writes = strchr("yjRLDH", mode) != nullptr;
  bool ro_ok = strchr("qnJW", mode) != nullptr;
  std::string again;
  // Resolved a second time because the mapping from raw to block name may have produced a path
  // that does not exist; the state then counts as unknown instead of unmounted.
  fsck_mount_state ms = resolve(name.c_str(), &again)
                            ? fsck_mount_state_of(again.c_str(), nullptr, nullptr)
                            : FSCK_MOUNT_UNKNOWN;
  int read_only;
  if (ms == FSCK_NOT_MOUNTED) {
    // Only an unmounted volume is ever opened for writing, and only for a mode in the writes list.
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
    // With the mount state unknown, a reading mode goes ahead but cannot write.
    read_only = 1;
  } else {
    if (!ro_ok) {
      fsck_out_fprintf(stderr, "fsck_quillmere: %s is mounted\n", name.c_str());
      return 8;
    }
    // Reached for a mounted volume in a reading mode, including -q on one mounted read-write,
    // which the test above lets through.
    read_only = 1;
  }
  // A mode letter added to the getopt string must be added here too, or it ends at this message.
  // The letter p is absent because parsing has already turned it into y.
  if (!strchr("qnWHyjRLaJD", mode)) {
    fsck_out_fprintf(stderr, "fsck_quillmere: mode -%c is not available in this build\n", mode);
    return 8;
  }
  // The load runs only if the open succeeded. Either failure closes the volume here, since
  // fsck_run_mode is not reached.
  if (fsck_guard(&vol, [&] { return fsck_vol_open(&vol, name.c_str(), read_only); }) != 0 ||
      fsck_vol_load(&vol) != 0) {
    if (vol.out_of_memory) fsck_out_fprintf(stderr, "fsck_quillmere: out of memory\n");
    fsck_vol_close(&vol);
    return 8;
  }
  // fsck_run_mode closes the volume itself, so vol must not be closed again after this call.
  return fsck_run_mode(&vol, name.c_str(), mode, force);
}
