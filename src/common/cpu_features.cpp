#include "common/cpu_features.hpp"

#include <sched.h>

#include <thread>

#if defined(__x86_64__)
#include <cpuid.h>

#include <cstdint>
#endif

namespace dmcheck {

#if defined(__x86_64__)
namespace {

std::uint64_t read_xcr0() {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  // xgetbv by opcode, so this file needs no -mxsave.
  __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(low), "=d"(high) : "c"(0));
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

bool detect_ifma_kernel_support() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool osxsave = (ecx & (1u << 27)) != 0;
  if (!osxsave) return false;
  // XMM (bit 1), YMM (2), opmask (5), upper ZMM0-15 (6) and ZMM16-31 (7) state enabled.
  constexpr std::uint64_t zmm_state = 0xe6;
  if ((read_xcr0() & zmm_state) != zmm_state) return false;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  // F, DQ, IFMA, BW and VL: the extensions the IFMA kernel's file is compiled for.
  constexpr unsigned required = (1u << 16) | (1u << 17) | (1u << 21) | (1u << 30) | (1u << 31);
  return (ebx & required) == required;
}

bool detect_mulx_kernel_support() {
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  constexpr unsigned bmi2 = 1u << 8, adx = 1u << 19;
  return (ebx & (bmi2 | adx)) == (bmi2 | adx);
}

}  // namespace

// CPUID traps to the hypervisor on virtual machines (microseconds), so ask once.
bool cpu_supports_ifma_kernel() {
  static const bool supported = detect_ifma_kernel_support();
  return supported;
}

bool cpu_supports_mulx_kernel() {
  static const bool supported = detect_mulx_kernel_support();
  return supported;
}
#else
bool cpu_supports_ifma_kernel() {
  return false;
}

bool cpu_supports_mulx_kernel() {
  return false;
}
#endif

// sched_getaffinity, not the machine's count: a taskset or batch-system share is respected.
unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

}  // namespace dmcheck
