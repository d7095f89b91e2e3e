// cpu_probe: prints which of the instruction sets that matter to dmcheck's engines this CPU
// and its operating system support, as GCC's runtime reads CPUID and XGETBV, one "NAME 0|1" a
// line. The emulation test checks with it that an emulated CPU model is what it is taken for,
// independently of dmcheck's own detection.
#include <cstdio>

int main() {
  __builtin_cpu_init();
  std::printf("avx %d\n", __builtin_cpu_supports("avx") ? 1 : 0);
  std::printf("avx2 %d\n", __builtin_cpu_supports("avx2") ? 1 : 0);
  std::printf("avx512f %d\n", __builtin_cpu_supports("avx512f") ? 1 : 0);
  std::printf("avx512ifma %d\n", __builtin_cpu_supports("avx512ifma") ? 1 : 0);
  return 0;
}
