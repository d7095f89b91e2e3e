// Each kernel against its multiply floor on this CPU: the throughput of the multiply
// instruction a kernel is built on (madd52 on zmm registers for IFMA, 64x64->128 mulx or mul
// for the scalar kernels, vfmadd231pd on ymm for AVX2), measured here with many independent
// chains, times the multiplies one squaring issues (montgomery_kernel::multiplies_per_squaring)
// and n squarings a term, against the kernel's own time a term on random sieved multipliers.
// The AVX2 kernel has a second row: its additions and subtractions, which run on the other two
// FP pipes, against vaddpd's throughput (adds_per_squaring); its floor is the larger of the two.
// A ratio near 1 leaves nothing to gain but fewer operations; what lies above it is the rest of
// the loop.
//
// The chip's clock follows the load of its other cores (madd52 throughput measured 2.95 to
// 3.65 per ns in runs minutes apart), so each row times the multiplier and the kernel by
// turns, five times, and keeps the best of each.
//
// Usage: multiply_floor [SECONDS]: each kernel run lasts at least SECONDS (default 0.1).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "common/cpu_features.hpp"
#include "engines/kernel.hpp"
#include "sieved_multipliers.hpp"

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

// Twelve independent chains: with a latency of about 4 cycles at one madd52 a cycle, ten
// already keep the unit busy.
constexpr int kMaddChains = 12;
// Chains of nothing but the multiply, x = low half of x*m: the multiplier takes one a cycle,
// and any other instruction in a chain (a mov, an xor of the halves) makes the loop wait for
// the integer units instead (ten chains with the halves added: 0.44 ns a mulx, without: 0.30).
constexpr int kScalarChains = 10;
constexpr long kRounds = 5'000'000;  // 20-40 ms a run

#if defined(__x86_64__)
// Compiled for AVX-512 IFMA alone; only called when the CPU has it. No library calls inside.
__attribute__((target("avx512f,avx512ifma"))) std::uint64_t madd52_rounds(long rounds) {
  __m512i b = _mm512_set1_epi64(0x123456789abcdLL), c = _mm512_set1_epi64(0xfedcba987654LL);
  // Opaque to the compiler, which could otherwise fold madd52 by constants into additions.
  __asm__("" : "+v"(b), "+v"(c));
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

// Compiled for AVX2 and FMA; only called when the CPU has them. Twelve chains of vfmadd231pd,
// and of vaddpd: latency 4 and 3 at two a cycle, so eight and six keep both pipes busy.
__attribute__((target("avx2,fma"))) std::uint64_t fma_rounds(long rounds) {
  __m256d b = _mm256_set1_pd(0.999), c = _mm256_set1_pd(1e-3);
  __asm__("" : "+x"(b), "+x"(c));
  __m256d a[kMaddChains];
#pragma GCC unroll 16
  for (int i = 0; i < kMaddChains; ++i) a[i] = _mm256_set1_pd(i + 1);
  for (long r = 0; r < rounds; ++r) {
#pragma GCC unroll 16
    for (int i = 0; i < kMaddChains; ++i) a[i] = _mm256_fmadd_pd(a[i], b, c);
  }
  __m256d sum = a[0];
#pragma GCC unroll 16
  for (int i = 1; i < kMaddChains; ++i) sum = _mm256_add_pd(sum, a[i]);
  return static_cast<std::uint64_t>(_mm256_cvtsd_f64(sum));
}

__attribute__((target("avx2,fma"))) std::uint64_t add_rounds(long rounds) {
  __m256d b = _mm256_set1_pd(1e-9);
  __asm__("" : "+x"(b));
  __m256d a[kMaddChains];
#pragma GCC unroll 16
  for (int i = 0; i < kMaddChains; ++i) a[i] = _mm256_set1_pd(i + 1);
  for (long r = 0; r < rounds; ++r) {
#pragma GCC unroll 16
    for (int i = 0; i < kMaddChains; ++i) a[i] = _mm256_add_pd(a[i], b);
  }
  __m256d sum = a[0];
#pragma GCC unroll 16
  for (int i = 1; i < kMaddChains; ++i) sum = _mm256_add_pd(sum, a[i]);
  return static_cast<std::uint64_t>(_mm256_cvtsd_f64(sum));
}

// 64x64->128 mulx (BMI2); only called when the CPU has it. Ten variables, not an array, so
// that the chains stay in registers.
std::uint64_t mulx_rounds(long rounds) {
  const std::uint64_t m = 0x9e3779b97f4a7c15ULL;
  std::uint64_t x0 = 1, x1 = 2, x2 = 3, x3 = 4, x4 = 5, x5 = 6, x6 = 7, x7 = 8, x8 = 9, x9 = 10;
  std::uint64_t high = 0;
  for (long r = 0; r < rounds; ++r) {
    // clang-format off
#define DMCHECK_MULX(x) __asm__("mulx %[v], %[v], %[h]" : [v] "+r"(x), [h] "=r"(high) : "d"(m));
    DMCHECK_MULX(x0)
    DMCHECK_MULX(x1)
    DMCHECK_MULX(x2)
    DMCHECK_MULX(x3)
    DMCHECK_MULX(x4)
    DMCHECK_MULX(x5)
    DMCHECK_MULX(x6)
    DMCHECK_MULX(x7)
    DMCHECK_MULX(x8)
    DMCHECK_MULX(x9)
#undef DMCHECK_MULX
    // clang-format on
  }
  return high ^ x0 ^ x1 ^ x2 ^ x3 ^ x4 ^ x5 ^ x6 ^ x7 ^ x8 ^ x9;
}
#endif

// 64x64->128 as the portable kernel's code runs it: mul on x86-64, whatever the compiler makes
// of an unsigned __int128 product elsewhere (there the chain holds an addition too).
std::uint64_t mul_rounds(long rounds) {
  std::uint64_t m = 0x9e3779b97f4a7c15ULL;
  __asm__("" : "+r"(m));
  std::uint64_t x0 = 1, x1 = 2, x2 = 3, x3 = 4, x4 = 5, x5 = 6, x6 = 7, x7 = 8, x8 = 9, x9 = 10;
  std::uint64_t high = 0;
  for (long r = 0; r < rounds; ++r) {
#if defined(__x86_64__)
#define DMCHECK_MUL(x) __asm__("mulq %[m]" : "+a"(x), "=d"(high) : [m] "r"(m) : "cc");
#else
#define DMCHECK_MUL(x)                                                       \
  {                                                                          \
    const u128 p = u128{x} * m;                                              \
    x = static_cast<std::uint64_t>(p) + static_cast<std::uint64_t>(p >> 64); \
  }
#endif
    // clang-format off
    DMCHECK_MUL(x0)
    DMCHECK_MUL(x1)
    DMCHECK_MUL(x2)
    DMCHECK_MUL(x3)
    DMCHECK_MUL(x4)
    DMCHECK_MUL(x5)
    DMCHECK_MUL(x6)
    DMCHECK_MUL(x7)
    DMCHECK_MUL(x8)
    DMCHECK_MUL(x9)
    // clang-format on
#undef DMCHECK_MUL
  }
  return high ^ x0 ^ x1 ^ x2 ^ x3 ^ x4 ^ x5 ^ x6 ^ x7 ^ x8 ^ x9;
}

// Multiplies per ns of one run of a function that runs `rounds` rounds of `chains` multiplies.
double per_ns(std::uint64_t (*rounds_of)(long), int chains, std::uint64_t& sink) {
  const auto start = clock_type::now();
  sink += rounds_of(kRounds);
  return static_cast<double>(kRounds) * chains / seconds_since(start) / 1e9;
}

// One run of whole batches of the kernel for at least min_seconds: ns a term.
double kernel_ns_per_term(const dmcheck::montgomery_kernel& kernel, std::uint32_t n,
                          const std::vector<std::uint64_t>& k, double min_seconds,
                          std::uint64_t& sink) {
  std::vector<std::uint8_t> hits(k.size());
  std::size_t batches = 0;
  const auto start = clock_type::now();
  double elapsed = 0;
  do {
    kernel.candidates(n, k.data(), k.size(), hits.data());
    sink += hits[0];
    ++batches;
    elapsed = seconds_since(start);
  } while (elapsed < min_seconds);
  return elapsed * 1e9 / static_cast<double>(batches * k.size());
}

struct measured_kernel {
  const char* label;
  const dmcheck::montgomery_kernel* kernel;
  const char* multiply;
  std::uint64_t (*rounds_of)(long);
  int chains;
  // The operations counted against that instruction: the kernel's multiplies, or for the
  // AVX2 kernel's second row its additions.
  unsigned (*per_squaring)(const dmcheck::montgomery_kernel&, std::uint32_t n);
};

unsigned multiplies(const dmcheck::montgomery_kernel& kernel, std::uint32_t n) {
  return kernel.multiplies_per_squaring == nullptr ? 0 : kernel.multiplies_per_squaring(n);
}

unsigned additions(const dmcheck::montgomery_kernel& kernel, std::uint32_t n) {
  return kernel.adds_per_squaring == nullptr ? 0 : kernel.adds_per_squaring(n);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace dmcheck;
  const double min_seconds = argc > 1 ? std::atof(argv[1]) : 0.1;
  std::vector<measured_kernel> kernels;
#if defined(__x86_64__)
  if (cpu_supports_ifma_kernel()) {
    kernels.push_back(
        {"ifma", &ifma_kernel(), "madd52 zmm", madd52_rounds, kMaddChains, multiplies});
  }
  if (cpu_supports_avx2_fma()) {
    kernels.push_back({"avx2", &avx2_kernel(), "fma ymm", fma_rounds, kMaddChains, multiplies});
    kernels.push_back({"avx2", &avx2_kernel(), "add ymm", add_rounds, kMaddChains, additions});
  }
  if (cpu_supports_mulx_kernel()) {
    kernels.push_back(
        {"mulx", &scalar_mulx_kernel(), "mulx", mulx_rounds, kScalarChains, multiplies});
  }
#endif
  kernels.push_back(
      {"portable", &scalar_portable_kernel(), "mul", mul_rounds, kScalarChains, multiplies});

  std::printf(
      "floor = multiplies per squaring x n / lanes / multiplies per ns (%d or %d chains);\n"
      "multiplier and kernel timed by turns, best of %d each\n",
      kMaddChains, kScalarChains, kRepeats);
  std::printf("%-9s %5s %-10s %6s %6s %8s %10s %10s %7s\n", "kernel", "n", "multiply", "per_sq",
              "lanes", "per_ns", "floor_ns", "kernel_ns", "ratio");
  std::uint64_t sink = 0;
  for (const auto& [label, kernel, multiply, rounds_of, chains, per_squaring] : kernels) {
    if (per_squaring(*kernel, 61) == 0) continue;
    for (std::uint32_t n : {61u, 89u, 127u, 521u}) {
      if (n > kernel->max_exponent) continue;
      const auto k = sieved_multipliers(8192, n);
      double multiplies_per_ns = 0, kernel_ns = 1e300;
      for (int r = 0; r < kRepeats; ++r) {
        multiplies_per_ns = std::max(multiplies_per_ns, per_ns(rounds_of, chains, sink));
        kernel_ns = std::min(kernel_ns, kernel_ns_per_term(*kernel, n, k, min_seconds, sink));
      }
      const unsigned operations = per_squaring(*kernel, n);
      const double floor_ns =
          static_cast<double>(operations) * n / kernel->lanes / multiplies_per_ns;
      std::printf("%-9s %5u %-10s %6u %6u %8.3f %10.1f %10.1f %6.2fx\n", label, n, multiply,
                  operations, kernel->lanes, multiplies_per_ns, floor_ns, kernel_ns,
                  kernel_ns / floor_ns);
    }
  }
  return sink == 0xdeadbeef ? 1 : 0;
}
