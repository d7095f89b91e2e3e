// Each kernel against its multiply floor on this CPU: the throughput of the multiply
// instruction a kernel is built on (madd52 on zmm registers for IFMA, 64x64->128 mulx or mul
// for the scalar kernels), measured here with many independent chains, times the multiplies
// one squaring issues (montgomery_kernel::multiplies_per_squaring) and n squarings a term,
// against the kernel's own time a term on random sieved multipliers. A ratio near 1 leaves
// nothing to gain but fewer multiplies; what lies above it is the rest of the loop.
//
// Usage: multiply_floor [SECONDS]: each kernel figure is the best of five runs of at least
// SECONDS (default 0.1) each.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "common/cpu_features.hpp"
#include "engines/kernel.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

using clock_type = std::chrono::steady_clock;
__extension__ using u128 = unsigned __int128;

constexpr int kRepeats = 5;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The best of kRepeats timings of run(), in seconds.
template <typename F>
double best_seconds(F&& run) {
  double best = 1e300;
  for (int r = 0; r < kRepeats; ++r) {
    const auto start = clock_type::now();
    run();
    const double s = seconds_since(start);
    if (s < best) best = s;
  }
  return best;
}

// Twelve independent chains: with a latency of about 4 cycles at one madd52 a cycle, ten
// already keep the unit busy.
constexpr int kMaddChains = 12;
// Ten chains of mulx + xor (about 5 cycles a step) for a multiplier that takes one every
// cycle or two.
constexpr int kScalarChains = 10;
constexpr long kRounds = 20'000'000;

#if defined(__x86_64__)
// Compiled for AVX-512 IFMA alone; only called when the CPU has it. No library calls inside.
__attribute__((target("avx512f,avx512ifma"))) std::uint64_t madd52_rounds(long rounds) {
  const __m512i b = _mm512_set1_epi64(0x123456789abcdLL), c = _mm512_set1_epi64(0xfedcba987654LL);
  __m512i a[kMaddChains];
#pragma GCC unroll 16
  for (int i = 0; i < kMaddChains; ++i) a[i] = _mm512_set1_epi64(i + 1);
  for (long r = 0; r < rounds; ++r) {
#pragma GCC unroll 16
    for (int i = 0; i < kMaddChains; ++i) a[i] = _mm512_madd52lo_epu64(a[i], b, c);
  }
  __m512i sum = a[0];
#pragma GCC unroll 16
  for (int i = 1; i < kMaddChains; ++i) sum = _mm512_xor_si512(sum, a[i]);
  // Stored rather than _mm512_reduce_add_epi64, which GCC 12 warns about in its own header.
  alignas(64) std::uint64_t lanes[8];
  _mm512_store_si512(lanes, sum);
  return lanes[0] ^ lanes[7];
}

// 64x64->128 with mulx (BMI2); only called when the CPU has it.
__attribute__((target("bmi2"))) std::uint64_t mulx_rounds(long rounds) {
  const unsigned long long m = 0x9e3779b97f4a7c15ULL;
  unsigned long long x[kScalarChains];
#pragma GCC unroll 16
  for (int i = 0; i < kScalarChains; ++i) x[i] = static_cast<unsigned long long>(i) + 1;
  for (long r = 0; r < rounds; ++r) {
#pragma GCC unroll 16
    for (int i = 0; i < kScalarChains; ++i) {
      unsigned long long high;
      x[i] = _mulx_u64(x[i], m, &high) ^ high;
    }
  }
  std::uint64_t sum = 0;
  for (unsigned long long v : x) sum ^= v;
  return sum;
}
#endif

// 64x64->128 as the portable kernel writes it (mul on x86-64 without BMI2).
std::uint64_t mul_rounds(long rounds) {
  const std::uint64_t m = 0x9e3779b97f4a7c15ULL;
  std::uint64_t x[kScalarChains];
#pragma GCC unroll 16
  for (int i = 0; i < kScalarChains; ++i) x[i] = static_cast<std::uint64_t>(i) + 1;
  for (long r = 0; r < rounds; ++r) {
#pragma GCC unroll 16
    for (int i = 0; i < kScalarChains; ++i) {
      const u128 p = u128{x[i]} * m;
      x[i] = static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
    }
  }
  std::uint64_t sum = 0;
  for (std::uint64_t v : x) sum ^= v;
  return sum;
}

// Multiplies per ns of a function that runs `rounds` rounds of `chains` multiplies.
double per_ns(std::uint64_t (*rounds_of)(long), int chains, std::uint64_t& sink) {
  const double s = best_seconds([&] { sink += rounds_of(kRounds); });
  return static_cast<double>(kRounds) * chains / s / 1e9;
}

// Random multipliers that pass the mod-8 filter, as a sieved list's would (as engine_bench).
std::vector<std::uint64_t> sieved_multipliers(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> k(count);
  for (auto& value : k) {
    value = (random() >> 8) & ~std::uint64_t{3};
    value += random() & 1;  // k = 0 or 1 (mod 4): q = +-1 (mod 8)
    if (value == 0) value = 4;
  }
  return k;
}

// The kernel's ns a term: best of kRepeats runs, each of whole batches for min_seconds.
double kernel_ns_per_term(const dmcheck::montgomery_kernel& kernel, std::uint32_t n,
                          double min_seconds, std::uint64_t& sink) {
  const auto k = sieved_multipliers(8192, n);
  std::vector<std::uint8_t> hits(k.size());
  double best = 1e300;
  for (int r = 0; r < kRepeats; ++r) {
    std::size_t batches = 0;
    const auto start = clock_type::now();
    double elapsed = 0;
    do {
      kernel.candidates(n, k.data(), k.size(), hits.data());
      sink += hits[0];
      ++batches;
      elapsed = seconds_since(start);
    } while (elapsed < min_seconds);
    const double ns = elapsed * 1e9 / static_cast<double>(batches * k.size());
    if (ns < best) best = ns;
  }
  return best;
}

struct measured_kernel {
  const char* label;
  const dmcheck::montgomery_kernel* kernel;
  double multiplies_per_ns;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace dmcheck;
  const double min_seconds = argc > 1 ? std::atof(argv[1]) : 0.1;
  std::uint64_t sink = 0;
  std::vector<measured_kernel> kernels;
  const double mul = per_ns(mul_rounds, kScalarChains, sink);
  std::printf("multiplies per ns, best of %d runs of %d independent chains:", kRepeats,
              kScalarChains);
#if defined(__x86_64__)
  if (cpu_supports_ifma_kernel()) {
    const double madd = per_ns(madd52_rounds, kMaddChains, sink);
    std::printf(" madd52 zmm %.3f (%d chains),", madd, kMaddChains);
    kernels.push_back({"ifma", &ifma_kernel(), madd});
  }
  if (cpu_supports_mulx_kernel()) {
    const double mulx = per_ns(mulx_rounds, kScalarChains, sink);
    std::printf(" mulx %.3f,", mulx);
    kernels.push_back({"mulx", &scalar_mulx_kernel(), mulx});
  }
#endif
  std::printf(" mul %.3f\n", mul);
  kernels.push_back({"portable", &scalar_portable_kernel(), mul});

  std::printf("%-9s %5s %14s %6s %10s %10s %7s\n", "kernel", "n", "mult/squaring", "lanes",
              "floor ns", "kernel ns", "ratio");
  for (const auto& [label, kernel, multiplies_per_ns] : kernels) {
    if (kernel->multiplies_per_squaring == nullptr) continue;
    for (std::uint32_t n : {61u, 89u, 127u, 521u}) {
      if (n > kernel->max_exponent) continue;
      const unsigned multiplies = kernel->multiplies_per_squaring(n);
      const double floor_ns =
          static_cast<double>(multiplies) * n / kernel->lanes / multiplies_per_ns;
      const double kernel_ns = kernel_ns_per_term(*kernel, n, min_seconds, sink);
      std::printf("%-9s %5u %14u %6u %10.1f %10.1f %6.2fx\n", label, n, multiplies, kernel->lanes,
                  floor_ns, kernel_ns, kernel_ns / floor_ns);
    }
  }
  return sink == 0xdeadbeef ? 1 : 0;
}
