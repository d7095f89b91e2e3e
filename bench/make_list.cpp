// make_list N COUNT [SEED]: writes COUNT terms of exponent N with random multipliers that
// pass the mod-8 filter (k = 0 or 1 mod 4), as a sieved candidate list holds them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make_list N COUNT [SEED]\n");
    return 2;
  }
  const unsigned long n = std::strtoul(argv[1], nullptr, 10);
  const unsigned long long count = std::strtoull(argv[2], nullptr, 10);
  std::mt19937_64 random(argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1);
  for (unsigned long long i = 0; i < count; ++i) {
    // Multipliers of up to 48 bits, the range searches reach today.
    std::uint64_t k = ((random() >> 16) & ~std::uint64_t{3}) + (random() & 1);
    if (k == 0) k = 4;
    std::printf("2*%llu*(2^%lu-1)+1\n", static_cast<unsigned long long>(k), n);
  }
  return std::fclose(stdout) == 0 ? 0 : 1;
}
