#include "common/cpu_features.hpp"

#include <sched.h>

#include <thread>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace dmcheck {

namespace {

constexpr std::uint32_t osxsave = 1u << 27;
// XMM (bit 1), YMM (2), opmask (5), upper ZMM0-15 (6) and ZMM16-31 (7) state enabled.
constexpr std::uint64_t zmm_state = 0xe6;
// XMM (bit 1) and YMM (2) state enabled.
constexpr std::uint64_t ymm_state = 0x6;
constexpr std::uint32_t fma = 1u << 12, avx = 1u << 28, avx2 = 1u << 5;
constexpr std::uint32_t bmi2 = 1u << 8, avx512f = 1u << 16, avx512dq = 1u << 17, adx = 1u << 19,
                        avx512ifma = 1u << 21, avx512bw = 1u << 30, avx512vl = 1u << 31;

bool has_all(std::uint32_t word, std::uint32_t bits) {
  return (word & bits) == bits;
}

}  // namespace

bool avx512_f_dq_bw_vl_usable(const cpu_id_words& words) {
  return has_all(words.leaf1_ecx, osxsave) && (words.xcr0 & zmm_state) == zmm_state &&
         has_all(words.leaf7_ebx, avx512f | avx512dq | avx512bw | avx512vl);
}

bool ifma_kernel_usable(const cpu_id_words& words) {
  return avx512_f_dq_bw_vl_usable(words) && has_all(words.leaf7_ebx, avx512ifma);
}

bool mulx_kernel_usable(const cpu_id_words& words) {
  return has_all(words.leaf7_ebx, bmi2 | adx);
}

bool avx2_usable(const cpu_id_words& words) {
  return has_all(words.leaf1_ecx, osxsave | avx) && (words.xcr0 & ymm_state) == ymm_state &&
         has_all(words.leaf7_ebx, avx2);
}

bool avx2_fma_usable(const cpu_id_words& words) {
  return avx2_usable(words) && has_all(words.leaf1_ecx, fma);
}

#if defined(__x86_64__)
namespace {

std::uint64_t read_xcr0() {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  // xgetbv by opcode, so this file needs no -mxsave.
  __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(low), "=d"(high) : "c"(0));
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

// xgetbv faults unless the OS set OSXSAVE, so XCR0 is read only then.
cpu_id_words read_cpu_id_words() {
  cpu_id_words words;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) words.leaf1_ecx = ecx;
  if (has_all(words.leaf1_ecx, osxsave)) words.xcr0 = read_xcr0();
  if (__get_cpuid_max(0, nullptr) >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    words.leaf7_ebx = ebx;
  }
  return words;
}

// CPUID traps to the hypervisor on virtual machines (microseconds), so ask once.
const cpu_id_words& this_cpu() {
  static const cpu_id_words words = read_cpu_id_words();
  return words;
}

}  // namespace

bool cpu_supports_avx512_f_dq_bw_vl() {
  return avx512_f_dq_bw_vl_usable(this_cpu());
}

bool cpu_supports_ifma_kernel() {
  return ifma_kernel_usable(this_cpu());
}

bool cpu_supports_mulx_kernel() {
  return mulx_kernel_usable(this_cpu());
}

bool cpu_supports_avx2() {
  return avx2_usable(this_cpu());
}

bool cpu_supports_avx2_fma() {
  return avx2_fma_usable(this_cpu());
}
#else
bool cpu_supports_avx512_f_dq_bw_vl() {
  return false;
}

bool cpu_supports_ifma_kernel() {
  return false;
}

bool cpu_supports_mulx_kernel() {
  return false;
}

bool cpu_supports_avx2() {
  return false;
}

bool cpu_supports_avx2_fma() {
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
