// Replays a corpus through a fuzz target without libFuzzer: every file of the
// given directories (in name order) and every file given goes once through the
// target, as libFuzzer would pass it. A finding aborts, as in a campaign; an
// input that takes longer than kSlow is reported and fails the run, so the
// slow inputs kept in a corpus stay fixed. Exits 0 when every input passed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

constexpr auto kSlow = std::chrono::seconds(5);

std::vector<std::filesystem::path> inputs(int argc, char** argv) {
  std::vector<std::filesystem::path> out;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path p(argv[i]);
    if (!std::filesystem::is_directory(p)) {
      out.push_back(p);
      continue;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(p))
      if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    out.insert(out.end(), files.begin(), files.end());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  const std::vector<std::filesystem::path> files = inputs(argc, argv);
  if (files.empty()) {
    std::fprintf(stderr, "no inputs\n");
    return 1;
  }
  int slow = 0;
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto start = std::chrono::steady_clock::now();
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    const auto took = std::chrono::steady_clock::now() - start;
    if (took > kSlow) {
      std::fprintf(stderr, "%s: %.1f s\n", path.c_str(), std::chrono::duration<double>(took).count());
      ++slow;
    }
  }
  std::printf("%zu inputs replayed, %d slow\n", files.size(), slow);
  return slow == 0 ? 0 : 1;
}
