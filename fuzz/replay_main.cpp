// Runs a libFuzzer entry point without libFuzzer, so that ordinary (gcc,
// sanitizer) test builds exercise every fuzz target as a CTest test.
//
//   fuzz_x [CORPUS_DIR_OR_FILE ...]
//
// Every corpus file is fed once; then, for a bounded number of rounds, each
// seed is mutated (bit flips, byte stores, truncation, splices) with a fixed
// random seed so that a failure repeats.  QM_FUZZ_ROUNDS overrides the number
// of mutated inputs (default 500; scripts/test --heavy asks for 2000).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

std::vector<uint8_t> ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void Run(const std::vector<uint8_t>& input) {
  // Copy into an exactly sized heap block so that AddressSanitizer sees any
  // read past the end.
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(input.size() ? input.size() : 1));
  if (!input.empty()) std::copy(input.begin(), input.end(), copy);
  LLVMFuzzerTestOneInput(copy, input.size());
  std::free(copy);
}

std::vector<uint8_t> Mutate(std::vector<uint8_t> in, const std::vector<std::vector<uint8_t>>& seeds,
                            std::mt19937_64& rng) {
  int steps = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < steps; i++) {
    switch (rng() % 6) {
      case 0:
        if (!in.empty()) in[rng() % in.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!in.empty()) in[rng() % in.size()] = static_cast<uint8_t>(rng());
        break;
      case 2:
        if (!in.empty()) in.resize(rng() % in.size());
        break;
      case 3: {
        static const uint8_t kInteresting[] = {0x00, 0x01, 0x7f, 0x80, 0xff};
        if (in.size() >= 4) {
          size_t at = rng() % (in.size() - 3);
          uint8_t v = kInteresting[rng() % sizeof(kInteresting)];
          for (size_t k = 0; k < 1 + rng() % 4; k++) in[at + k] = v;
        }
        break;
      }
      case 4:
        if (!seeds.empty()) {
          const auto& other = seeds[rng() % seeds.size()];
          if (!other.empty() && !in.empty()) {
            size_t from = rng() % other.size();
            size_t to = rng() % in.size();
            size_t n = std::min(other.size() - from, in.size() - to);
            n = std::min<size_t>(n, 1 + rng() % 64);
            std::copy(other.begin() + from, other.begin() + from + n, in.begin() + to);
          }
        }
        break;
      default:
        in.push_back(static_cast<uint8_t>(rng()));
        break;
    }
  }
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::vector<uint8_t>> seeds;
  for (int i = 1; i < argc; i++) {
    std::filesystem::path p(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::directory_iterator(p)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& f : files) seeds.push_back(ReadFile(f));
    } else if (std::filesystem::is_regular_file(p, ec)) {
      seeds.push_back(ReadFile(p));
    }
  }
  if (seeds.empty()) seeds.push_back({});
  for (const auto& s : seeds) Run(s);

  long rounds = 500;
  if (const char* r = std::getenv("QM_FUZZ_ROUNDS")) rounds = std::strtol(r, nullptr, 10);
  std::mt19937_64 rng(0x51554d4cULL);
  for (long i = 0; i < rounds; i++) {
    Run(Mutate(seeds[static_cast<size_t>(i) % seeds.size()], seeds, rng));
  }
  std::printf("replayed %zu seeds and %ld mutations\n", seeds.size(), rounds);
  return 0;
}
