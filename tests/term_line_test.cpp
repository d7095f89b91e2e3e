#include "term_line.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dmcheck {
namespace {

struct line_case {
  std::string read;
  line_kind kind;
  std::uint64_t k = 0;
  std::uint32_t n = 0;
};

void PrintTo(const line_case& c, std::ostream* os) {
  *os << '"';
  for (unsigned char ch : c.read) {
    if (ch >= 32 && ch < 127) {
      *os << ch;
    } else {
      *os << "\\x" << std::hex << static_cast<int>(ch) << std::dec;
    }
  }
  *os << '"';
}

constexpr auto T = line_kind::term;
constexpr auto M = line_kind::malformed;
constexpr auto B = line_kind::blank;
using namespace std::string_literals;

class ClassifyLine : public ::testing::TestWithParam<line_case> {};

TEST_P(ClassifyLine, MatchesTheFormattedInputPatternWithRangeCheck) {
  const line_case& c = GetParam();
  const classified_line got = classify_line(c.read);
  ASSERT_EQ(got.kind, c.kind);
  if (c.kind == T) {
    EXPECT_EQ(got.value.k, c.k);
    EXPECT_EQ(got.value.n, c.n);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ClassifyLine,
    ::testing::Values(
        line_case{"2*123*(2^61-1)+1\n", T, 123, 61}, line_case{"2*123*(2^61-1)+1", T, 123, 61},
        line_case{"2*3*(2^5-1)\n", T, 3, 5}, line_case{"2*3*(2^5\n", T, 3, 5},
        line_case{"2*3*(2^5", T, 3, 5}, line_case{"2*3*(2^5-1)+7\n", T, 3, 5},
        line_case{"2* 3*(2^ 5-1)+1\n", T, 3, 5},
        line_case{"2*\t\v\f\r\n3*(2^\n\t5-1)+1\n", T, 3, 5}, line_case{"2*5*(2^7 -1)+1\n", T, 5, 7},
        line_case{"2*007*(2^5-1)+1\n", T, 7, 5}, line_case{"2*+5*(2^7-1)+1\n", T, 5, 7},
        line_case{"2*-5*(2^7-1)+1\n", T, UINT64_MAX - 4, 7},
        line_case{"2*5*(2^-7-1)+1\n", T, 5, UINT32_MAX - 6},
        line_case{"2*-0*(2^+0-1)+1\n", T, 0, 0}, line_case{"2*0*(2^0-1)+1\n", T, 0, 0},
        line_case{"2*3*(2^5-1)+1\r\n", T, 3, 5}, line_case{"2*3*(2^5\0-1)+1\n"s, T, 3, 5},
        // At and past the field limits, judged by the digits.
        line_case{"2*18446744073709551615*(2^4294967295-1)+1\n", T, UINT64_MAX, UINT32_MAX},
        line_case{"2*-18446744073709551615*(2^-4294967295-1)+1\n", T, 1, 1},
        line_case{"2*000000000000000000000018446744073709551615*(2^7-1)+1\n", T, UINT64_MAX, 7},
        line_case{"2*18446744073709551616*(2^7-1)+1\n", M},
        line_case{"2*-18446744073709551616*(2^7-1)+1\n", M},
        line_case{"2*99999999999999999999999*(2^7-1)+1\n", M},
        line_case{"2*5*(2^4294967296-1)+1\n", M}, line_case{"2*5*(2^-4294967296-1)+1\n", M},
        line_case{"2*5*(2^18446744073709551617-1)+1\n", M},
        // Malformed shapes.
        line_case{" 2*3*(2^5-1)+1\n", M}, line_case{"\t2*3*(2^5-1)+1\n", M},
        line_case{"\v2*3*(2^5-1)+1\n", M}, line_case{"\f2*3*(2^5-1)+1\n", M}, line_case{"   \n", M},
        line_case{"2*\n", M}, line_case{"2*", M}, line_case{"2", M},
        line_case{"2*5 *(2^7-1)+1\n", M}, line_case{"2*+ 5*(2^7-1)+1\n", M},
        line_case{"2*- 5*(2^7-1)+1\n", M}, line_case{"2*+-5*(2^7-1)+1\n", M},
        line_case{"2*0x1F*(2^7-1)+1\n", M}, line_case{"3*5*(2^7-1)+1\n", M},
        line_case{"2*5*(3^7-1)+1\n", M}, line_case{"#2*5*(2^7-1)+1\n", M},
        line_case{"2*5*(2^x-1)+1\n", M}, line_case{"2*5*(2^", M},
        line_case{"\xEF\xBB\xBF"
                  "2*5*(2^7-1)+1\n",
                  M},
        line_case{"2*5\0*(2^7-1)+1\n"s, M}, line_case{"2\0*5*(2^7-1)+1\n"s, M},
        // Blank: decided by the first byte alone.
        line_case{"\n", B}, line_case{"\r\n", B}, line_case{"\r", B}, line_case{"\0\n"s, B},
        line_case{"\0"
                  "2*5*(2^7-1)+1\n"s,
                  B},
        line_case{"\n2*5*(2^7-1)+1", B}));

}  // namespace
}  // namespace dmcheck
