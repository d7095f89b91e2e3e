// What the processor and operating system let this process run.
#pragma once

namespace dmcheck {

// AVX-512 F, DQ, BW, VL and IFMA reported by CPUID, and XGETBV showing the OS saves the
// opmask and full 512-bit register state on context switches. False on non-x86-64 builds.
bool cpu_supports_ifma_kernel();

// BMI2 (mulx, shlx, shrx) and ADX (adcx, adox) reported by CPUID. False on non-x86-64 builds.
bool cpu_supports_mulx_kernel();

// The CPUs this process may run on (a batch system's or taskset's share), at least one.
unsigned usable_cpus();

}  // namespace dmcheck
