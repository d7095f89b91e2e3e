// Per-term cost of each engine this CPU can run, side by side with the GMP reference, in one
// run. Terms are random multipliers that pass the mod-8 filter, as a sieved list's would.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engines/divisor_test.hpp"
#include "engines/engine.hpp"
#include "engines/kernel.hpp"
#include "sieved_multipliers.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

// Repeats the measurement until it has run for at least min_seconds; returns ns per term.
template <typename F>
double ns_per_term(std::size_t terms, double min_seconds, F&& run) {
  std::size_t rounds = 0;
  const auto start = clock_type::now();
  double elapsed = 0;
  do {
    run();
    ++rounds;
    elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
  } while (elapsed < min_seconds);
  return elapsed * 1e9 / static_cast<double>(rounds * terms);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace dmcheck;
  const double min_seconds = argc > 1 ? std::atof(argv[1]) : 0.3;
  std::vector<std::uint32_t> exponents{61, 89, 127, 521, 607};
  std::vector<const montgomery_kernel*> kernels;
  std::vector<const char*> labels;
  for (engine_name engine : engines_runnable_here()) {
    if (engine == engine_name::reference) continue;
    kernels.push_back(select_kernel(engine, 2));
    labels.push_back(kernels.back()->name);
    // Where the scalar engine runs a CPU-specific variant, the portable one beside it.
    if (engine == engine_name::scalar && kernels.back() != &scalar_portable_kernel()) {
      kernels.push_back(&scalar_portable_kernel());
      labels.push_back("portable");
    }
  }
  std::printf("%6s %14s", "n", "reference ns");
  for (const char* label : labels) std::printf(" %12s ns %8s", label, "ratio");
  std::printf("\n");
  std::uint64_t sink = 0;
  for (std::uint32_t n : exponents) {
    const std::size_t reference_terms = n > 300 ? 64 : 2048;
    const auto k = sieved_multipliers(8192, n);
    divisor_test reference;
    reference.setup(n);
    const double reference_ns = ns_per_term(reference_terms, min_seconds, [&] {
      for (std::size_t i = 0; i < reference_terms; ++i) sink += reference.divides(k[i]);
    });
    std::printf("%6u %14.1f", n, reference_ns);
    for (const auto* kernel : kernels) {
      if (n > kernel->max_exponent) {
        std::printf(" %15s %8s", "-", "-");
        continue;
      }
      std::vector<std::uint8_t> hits(k.size());
      const double kernel_ns = ns_per_term(k.size(), min_seconds, [&] {
        kernel->candidates(n, k.data(), k.size(), hits.data());
        sink += hits[0];
      });
      std::printf(" %15.1f %7.1fx", kernel_ns, reference_ns / kernel_ns);
    }
    std::printf("\n");
  }
  return sink == 0xdeadbeef ? 1 : 0;
}
