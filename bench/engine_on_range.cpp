// The engine alone on a range's sieved candidates, held in memory: what a search would cost
// if sieving, scheduling and output were free. Prints "candidates seconds" (best of ROUNDS,
// three by default).
//   engine_on_range N KMIN KMAX SIEVE_LIMIT [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engines/engine.hpp"
#include "sieve/sieve.hpp"

int main(int argc, char** argv) {
  using namespace dmcheck;
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: engine_on_range N KMIN KMAX SIEVE_LIMIT [ROUNDS]\n");
    return 2;
  }
  const auto n = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  const std::uint64_t k_min = std::strtoull(argv[2], nullptr, 10);
  const std::uint64_t k_max = std::strtoull(argv[3], nullptr, 10);
  const sieve_plan plan(n, std::strtoull(argv[4], nullptr, 10));
  segment_sieve sieve(plan);
  std::vector<std::uint64_t> candidates;
  sieve.sieve(k_min, k_max, [&](const std::uint64_t* k, std::size_t count) {
    candidates.insert(candidates.end(), k, k + count);
    return true;
  });
  batch_tester tester(engine_name::automatic, n);
  std::vector<std::uint8_t> divides(segment_sieve::chunk_size);
  double best = 1e30;
  const int rounds = argc == 6 ? std::atoi(argv[5]) : 3;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    // In the chunks the sieve hands over, as a search tests them.
    for (std::size_t at = 0; at < candidates.size(); at += segment_sieve::chunk_size) {
      const std::size_t count = std::min(segment_sieve::chunk_size, candidates.size() - at);
      tester.test(candidates.data() + at, count, divides.data());
    }
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("%zu %.4f\n", candidates.size(), best);
  return 0;
}
