// Which code each CPU may run, from its CPUID and XGETBV words: processors' feature sets as
// the vendors' manuals list them, and this CPU's answers against GCC's own reading of it.
#include "common/cpu_features.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dmcheck {
namespace {

// Bit numbers of CPUID leaf 7 subleaf 0's EBX and leaf 1's ECX, from Intel's manual.
constexpr std::uint32_t bit(unsigned n) {
  return std::uint32_t{1} << n;
}
constexpr std::uint32_t avx2 = bit(5), bmi2 = bit(8), f = bit(16), dq = bit(17), adx = bit(19),
                        ifma = bit(21), pf = bit(26), er = bit(27), cd = bit(28), bw = bit(30),
                        vl = bit(31);
// Leaf 1's ECX: OSXSAVE, AVX.
constexpr std::uint32_t osxsave = bit(27), avx_bit = bit(28);
// XCR0: x87, SSE, AVX; then opmask, ZMM0-15's upper halves, ZMM16-31.
constexpr std::uint64_t avx_state = 0x7, zmm_state = 0x7 | 0xe0;

struct cpu_case {
  std::string name;
  cpu_id_words words;
  bool avx512_loops, ifma, mulx, avx2_loops;
};

TEST(CpuFeatures, EachCodePathNeedsAllItsFlagsAndTheRegisterState) {
  const std::vector<cpu_case> cases{
      {"Nehalem", {0, 0, 0}, false, false, false, false},
      {"Sandy Bridge (AVX, no AVX2)",
       {osxsave | avx_bit, 0, avx_state},
       false,
       false,
       false,
       false},
      {"Haswell", {osxsave | avx_bit, avx2 | bmi2, avx_state}, false, false, false, true},
      {"Haswell, OS without YMM state",
       {osxsave | avx_bit, avx2 | bmi2, 0x3},
       false,
       false,
       false,
       false},
      {"Haswell, no OSXSAVE", {0, avx2 | bmi2, 0}, false, false, false, false},
      {"Broadwell", {osxsave | avx_bit, avx2 | bmi2 | adx, avx_state}, false, false, true, true},
      {"Knights Landing",
       {osxsave | avx_bit, avx2 | f | cd | er | pf | bmi2 | adx, zmm_state},
       false,
       false,
       true,
       true},
      {"Skylake-X",
       {osxsave | avx_bit, avx2 | f | dq | cd | bw | vl | bmi2 | adx, zmm_state},
       true,
       false,
       true,
       true},
      {"Ice Lake",
       {osxsave | avx_bit, avx2 | f | dq | ifma | cd | bw | vl | bmi2 | adx, zmm_state},
       true,
       true,
       true,
       true},
      {"Ice Lake, OS without AVX-512 state",
       {osxsave | avx_bit, avx2 | f | dq | ifma | cd | bw | vl | bmi2 | adx, avx_state},
       false,
       false,
       true,
       true},
      {"Ice Lake, opmask but no upper ZMM state",
       {osxsave | avx_bit, f | dq | ifma | cd | bw | vl, avx_state | 0x20},
       false,
       false,
       false,
       false},
      {"Ice Lake, no OSXSAVE",
       {0, avx2 | f | dq | ifma | cd | bw | vl, 0},
       false,
       false,
       false,
       false},
      {"IFMA but no BW",
       {osxsave | avx_bit, f | dq | ifma | vl, zmm_state},
       false,
       false,
       false,
       false},
      {"F, BW, VL but no DQ",
       {osxsave | avx_bit, f | bw | vl, zmm_state},
       false,
       false,
       false,
       false},
      {"F, DQ, BW but no VL",
       {osxsave | avx_bit, f | dq | bw | ifma, zmm_state},
       false,
       false,
       false,
       false},
      {"ADX but no BMI2", {osxsave | avx_bit, adx, avx_state}, false, false, false, false},
      {"AVX2 but no AVX bit", {osxsave, avx2 | bmi2, avx_state}, false, false, false, false},
  };
  for (const cpu_case& c : cases) {
    EXPECT_EQ(avx512_f_dq_bw_vl_usable(c.words), c.avx512_loops) << c.name;
    EXPECT_EQ(ifma_kernel_usable(c.words), c.ifma) << c.name;
    EXPECT_EQ(mulx_kernel_usable(c.words), c.mulx) << c.name;
    EXPECT_EQ(avx2_usable(c.words), c.avx2_loops) << c.name;
  }
}

// AVX2 (leaf 7 EBX bit 5), FMA (leaf 1 ECX bit 12), AVX (ECX bit 28), OSXSAVE and the OS
// saving the SSE and AVX state (XCR0 bits 1 and 2), each needed.
TEST(CpuFeatures, Avx2KernelNeedsAvxAvx2FmaAndTheYmmState) {
  constexpr std::uint32_t avx2 = bit(5), fma = bit(12), avx = bit(28);
  struct case_words {
    std::string name;
    cpu_id_words words;
    bool usable;
  };
  const std::vector<case_words> cases{
      {"Nehalem", {0, 0, 0}, false},
      {"Sandy Bridge (AVX, no FMA or AVX2)", {osxsave | avx, 0, avx_state}, false},
      {"Piledriver (AVX and FMA, no AVX2)", {osxsave | avx | fma, 0, avx_state}, false},
      {"Haswell", {osxsave | avx | fma, avx2 | bmi2, avx_state}, true},
      {"Zen 4",
       {osxsave | avx | fma, avx2 | bmi2 | adx | f | dq | ifma | bw | vl, zmm_state},
       true},
      {"Haswell, OS without AVX state", {osxsave | avx | fma, avx2 | bmi2, 0x3}, false},
      {"Haswell, YMM but no SSE state", {osxsave | avx | fma, avx2 | bmi2, 0x5}, false},
      {"Haswell, no OSXSAVE", {avx | fma, avx2 | bmi2, 0}, false},
      {"AVX2 and FMA without the AVX bit", {osxsave | fma, avx2, avx_state}, false},
      {"AVX2 without FMA", {osxsave | avx, avx2, avx_state}, false},
  };
  for (const case_words& c : cases) EXPECT_EQ(avx2_fma_usable(c.words), c.usable) << c.name;
}

#if defined(__x86_64__)
// GCC's runtime checks XGETBV for the AVX and AVX-512 state as well.
TEST(CpuFeatures, ThisCpuAsGccReadsIt) {
  __builtin_cpu_init();
  const bool loops = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                     __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
  EXPECT_EQ(cpu_supports_avx512_f_dq_bw_vl(), loops);
  EXPECT_EQ(cpu_supports_ifma_kernel(), loops && __builtin_cpu_supports("avx512ifma"));
  EXPECT_EQ(cpu_supports_mulx_kernel(),
            __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx"));
  EXPECT_EQ(cpu_supports_avx2(), __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(cpu_supports_avx2_fma(),
            __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
}
#endif

}  // namespace
}  // namespace dmcheck
