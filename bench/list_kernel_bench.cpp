// list_kernel_bench ENGINE LIST: the kernel alone on a list's terms, for comparison with the
// whole program on the same list. Reads every term into memory first (not timed), then
// times batch_tester::test over them in batches of 8192, as the pipeline hands them over at
// n <= 127; prints the best of five passes as "NS_PER_TERM TERMS".
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engines/engine.hpp"
#include "input/list_reader.hpp"
#include "input/term_line.hpp"

int main(int argc, char** argv) {
  using namespace dmcheck;
  if (argc != 3) {
    std::fprintf(stderr, "usage: list_kernel_bench ENGINE LIST\n");
    return 2;
  }
  const std::optional<engine_name> engine = parse_engine_name(argv[1]);
  if (!engine || !engine_runs_here(*engine)) {
    std::fprintf(stderr, "list_kernel_bench: engine %s does not run here\n", argv[1]);
    return 2;
  }
  std::ifstream file(argv[2], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::uint64_t> k;
  std::uint32_t n = 0;
  bool bad = false;
  for_each_read(text, [&](std::string_view read) {
    const classified_line line = classify_line(read);
    if (line.kind == line_kind::blank) return true;
    if (line.kind == line_kind::malformed || (!k.empty() && line.value.n != n)) {
      bad = true;
      return false;
    }
    n = line.value.n;
    k.push_back(line.value.k);
    return true;
  });
  if (bad || k.empty()) {
    std::fprintf(stderr, "list_kernel_bench: %s is not a list of one exponent\n", argv[2]);
    return 2;
  }
  batch_tester tester(*engine, n);
  std::vector<std::uint8_t> divides(k.size());
  constexpr std::size_t batch = 8192;
  double best = 0;
  std::uint64_t hits = 0;
  for (int pass = 0; pass < 5; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t done = 0; done < k.size(); done += batch) {
      tester.test(k.data() + done, std::min(batch, k.size() - done), divides.data() + done);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (pass == 0 || seconds < best) best = seconds;
    for (const std::uint8_t d : divides) hits += d;
  }
  std::printf("%.1f %zu\n", best * 1e9 / static_cast<double>(k.size()), k.size());
  return hits == 0xdeadbeef ? 1 : 0;
}
