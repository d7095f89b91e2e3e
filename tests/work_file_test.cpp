// Bit levels of q turned into ranges of k, and the lines of a work file, against the
// definition (bit_level_oracle.hpp).
#include "input/work_file.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "bit_level_oracle.hpp"
#include "common/bit_level.hpp"
#include "common/failure.hpp"

namespace dmcheck {
namespace {

using testing::smallest_k_reaching;

// Small exponents, where k's range at a level has many terms of the computation's sum, the
// published ones, and medium ones around and far beyond 64 bits.
const std::vector<std::uint32_t> exponents{2, 3, 5, 13, 31, 61, 63, 64, 65, 127, 521, 4423, 86243};

// The bit levels that matter at n: both ends of what k < 2^64 reaches, q = 1 at k = 0, the
// first q (k = 1, just above 2^(n+1)), and levels between; each once, ascending.
std::vector<std::uint64_t> levels_at(std::uint32_t n) {
  const std::set<std::uint64_t> levels{
      0, 1, 2, n, n + 1ull, n + 2ull, n + 20ull, n + 40ull, n + 62ull, n + 63ull, n + 64ull};
  return {levels.begin(), levels.end()};
}

TEST(BitLevels, MakeTheRangeOfKTheDefinitionGives) {
  for (const std::uint32_t n : exponents) {
    const auto levels = levels_at(n);
    for (std::size_t i = 0; i < levels.size(); ++i) {
      for (std::size_t j = i + 1; j < levels.size(); ++j) {
        const std::uint64_t b1 = levels[i], b2 = levels[j];
        SCOPED_TRACE("n = " + std::to_string(n) + ", [2^" + std::to_string(b1) + ", 2^" +
                     std::to_string(b2) + ")");
        const k_bound k_min = smallest_k_reaching(n, b1);
        const k_bound k_max = smallest_k_reaching(n, b2);
        const bit_level_fault fault = bit_level_fault_of(n, b1, b2);
        if (k_min == k_max) {
          EXPECT_EQ(fault, bit_level_fault::holds_no_k);
          continue;
        }
        ASSERT_EQ(fault, bit_level_fault::none);
        const bit_level_range range = k_range_of_bits(n, b1, b2);
        EXPECT_EQ(k_bound{range.k_min}, k_min);
        EXPECT_EQ(range.k_max, k_max);
      }
    }
  }
}

// The top level is the last whose range of k stays within k < 2^64 (KMAX <= 2^64); one more
// would need k past 2^64, and so would any level beyond.
TEST(BitLevels, EndWhereKReaches2To64) {
  const k_bound two_to_64 = k_bound{1} << 64;
  for (const std::uint32_t n : exponents) {
    SCOPED_TRACE("n = " + std::to_string(n));
    const std::uint64_t top = max_bit_level(n);
    EXPECT_LE(smallest_k_reaching(n, top), two_to_64);
    EXPECT_GT(smallest_k_reaching(n, top + 1), two_to_64);
    EXPECT_EQ(bit_level_fault_of(n, 0, top), bit_level_fault::none);
    EXPECT_EQ(bit_level_fault_of(n, top - 1, top), bit_level_fault::none);
    EXPECT_EQ(bit_level_fault_of(n, 0, top + 1), bit_level_fault::beyond_k);
    EXPECT_EQ(bit_level_fault_of(n, top, top + 1), bit_level_fault::beyond_k);
    EXPECT_EQ(bit_level_fault_of(n, 10, UINT64_MAX), bit_level_fault::beyond_k);
    EXPECT_EQ(bit_level_fault_of(n, 40, 40), bit_level_fault::not_ascending);
    EXPECT_EQ(bit_level_fault_of(n, top + 5, top), bit_level_fault::not_ascending);
  }
  // [2^0, 2^1) holds q = 1 alone: k = 0.
  const bit_level_range first = k_range_of_bits(13, 0, 1);
  EXPECT_EQ(first.k_min, 0u);
  EXPECT_EQ(first.k_max, k_bound{1});
}

// At the largest exponent, N = 2^32 - 1, by hand: D = 2*(2^N - 1) = 2^(N+1) - 2, and for
// 1 <= t <= 63, 2^(N+1+t) - 1 = D * 2^t + (2^(t+1) - 1) with 0 < 2^(t+1) - 1 < D, so the
// smallest k with q >= 2^(N+1+t) is 2^t + 1; below 2^(N+1) only k = 1 (q = D + 1 = 2^(N+1) - 1)
// and k = 0 (q = 1) lie.
TEST(BitLevels, AtTheLargestExponentByHand) {
  const std::uint32_t n = 4294967295u;
  const std::uint64_t top = 4294967295ull + 64;
  struct level_case {
    std::uint64_t b1, b2;
    std::uint64_t k_min;
    k_bound k_max;
  };
  for (const level_case& c : std::vector<level_case>{
           {0, 1, 0, 1},
           {1, n, 1, 1},  // holds no k
           {0, n + 1ull, 0, 2},
           {n, n + 1ull, 1, 2},
           {n + 1ull, n + 2ull, 2, 3},
           {n + 5ull, n + 15ull, 17, 16385},
           {n + 33ull, n + 63ull, (1ull << 32) + 1, (k_bound{1} << 62) + 1},
           {top - 1, top, (1ull << 62) + 1, (k_bound{1} << 63) + 1},
       }) {
    SCOPED_TRACE("[2^" + std::to_string(c.b1) + ", 2^" + std::to_string(c.b2) + ")");
    const bit_level_range range = k_range_of_bits(n, c.b1, c.b2);
    EXPECT_EQ(range.k_min, c.k_min);
    EXPECT_EQ(range.k_max, c.k_max);
    EXPECT_EQ(bit_level_fault_of(n, c.b1, c.b2),
              c.k_min == c.k_max ? bit_level_fault::holds_no_k : bit_level_fault::none);
  }
  EXPECT_EQ(max_bit_level(n), top);
  EXPECT_EQ(bit_level_fault_of(n, 0, top + 1), bit_level_fault::beyond_k);
}

TEST(BitLevels, ReasonsNameTheLevels) {
  EXPECT_EQ(bit_level_reason(bit_level_fault::not_ascending, 31, 49, 47),
            "empty bit range: B1 49 is not below B2 47");
  EXPECT_EQ(bit_level_reason(bit_level_fault::beyond_k, 13, 20, 78),
            "bit level 78 is beyond what k < 2^64 reaches at N = 13 (at most 77)");
  EXPECT_EQ(bit_level_reason(bit_level_fault::holds_no_k, 127, 10, 20),
            "no q = 2*k*(2^127-1)+1 lies in [2^10, 2^20)");
}

const sieve_limit_bounds bounds{13, 1u << 26};

struct good_line {
  std::string text;
  work_assignment expected;
};

// MMFactor's k range from the definition, not from the code under test.
work_assignment by_bits(std::uint32_t n, std::uint64_t b1, std::uint64_t b2) {
  return {n, static_cast<std::uint64_t>(smallest_k_reaching(n, b1)), smallest_k_reaching(n, b2),
          std::nullopt};
}

TEST(WorkLines, AssignmentsAreRead) {
  const k_bound two_to_64 = k_bound{1} << 64;
  const std::vector<good_line> lines{
      {"MMFactor=31,47,49", by_bits(31, 47, 49)},
      {"MMFactor=127,180,181", by_bits(127, 180, 181)},
      {"MMFactor=13,0,77", by_bits(13, 0, 77)},
      {"  MMFactor= 61 , 100 ,110\t", by_bits(61, 100, 110)},
      {"MMFactor=31,47,49\r", by_bits(31, 47, 49)},
      {"MMFactor = 31,47,49", by_bits(31, 47, 49)},
      {"MMFactor\t=\t31 ,\t47, 49 \r", by_bits(31, 47, 49)},
      {" MMFactor =61,100,110", by_bits(61, 100, 110)},
      {"search 31 1 6e10", {31, 1, 60000000000, std::nullopt}},
      {"search 2^5 0 2^64", {32, 0, two_to_64, std::nullopt}},
      {"\tsearch  127 1e12 2e12 --sieve-limit 2^22 ",
       {127, 1000000000000, 2000000000000, 1u << 22}},
      {"search 61 5 6 --sieve-limit=13", {61, 5, 6, 13}},
      {"search 61 5 6 --sieve-limit 100 --sieve-limit 2^26", {61, 5, 6, 1u << 26}},
      {"search 17 1 300000\r", {17, 1, 300000, std::nullopt}},
  };
  for (const good_line& line : lines) {
    const work_line_reading reading = read_work_line(line.text, bounds);
    EXPECT_EQ(reading.fault, "") << line.text;
    ASSERT_TRUE(reading.assignment) << line.text;
    EXPECT_EQ(*reading.assignment, line.expected) << line.text;
  }
  for (const std::string blank : {"", "   ", "\t", "\r", "# MM61 to 2^110", "  #x", "#"}) {
    const work_line_reading reading = read_work_line(blank, bounds);
    EXPECT_EQ(reading.fault, "") << blank;
    EXPECT_FALSE(reading.assignment) << blank;
  }
}

struct bad_line {
  std::string text;
  std::string fault;
};

TEST(WorkLines, FaultsSayWhatIsWrong) {
  const std::string number = " (a whole number up to 2^64: decimal, AeB, 2^B or A*2^B)";
  const std::string not_one =
      "not an assignment (MMFactor=N,B1,B2 or search N KMIN KMAX [--sieve-limit P]), a blank "
      "line or a comment (#)";
  const std::vector<bad_line> lines{
      {"MMFactor=13,20,78",
       "bit level 78 is beyond what k < 2^64 reaches at N = 13 (at most 77); for k up to 2^64 "
       "write a 'search 13 KMIN KMAX' line"},
      {"MMFactor=521,600,585", "empty bit range: B1 600 is not below B2 585"},
      {"MMFactor=31,47,47", "empty bit range: B1 47 is not below B2 47"},
      {"MMFactor=127,10,20", "no q = 2*k*(2^127-1)+1 lies in [2^10, 2^20)"},
      {"MMFactor=31,47", "MMFactor= takes three numbers, N,B1,B2"},
      {"MMFactor=31,47,49,50", "MMFactor= takes three numbers, N,B1,B2"},
      {"MMFactor=", "MMFactor= takes three numbers, N,B1,B2"},
      {"MMFactor=1,47,49", "invalid exponent N '1' (from 2 to 4294967295)"},
      {"MMFactor=4294967296,47,49", "invalid exponent N '4294967296' (from 2 to 4294967295)"},
      {"MMFactor=31,4x,49", "invalid bit level '4x' (a whole number)"},
      {"MMFactor=31,47,", "invalid bit level '' (a whole number)"},
      {"MMFactor=31,47,18446744073709551616",
       "invalid bit level '18446744073709551616' (a whole "
       "number)"},
      {"mmfactor=31,47,49", not_one},
      {"Factor=31,47,49", not_one},
      {"MMFactor", not_one},
      {"MMFactor  ", not_one},
      {"MMFactor 31,47,49", not_one},
      {"MMFactorX=31,47,49", not_one},
      {"MM Factor=31,47,49", not_one},
      // A byte-order mark is taken off the file's first line, not off any line.
      {"\xEF\xBB\xBFMMFactor=31,47,49", not_one},
      {"search31 1 2", not_one},
      {"31 1 2", not_one},
      {std::string("MMFactor=31,47,49") + '\0',
       std::string("invalid bit level '49") + '\0' + "' (a whole number)"},
      {"search 31 1", "a search line needs N, KMIN and KMAX"},
      {"search", "a search line needs N, KMIN and KMAX"},
      {"search 31 10 10", "empty range: KMIN '10' is not below KMAX '10'"},
      {"search 31 1e15 2^40", "empty range: KMIN '1e15' is not below KMAX '2^40'"},
      {"search 31 1 2^65", "invalid KMAX '2^65'" + number},
      {"search 31 x 2", "invalid KMIN 'x'" + number},
      {"search 1 1 2", "invalid exponent N '1' (from 2 to 4294967295)"},
      {"search 31 1 2 --sieve-limit", "'--sieve-limit' needs a value"},
      {"search 31 1 2 --sieve-limit 12", "invalid sieve limit '12' (from 13 to 67108864)"},
      {"search 31 1 2 --sieve-limit=2^27", "invalid sieve limit '2^27' (from 13 to 67108864)"},
      {"search 31 1 2 -t 4",
       "unexpected '-t' (a search line takes N KMIN KMAX and --sieve-limit P)"},
      {"search 31 1 2 3", "unexpected '3' (a search line takes N KMIN KMAX and --sieve-limit P)"},
  };
  for (const bad_line& line : lines) {
    const work_line_reading reading = read_work_line(line.text, bounds);
    EXPECT_EQ(reading.fault, line.fault) << line.text;
    EXPECT_FALSE(reading.assignment) << line.text;
  }
}

// The file's lines point into its text, with their line ends, so that one can be cut out
// exactly; the first line that is none of the three is named with its number.
TEST(WorkFiles, LinesAndTheFirstFault) {
  const std::string text = "# queue\r\n\nMMFactor=31,47,49\nsearch 17 1 3e5";
  const std::vector<work_line> lines = read_work_file(text, "w.txt", bounds);
  ASSERT_EQ(lines.size(), 4u);
  const std::vector<std::string> pieces{"# queue\r\n", "\n", "MMFactor=31,47,49\n",
                                        "search 17 1 3e5"};
  std::size_t at = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].number, i + 1);
    EXPECT_EQ(lines[i].begin, at);
    EXPECT_EQ(text.substr(lines[i].begin, lines[i].end - lines[i].begin), pieces[i]);
    at = lines[i].end;
  }
  EXPECT_EQ(lines[0].text, "# queue\r");
  EXPECT_EQ(lines[3].text, "search 17 1 3e5");
  EXPECT_FALSE(lines[0].assignment || lines[1].assignment);
  EXPECT_EQ(lines[2].assignment, by_bits(31, 47, 49));
  EXPECT_EQ(lines[3].assignment, (work_assignment{17, 1, 300000, std::nullopt}));
  EXPECT_TRUE(read_work_file("", "w.txt", bounds).empty());

  // A byte-order mark before line 1 (Windows editors write one) is kept out of the line, and
  // stays in the file when the line is cut out.
  const std::string marked = "\xEF\xBB\xBFMMFactor = 31,47,49\r\nsearch 17 1 3e5\r\n";
  const std::vector<work_line> read = read_work_file(marked, "w.txt", bounds);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].text, "MMFactor = 31,47,49\r");
  EXPECT_EQ(read[0].begin, 3u);
  EXPECT_EQ(read[0].assignment, by_bits(31, 47, 49));
  EXPECT_EQ(read[1].assignment, (work_assignment{17, 1, 300000, std::nullopt}));
  EXPECT_TRUE(read_work_file("\xEF\xBB\xBF", "w.txt", bounds).empty());

  try {
    read_work_file("# a\nsearch 17 1 3e5\nMMFactor=13,1,2\nnonsense\n", "dir/w.txt", bounds);
    FAIL() << "a bad line was taken";
  } catch (const failure& error) {
    EXPECT_EQ(error.status(), exit_bad_input);
    EXPECT_EQ(std::string(error.what()), "dir/w.txt:3: no q = 2*k*(2^13-1)+1 lies in [2^1, 2^2)");
  }
}

}  // namespace
}  // namespace dmcheck
