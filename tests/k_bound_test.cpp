// Range ends and their decimal text: the parser's rules at their edges (leading zeros in each
// mode, the limit, text far past 128 bits), and to_decimal against GMP's decimal digits.
#include "common/k_bound.hpp"

#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace dmcheck {
namespace {

const k_bound max_u64 = UINT64_MAX;
const k_bound two_64 = max_u64 + 1;

// v in decimal, by GMP.
std::string gmp_decimal(k_bound v) {
  mpz_t z;
  mpz_init_set_ui(z, static_cast<unsigned long>(v >> 64));
  mpz_mul_2exp(z, z, 64);
  mpz_add_ui(z, z, static_cast<unsigned long>(v & max_u64));
  const std::unique_ptr<char, void (*)(void*)> text(mpz_get_str(nullptr, 10, z), std::free);
  mpz_clear(z);
  return text.get();
}

TEST(ParseDecimal, RulesAtTheEdges) {
  struct decimal_case {
    std::string text;
    k_bound limit;
    std::optional<k_bound> refusing_zeros;  // with leading_zeros::refused
    std::optional<k_bound> allowing_zeros;  // with leading_zeros::allowed
  };
  const std::optional<k_bound> none;
  const std::vector<decimal_case> cases = {
      {"0", two_64, 0, 0},
      {"7", two_64, 7, 7},
      {"", two_64, none, none},
      {"00", two_64, none, 0},
      {"007", two_64, none, 7},
      {std::string(200, '0') + "1", two_64, none, 1},  // any length of zeros
      {"18446744073709551615", max_u64, max_u64, max_u64},
      {"18446744073709551616", max_u64, none, none},
      {"18446744073709551616", two_64, two_64, two_64},
      {"018446744073709551616", two_64, none, two_64},
      {"18446744073709551617", two_64, none, none},
      {"4294967295", UINT32_MAX, UINT32_MAX, UINT32_MAX},
      {"4294967296", UINT32_MAX, none, none},
      {"0", 0, 0, 0},
      {"1", 0, none, none},
      // 2^128 + 5: a parser that let the value wrap in 128 bits would read 5.
      {"340282366920938463463374607431768211461", two_64, none, none},
      {std::string(100, '9'), two_64, none, none},
      {"+1", two_64, none, none},
      {"-1", two_64, none, none},
      {" 1", two_64, none, none},
      {"1 ", two_64, none, none},
      {"1.0", two_64, none, none},
      {"1e3", two_64, none, none},
      {"0x10", two_64, none, none},
      {std::string("1\0", 2), two_64, none, none},
  };
  for (const decimal_case& c : cases) {
    EXPECT_EQ(parse_decimal(c.text, c.limit, leading_zeros::refused), c.refusing_zeros) << c.text;
    EXPECT_EQ(parse_decimal(c.text, c.limit, leading_zeros::allowed), c.allowing_zeros) << c.text;
  }
}

// Random values up to 2^64, of every length of digits: GMP's text, read back as written.
TEST(ToDecimal, IsGmpsDecimalAndReadsBack) {
  std::mt19937_64 random(4620);
  std::vector<k_bound> values = {0, 1, 9, 10, max_u64, two_64};
  for (int i = 0; i < 5000; ++i) values.push_back(random() >> (random() % 64));
  for (k_bound v : values) {
    const std::string text = to_decimal(v);
    ASSERT_EQ(text, gmp_decimal(v));
    EXPECT_EQ(parse_decimal(text, two_64, leading_zeros::refused), std::optional<k_bound>(v))
        << text;
  }
}

TEST(RangeText, IsHalfOpenInDecimal) {
  EXPECT_EQ(range_text(0, two_64), "[0, 18446744073709551616)");
  EXPECT_EQ(range_text(max_u64, two_64), "[18446744073709551615, 18446744073709551616)");
  EXPECT_EQ(range_text(5, 10), "[5, 10)");
}

}  // namespace
}  // namespace dmcheck
