// The engine table's choices as pure functions of the instruction sets a machine has and the
// exponent, for machines this one is not (without IFMA, without BMI2, with part of AVX-512),
// against the rules written out by hand: auto takes IFMA up to n = 1285, else AVX2 with FMA in
// the ranges of exponents tuning.hpp names for it, else the scalar engine up to n = 639, else
// the reference engine; the scalar engine runs in mulx assembly where BMI2 and ADX both are. And on
// this machine, against what CPUID says through GCC's own __builtin_cpu_supports.
#include "engines/engine_table.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "common/tuning.hpp"
#include "engines/engine.hpp"
#include "engines/kernel.hpp"

namespace dmcheck {
namespace {

constexpr isa_set avx512_all =
    isa_avx512f | isa_avx512dq | isa_avx512bw | isa_avx512vl | isa_avx512ifma;
constexpr isa_set mulx_pair = isa_bmi2 | isa_adx;
constexpr isa_set everything = avx512_all | mulx_pair | isa_avx2 | isa_fma;

constexpr engine_name automatic = engine_name::automatic;
constexpr engine_name reference = engine_name::reference;
constexpr engine_name scalar = engine_name::scalar;
constexpr engine_name ifma = engine_name::ifma;
constexpr engine_name avx2 = engine_name::avx2;
constexpr isa_set avx2_pair = isa_avx2 | isa_fma;

// Auto's rule for the avx2 engine, read from tuning.hpp's ranges (first, last).
bool auto_takes_avx2(std::uint32_t n) {
  const auto& ranges = tuning::avx2_auto_exponents;
  for (std::size_t i = 0; i + 1 < std::size(ranges); i += 2) {
    if (n >= ranges[i] && n <= ranges[i + 1]) return true;
  }
  return false;
}

// Each range's ends and the exponents just outside them.
std::vector<std::uint32_t> avx2_range_edges() {
  std::vector<std::uint32_t> out;
  for (std::uint32_t n : tuning::avx2_auto_exponents) {
    for (std::uint32_t near : {n - 1, n, n + 1}) {
      if (near >= 2 && near <= 639) out.push_back(near);
    }
  }
  return out;
}

struct serving_case {
  const char* machine;
  isa_set available;
  engine_name requested;
  std::uint32_t n;
  engine_name expected;
};

TEST(EngineTable, ServingEngineFollowsTheMachineAndTheExponent) {
  std::vector<serving_case> cases = {
      // No extension at all, or only BMI2 and ADX: the scalar engine to n = 639.
      {"base", 0, automatic, 0, reference},
      {"base", 0, automatic, 1, reference},
      {"base", 0, automatic, 2, scalar},
      {"base", 0, automatic, 61, scalar},
      {"base", 0, automatic, 639, scalar},
      {"base", 0, automatic, 640, reference},
      {"base", 0, automatic, 1285, reference},
      {"base", 0, automatic, 0xffffffffu, reference},
      {"mulx", mulx_pair, automatic, 127, scalar},
      {"mulx", mulx_pair, automatic, 640, reference},
      // AVX2 without FMA, or FMA without AVX2, is not enough.
      {"avx2 alone", isa_avx2 | mulx_pair, automatic, 61, scalar},
      {"fma alone", isa_fma | mulx_pair, automatic, 61, scalar},
      {"avx2 alone", isa_avx2, avx2, 61, reference},
      {"base", 0, avx2, 61, reference},
      {"avx512", avx512_all, automatic, 1286, reference},
      {"avx512", avx512_all, automatic, 1, reference},
      {"all", everything, automatic, 4000, reference},
      // Part of AVX-512 is not enough: each of the five missing leaves the scalar engine.
      {"no ifma", avx512_all & ~isa_avx512ifma, automatic, 61, scalar},
      {"no f", avx512_all & ~isa_avx512f, automatic, 61, scalar},
      {"no dq", avx512_all & ~isa_avx512dq, automatic, 61, scalar},
      {"no bw", avx512_all & ~isa_avx512bw, automatic, 61, scalar},
      {"no vl", everything & ~isa_avx512vl, automatic, 1000, reference},
      // A named engine serves its own exponents only, and never auto's others.
      {"all", everything, scalar, 61, scalar},
      {"all", everything, scalar, 640, reference},
      {"all", everything, scalar, 1, reference},
      {"all", everything, ifma, 1286, reference},
      {"all", everything, reference, 61, reference},
      {"base", 0, reference, 2, reference},
      {"base", 0, ifma, 61, reference},
      // The device engine serves its exponents on any CPU when asked for, and auto never
      // takes it.
      {"base", 0, engine_name::opencl, 1, reference},
      {"base", 0, engine_name::opencl, 2, engine_name::opencl},
      {"all", everything, engine_name::opencl, 639, engine_name::opencl},
      {"all", everything, engine_name::opencl, 640, reference},
      {"base", 0, engine_name::opencl, 0xffffffffu, reference},
  };
#if defined(__x86_64__)
  // IFMA first, wherever it serves; then AVX2 with FMA in its tuned ranges, then scalar.
  std::vector<serving_case> x86 = {
      {"avx512", avx512_all, automatic, 2, ifma},
      {"avx512", avx512_all, automatic, 639, ifma},
      {"avx512", avx512_all, automatic, 1285, ifma},
      {"all", everything, automatic, 521, ifma},
      {"all", everything, automatic, 61, ifma},
      {"all", everything, automatic, 127, ifma},
      {"all", everything, ifma, 1285, ifma},
      {"all", everything, avx2, 61, avx2},
      {"all", everything, avx2, 639, avx2},
      {"all", everything, avx2, 640, reference},
      {"all", everything, avx2, 1, reference},
      {"avx2", avx2_pair, automatic, 1, reference},
      {"avx2", avx2_pair | mulx_pair, automatic, 640, reference},
      {"no ifma", everything & ~isa_avx512ifma, automatic, 127, avx2},
      {"no bw", everything & ~isa_avx512bw, automatic, 127, avx2},
      {"no ifma", everything & ~isa_avx512ifma, automatic, 1285, reference},
  };
  // Without IFMA, auto takes avx2 in its ranges and scalar between them.
  for (std::uint32_t n : avx2_range_edges()) {
    x86.push_back(
        {"avx2", avx2_pair | mulx_pair, automatic, n, auto_takes_avx2(n) ? avx2 : scalar});
    x86.push_back({"avx2 and ifma", everything, automatic, n, ifma});
  }
#else
  // A build without the IFMA and AVX2 kernels serves nothing with them.
  const std::vector<serving_case> x86 = {
      {"avx512", avx512_all, automatic, 61, scalar},
      {"avx512", avx512_all, ifma, 61, reference},
      {"avx2", avx2_pair, automatic, 61, scalar},
      {"avx2", avx2_pair, avx2, 61, reference},
      {"no bw", everything & ~isa_avx512bw, automatic, 127, scalar},
  };
#endif
  cases.insert(cases.end(), x86.begin(), x86.end());
  for (const serving_case& c : cases) {
    EXPECT_STREQ(to_string(engine_serving_with(c.available, c.requested, c.n)),
                 to_string(c.expected))
        << c.machine << ": " << to_string(c.requested) << " at n=" << c.n;
  }
}

struct variant_case {
  const char* machine;
  isa_set available;
  engine_name engine;
  kernel_accessor expected;
};

TEST(EngineTable, KernelIsTheFirstVariantTheMachineRuns) {
  std::vector<variant_case> cases = {
      {"base", 0, scalar, scalar_portable_kernel},
      {"avx512", avx512_all, scalar, scalar_portable_kernel},
      {"reference", everything, reference, nullptr},
      {"auto", everything, automatic, nullptr},
      {"base", 0, ifma, nullptr},
      {"base", 0, avx2, nullptr},
      {"avx2 alone", isa_avx2, avx2, nullptr},
      {"fma alone", isa_fma, avx2, nullptr},
  };
#if defined(__x86_64__)
  const std::vector<variant_case> x86 = {
      {"bmi2 alone", isa_bmi2, scalar, scalar_portable_kernel},
      {"adx alone", isa_adx, scalar, scalar_portable_kernel},
      {"mulx", mulx_pair, scalar, scalar_mulx_kernel},
      {"all", everything, scalar, scalar_mulx_kernel},
      {"avx512", avx512_all, ifma, ifma_kernel},
      {"no ifma", avx512_all & ~isa_avx512ifma, ifma, nullptr},
      {"no bw", avx512_all & ~isa_avx512bw, ifma, nullptr},
      {"avx2", avx2_pair, avx2, avx2_kernel},
      {"all", everything, avx2, avx2_kernel},
  };
  cases.insert(cases.end(), x86.begin(), x86.end());
#endif
  for (const variant_case& c : cases) {
    EXPECT_EQ(kernel_accessor_with(c.available, c.engine), c.expected)
        << c.machine << ": " << to_string(c.engine);
  }
}

// This machine, as GCC's runtime sees its CPUID and XGETBV (not cpu_features).
TEST(EngineTable, ThisMachineGetsTheKernelsItsCpuHas) {
  const montgomery_kernel* fast_scalar = &scalar_portable_kernel();
  const montgomery_kernel* fast_ifma = nullptr;
  const montgomery_kernel* fast_avx2 = nullptr;
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    fast_avx2 = &avx2_kernel();
  }
  if (__builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx")) {
    fast_scalar = &scalar_mulx_kernel();
  }
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512ifma")) {
    fast_ifma = &ifma_kernel();
  }
#endif
  const bool has_ifma = fast_ifma != nullptr;
  const bool has_avx2 = fast_avx2 != nullptr;
  EXPECT_EQ(&scalar_kernel(), fast_scalar);
  EXPECT_EQ(engine_runs_here(ifma), has_ifma);
  EXPECT_EQ(engine_runs_here(avx2), has_avx2);
  std::vector<engine_name> expected_runnable = {reference, scalar};
  if (has_avx2) expected_runnable.push_back(avx2);
  if (has_ifma) expected_runnable.push_back(ifma);
  EXPECT_EQ(engines_runnable_here(), expected_runnable);
  std::vector<std::uint32_t> exponents = {1u, 2u, 13u, 61u, 127u, 639u, 640u, 1285u, 1286u};
  for (std::uint32_t n : avx2_range_edges()) exponents.push_back(n);
  for (std::uint32_t n : exponents) {
    const montgomery_kernel* by_scalar = n >= 2 && n <= 639 ? fast_scalar : nullptr;
    const montgomery_kernel* by_avx2 = n >= 2 && n <= 639 ? fast_avx2 : nullptr;
    const montgomery_kernel* by_ifma = n >= 2 && n <= 1285 ? fast_ifma : nullptr;
    const montgomery_kernel* by_auto = by_ifma != nullptr                         ? by_ifma
                                       : by_avx2 != nullptr && auto_takes_avx2(n) ? by_avx2
                                                                                  : by_scalar;
    EXPECT_EQ(select_kernel(automatic, n), by_auto) << n;
    EXPECT_EQ(select_kernel(scalar, n), by_scalar) << n;
    EXPECT_EQ(select_kernel(reference, n), nullptr) << n;
    if (has_ifma) {
      EXPECT_EQ(select_kernel(ifma, n), by_ifma) << n;
    }
    if (has_avx2) {
      EXPECT_EQ(select_kernel(avx2, n), by_avx2) << n;
    }
  }
}

// Every kernel of the table that runs here serves exactly its entry's exponents, at the width
// the entry gives verify for computers that cannot run it.
TEST(EngineTable, EachRunnableKernelServesItsEntrysExponentsAtItsWidth) {
  for (const engine_entry& entry : engine_table()) {
    for (const kernel_variant& variant : entry.variants) {
      const isa_set needs = entry.needs | variant.needs;
      if (variant.kernel == nullptr || (isa_here() & needs) != needs) continue;
      const montgomery_kernel& kernel = variant.kernel();
      SCOPED_TRACE(kernel.name);
      EXPECT_EQ(entry.min_exponent, 1u);
      EXPECT_EQ(kernel.max_exponent, entry.max_exponent);
      ASSERT_NE(entry.record_bits, nullptr);
      for (std::uint32_t n = 1; n <= kernel.max_exponent; ++n) {
        ASSERT_EQ(kernel.montgomery_bits(n), entry.record_bits(n)) << "n=" << n;
      }
    }
  }
}

// Each name is spelt once and read back as itself; nothing near one is taken for it.
TEST(EngineTable, NamesAreDistinctAndReadBackExactly) {
  std::set<std::string> seen;
  for (const engine_entry& entry : engine_table()) {
    EXPECT_TRUE(seen.insert(entry.text).second) << entry.text;
    EXPECT_EQ(parse_engine_name(entry.text), entry.name) << entry.text;
    EXPECT_STREQ(to_string(entry.name), entry.text);
    EXPECT_EQ(&entry_of(entry.name), &entry);
  }
  for (engine_name engine : {automatic, reference, scalar, avx2, ifma, engine_name::opencl}) {
    EXPECT_EQ(entry_of(engine).name, engine) << to_string(engine);
  }
  for (const char* near : {"", "IFMA", "Scalar", " ifma", "ifma ", "auto2", "ref", "ifma,scalar",
                           "AVX2", "avx", "avx2 "}) {
    EXPECT_EQ(parse_engine_name(near), std::nullopt) << "'" << near << "'";
  }
}

// The lists users read, word for word as dmcheck has always printed them.
TEST(EngineTable, ListsNameEveryEngineInTheTablesOrder) {
  EXPECT_EQ(engine_choices(choice_style::bare), "auto, reference, scalar, avx2, ifma, opencl");
  EXPECT_EQ(engine_choices(choice_style::with_default),
            "auto (default), reference, scalar, avx2, ifma, opencl");
  EXPECT_EQ(engine_choices(choice_style::with_notes),
            "auto (default), reference (plain GMP, the double-check), scalar, avx2 (AVX2 and FMA), "
            "ifma (AVX-512 IFMA), opencl (a GPU or other OpenCL device)");
  EXPECT_EQ(engines_with_widths(), "reference, scalar, avx2, ifma and opencl");
}

}  // namespace
}  // namespace dmcheck
