// Runs a fuzz target without libFuzzer: every file of the given corpus folders,
// then deterministic mutations of each (truncations, bit flips, byte insertions)
// within a fixed budget, so that every test run exercises the parser on damaged input
// under the sanitizers. Real coverage-guided fuzzing uses the same entry point
// with clang's -fsanitize=fuzzer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void runOne(const std::vector<uint8_t>& input) {
  // A copy of exactly the input's size, so that reads past the end are caught.
  std::vector<uint8_t> copy(input);
  LLVMFuzzerTestOneInput(copy.empty() ? nullptr : copy.data(), copy.size());
}

std::vector<uint8_t> mutate(const std::vector<uint8_t>& in, std::mt19937& rng) {
  std::vector<uint8_t> out = in;
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    switch (rng() % 4) {
      case 0:  // truncate
        if (!out.empty()) out.resize(rng() % out.size());
        break;
      case 1:  // flip a bit
        if (!out.empty()) out[rng() % out.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 2:  // set a byte to an edge value
        if (!out.empty()) {
          static const uint8_t edges[] = {0x00, 0x01, 0x7f, 0x80, 0xff, '"', '\\', '\r', '\n', '-'};
          out[rng() % out.size()] = edges[rng() % sizeof edges];
        }
        break;
      case 3:  // insert a byte
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(out.empty() ? 0 : rng() % (out.size() + 1)),
                   static_cast<uint8_t>(rng()));
        break;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::vector<uint8_t>> corpus;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::directory_iterator(p))
        if (e.is_regular_file()) files.push_back(e.path());
    } else {
      files.push_back(p);
    }
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  corpus.emplace_back();  // the empty input
  std::mt19937 rng(12345);
  // Every input runs; the mutations share one budget, so that a corpus grown by
  // fuzzing campaigns (hundreds of inputs) keeps the test run short, while a small
  // hand-written one still gets many mutations of each input.
  constexpr size_t kMaxMutationsPerInput = 300;
  constexpr size_t kMutationBudget = 20000;
  const size_t perInput = std::max<size_t>(1, std::min(kMaxMutationsPerInput, kMutationBudget / corpus.size()));
  size_t runs = 0;
  for (const auto& input : corpus) {
    runOne(input);
    ++runs;
    for (size_t m = 0; m < perInput; ++m, ++runs) runOne(mutate(input, rng));
  }
  std::printf("replayed %zu corpus inputs, %zu runs\n", corpus.size(), runs);
  return 0;
}
