// Search mode end to end: the survivors it prints against trial division, the finds, output,
// log and result record of small ranges, the tiling of --part, and every bad argument.
#include <fcntl.h>
#include <gmp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <list>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/options.hpp"
#include "child_process.hpp"
#include "modes/search_mode.hpp"
#include "run/progress.hpp"
#include "run_binary.hpp"
#include "sieve/sieve.hpp"
#include "text_shape.hpp"

namespace dmcheck::testing {
namespace {

const std::string binary = DMCHECK_BINARY;
const k_bound two_to_64 = k_bound{1} << 64;

std::vector<std::uint64_t> primes_up_to(std::uint64_t limit) {
  std::vector<bool> composite(limit + 1);
  std::vector<std::uint64_t> primes;
  for (std::uint64_t i = 2; i <= limit; ++i) {
    if (composite[i]) continue;
    primes.push_back(i);
    for (std::uint64_t j = i * i; j <= limit; j += i) composite[j] = true;
  }
  return primes;
}

// The candidate list straight from the definition: every k in [k_begin, k_end) with k >= 1,
// k = 0 or 1 (mod 4), and no prime p <= limit, p < q, dividing q = 2*k*(2^n-1)+1.
std::string reference_list(std::uint32_t n, std::uint64_t k_begin, k_bound k_end,
                           std::uint64_t limit) {
  const auto primes = primes_up_to(limit);
  mpz_t m, q;
  mpz_inits(m, q, nullptr);
  mpz_ui_pow_ui(m, 2, n);
  mpz_sub_ui(m, m, 1);
  std::string list;
  for (k_bound kk = k_begin; kk < k_end; ++kk) {
    const auto k = static_cast<std::uint64_t>(kk);
    if (k == 0 || k % 4 > 1) continue;
    mpz_set_ui(q, static_cast<unsigned long>(k >> 32));
    mpz_mul_2exp(q, q, 32);
    mpz_add_ui(q, q, static_cast<unsigned long>(k & 0xffffffffu));
    mpz_mul(q, q, m);
    mpz_mul_2exp(q, q, 1);
    mpz_add_ui(q, q, 1);
    bool survives = true;
    for (std::uint64_t p : primes) {
      if (mpz_cmp_ui(q, static_cast<unsigned long>(p)) <= 0) break;
      if (mpz_divisible_ui_p(q, static_cast<unsigned long>(p)) != 0) {
        survives = false;
        break;
      }
    }
    if (survives) {
      list += "2*" + std::to_string(k) + "*(2^" + std::to_string(n) + "-1)+1\n";
    }
  }
  mpz_clears(m, q, nullptr);
  return list;
}

// The candidates of the summary in out ("N candidates tested.   F factors found"); nothing
// when there is none.
std::optional<std::uint64_t> candidates_in(const std::string& out) {
  constexpr std::string_view tested = " candidates tested.   ";
  for (std::size_t at = out.find(tested); at != std::string::npos; at = out.find(tested, at + 1)) {
    std::size_t begin = at;
    while (begin > 0 && out[begin - 1] >= '0' && out[begin - 1] <= '9') --begin;
    const std::size_t factors = at + tested.size();
    const std::size_t end = std::min(out.find_first_not_of("0123456789", factors), out.size());
    if (begin < at && end > factors && out.compare(end, 14, " factors found") == 0) {
      return std::stoull(out.substr(begin, at - begin));
    }
  }
  return std::nullopt;
}

// Whether head is a record's line up to its witnesses (closed by "}\n"): before_seconds, the
// seconds to the millisecond, the date and time it finished in UTC, and its user and computer
// where it has them.
bool record_head_is(const std::string& head, const std::string& before_seconds) {
  for (const char* names : {"", ",\"user\":\"{quoted}\"", ",\"computer\":\"{quoted}\"",
                            ",\"user\":\"{quoted}\",\"computer\":\"{quoted}\""}) {
    std::vector<std::string> p;
    if (matches_shape(
            head,
            before_seconds + "{n}.{n},\"finished\":\"{n}-{n}-{n}T{n}:{n}:{n}Z\"" + names + "}\n",
            &p)) {
      // [0] the version, [1] and [2] the seconds, [3] to [8] the date and time.
      bool counted = p[2].size() == 3 && p[3].size() == 4;
      for (std::size_t i = 4; i <= 8; ++i) counted = counted && p[i].size() == 2;
      if (counted) return true;
    }
  }
  return false;
}

struct candidates_case {
  std::string name;
  std::uint32_t n;
  std::uint64_t k_begin;
  k_bound k_end;
  std::uint64_t limit;
};

void PrintTo(const candidates_case& c, std::ostream* os) {
  *os << c.name;
}

class SearchCandidates : public ::testing::TestWithParam<candidates_case> {};

TEST_P(SearchCandidates, PrintedListIsTrialDivisionsExactly) {
  const auto& c = GetParam();
  scratch_dir dir;
  for (const char* threads : {"1", "5"}) {
    const auto result =
        run_in(dir.path(), binary,
               {"search", std::to_string(c.n), std::to_string(c.k_begin), to_decimal(c.k_end),
                "--sieve-limit", std::to_string(c.limit), "--print-candidates", "-t", threads});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out == reference_list(c.n, c.k_begin, c.k_end, c.limit))
        << threads << " threads: the printed candidates differ from trial division";
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "dm_factors.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir / "dm_results.jsonl"));
}

std::vector<candidates_case> candidates_cases() {
  std::vector<candidates_case> cases{
      // q below the sieve limit: small primes q must stay (q = 7 at n = 2, k = 1).
      {"TwoWithPrimeTerms", 2, 0, 20000, 5000},
      {"ThreeLimit13", 3, 1, 30000, 13},
      {"FourSmallFactorsOfM", 4, 7, 25013, 1000},
      {"SixLimit100", 6, 100, 20100, 100},
      {"EightManyFactorsOfM", 8, 3, 30000, 2000},
      {"TwelveManyFactorsOfM", 12, 4619, 24620, 3000},
      {"Thirteen", 13, 20634229, 20654229, 20000},
      {"ThirtyOne", 31, 68000, 90000, 1u << 16},
      {"SixtyOne", 61, 123456789, 123476789, 1u << 20},
      {"EightyNine", 89, 1, 20000, 100000},
      {"OneTwentySeven", 127, 1000000007, 1000020007, 1u << 18},
      {"FiveTwentyOne", 521, 55, 20055, 40000},
      {"OneK", 61, 2305843009213693952ull, 2305843009213693953ull, 1000},
      {"EndingAtTwoTo64", 61, 18446744073709531616ull, two_to_64, 1u << 16},
      {"EndingNearTwoTo64", 127, 18446744073709531615ull, 18446744073709551615ull, 5000},
  };
  // Random ranges, not aligned to the wheel, at random small exponents and limits.
  std::mt19937_64 random(11);
  for (int i = 0; i < 6; ++i) {
    const auto n = static_cast<std::uint32_t>(2 + random() % 11);
    const std::uint64_t begin = random() % 1000000000;
    cases.push_back({"Random" + std::to_string(i), n, begin, begin + 1 + random() % 15000,
                     13 + random() % 4000});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Ranges, SearchCandidates, ::testing::ValuesIn(candidates_cases()),
                         [](const auto& info) { return info.param.name; });

// Finds of small ranges around published factors: exactly those, printed, logged and
// recorded; whatever the thread count.
struct finds_case {
  const char* name;
  std::uint32_t n;
  std::uint64_t k_begin;
  std::uint64_t k_end;
  std::vector<std::uint64_t> factors;
};

void PrintTo(const finds_case& c, std::ostream* os) {
  *os << c.name;
}

class SearchFinds : public ::testing::TestWithParam<finds_case> {};

std::string factor_text(std::uint64_t k, std::uint32_t n) {
  const std::string ns = std::to_string(n);
  return "Found factor 2*" + std::to_string(k) + "*(2^" + ns + "-1)+1 of 2^(2^" + ns + "-1)-1\n";
}

TEST_P(SearchFinds, ExactlyThePublishedFactorsPrintedLoggedAndRecorded) {
  const auto& c = GetParam();
  const std::string ns = std::to_string(c.n);
  std::string expected_log;
  for (std::uint64_t k : c.factors) expected_log += factor_text(k, c.n);
  std::string common_out;
  for (const char* threads : {"1", "3", "16"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    scratch_dir dir;
    const auto result = run_in(dir.path(), binary,
                               {"search", ns, std::to_string(c.k_begin), std::to_string(c.k_end),
                                "-t", threads, "--sieve-limit", "65536"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::string range =
        "[" + std::to_string(c.k_begin) + ", " + std::to_string(c.k_end) + ")";
    const std::string header = "Searching 2^(2^" + ns + "-1)-1 for factors 2*k*(2^" + ns +
                               "-1)+1 with k in " + range + ", sieve limit 65536\n";
    ASSERT_TRUE(result.out.starts_with(header)) << result.out;
    // The engine, the finds' lines and the summary: [0] engine, [1] finds, [5] candidates.
    std::vector<std::string> match;
    const std::string rest = result.out.substr(header.size());
    ASSERT_TRUE(matches_shape(rest,
                              "Engine: {word}\n{text}Search of 2^(2^" + ns +
                                  "-1)-1 for k in [{n}, {n}) completed in {n} seconds.  {n} "
                                  "candidates tested.   " +
                                  std::to_string(c.factors.size()) + " factors found\n",
                              &match))
        << rest;
    EXPECT_TRUE(match[0] == "ifma" || match[0] == "scalar" || match[0] == "reference") << rest;
    ASSERT_TRUE(match[1].empty() || match[1].ends_with('\n')) << rest;
    for (std::size_t at = 0; at < match[1].size(); at = match[1].find('\n', at) + 1) {
      EXPECT_EQ(match[1].compare(at, 13, "Found factor "), 0) << rest;
    }
    EXPECT_EQ(match[1], expected_log);
    EXPECT_EQ(read_file(dir / "dm_factors.txt"), c.factors.empty() ? "" : expected_log);
    if (common_out.empty()) common_out = without_seconds(result.out);
    EXPECT_EQ(without_seconds(result.out), common_out) << "output differs between thread counts";

    // One record, whole, naming the range, the counts and the factors.
    const std::string record = read_file(dir / "dm_results.jsonl");
    std::string factors;
    for (std::uint64_t k : c.factors)
      factors += (factors.empty() ? "\"" : ",\"") + std::to_string(k) + "\"";
    const std::string before_seconds =
        "{\"exponent\":" + ns + ",\"k_min\":\"" + std::to_string(c.k_begin) + "\",\"k_max\":\"" +
        std::to_string(c.k_end) + "\",\"sieve_limit\":65536,\"candidates\":" + match[5] +
        ",\"factors\":[" + factors + "],\"program\":\"dmcheck {quoted}\",\"engine\":\"" + match[0] +
        "\",\"threads\":" + threads + ",\"seconds\":";
    // The witnesses come last (their own tests check them): the fields before them, closed.
    const std::size_t witnesses_at = record.find(",\"montgomery_bits\":");
    ASSERT_NE(witnesses_at, std::string::npos) << record;
    EXPECT_TRUE(record.ends_with("]]}\n") || record.ends_with("[]}\n")) << record;
    EXPECT_TRUE(record_head_is(record.substr(0, witnesses_at) + "}\n", before_seconds)) << record;

    // The same candidates as a list, checked by list mode, find the same.
    const auto list = run_in(dir.path(), binary,
                             {"search", ns, std::to_string(c.k_begin), std::to_string(c.k_end),
                              "--sieve-limit", "65536", "--print-candidates"},
                             {.stdout_path = (dir / "list.txt").string(), .stdin_path = {}});
    ASSERT_EQ(list.status, 0);
    std::filesystem::remove(dir / "dm_factors.txt");
    const auto checked = run_in(dir.path(), binary, {"-q", "list.txt"});
    ASSERT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(read_file(dir / "dm_factors.txt"), c.factors.empty() ? "" : expected_log);
    EXPECT_NE(checked.out.find(" " + match[5] + " terms tested."), std::string::npos)
        << checked.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    PublishedFactors, SearchFinds,
    ::testing::Values(finds_case{"Thirteen", 13, 20000000, 21000000, {20644229}},
                      finds_case{"Seventeen", 17, 1, 300000, {884, 245273}},
                      finds_case{"Nineteen", 19, 1, 6000000, {60, 5480769}},
                      finds_case{"ThirtyOneLow", 31, 1, 30000000, {68745, 20269004}},
                      finds_case{"ThirtyOneHigh", 31, 56474000000, 56475000000, {56474845800}},
                      finds_case{"NoneAtSixtyOne", 61, 1000, 5000000, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Far more threads than units of work: every worker must still end (a worker left waiting
// for a unit that is never planned hangs the run), with the one-thread result.
TEST(SearchThreads, ThousandsOfWorkersEndWithTheOneThreadResult) {
  scratch_dir one_dir;
  scratch_dir many_dir;
  const std::vector<std::string> args{"search", "19", "1", "6000000", "--no-checkpoint"};
  auto with_threads = [&](const char* threads) {
    std::vector<std::string> a = args;
    a.insert(a.end(), {"-t", threads});
    return a;
  };
  const auto one = run_in(one_dir.path(), binary, with_threads("1"));
  ASSERT_EQ(one.status, 0) << one.err;
  const auto many = run_in(many_dir.path(), binary, with_threads("1024"));
  ASSERT_EQ(many.status, 0) << many.err;
  EXPECT_EQ(many.err, "");
  EXPECT_EQ(without_seconds(many.out), without_seconds(one.out));
  EXPECT_EQ(read_file(many_dir / "dm_factors.txt"), factor_text(60, 19) + factor_text(5480769, 19));
}

// The CPUs this process, and the runs it starts, may use.
unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// Runs dmcheck with args in dir, standard output to out; returns the exit status and the
// peak resident memory of the run in KiB, as its rusage tells.
std::pair<int, long> run_measured(const scratch_dir& dir, const std::vector<std::string>& args,
                                  const std::string& out) {
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  child_io io;
  io.out = out;
  io.alarm_seconds = 240;
  const outcome result = process(dir.path(), argv, io).wait(std::chrono::seconds(240));
  return {result.status(), result.peak_rss_kib};
}

// Threads beyond the CPUs add no speed: they must not each hold a sieve and units of work.
// Sieve limit 2^24 and enough units for every slot in flight: -t 1024 took 5 to 10 times the
// memory of -t CPUs when each thread sieved.
TEST(SearchThreads, BeyondTheCpusCostNoMemoryAndChangeNoOutput) {
  const std::string cpus = std::to_string(usable_cpus());
  const std::vector<std::vector<std::string>> cases{
      {"search", "31", "1", "1e8", "--engine", "reference", "--sieve-limit", "2^24",
       "--no-checkpoint"},
      {"search", "127", "1", "1e8", "--sieve-limit", "2^24", "--print-candidates"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[1]);
    // The outputs are read once every run is done: a child's peak memory counts what this
    // process held when it forked (Linux keeps the larger across exec), and the 77 MB list of
    // n = 127 held twice here made -t 1024 measure 152 MB against 77 MB at -t 2.
    std::map<std::string, long> memory;
    std::list<scratch_dir> dirs;
    for (const std::string& threads : {std::string("1"), cpus, std::string("1024")}) {
      const scratch_dir& dir = dirs.emplace_back();
      std::vector<std::string> with_threads = args;
      with_threads.insert(with_threads.end(), {"-t", threads});
      const auto [status, kib] = run_measured(dir, with_threads, "out.txt");
      ASSERT_EQ(status, 0) << threads << " threads";
      memory[threads] = kib;
    }
    EXPECT_TRUE(without_seconds(read_file(dirs.back() / "out.txt")) ==
                without_seconds(read_file(dirs.front() / "out.txt")))
        << "-t 1024 prints other than -t 1";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Under a sanitizer peak memory varies by more than the bound (ThreadSanitizer: 416 MB at
    // -t 15, 769 MB at -t 1024, where a plain build runs 16 threads and 46 MB in both), so the
    // bound is checked in plain builds only.
    EXPECT_LE(memory["1024"], memory[cpus] * 3 / 2)
        << "-t 1024: " << memory["1024"] << " KiB, -t " << cpus << ": " << memory[cpus] << " KiB";
#endif
  }
}

// Sub-ranges of --part cover the range exactly once, in order, for uneven sizes.
TEST(SearchParts, TileTheRangeExactlyOnce) {
  std::mt19937_64 random(5);
  std::vector<std::pair<std::uint64_t, k_bound>> ranges{
      {0, two_to_64}, {1, 2}, {5, 1005}, {18446744073709551000ull, two_to_64}};
  for (int i = 0; i < 40; ++i) {
    const std::uint64_t begin = random() >> (random() % 64);
    const k_bound length = 1 + (random() >> (random() % 64));
    ranges.push_back({begin, std::min<k_bound>(two_to_64, begin + length)});
  }
  for (const auto& [begin, end] : ranges) {
    for (unsigned count : {1u, 2u, 3u, 7u, 16u, 100u, 999u, 1000u}) {
      if (end - begin < count) continue;
      k_bound next = begin;
      k_bound smallest = end - begin, largest = 0;
      for (unsigned i = 1; i <= count; ++i) {
        const k_range part = part_of(begin, end, i, count);
        ASSERT_EQ(k_bound{part.begin}, next) << "part " << i << " of " << count;
        ASSERT_LT(k_bound{part.begin}, part.end) << "part " << i << " of " << count << " is empty";
        smallest = std::min(smallest, part.end - part.begin);
        largest = std::max(largest, part.end - part.begin);
        next = part.end;
      }
      EXPECT_TRUE(next == end);
      EXPECT_TRUE(largest - smallest <= 1) << "parts differ by more than one k";
    }
  }
}

// The parts of a search together find and test exactly what one whole run does.
TEST(SearchParts, TogetherEqualOneWholeRun) {
  scratch_dir whole;
  const auto full = run_in(whole.path(), binary, {"search", "19", "1", "6000000", "-q"});
  ASSERT_EQ(full.status, 0) << full.err;
  const std::optional<std::uint64_t> whole_candidates = candidates_in(full.out);
  ASSERT_TRUE(whole_candidates) << full.out;
  scratch_dir parts;
  std::uint64_t candidates = 0;
  std::string records;
  for (int i = 1; i <= 7; ++i) {
    const auto part = run_in(
        parts.path(), binary,
        {"search", "19", "1", "6000000", "-q", "--part", std::to_string(i) + "/7", "-t", "2"});
    ASSERT_EQ(part.status, 0) << part.err;
    const std::optional<std::uint64_t> part_candidates = candidates_in(part.out);
    ASSERT_TRUE(part_candidates) << part.out;
    candidates += *part_candidates;
  }
  EXPECT_EQ(candidates, *whole_candidates);
  EXPECT_EQ(read_file(parts / "dm_factors.txt"), read_file(whole / "dm_factors.txt"));
  // Each part's record and message names its own sub-range: 1 + 5999999*i/7.
  const std::string all = read_file(parts / "dm_results.jsonl");
  EXPECT_NE(all.find("\"k_min\":\"1\",\"k_max\":\"857143\""), std::string::npos) << all;
  EXPECT_NE(all.find("\"k_min\":\"5142857\",\"k_max\":\"6000000\""), std::string::npos) << all;
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 7);
}

// Every bad argument is a usage error that names it.
struct bad_arguments_case {
  const char* name;
  std::vector<std::string> args;
  std::string message;
};

void PrintTo(const bad_arguments_case& c, std::ostream* os) {
  *os << c.name;
}

class SearchArguments : public ::testing::TestWithParam<bad_arguments_case> {};

TEST_P(SearchArguments, AreUsageErrorsNamingTheArgument) {
  const auto& c = GetParam();
  scratch_dir dir;
  const auto result = run_in(dir.path(), binary, c.args);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "dmcheck: " + c.message +
                            "\nusage: dmcheck search N KMIN KMAX [OPTIONS]\nTry 'dmcheck search "
                            "--help' for more information.\n");
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(std::filesystem::exists(dir / "dm_results.jsonl"));
}

const std::string number_hint = "(a whole number up to 2^64: decimal, AeB, 2^B or A*2^B)";

INSTANTIATE_TEST_SUITE_P(
    Bad, SearchArguments,
    ::testing::Values(
        bad_arguments_case{"EmptyRange",
                           {"search", "61", "10", "10"},
                           "empty range: KMIN '10' is not below KMAX '10'"},
        bad_arguments_case{"ReversedRange",
                           {"search", "61", "1e15", "2^40"},
                           "empty range: KMIN '1e15' is not below KMAX '2^40'"},
        bad_arguments_case{
            "NotANumber", {"search", "61", "1", "lots"}, "invalid KMAX 'lots' " + number_hint},
        bad_arguments_case{"Negative", {"search", "61", "-5", "10"}, "unknown option '-5'"},
        bad_arguments_case{"KmaxPastTwoTo64",
                           {"search", "61", "1", "18446744073709551617"},
                           "invalid KMAX '18446744073709551617' " + number_hint},
        bad_arguments_case{"PowerPastTwoTo64",
                           {"search", "61", "1", "2^65"},
                           "invalid KMAX '2^65' " + number_hint},
        bad_arguments_case{"ProductPastTwoTo64",
                           {"search", "61", "1", "3*2^63"},
                           "invalid KMAX '3*2^63' " + number_hint},
        bad_arguments_case{"ExponentPastTwoTo64",
                           {"search", "61", "1", "2e19"},
                           "invalid KMAX '2e19' " + number_hint},
        bad_arguments_case{"FractionNotWhole",
                           {"search", "61", "1", "2.25e1"},
                           "invalid KMAX '2.25e1' " + number_hint},
        bad_arguments_case{"FractionWithoutExponent",
                           {"search", "61", "1", "2.5"},
                           "invalid KMAX '2.5' " + number_hint},
        bad_arguments_case{"NBelowTwo",
                           {"search", "1", "1", "10"},
                           "invalid exponent N '1' (from 2 to 4294967295)"},
        bad_arguments_case{"NPastTwoTo32",
                           {"search", "4294967296", "1", "10"},
                           "invalid exponent N '4294967296' (from 2 to 4294967295)"},
        bad_arguments_case{"PartZero",
                           {"search", "61", "1", "100", "--part", "0/4"},
                           "invalid part '0/4' (I/N: the I-th of N sub-ranges, 1 <= I <= N)"},
        bad_arguments_case{"PartPastCount",
                           {"search", "61", "1", "100", "--part", "5/4"},
                           "invalid part '5/4' (I/N: the I-th of N sub-ranges, 1 <= I <= N)"},
        bad_arguments_case{"PartNoSlash",
                           {"search", "61", "1", "100", "--part=3"},
                           "invalid part '3' (I/N: the I-th of N sub-ranges, 1 <= I <= N)"},
        bad_arguments_case{"MorePartsThanK",
                           {"search", "61", "1", "4", "--part", "1/4"},
                           "more parts (4) than multipliers in the range"},
        bad_arguments_case{
            "SieveLimitBelow13",
            {"search", "61", "1", "100", "--sieve-limit", "11"},
            "invalid sieve limit '11' (from 13 to " + std::to_string(max_sieve_limit) + ")"},
        bad_arguments_case{
            "SieveLimitTooLarge",
            {"search", "61", "1", "100", "--sieve-limit=2^40"},
            "invalid sieve limit '2^40' (from 13 to " + std::to_string(max_sieve_limit) + ")"},
        bad_arguments_case{"MissingKmax", {"search", "61", "1"}, "search needs N, KMIN and KMAX"},
        bad_arguments_case{
            "ExtraArgument", {"search", "61", "1", "10", "20"}, "unexpected argument '20'"},
        bad_arguments_case{"SieveLimitWithoutValue",
                           {"search", "61", "1", "10", "--sieve-limit"},
                           "option '--sieve-limit' needs a value"}),
    [](const auto& info) { return std::string(info.param.name); });

// The number forms of the command line.
TEST(SearchArguments, NumbersInEveryForm) {
  scratch_dir dir;
  const std::vector<std::pair<std::string, std::string>> forms{
      {"5460e3", "5460000"},
      {"2^20", "1048576"},
      {"3*2^20", "3145728"},
      {"1E6", "1000000"},
      {"2^64", "18446744073709551616"},
      {"0", "0"},
      {"2.2e17", "220000000000000000"},
      {"1.50e1", "15"},
      {".5e1", "5"},
      {"1.8446744073709551616e19", "18446744073709551616"}};
  for (const auto& [text, decimal] : forms) {
    const auto result =
        run_in(dir.path(), binary, {"search", "2^5", text, "18446744073709551616", "--help"});
    EXPECT_EQ(result.status, 0);
    const auto value = parse_whole_number(text);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(to_decimal(*value), decimal) << text;
  }
}

// A list file named "search" is still a list when written ./search.
TEST(SearchArguments, AListNamedSearchIsWrittenDotSlashSearch) {
  scratch_dir dir;
  write_file(dir / "search", "2*1*(2^2-1)+1\n");
  const auto result = run_in(dir.path(), binary, {"-q", "./search"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(without_seconds(result.out),
            "Testing terms to see if they divide 2^(2^2-1)-1\nFound factor 2*1*(2^2-1)+1 of "
            "2^(2^2-1)-1\nDouble-Mersenne divisibility checking completed in S seconds.  1 terms "
            "tested.   1 factors found");
}

// The coverage command on the records of a search's parts: a missing part is a gap (status
// 1), all parts cover the range (0), a line that is not a record is status 4, a bad range 2.
TEST(SearchCoverage, OfThePartsRecords) {
  scratch_dir dir;
  for (const char* part : {"1/3", "3/3"}) {
    ASSERT_EQ(
        run_in(dir.path(), binary, {"search", "17", "1", "300000", "-q", "--part", part}).status,
        0);
  }
  auto check = run_in(dir.path(), binary, {"coverage", "17", "1", "3e5", "dm_results.jsonl"});
  EXPECT_EQ(check.status, 1);
  // The records name the computer (the host name): after the gap, the records at its ends.
  EXPECT_NE(check.out.find("gap: k in [100000, 200000) has no record"), std::string::npos)
      << check.out;
  EXPECT_TRUE(check.out.ends_with("NOT covered: 1 gap, 0 overlaps\n")) << check.out;

  ASSERT_EQ(
      run_in(dir.path(), binary, {"search", "17", "1", "300000", "-q", "--part", "2/3"}).status, 0);
  check = run_in(dir.path(), binary, {"coverage", "17", "1", "3e5", "dm_results.jsonl"});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("factor: 2*884*(2^17-1)+1\nfactor: 2*245273*(2^17-1)+1\n"),
            std::string::npos)
      << check.out;
  EXPECT_TRUE(check.out.ends_with("covered: [1, 300000) exactly once, 2 factors\n")) << check.out;

  write_file(dir / "more.jsonl", "{\"exponent\":17}\n");
  check =
      run_in(dir.path(), binary, {"coverage", "17", "1", "3e5", "dm_results.jsonl", "more.jsonl"});
  EXPECT_EQ(check.status, 4) << check.out;
  check = run_in(dir.path(), binary, {"coverage", "17", "5", "5", "dm_results.jsonl"});
  EXPECT_EQ(check.status, 2);
  EXPECT_EQ(check.err,
            "dmcheck: empty range: KMIN '5' is not below KMAX '5'\nusage: dmcheck coverage N KMIN "
            "KMAX FILE...\nTry 'dmcheck coverage --help' for more information.\n");
}

// The live status of a search: the share done counts the checkpoint's work too, the rates and
// the time left only this run's k and candidates over this run's seconds.
struct progress_case {
  const char* name;
  search_counts counts;
  double seconds;
  std::string text;
};

TEST(SearchProgress, RatesAndTimeLeftCountThisRunsWorkOnly) {
  const std::vector<progress_case> cases{
      {"FreshRunHalfDone",
       {500000000, 1000000000, 0, 20000000, 0, 3},
       10,
       " 50.0% done, 5e+07 k/s, 2e+06 candidates/s, 0:00:10 left, 3 factors found"},
      // 4.6e10 of 1e11 k from the checkpoint, then 2e9 k in one second: 26 s left at 2e9 k/s
      // (over the whole 4.8e10 k it would read 4.8e10 k/s and 0:00:01 left).
      {"Resumed",
       {48000000000, 100000000000, 46000000000, 1900000000, 1800000000, 2},
       1,
       " 48.0% done, 2e+09 k/s, 1e+08 candidates/s, 0:00:26 left, 2 factors found"},
      // Resumed, and nothing done yet in this run: no rate, so no time left either.
      {"ResumedNothingYet",
       {30000000000, 100000000000, 30000000000, 900000000, 900000000, 1},
       0.5,
       " 30.0% done, 0 k/s, 0 candidates/s, 1 factors found"},
      // The display read the counters before the run set where it starts from.
      {"CountersNotYetSet",
       {0, 100000000000, 30000000000, 0, 900000000, 0},
       0.1,
       "  0.0% done, 0 k/s, 0 candidates/s, 0 factors found"},
      {"NoTimeYet",
       {0, 1000, 0, 0, 0, 0},
       0,
       "  0.0% done, 0 k/s, 0 candidates/s, 0 factors found"},
      {"Complete",
       {1000, 1000, 0, 40, 0, 0},
       4,
       "100.0% done, 250 k/s, 10 candidates/s, 0 factors found"},
      {"ResumedComplete",
       {1000, 1000, 1000, 40, 40, 0},
       4,
       "100.0% done, 0 k/s, 0 candidates/s, 0 factors found"},
      {"HoursLeft",
       {7200, 7200000, 0, 720, 0, 0},
       7200,
       "  0.1% done, 1 k/s, 0.1 candidates/s, 1998:00:00 left, 0 factors found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(search_progress_text(c.counts, c.seconds), c.text) << c.name;
  }
}

}  // namespace
}  // namespace dmcheck::testing
