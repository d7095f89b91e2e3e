#include "records/witness.hpp"

#include <algorithm>
#include <bit>

namespace dmcheck {

unsigned witness_bits_for(k_bound length) {
  const auto high = static_cast<std::uint64_t>(length >> 64);
  const auto low = static_cast<std::uint64_t>(length);
  const unsigned log2 = high != 0 ? 64 : static_cast<unsigned>(std::bit_width(low)) - 1;
  return log2 > 13 ? log2 - 13 : 0;
}

void keep_witnesses(std::vector<witness>& witnesses, unsigned w) {
  std::erase_if(witnesses, [w](const witness& s) { return !is_witness(s.x64, w); });
}

}  // namespace dmcheck
