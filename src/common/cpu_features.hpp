// What the processor and operating system let this process run.
#pragma once

#include <cstdint>

namespace dmcheck {

// The words of CPUID and XGETBV that the checks below read, so that each check is a plain
// function of them: leaf 1's ECX (bit 12 FMA, 27 OSXSAVE, 28 AVX), leaf 7 subleaf 0's EBX
// (bit 5 AVX2, 8 BMI2, 16 AVX-512F, 17 DQ, 19 ADX, 21 IFMA, 30 BW, 31 VL; zero where leaf 7
// is missing) and XCR0 (zero unless OSXSAVE is set).
struct cpu_id_words {
  std::uint32_t leaf1_ecx = 0;
  std::uint32_t leaf7_ebx = 0;
  std::uint64_t xcr0 = 0;
};

// AVX-512 F, DQ, BW and VL, and the OS saving the opmask and full 512-bit register state on
// context switches: what the sieve's AVX-512 loops are compiled for (Skylake-X on).
bool avx512_f_dq_bw_vl_usable(const cpu_id_words& words);
// Those and IFMA: what the IFMA kernel is compiled for (Ice Lake, Zen 4 on).
bool ifma_kernel_usable(const cpu_id_words& words);
// BMI2 (mulx, shlx, shrx) and ADX (adcx, adox).
bool mulx_kernel_usable(const cpu_id_words& words);
// AVX and AVX2, and the OS saving the XMM and YMM register state (XCR0 bits 1 and 2): what
// the sieve's AVX2 loops are compiled for (Haswell, Zen 1 on).
bool avx2_usable(const cpu_id_words& words);
// Those and FMA: what the AVX2 kernel is compiled for.
bool avx2_fma_usable(const cpu_id_words& words);

// This CPU's answers to the checks above, read once. False on non-x86-64 builds.
bool cpu_supports_avx512_f_dq_bw_vl();
bool cpu_supports_ifma_kernel();
bool cpu_supports_mulx_kernel();
bool cpu_supports_avx2();
bool cpu_supports_avx2_fma();

// The CPUs this process may run on (a batch system's or taskset's share), at least one.
unsigned usable_cpus();

}  // namespace dmcheck
