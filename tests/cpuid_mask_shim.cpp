// Preloaded by masked_cpu_test.sh: makes this x86-64 CPU look like one without some of its
// features, natively (qemu's TCG emulates no AVX-512, so a Skylake-X, AVX-512 without IFMA,
// can be had only this way). DMCHECK_TEST_CPUID_CLEAR (hex) names the bits of CPUID leaf 7
// subleaf 0's EBX to clear. Linux's CPUID faulting (arch_prctl ARCH_SET_CPUID, where the CPU
// offers it: /proc/cpuinfo's cpuid_fault; inherited by threads) turns each CPUID into a SIGSEGV,
// whose handler runs the real CPUID with faulting off for the moment and clears the bits in the
// answer. XGETBV is not touched: the OS state is the real one. Without the variable, or where
// faulting is refused, the process runs unchanged; the test checks that the bits are gone.
#include <asm/prctl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

std::uint32_t leaf7_ebx_clear = 0;

bool set_cpuid_enabled(bool enabled) {
  return ::syscall(SYS_arch_prctl, ARCH_SET_CPUID, enabled ? 1 : 0) == 0;
}

void on_segv(int signal, siginfo_t*, void* context) {
  auto& regs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  const auto* at = reinterpret_cast<const unsigned char*>(regs[REG_RIP]);
  if (at[0] != 0x0f || at[1] != 0xa2) {
    // A real fault: the default action, on return, as if no handler had been there.
    ::signal(signal, SIG_DFL);
    return;
  }
  std::uint32_t eax = static_cast<std::uint32_t>(regs[REG_RAX]);
  std::uint32_t ecx = static_cast<std::uint32_t>(regs[REG_RCX]);
  const std::uint32_t leaf = eax, subleaf = ecx;
  std::uint32_t ebx = 0, edx = 0;
  set_cpuid_enabled(true);
  __asm__ volatile("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
  set_cpuid_enabled(false);
  if (leaf == 7 && subleaf == 0) ebx &= ~leaf7_ebx_clear;
  regs[REG_RAX] = eax;
  regs[REG_RBX] = ebx;
  regs[REG_RCX] = ecx;
  regs[REG_RDX] = edx;
  regs[REG_RIP] += 2;
}

__attribute__((constructor)) void start_masking() {
  const char* clear = std::getenv("DMCHECK_TEST_CPUID_CLEAR");
  if (clear == nullptr) return;
  leaf7_ebx_clear = static_cast<std::uint32_t>(std::strtoul(clear, nullptr, 16));
  struct sigaction action {};
  action.sa_sigaction = on_segv;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGSEGV, &action, nullptr) != 0) return;
  set_cpuid_enabled(false);
}

}  // namespace
