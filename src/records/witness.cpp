#include "records/witness.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>

#include "common/sha256.hpp"

namespace dmcheck {

unsigned witness_bits_for(k_bound length) {
  const auto high = static_cast<std::uint64_t>(length >> 64);
  const auto low = static_cast<std::uint64_t>(length);
  const unsigned log2 = high != 0 ? 64 : static_cast<unsigned>(std::bit_width(low)) - 1;
  return log2 > 13 ? log2 - 13 : 0;
}

std::string x64_text(std::uint64_t x64) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(x64));
  return text;
}

std::optional<std::uint64_t> parse_x64(std::string_view text) {
  if (text.size() != 16) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit && !(c >= 'a' && c <= 'f')) return std::nullopt;
    value = value << 4 | static_cast<std::uint64_t>(digit ? c - '0' : c - 'a' + 10);
  }
  return value;
}

std::uint64_t witness_key(std::string_view user) {
  if (user.empty()) return 0;
  const std::array<std::uint8_t, 32> digest = sha256(user);
  std::uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key = key << 8 | digest[i];
  return key;
}

void keep_witnesses(std::vector<witness>& witnesses, unsigned w, std::uint64_t key) {
  std::erase_if(witnesses, [w, key](const witness& s) { return !is_witness(s.x64, w, key); });
}

}  // namespace dmcheck
