// Random multipliers that pass the mod-8 filter, as a sieved list's would: the terms the
// kernel benchmarks time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

inline std::vector<std::uint64_t> sieved_multipliers(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> k(count);
  for (auto& value : k) {
    value = (random() >> 8) & ~std::uint64_t{3};
    value += random() & 1;  // k = 0 or 1 (mod 4): q = +-1 (mod 8)
    if (value == 0) value = 4;
  }
  return k;
}
