// qm-codeseal: seals bundles and executables for test fixtures and
// development builds (code_signature.h), and makes P-256 key pairs.
//
//   qm-codeseal key PRIVATE.pem PUBLIC.pem
//       a new key pair; the private key is written with mode 0600
//   qm-codeseal sign --key PRIVATE.pem --identifier ID [--team TEAM] PATH...
//       seals each bundle folder or file, in the order given (seal nested
//       code before the bundle around it)
//
// Exit status 0 on success, 1 on a failure, 2 on a usage error.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "QuillmereHelperKit/code_signature.h"
#include "QuillmereHelperKit/p256.h"

namespace {

using qm::helperkit::CodeSeal;
using qm::helperkit::P256PrivateKey;

int usage() {
  std::fprintf(stderr,
               "usage: qm-codeseal key PRIVATE.pem PUBLIC.pem\n"
               "       qm-codeseal sign --key PRIVATE.pem --identifier ID [--team TEAM] PATH...\n");
  return 2;
}

bool writeFile(const std::string& path, const std::string& text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = fsync(fd) == 0 && ok;
  return close(fd) == 0 && ok;
}

int makeKey(const std::string& privatePath, const std::string& publicPath) {
  P256PrivateKey key = P256PrivateKey::generate();
  if (!writeFile(privatePath, key.pem(), 0600) ||
      !writeFile(publicPath, key.publicKey().pem(), 0644)) {
    std::perror("qm-codeseal: cannot write the key (files must not exist yet)");
    return 1;
  }
  return 0;
}

int sign(const std::vector<std::string>& args) {
  std::optional<std::string> keyPath, identifier, team;
  std::vector<std::string> paths;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if ((a == "--key" || a == "--identifier" || a == "--team") && i + 1 < args.size()) {
      (a == "--key" ? keyPath : a == "--identifier" ? identifier : team) = args[++i];
    } else if (a.rfind("--", 0) == 0) {
      return usage();
    } else {
      paths.push_back(a);
    }
  }
  if (!keyPath || !identifier || paths.empty()) return usage();
  std::ifstream in(*keyPath, std::ios::binary);
  std::stringstream pem;
  pem << in.rdbuf();
  try {
    P256PrivateKey key = P256PrivateKey::fromPEM(pem.str());
    for (const std::string& path : paths) {
      CodeSeal::sign(std::filesystem::absolute(path).lexically_normal().string(), *identifier,
                     team, key);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qm-codeseal: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "key") return makeKey(args[1], args[2]);
  if (!args.empty() && args[0] == "sign") return sign({args.begin() + 1, args.end()});
  return usage();
}
