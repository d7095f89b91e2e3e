// Bad input at scale, each case a run of the built binary in a scratch directory: lists of
// tens of megabytes of junk, digits, blank lines and NUL bytes, the fields at their limits,
// and random bytes and mangled terms; every run ends by itself with its exact output, in
// bounded memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "robustness.hpp"

namespace dmcheck::testing {
namespace {

using namespace std::chrono_literals;

struct scale_case {
  const char* name;
  void (*write)(file_writer&);
  int status;
  std::string out;  // exact, with the summary's seconds as S
  std::string log;  // exact; "<none>" when no log may be created
  const char* engine = "auto";
};

constexpr std::size_t twenty_mb = 20'000'000;

std::vector<scale_case> scale_cases() {
  const std::string x999(999, 'x');
  return {
      // The first read is a term (a find); the second, 999 bytes of junk, is malformed.
      {"TermThenTwentyMegabytesOfJunk",
       [](file_writer& w) {
         w.put(term(1, 2));
         w.fill('x', twenty_mb - 13);
         w.put("\n");
       },
       4, header(2) + testing(1) + find_1 + not_parsed(x999), find_1},
      {"TwentyMegabyteMultiplier",
       [](file_writer& w) {
         w.put("2*");
         w.fill('9', twenty_mb);
         w.put("*(2^2-1)+1\n");
       },
       4, not_parsed("2*" + std::string(997, '9')), "<none>"},
      {"TwentyMegabytesOfDigits",
       [](file_writer& w) {
         for (std::size_t i = 0; i < twenty_mb / 10; ++i) w.put("1234567890");
         w.put("\n");
       },
       4,
       [] {
         std::string digits;
         while (digits.size() < 999) digits += "1234567890";
         return not_parsed(digits.substr(0, 999));
       }(),
       "<none>"},
      // One line of 20000 reads, each starting with a term: cut into chunks mid-line.
      {"TwentyThousandTermsInOneLine",
       [](file_writer& w) {
         for (std::uint64_t i = 0; i < 20000; ++i) {
           const std::string t = term(i % 1000 == 0 ? 1 : i + 2, 2);
           w.put(t);
           if (i + 1 < 20000) w.fill(' ', 999 - t.size());
         }
         w.put("\n");
       },
       0,
       [] {
         std::string out = header(2);
         for (std::uint64_t i = 0; i < 20000; ++i) {
           out += testing(i % 1000 == 0 ? 1 : i + 2);
           if (i % 1000 == 0) out += find_1;
         }
         return out + summary(20000, 20);
       }(),
       [] {
         std::string log;
         for (int i = 0; i < 20; ++i) log += find_1;
         return log;
       }()},
      {"MillionBlankLines",
       [](file_writer& w) {
         // Every kind of blank line: a line feed, a carriage return or a NUL first.
         const std::string_view blanks[] = {"\n", "\r\n", "\r2*1*(2^2-1)+1\n",
                                            std::string_view("\0"
                                                             "2*1*(2^2-1)+1\n",
                                                             15)};
         for (int i = 0; i < 1'000'000; ++i) w.put(blanks[i % 4]);
       },
       0, summary(0, 0), "<none>"},
      {"MillionBlankLinesThenATerm",
       [](file_writer& w) {
         w.fill('\n', 1'000'000);
         w.put(term(1, 2) + "\n");
       },
       0, header(2) + testing(1) + find_1 + summary(1, 1), find_1},
      // Every 999-byte read starts with NUL and is blank: the whole 96 MiB is read.
      {"NinetySixMebibytesOfNulBytes", [](file_writer& w) { w.fill('\0', 96u << 20); }, 0,
       summary(0, 0), "<none>"},
      // A stop with more input behind it than the batches in flight hold: on several threads
      // such a run once never ended (the reader waited for a batch slot that the writer, done
      // at the stop, no longer gave back), and a first signal did not end it either.
      {"MalformedLineBeforeTwentyMegabytesOfTerms",
       [](file_writer& w) {
         w.put(term(1, 2) + "\nfoo\n");
         for (std::uint64_t i = 0; i < twenty_mb / 15; ++i) w.put(term(1000 + i, 2) + "\n");
       },
       4, header(2) + testing(1) + find_1 + not_parsed("foo\n"), find_1},
      {"MixedExponentBeforeTwentyMegabytesOfTerms",
       [](file_writer& w) {
         w.put(term(1, 2) + "\n" + term(9, 3) + "\n");
         for (std::uint64_t i = 0; i < twenty_mb / 15; ++i) w.put(term(1000 + i, 2) + "\n");
       },
       4, header(2) + testing(1) + find_1 + mixed_n, find_1},
      // The same with batches of 4 KiB (128 terms at n = 300 on the reference engine): 600 KB
      // behind the stop are more than the batches in flight on eight threads, whatever the
      // fast engines' batch sizes.
      {"MalformedLineBeforeMoreThanTheReadAhead",
       [](file_writer& w) {
         w.put(term(3, 300) + "\nfoo\n");
         for (std::uint64_t i = 0; i < 30000; ++i) w.put(term(7 + 4 * i, 300) + "\n");
       },
       4, header(300) + testing(3) + not_parsed("foo\n"), "<none>", "reference"},
      {"MixedExponentBeforeMoreThanTheReadAhead",
       [](file_writer& w) {
         w.put(term(3, 300) + "\n" + term(3, 301) + "\n");
         for (std::uint64_t i = 0; i < 30000; ++i) w.put(term(7 + 4 * i, 300) + "\n");
       },
       4, header(300) + testing(3) + mixed_n, "<none>", "reference"},
      // NUL bytes: a line starting with one is blank; elsewhere the parse sees only what
      // precedes it, and so does the message.
      {"NulFirstByteIsBlank",
       [](file_writer& w) { w.put(std::string("\0", 1) + term(1, 2) + "\n" + term(2, 2) + "\n"); },
       0, header(2) + testing(2) + summary(1, 0), "<none>"},
      {"NulDirectlyAfterPrefix",
       [](file_writer& w) { w.put(std::string("2*\0", 3) + "1*(2^2-1)+1\n"); }, 4, not_parsed("2*"),
       "<none>"},
      {"NulInsideMultiplier",
       [](file_writer& w) { w.put(term(1, 2) + "\n" + std::string("2*1\0", 4) + "2*(2^2-1)+1\n"); },
       4, header(2) + testing(1) + find_1 + not_parsed("2*1"), find_1},
      {"NulBeforeExponent", [](file_writer& w) { w.put(std::string("2*1*(2^\0", 8) + "2-1)+1\n"); },
       4, not_parsed("2*1*(2^"), "<none>"},
      {"NulAfterExponentIsNotExamined",
       [](file_writer& w) { w.put(std::string("2*1*(2^2\0", 9) + "-1)+1\n"); }, 0,
       header(2) + testing(1) + find_1 + summary(1, 1), find_1},
      {"NulStartsTheSecondReadOfALine",
       [](file_writer& w) {
         std::string line = term(1, 2);
         line.resize(999, ' ');
         w.put(line + std::string("\0junk\n", 6));
       },
       0, header(2) + testing(1) + find_1 + summary(1, 1), find_1},
      // The fields' limits, and a minus sign, which negates modulo the field.
      {"MultiplierAtItsLimit", [](file_writer& w) { w.put(term(18446744073709551615u, 2) + "\n"); },
       0, header(2) + testing(18446744073709551615u) + summary(1, 0), "<none>"},
      {"MultiplierAtItsLimitAfterThirtyZeros",
       [](file_writer& w) {
         w.put("2*" + std::string(30, '0') + "18446744073709551615*(2^2-1)+1\n");
       },
       0, header(2) + testing(18446744073709551615u) + summary(1, 0), "<none>"},
      {"MultiplierPastItsLimit",
       [](file_writer& w) { w.put(term(1, 2) + "\n2*18446744073709551616*(2^2-1)+1\n"); }, 4,
       header(2) + testing(1) + find_1 + not_parsed("2*18446744073709551616*(2^2-1)+1\n"), find_1},
      {"MultiplierMinusOne", [](file_writer& w) { w.put("2*-1*(2^2-1)+1\n"); }, 0,
       header(2) + testing(18446744073709551615u) + summary(1, 0), "<none>"},
      {"MultiplierNegatedToOne",
       [](file_writer& w) { w.put("2*-18446744073709551615*(2^2-1)+1\n"); }, 0,
       header(2) + testing(1) + find_1 + summary(1, 1), find_1},
      {"NegativeMultiplierPastItsLimit",
       [](file_writer& w) { w.put("2*-18446744073709551616*(2^2-1)+1\n"); }, 4,
       not_parsed("2*-18446744073709551616*(2^2-1)+1\n"), "<none>"},
      {"MultiplierOfTwentyThreeDigits",
       [](file_writer& w) { w.put("2*99999999999999999999999*(2^2-1)+1\n"); }, 4,
       not_parsed("2*99999999999999999999999*(2^2-1)+1\n"), "<none>"},
      // An exponent of 2^32-1 is a term (of another exponent than the first), 2^32 is not.
      {"ExponentAtItsLimit",
       [](file_writer& w) { w.put(term(1, 2) + "\n2*1*(2^4294967295-1)+1\n"); }, 4,
       header(2) + testing(1) + find_1 + mixed_n, find_1},
      {"ExponentPastItsLimit",
       [](file_writer& w) { w.put(term(1, 2) + "\n2*1*(2^4294967296-1)+1\n"); }, 4,
       header(2) + testing(1) + find_1 + not_parsed("2*1*(2^4294967296-1)+1\n"), find_1},
      {"ExponentMinusOne", [](file_writer& w) { w.put(term(1, 2) + "\n2*1*(2^-1-1)+1\n"); }, 4,
       header(2) + testing(1) + find_1 + mixed_n, find_1},
      {"ExponentNegatedToTwo",
       [](file_writer& w) { w.put(term(1, 2) + "\n2*1*(2^-4294967294-1)+1\n"); }, 0,
       header(2) + testing(1) + find_1 + testing(1) + find_1 + summary(2, 2), find_1 + find_1},
      {"ExponentOfTwentyThreeDigits",
       [](file_writer& w) { w.put(term(1, 2) + "\n2*1*(2^99999999999999999999999-1)+1\n"); }, 4,
       header(2) + testing(1) + find_1 + not_parsed("2*1*(2^99999999999999999999999-1)+1\n"),
       find_1},
  };
}

struct scale_run {
  scale_case c;
  std::string threads;
};

void PrintTo(const scale_run& r, std::ostream* os) {
  *os << r.c.name << " with " << r.threads << " threads";
}

std::vector<scale_run> scale_runs() {
  std::vector<scale_run> runs;
  for (const auto& c : scale_cases()) {
    runs.push_back({c, "1"});
    runs.push_back({c, "8"});
  }
  return runs;
}

class BadInput : public ::testing::TestWithParam<scale_run> {};

TEST_P(BadInput, ExactOutcomeInBoundedMemory) {
  const auto& [c, threads] = GetParam();
  scratch_dir dir;
  {
    file_writer list(dir / "list.txt");
    c.write(list);
  }
  const outcome result =
      run_dmcheck(dir, {"--engine", c.engine, "-t", threads, "list.txt"}, {}, 30s);
  ASSERT_TRUE(result.exited) << result;
  EXPECT_EQ(result.code, c.status);
  EXPECT_EQ(with_seconds_as_s(read_file(dir / "out.txt")), c.out);
  EXPECT_EQ(read_file(dir / "err.txt"), "");
  EXPECT_EQ(log_of(dir), c.log);
  if (memory_is_measurable) {
    EXPECT_LT(result.peak_rss_kib, memory_limit_kib);
  }
}

INSTANTIATE_TEST_SUITE_P(Lists, BadInput, ::testing::ValuesIn(scale_runs()), [](const auto& info) {
  return std::string(info.param.c.name) + "_t" + info.param.threads;
});

// Random bytes and mangled lists: whatever the bytes, the run ends by itself with 0 or 4, says
// nothing on standard error, prints a well-formed transcript whose finds are exactly the
// terms that divide, and does the same with one thread as with eight.
enum class noise { raw_bytes, mangled_terms };

struct noise_case {
  const char* name;
  noise kind;
  std::uint64_t seed;
};

void PrintTo(const noise_case& c, std::ostream* os) {
  *os << c.name;
}

void write_noise(const noise_case& c, file_writer& w) {
  std::mt19937_64 random(c.seed);
  if (c.kind == noise::raw_bytes) {
    std::string block(1 << 16, '\0');
    for (int i = 0; i < 64; ++i) {  // 4 MiB
      for (char& byte : block) byte = static_cast<char>(random());
      w.put(block);
    }
    return;
  }
  // Mostly terms at n = 2 in the forms a parse must accept, some blank lines of every kind, and
  // now and then (one line in a thousand) a line with one byte changed, which may or may not
  // still be a term.
  const std::string_view alphabet("0123456789*()^+- \t\r\n\v\f2x\0", 26);
  for (int line = 0; line < 200000; ++line) {
    const unsigned roll = static_cast<unsigned>(random() % 10000);
    std::string text;
    if (roll < 300) {
      const char* blanks[] = {"\n", "\r\n", "\rjunk\n"};
      text = roll < 270 ? blanks[roll % 3] : std::string("\0junk\n", 6);
    } else {
      const std::uint64_t k = random() % 16 == 0 ? 1 : random() >> (random() % 64);
      const char* before_k[] = {"", " ", "+", "\t", "  +", "-"};
      const char* before_n[] = {"", " ", "+"};
      const char* after[] = {"", "junk", " -1)+1", "\r"};
      text = std::string("2*") + before_k[random() % 6] + std::to_string(k) + "*(2^" +
             before_n[random() % 3] + "2-1)+1" + after[random() % 4] + "\n";
      if (roll >= 9990) text[random() % text.size()] = alphabet[random() % alphabet.size()];
    }
    w.put(text);
  }
}

class Noise : public ::testing::TestWithParam<noise_case> {};

TEST_P(Noise, EndsCleanlyWithAWellFormedTranscript) {
  const auto& c = GetParam();
  std::optional<std::string> first_out;
  std::string first_log;
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    scratch_dir dir;
    {
      file_writer list(dir / "list.txt");
      write_noise(c, list);
    }
    const outcome result = run_dmcheck(dir, {"-t", threads, "list.txt"}, {}, 30s);
    ASSERT_TRUE(result.exited) << result;
    EXPECT_TRUE(result.code == 0 || result.code == 4) << result;
    EXPECT_EQ(read_file(dir / "err.txt"), "");
    if (memory_is_measurable) {
      EXPECT_LT(result.peak_rss_kib, memory_limit_kib);
    }
    const std::string out = with_seconds_as_s(read_file(dir / "out.txt"));
    const transcript t = parse_transcript(out);
    EXPECT_EQ(t.problem, "");
    if (result.code == 0) {
      EXPECT_EQ(t.tail, summary(t.tested.size(), t.finds.size()));
    } else {
      EXPECT_TRUE(t.tail == mixed_n || (t.tail.starts_with("Could not parse line ") &&
                                        t.tail.ends_with(" from input file")))
          << t.tail;
    }
    if (t.n == 2u) {
      // At n = 2, 2^3 mod q = 1 for q = 6k+1 only when q = 7, that is k = 1 (k = 0 gives
      // q = 1 and the residue 0).
      std::size_t ones = 0;
      for (std::uint64_t k : t.tested) ones += k == 1;
      EXPECT_EQ(t.finds.size(), ones);
    }
    const std::string log = log_of(dir);
    std::string expected_log;
    for (const auto& f : t.finds) expected_log += f;
    EXPECT_EQ(log, t.finds.empty() ? "<none>" : expected_log);
    if (!first_out) {
      first_out = out;
      first_log = log;
    } else {
      EXPECT_TRUE(out == *first_out) << "output differs from the one-thread run's";
      EXPECT_EQ(log, first_log);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, Noise,
                         ::testing::Values(noise_case{"RawBytes1", noise::raw_bytes, 1},
                                           noise_case{"RawBytes2", noise::raw_bytes, 2},
                                           noise_case{"RawBytes3", noise::raw_bytes, 3},
                                           noise_case{"MangledTerms1", noise::mangled_terms, 1},
                                           noise_case{"MangledTerms2", noise::mangled_terms, 2},
                                           noise_case{"MangledTerms3", noise::mangled_terms, 3},
                                           noise_case{"MangledTerms4", noise::mangled_terms, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dmcheck::testing
