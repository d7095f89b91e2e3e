#include "common/k_bound.hpp"

namespace dmcheck {

std::string to_decimal(k_bound value) {
  char digits[40];
  char* end = digits + sizeof digits;
  char* at = end;
  do {
    *--at = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  return std::string(at, end);
}

// Built by appending: GCC 12 warns (-Wrestrict, a false positive) about "[" + a std::string.
std::string range_text(k_bound begin, k_bound end) {
  std::string text = "[";
  text += to_decimal(begin);
  text += ", ";
  text += to_decimal(end);
  text += ")";
  return text;
}

std::optional<k_bound> parse_decimal(std::string_view text, k_bound limit, leading_zeros zeros) {
  if (text.empty()) return std::nullopt;
  if (zeros == leading_zeros::refused && text.size() > 1 && text[0] == '0') return std::nullopt;
  k_bound value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checked at every digit: value stays at most 10 * 2^64 + 9, far inside 128 bits.
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > limit) return std::nullopt;
  }
  return value;
}

}  // namespace dmcheck
