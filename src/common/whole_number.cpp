#include "common/whole_number.hpp"

#include <string>

namespace dmcheck {
namespace {

// Decimal digits only (leading zeros too: "007" is 7), at most 2^64.
std::optional<k_bound> parse_decimal(std::string_view text) {
  return dmcheck::parse_decimal(text, two_to_64, leading_zeros::allowed);
}

}  // namespace

std::optional<k_bound> parse_whole_number(std::string_view text) {
  // A*2^B or 2^B
  if (const std::size_t caret = text.find('^'); caret != std::string_view::npos) {
    std::string_view base = text.substr(0, caret);
    k_bound factor = 1;
    if (const std::size_t star = base.find('*'); star != std::string_view::npos) {
      const auto a = parse_decimal(base.substr(0, star));
      if (!a) return std::nullopt;
      factor = *a;
      base = base.substr(star + 1);
    }
    const auto power = parse_decimal(text.substr(caret + 1));
    if (base != "2" || !power || *power > 64) return std::nullopt;
    const k_bound value = factor << static_cast<unsigned>(*power);
    // Shifted back, a value that overflowed 128 bits would not match.
    if (factor != 0 && (value >> static_cast<unsigned>(*power)) != factor) return std::nullopt;
    if (value > two_to_64) return std::nullopt;
    return value;
  }
  // AeB, where A may have a fraction (2.2e17) as long as the whole is an integer.
  if (const std::size_t e = text.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view whole = text.substr(0, e);
    std::string_view fraction;
    if (const std::size_t point = whole.find('.'); point != std::string_view::npos) {
      fraction = whole.substr(point + 1);
      whole = whole.substr(0, point);
      while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    }
    // A needs a digit that counts: "e5" is not 0e5, and ".0e5" is not read as 0.
    if (whole.empty() && fraction.empty()) return std::nullopt;
    const auto power = parse_decimal(text.substr(e + 1));
    if (!power || *power > 40 || fraction.size() > *power) return std::nullopt;
    std::string digits(whole);
    digits += fraction;
    const auto a = parse_decimal(digits);
    if (!a) return std::nullopt;
    k_bound value = *a;
    for (k_bound i = fraction.size(); i < *power && value != 0; ++i) {
      value *= 10;
      if (value > two_to_64) return std::nullopt;
    }
    return value;
  }
  return parse_decimal(text);
}

std::optional<std::uint32_t> parse_exponent(std::string_view text) {
  const auto n = parse_whole_number(text);
  if (!n || *n < 2 || *n > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::string invalid_exponent_reason(std::string_view text) {
  return "invalid exponent N '" + std::string(text) + "' (from 2 to 4294967295)";
}

std::optional<std::uint64_t> parse_bit_level(std::string_view text) {
  const auto level = parse_decimal(text);
  if (!level || *level > UINT64_MAX) return std::nullopt;
  return static_cast<std::uint64_t>(*level);
}

std::string invalid_bit_level_reason(std::string_view text) {
  return "invalid bit level '" + std::string(text) + "' (a whole number)";
}

}  // namespace dmcheck
