/*
 * Checks how one read of a term list is classified, as a term with its k and n, as blank or as
 * malformed, through a single table of cases that feeds two tests. The first test holds
 * classify_line to the table. The second holds term_line_parser to the same rows, new and after a
 * primer line, since what the parser has seen before must not change its answer. It also compares
 * the parser's k_digits with those of classify_line, and the length that classify_next reports
 * with the first read that for_each_read cuts.
 */
#include "input/term_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/list_reader.hpp"

namespace dmcheck {
namespace {

struct line_case {
  // May hold NUL bytes, so rows that contain one use the s suffix: a std::string made from a plain
  // literal would stop at the first \0.
  std::string read;
  line_kind kind;
  // k and n are compared only for terms, so malformed and blank rows leave them at 0.
  std::uint64_t k = 0;
  std::uint32_t n = 0;
};

// googletest finds this by argument-dependent lookup and uses it to show the case when a test
// fails.
void PrintTo(const line_case& c, std::ostream* os) {
  *os << '"';
  // Read as unsigned char so that a byte such as 0xEF prints as \xef; a negative char would widen
  // to a negative int and print as \xffffffef.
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

// The ASSERT leaves only this helper, so a wrong kind skips the comparison of k and n while the
// calling test goes on.
void expect_classified(const classified_line& got, const line_case& c) {
  ASSERT_EQ(got.kind, c.kind);
  if (c.kind == T) {
    EXPECT_EQ(got.value.k, c.k);
    EXPECT_EQ(got.value.n, c.n);
  }
}

TEST_P(ClassifyLine, MatchesTheFormattedInputPatternWithRangeCheck) {
  expect_classified(classify_line(GetParam().read), GetParam());
}

// The remembering parser, fresh and after lines whose rest the case's read shares, or
// nearly: its fast path must never answer differently.
TEST_P(ClassifyLine, RememberingParserAgrees) {
  const line_case& c = GetParam();
  // The primers differ in exponent and in line ending (\n, \r\n or none), so a case can match the
  // remembered rest fully, differ only in its last bytes, or differ in the exponent.
  const std::string primers[] = {"2*123*(2^61-1)+1\n", "2*9*(2^5-1)+1\n", "2*9*(2^7-1)+1\n",
                                 "2*9*(2^5-1)+1\r\n",  "2*9*(2^7-1)+1",   "2*9*(2^5-1)+1"};
  {
    SCOPED_TRACE("fresh");
    term_line_parser parser;
    expect_classified(parser.classify(c.read), c);
  }
  for (const std::string& primer : primers) {
    SCOPED_TRACE("after " + primer);
    // A new parser for each primer, so that nothing remembered from an earlier primer or case can
    // affect the result.
    term_line_parser parser;
    ASSERT_EQ(parser.classify(primer).kind, T);
    const classified_line got = parser.classify(c.read);
    expect_classified(got, c);
    // The digits as written, when they print k: the very bytes of the read.
    const classified_line general = classify_line(c.read);
    // Compares addresses, not text: both calls were given the same c.read, so the digits must
    // start at the same byte of it.
    EXPECT_EQ(got.k_digits.data(), general.k_digits.data());
    EXPECT_EQ(got.k_digits.size(), general.k_digits.size());
    // For 2*007* the value is 7 and to_string gives "7", so k_digits of "007" would fail here.
    if (!got.k_digits.empty()) {
      EXPECT_EQ(got.k_digits, std::to_string(got.value.k));
    }
    // A second parser, primed through classify_next itself, keeps this check independent of the
    // classify calls above.
    term_line_parser cutting;
    std::size_t length = 0;
    ASSERT_EQ(cutting.classify_next(primer, length).kind, T);
    ASSERT_EQ(length, primer.size());
    // As the first read of a chunk, classify_next must cut it as for_each_read does.
    std::vector<std::string_view> reads;
    for_each_read(c.read, [&](std::string_view read) {
      reads.push_back(read);
      return true;
    });
    // reads[0] is used below, so an empty list must end the test here.
    ASSERT_FALSE(reads.empty());
    const classified_line next = cutting.classify_next(c.read, length);
    EXPECT_EQ(length, reads[0].size());
    // The row describes the whole of c.read, so its kind and values apply only when the first read
    // was not cut shorter.
    if (reads[0].size() == c.read.size()) {
      expect_classified(next, c);
      EXPECT_EQ(next.k_digits.data(), general.k_digits.data());
      EXPECT_EQ(next.k_digits.size(), general.k_digits.size());
    }
  }
}

// Negative numbers wrap: -5 gives 2^64 - 5, which is UINT64_MAX - 4, and -18446744073709551615
// gives 1. One more in magnitude is malformed, not wrapped, while leading zeros do not count
// towards the limit. Two literals are split after an escape because the 2 that follows would
// otherwise be taken as another hex or octal digit.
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
        // Lines of a list's shape whose k or rest is just off what the fast path takes.
        line_case{"2*1*(2^61-1)+1\n", T, 1, 61},
        line_case{"2*12345678*(2^61-1)+1\n", T, 12345678, 61},
        line_case{"2*123456789*(2^61-1)+1\n", T, 123456789, 61},
        line_case{"2*1234567890123456*(2^61-1)+1\n", T, 1234567890123456, 61},
        line_case{"2*12345678901234567*(2^61-1)+1\n", T, 12345678901234567, 61},
        line_case{"2*18446744073709551614*(2^61-1)+1\n", T, UINT64_MAX - 1, 61},
        line_case{"2*18446744073709551615*(2^61-1)+1\n", T, UINT64_MAX, 61},
        line_case{"2*18446744073709551616*(2^61-1)+1\n", M},
        line_case{"2*28446744073709551615*(2^61-1)+1\n", M},
        line_case{"2*99999999999999999999*(2^61-1)+1\n", M},
        line_case{"2*100000000000000000000*(2^61-1)+1\n", M},
        line_case{"2*0123*(2^61-1)+1\n", T, 123, 61}, line_case{"2*0*(2^61-1)+1\n", T, 0, 61},
        line_case{"2*+123*(2^61-1)+1\n", T, 123, 61},
        line_case{"2*-123*(2^61-1)+1\n", T, UINT64_MAX - 122, 61},
        line_case{"2* 123*(2^61-1)+1\n", T, 123, 61}, line_case{"2*12 3*(2^61-1)+1\n", M},
        line_case{"2*12\x003*(2^61-1)+1\n"s, M}, line_case{"2*123*(2^61-1)+1", T, 123, 61},
        line_case{"2*123*(2^61-1)+1\r\n", T, 123, 61}, line_case{"2*123*(2^61-1)+1\r", T, 123, 61},
        line_case{"2*123*(2^61-1)+1\0"s, T, 123, 61}, line_case{"2*123*(2^61-1)+2\n", T, 123, 61},
        line_case{"2*123*(2^62-1)+1\n", T, 123, 62}, line_case{"2*123*(2^6\x001)+1\n"s, T, 123, 6},
        line_case{"2*123*(2^x1-1)+1\n", M}, line_case{"2*123*(3^61-1)+1\n", M},
        line_case{"2*123+(2^61-1)+1\n", M}, line_case{"2*123*(2^61-1)+1\n\n", T, 123, 61},
        line_case{"2*123*(2^61-1)+1 " + std::string(970, 'x'), T, 123, 61},
        line_case{"3*123*(2^61-1)+1\n", M}, line_case{"2+123*(2^61-1)+1\n", M},
        line_case{"2*123*(2^5-1)+1\n", T, 123, 5}, line_case{"2*1*(2^5-1)+1\n", T, 1, 5},
        line_case{"2*12*(2^7-1)+1\r\n", T, 12, 7},
        // Blank: decided by the first byte alone.
        line_case{"\n", B}, line_case{"\r\n", B}, line_case{"\r", B}, line_case{"\0\n"s, B},
        line_case{"\0"
                  "2*5*(2^7-1)+1\n"s,
                  B},
        line_case{"\n2*5*(2^7-1)+1", B}));

}  // namespace
}  // namespace dmcheck
