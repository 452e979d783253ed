// launchctl, as the lab provides it:
//
//   launchctl asuser UID /ABSOLUTE/PROGRAM [ARGUMENTS...]
//
// checks its arguments and replaces itself with the program (same process,
// so that a runner's signal reaches the program).  Like the real command it
// changes the session the program runs in, not its credentials: here there
// is no session to change, and the tools it starts read the user from
// SUDO_UID, as the helper passes it.  Wrong arguments exit 64.

#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  auto usage = [] {
    std::fprintf(stderr,
                 "usage: launchctl asuser UID /ABSOLUTE/PROGRAM [ARGUMENTS...]\n"
                 "(the disk lab's stand-in: asuser only)\n");
    return 64;
  };
  if (argc < 4 || std::string(argv[1]) != "asuser") return usage();
  std::string uid = argv[2];
  if (uid.empty() || uid.size() > 10 || uid.find_first_not_of("0123456789") != std::string::npos)
    return usage();
  if (argv[3][0] != '/') return usage();
  execv(argv[3], argv + 3);
  std::perror(argv[3]);
  return 127;
}
