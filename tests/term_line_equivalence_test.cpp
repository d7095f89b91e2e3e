// Differential test of classify_line against glibc's sscanf(line, "2*%llu*(2^%u-1)+1", ...)
// over two million generated lines, with the one deliberate difference: a number whose digits
// exceed its field (k >= 2^64, n >= 2^32) is malformed where sscanf clamps or truncates.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "input/list_reader.hpp"
#include "input/term_line.hpp"
#include "scanf_oracle.hpp"

namespace dmcheck {
namespace {

using namespace std::string_literals;

using testing::scanf_oracle;
using outcome = testing::scanf_outcome;

std::string escaped(std::string_view bytes) {
  std::ostringstream out;
  out << '"';
  for (const unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out << '\\' << c;
    } else if (c >= 32 && c < 127) {
      out << c;
    } else {
      static const char hex[] = "0123456789abcdef";
      out << "\\x" << hex[c >> 4] << hex[c & 15];
    }
  }
  out << "\" (" << bytes.size() << " bytes)";
  return out.str();
}

std::string describe(line_kind kind, std::uint64_t k, std::uint32_t n) {
  switch (kind) {
    case line_kind::blank:
      return "blank";
    case line_kind::malformed:
      return "malformed";
    case line_kind::term:
      return "term k=" + std::to_string(k) + " n=" + std::to_string(n);
  }
  return "?";
}

// Adds delta (small) to a decimal string, for values just around a field's limits.
std::string decimal_plus(std::string digits, int delta) {
  for (; delta > 0; --delta) {
    std::size_t i = digits.size();
    while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
    if (i == 0) {
      digits.insert(digits.begin(), '1');
    } else {
      ++digits[i - 1];
    }
  }
  for (; delta < 0 && digits != "0"; ++delta) {
    std::size_t i = digits.size();
    while (digits[i - 1] == '0') digits[--i] = '9';
    --digits[i - 1];
    if (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
  }
  return digits;
}

// Well-formed terms taken apart and put back together with the variations the C library's
// formatted input treats specially, then mutated byte by byte. Uses only the engine's raw
// output (not the library's distributions) so the lines are the same on every platform.
class line_generator {
 public:
  std::string next() {
    std::string line = prefix() + number() + after_number() + middle() + number() + tail();
    const std::uint64_t mutations = chance(55) ? below(4) : 0;
    for (std::uint64_t i = 0; i < mutations; ++i) mutate(line);
    if (line.size() > 999 && chance(50)) line.resize(999);  // what a long line's first read is
    return line;
  }

  std::uint64_t below(std::uint64_t bound) { return engine_() % bound; }
  bool chance(unsigned percent) { return below(100) < percent; }

 private:
  char pick(std::string_view from) { return from[below(from.size())]; }

  std::string white_space() {
    const std::uint64_t roll = below(100);
    const std::uint64_t length = roll < 65   ? 0
                                 : roll < 88 ? 1 + below(3)
                                 : roll < 98 ? 4 + below(10)
                                             : 100 + below(500);
    std::string run;
    for (std::uint64_t i = 0; i < length; ++i) run += pick(" \t\n\v\f\r");
    return run;
  }

  std::string sign() {
    const std::uint64_t roll = below(100);
    if (roll < 55) return "";
    if (roll < 72) return "+";
    if (roll < 90) return "-";
    static const char* const odd[] = {"++", "--", "+-", "-+", "+ ", "- ", "+\t", "-\n", "+-+"};
    return odd[below(std::size(odd))];
  }

  std::string zeros() {
    const std::uint64_t roll = below(100);
    const std::uint64_t count = roll < 78   ? 0
                                : roll < 90 ? 1 + below(3)
                                : roll < 96 ? 4 + below(30)
                                            : 100 + below(800);
    return std::string(count, '0');
  }

  std::string magnitude() {
    // Each field's limits, the 19/20-digit boundary, and the neighbours of each.
    static const char* const edges[] = {
        "0",
        "1",
        "9",
        "10",
        "2147483647",
        "2147483648",
        "4294967295",
        "4294967296",
        "8589934592",
        "9999999999",
        "9223372036854775807",
        "9223372036854775808",
        "9999999999999999999",
        "10000000000000000000",
        "18446744073709551615",
        "18446744073709551616",
        "18446744073709551619",
        "18446744073709551620",
        "29999999999999999999",
        "36893488147419103232",
        "99999999999999999999",
        "100000000000000000000",
        "184467440737095516150",
        "42949672950",
    };
    const std::uint64_t roll = below(100);
    if (roll < 30) return std::to_string(below(1000));
    if (roll < 45) return std::to_string(engine_() >> below(64));
    if (roll < 80) return decimal_plus(edges[below(std::size(edges))], int(below(7)) - 3);
    std::string digits(1 + below(roll < 95 ? 21 : 40), '0');
    for (char& d : digits) d = pick("0123456789");
    if (chance(50)) digits[0] = '1';  // half of the 20-digit ones then lie below 2^64
    return digits;
  }

  std::string number() { return white_space() + sign() + zeros() + magnitude(); }

  std::string after_number() {
    if (chance(92)) return "";
    if (chance(50)) return white_space() + " ";
    return std::string(1, pick("x.,eE_#0\xb9\xef\x80"));
  }

  std::string prefix() {
    if (chance(94)) return "2*";
    static const std::string altered[] = {"3*",
                                          "2 *",
                                          " 2*",
                                          "\t2*",
                                          "2x",
                                          "",
                                          "2**",
                                          "2\0*"s,
                                          "\xEF\xBB\xBF"
                                          "2*",
                                          "22*",
                                          "*"};
    return altered[below(std::size(altered))];
  }

  std::string middle() {
    if (chance(94)) return "*(2^";
    static const std::string altered[] = {"*(2 ^", "*(3^",    "*2^",  "*(2^^", " *(2^", "*(2",
                                          "*( 2^", "*(2^\0"s, "x(2^", "*[2^",  ""};
    return altered[below(std::size(altered))];
  }

  std::string tail() {
    static const char* const tails[] = {"-1)+1\n", "-1)+1",  "-1)+1\r\n", "\n",     "",
                                        "-1)+7\n", "x\n",    " -1)+1\n",  "\r\n",   "*",
                                        "0\n",     "5-1)\n", "-1)+1\n\n", "\v\f\n", "9"};
    if (chance(5)) {
      std::string junk(1 + below(1200), ' ');
      for (char& c : junk) c = static_cast<char>(below(256));
      return junk;
    }
    return tails[below(std::size(tails))];
  }

  void mutate(std::string& line) {
    const std::size_t at = below(line.size() + 1);
    switch (below(8)) {
      case 0:
        line.insert(at, 1, '\0');
        break;
      case 1:
        line.resize(at);
        break;
      case 2:
        if (at < line.size()) line[at] = static_cast<char>(below(256));
        break;
      case 3:
        if (at < line.size()) line[at] = pick("0123456789+-*()^2 \t\n\v\f\rx#");
        break;
      case 4:
        if (at < line.size()) line.erase(at, 1);
        break;
      case 5:
        line.insert(at, 1, pick("0123456789+-*()^2 \t\n\v\f\r"));
        break;
      case 6:
        line.insert(at, line.substr(at, below(8)));
        break;
      case 7:
        line.insert(0, 1, pick("\n\r\0 2"s));
        break;
    }
  }

  std::mt19937_64 engine_{20240611};
};

// Runs of lines that share everything but k, as a list's lines do, so that the remembering
// parser takes its fast path on most of them; k is drawn from the values around the edges of
// that path (1, 8, 16 and 20 digits, 2^64) and written now and then with a leading zero, a
// sign or white space, and a line is now and then altered in one byte, cut short, or given a
// NUL, so that the lines just outside what the fast path takes come right after ones inside.
class list_line_generator {
 public:
  // The next run of reads, one list's worth of lines in a row.
  std::vector<std::string> next_run() {
    static const std::string rests[] = {"*(2^61-1)+1\n",
                                        "*(2^61-1)+1",
                                        "*(2^61-1)+1\r\n",
                                        "*(2^5-1)+1\n",
                                        "*(2^127-1)+1\n",
                                        "*(2^4294967295-1)+1\n",
                                        "*(2^4294967296-1)+1\n",
                                        "*(2^-61-1)+1\n",
                                        "*(2^ 61-1)+1\n",
                                        "*(2^61\n",
                                        "*(2^61-1)\n",
                                        "*(2^61-1)+1 and more\n",
                                        "*(2^61",
                                        "*(2^1\n",
                                        "*(2^61-1)+1\0\n"s,
                                        "*(2^61-1)+1" + std::string(30, ' ') + "\n",
                                        "*(3^61-1)+1\n",
                                        "*(2^x-1)+1\n"};
    const std::string& rest = rests[below(std::size(rests))];
    std::vector<std::string> run(1 + below(40));
    for (std::string& line : run) {
      line = "2*" + k_text() + rest;
      if (chance(12)) alter(line);
      if (line.size() > 999) line.resize(999);
    }
    return run;
  }

  std::uint64_t below(std::uint64_t bound) { return engine_() % bound; }
  bool chance(unsigned percent) { return below(100) < percent; }

 private:
  std::string k_text() {
    static const char* const edges[] = {"1",
                                        "9",
                                        "10",
                                        "99999999",
                                        "100000000",
                                        "9999999999999999",
                                        "10000000000000000",
                                        "9999999999999999999",
                                        "10000000000000000000",
                                        "18446744073709551615",
                                        "18446744073709551616",
                                        "99999999999999999999",
                                        "100000000000000000000"};
    std::string digits;
    const std::uint64_t roll = below(100);
    if (roll < 40) {
      digits = std::to_string(engine_() >> below(64));
    } else if (roll < 75) {
      digits = decimal_plus(edges[below(std::size(edges))], int(below(5)) - 2);
    } else {
      digits.assign(1 + below(22), '0');
      for (char& d : digits) d = static_cast<char>('0' + below(10));
    }
    if (chance(88)) return digits;
    static const char* const before[] = {"0", "00", "+", "-", " ", "\t", "+0", "-0", "\n"};
    return before[below(std::size(before))] + digits;
  }

  void alter(std::string& line) {
    const std::size_t at = below(line.size());
    switch (below(5)) {
      case 0:
        line[at] = static_cast<char>(below(256));
        break;
      case 1:
        line[at] = "0123456789*(2^-1)+\n\r x"[below(21)];
        break;
      case 2:
        line.insert(at, 1, '\0');
        break;
      case 3:
        line.resize(at + 1);
        break;
      case 4:
        line.erase(at, 1);
        if (line.empty()) line = "2";
        break;
    }
  }

  std::mt19937_64 engine_{20250301};
};

struct tally {
  std::uint64_t lines = 0, blank = 0, malformed = 0, terms = 0, past_field = 0;
  std::uint64_t high_k = 0, high_n = 0, with_nul = 0, long_lines = 0, mismatches = 0;
};

bool same_as(const classified_line& got, const outcome& want) {
  return got.kind == want.kind &&
         (want.kind != line_kind::term || (got.value.k == want.k && got.value.n == want.n));
}

void report_mismatch(std::string_view line, const outcome& want, const classified_line& got,
                     const char* who, tally& counts) {
  if (++counts.mismatches <= 20) {
    ADD_FAILURE() << "line " << escaped(line)
                  << "\n  sscanf oracle: " << describe(want.kind, want.k, want.n) << "\n  " << who
                  << ": " << describe(got.kind, got.value.k, got.value.n);
  }
}

void compare(std::string_view line, tally& counts) {
  if (line.empty()) return;  // never a read: a read holds at least one byte
  const outcome want = scanf_oracle(line);
  const classified_line got = classify_line(line);
  ++counts.lines;
  counts.blank += want.kind == line_kind::blank;
  counts.malformed += want.kind == line_kind::malformed;
  counts.past_field += want.past_field;
  counts.with_nul += line.find('\0') != std::string_view::npos;
  counts.long_lines += line.size() >= 500;
  if (want.kind == line_kind::term) {
    ++counts.terms;
    counts.high_k += want.k >> 63;
    counts.high_n += want.n >> 31;
  }
  if (!same_as(got, want)) report_mismatch(line, want, got, "classify_line", counts);
}

TEST(ClassifyLineEquivalence, AgreesWithSscanfOnGeneratedLines) {
  line_generator lines;
  tally counts;
  constexpr int base_lines = 1'900'000;
  for (int i = 0; i < base_lines; ++i) {
    const std::string line = lines.next();
    compare(line, counts);
    // Every truncation of one line in 256, as a short read or a cut-off file would show it.
    if (lines.below(256) == 0) {
      for (std::size_t length = 1; length < line.size(); ++length) {
        compare(std::string_view(line).substr(0, length), counts);
      }
    }
  }
  EXPECT_EQ(counts.mismatches, 0u) << "of " << counts.lines << " lines";

  // The lines must reach every region where the two could differ; a generator that stopped
  // producing one of them would let this test pass without testing it.
  std::printf(
      "%llu lines: %llu terms (%llu with k >= 2^63, %llu with n >= 2^31), %llu malformed "
      "(%llu past a field), %llu blank, %llu with a NUL, %llu of 500 bytes or more\n",
      static_cast<unsigned long long>(counts.lines), static_cast<unsigned long long>(counts.terms),
      static_cast<unsigned long long>(counts.high_k),
      static_cast<unsigned long long>(counts.high_n),
      static_cast<unsigned long long>(counts.malformed),
      static_cast<unsigned long long>(counts.past_field),
      static_cast<unsigned long long>(counts.blank),
      static_cast<unsigned long long>(counts.with_nul),
      static_cast<unsigned long long>(counts.long_lines));
  EXPECT_GE(counts.lines, 1'000'000u);
  const std::uint64_t floor = counts.lines / 200;  // each region gets at least 0.5%
  EXPECT_GE(counts.terms, floor);
  EXPECT_GE(counts.high_k, floor);
  EXPECT_GE(counts.high_n, floor);
  EXPECT_GE(counts.malformed, floor);
  EXPECT_GE(counts.past_field, floor);
  EXPECT_GE(counts.blank, floor);
  EXPECT_GE(counts.with_nul, floor);
  EXPECT_GE(counts.long_lines, floor);
}

// The remembering parser on runs of list-shaped lines, read one by one and as chunks cut by
// the parser itself, against the C library; and the general parser on the same lines.
TEST(ClassifyLineEquivalence, RememberingParserAgreesWithSscanfOnListRuns) {
  list_line_generator runs;
  tally counts;
  std::uint64_t plain_after_same = 0;  // "2*" + digits (no 0 first) + the last term's rest
  std::uint64_t cut_reads = 0;
  term_line_parser parser;
  term_line_parser cutting;
  std::string last_rest;
  for (int i = 0; i < 60'000; ++i) {
    const std::vector<std::string> run = runs.next_run();
    std::string chunk;
    for (const std::string& line : run) {
      compare(line, counts);
      const outcome want = scanf_oracle(line);
      const classified_line got = parser.classify(line);
      if (!same_as(got, want)) report_mismatch(line, want, got, "term_line_parser", counts);
      if (got.kind == line_kind::term && !got.k_digits.empty() &&
          got.k_digits.data() == line.data() + 2) {
        const std::string rest = line.substr(2 + got.k_digits.size());
        plain_after_same += rest == last_rest;
        last_rest = rest;
      }
      chunk += line;
    }
    // The same lines as one chunk: classify_next must cut it as for_each_read does and
    // classify each read as the C library does.
    std::vector<std::string_view> reads;
    for_each_read(chunk, [&](std::string_view read) {
      reads.push_back(read);
      return true;
    });
    std::string_view rest = chunk;
    for (const std::string_view read : reads) {
      std::size_t length = 0;
      const classified_line got = cutting.classify_next(rest, length);
      ++cut_reads;
      if (length != read.size()) {
        ADD_FAILURE() << "classify_next cut " << length << " bytes of " << escaped(rest)
                      << " where for_each_read cut " << read.size();
        break;
      }
      const outcome want = scanf_oracle(read);
      if (!same_as(got, want)) report_mismatch(read, want, got, "classify_next", counts);
      rest.remove_prefix(length);
    }
  }
  EXPECT_EQ(counts.mismatches, 0u) << "of " << counts.lines << " lines";
  std::printf(
      "%llu lines: %llu terms (%llu with k >= 2^63), %llu malformed (%llu past a field), %llu "
      "of the last term's shape; %llu reads cut from chunks\n",
      static_cast<unsigned long long>(counts.lines), static_cast<unsigned long long>(counts.terms),
      static_cast<unsigned long long>(counts.high_k),
      static_cast<unsigned long long>(counts.malformed),
      static_cast<unsigned long long>(counts.past_field),
      static_cast<unsigned long long>(plain_after_same),
      static_cast<unsigned long long>(cut_reads));
  // Most lines must take the fast path, and enough must fall just outside it.
  EXPECT_GE(plain_after_same, counts.lines * 2 / 5);
  EXPECT_GE(counts.high_k, counts.lines / 50);
  EXPECT_GE(counts.past_field, counts.lines / 50);
  EXPECT_GE(counts.malformed, counts.lines / 20);
}

// The oracle itself, on lines whose verdict is known, so that a broken oracle cannot make
// the comparison above vacuous.
TEST(ClassifyLineEquivalence, OracleJudgesKnownLines) {
  struct known {
    std::string line;
    line_kind kind;
    std::uint64_t k = 0;
    std::uint32_t n = 0;
  };
  const known cases[] = {
      {"2*123*(2^61-1)+1\n", line_kind::term, 123, 61},
      {"2*\v-5*(2^\r+7", line_kind::term, UINT64_MAX - 4, 7},
      {"2*18446744073709551615*(2^-4294967295-1)+1", line_kind::term, UINT64_MAX, 1},
      {"2*0000000000000000000000018446744073709551615*(2^0", line_kind::term, UINT64_MAX, 0},
      {"2*18446744073709551616*(2^7-1)+1", line_kind::malformed},
      {"2*5*(2^4294967296-1)+1", line_kind::malformed},
      {"2*5*(2^+-7-1)+1", line_kind::malformed},
      {"2*5\0*(2^7-1)+1"s, line_kind::malformed},
      {"\r2*5*(2^7-1)+1", line_kind::blank},
  };
  for (const known& c : cases) {
    const outcome got = scanf_oracle(c.line);
    EXPECT_EQ(describe(got.kind, got.k, got.n), describe(c.kind, c.k, c.n)) << escaped(c.line);
  }
}

}  // namespace
}  // namespace dmcheck
