// dmcheck work and dmcheck search --bits through the binary: a queue of known-factor ranges
// runs to its end, with records and finds against the definition (GMP); stops and kills at
// random moments resume to the same records, each once; a second worker on one file is
// refused; bad lines stop the queue before any work; bit levels make the range of k that
// the definition gives.
#include <gmp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/options.hpp"
#include "bit_level_oracle.hpp"
#include "common/failure.hpp"
#include "record_files.hpp"
#include "records/result_record.hpp"
#include "run_binary.hpp"

namespace dmcheck::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string binary = DMCHECK_BINARY;

// Every k in [k_begin, k_end) whose q = 2*k*(2^n-1)+1 divides 2^(2^n-1)-1, from the
// definition: 2^(2^n-1) mod q = 1 (for k = 0, q = 1, the residue is 0).
std::vector<std::uint64_t> factors_by_definition(std::uint32_t n, std::uint64_t k_begin,
                                                 std::uint64_t k_end) {
  mpz_t q, step, exponent, residue, two;
  for (mpz_ptr v : {q, step, exponent, residue, two}) mpz_init(v);
  mpz_ui_pow_ui(exponent, 2, n);
  mpz_sub_ui(exponent, exponent, 1);
  mpz_mul_2exp(step, exponent, 1);
  mpz_set_ui(two, 2);
  std::vector<std::uint64_t> found;
  for (std::uint64_t k = k_begin; k < k_end; ++k) {
    mpz_mul_ui(q, step, k);
    mpz_add_ui(q, q, 1);
    mpz_powm(residue, two, exponent, q);
    if (mpz_cmp_ui(residue, 1) == 0) found.push_back(k);
  }
  for (mpz_ptr v : {q, step, exponent, residue, two}) mpz_clear(v);
  return found;
}

std::string host_name() {
  char host[256] = {};
  return ::gethostname(host, sizeof host - 1) == 0 ? host : "";
}

std::string find_line(std::uint32_t n, std::uint64_t k) {
  const std::string m = "(2^" + std::to_string(n) + "-1)";
  return "Found factor 2*" + std::to_string(k) + "*" + m + "+1 of 2^" + m + "-1\n";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? end : end - at + 1));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// What a record says of the work, not of how it went (engine, threads, times).
using record_core = std::tuple<std::uint32_t, std::uint64_t, k_bound, std::uint64_t, std::uint64_t,
                               std::vector<std::uint64_t>>;
record_core core_of(const result_record& r) {
  return {r.n, r.k_begin, r.k_end, r.sieve_limit, r.candidates, r.factors};
}

// The file's lines that are no assignment: what a finished queue leaves.
std::string comments_of(const std::string& text) {
  std::string kept;
  for (const std::string& line : lines_of(text)) {
    const std::size_t first = line.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || line[first] == '#') kept += line;
  }
  return kept;
}

std::uint64_t k_reaching(std::uint32_t n, std::uint64_t b) {
  return static_cast<std::uint64_t>(smallest_k_reaching(n, b));
}

struct expected_search {
  std::uint32_t n;
  std::uint64_t k_begin;
  std::uint64_t k_end;
};

// Three known-factor ranges: MM31's first factor by its bit levels (k = 68745, q of 48 bits),
// MM17's first two, MM13's first, with comments and blank lines (one ending CR LF) among them.
const std::string known_queue =
    "# three ranges of known factors\n"
    "MMFactor=31,47,49\n"
    "\n"
    "search 17 1 300000\r\n"
    "# MM13's first factor\n"
    "search 13 2064e4 2065e4 --sieve-limit 2^16\n"
    "# end\n";

TEST(WorkQueue, RunsEveryAssignmentToItsRecordAndLeavesTheComments) {
  scratch_dir dir;
  write_file(dir / "w.txt", known_queue);
  const auto result = run_in(dir.path(), binary, {"work", "w.txt", "-q", "-t", "2"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.err.ends_with("dmcheck: no assignment left in 'w.txt'\n")) << result.err;
  EXPECT_EQ(read_file(dir / "w.txt"), comments_of(known_queue));
  EXPECT_EQ(read_file(dir / "w.txt"),
            "# three ranges of known factors\n\n# MM13's first factor\n# end\n");

  const std::vector<expected_search> searches{
      {31, k_reaching(31, 47), k_reaching(31, 49)}, {17, 1, 300000}, {13, 20640000, 20650000}};
  const auto records = records_in(dir / "dm_results.jsonl");
  ASSERT_EQ(records.size(), searches.size());
  std::string finds;
  for (std::size_t i = 0; i < searches.size(); ++i) {
    const expected_search& s = searches[i];
    SCOPED_TRACE("n = " + std::to_string(s.n));
    EXPECT_EQ(records[i].n, s.n);
    EXPECT_EQ(records[i].k_begin, s.k_begin);
    EXPECT_EQ(records[i].k_end, k_bound{s.k_end});
    const auto factors = factors_by_definition(s.n, s.k_begin, s.k_end);
    EXPECT_FALSE(factors.empty());
    EXPECT_EQ(records[i].factors, factors);
    EXPECT_GT(records[i].candidates, factors.size());
    for (std::uint64_t k : factors) {
      finds += find_line(s.n, k);
      EXPECT_NE(result.out.find(find_line(s.n, k)), std::string::npos) << result.out;
    }
  }
  EXPECT_EQ(records[2].sieve_limit, 65536u);
  EXPECT_EQ(read_file(dir / "dm_factors.txt"), finds);
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

// The names given to the worker, or its environment's, go into every assignment's record.
TEST(WorkQueue, NamesTheUserAndComputerInEveryRecord) {
  scratch_dir dir;
  write_file(dir / "w.txt", "search 13 1 2000\nMMFactor=17,30,34\n");
  const auto result =
      run_in(dir.path(), binary,
             {"work", "w.txt", "-q", "-t", "1", "--user", "ann", "--computer", "box 7"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto records = records_in(dir / "dm_results.jsonl");
  ASSERT_EQ(records.size(), 2u);
  for (const result_record& r : records) {
    EXPECT_EQ(r.names.user, "ann");
    EXPECT_EQ(r.names.computer, "box 7");
    EXPECT_TRUE(r.user_keyed);
  }
  // Each selected under ann's key, as verify checks.
  const auto verified = run_in(dir.path(), binary, {"verify", "dm_results.jsonl"});
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_TRUE(verified.out.ends_with("\nverified: all 2 records\n")) << verified.out;
}

// A worker killed after an assignment's record was written and its checkpoint removed, but
// before its line was removed, left a record of exactly that search: the next worker only
// removes the line. A record of the same range at another sieve limit is another search.
TEST(WorkQueue, ARecordAlreadyWrittenOnlyRemovesItsLine) {
  struct record_case {
    const char* name;
    std::vector<std::string> earlier_search;
    std::size_t records_of_17;
  };
  for (const record_case& c :
       {record_case{"same search", {"search", "17", "1", "300000", "-q"}, 1},
        record_case{"other sieve limit",
                    {"search", "17", "1", "300000", "-q", "--sieve-limit", "1000"},
                    2}}) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    ASSERT_EQ(run_in(dir.path(), binary, c.earlier_search).status, 0);
    write_file(dir / "w.txt", "search 17 1 300000\nsearch 13 2064e4 2065e4\n");
    const auto result = run_in(dir.path(), binary, {"work", "w.txt", "-q"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(dir / "w.txt"), "");
    const std::string note =
        "dmcheck: w.txt:1: 'dm_results.jsonl' already holds the record of k in [1, 300000) at N "
        "= 17; the line is removed\n";
    EXPECT_EQ(result.err.find(note) != std::string::npos, c.records_of_17 == 1) << result.err;
    std::size_t of_17 = 0, of_13 = 0;
    for (const result_record& r : records_in(dir / "dm_results.jsonl")) {
      of_17 += r.n == 17 ? 1 : 0;
      of_13 += r.n == 13 ? 1 : 0;
      if (r.n == 17) {
        EXPECT_EQ(r.factors, factors_by_definition(17, 1, 300000));
      }
    }
    EXPECT_EQ(of_17, c.records_of_17);
    EXPECT_EQ(of_13, 1u);
  }
}

// About a second of the reference engine's work on two threads, three assignments with
// finds (MM31's first two, MM13's first); the small sieve limit keeps the sieve's cost per
// class from dominating under the sanitizers.
const std::string slow_queue =
    "# slow\n"
    "search 31 1 3e7 --sieve-limit 65536\n"
    "MMFactor=17,40,43\n"
    "\n"
    "search 13 2e7 2.5e7 --sieve-limit 65536\n";
const std::vector<std::string> slow_work{"work", "w.txt", "--engine", "reference", "-t", "2", "-q"};

TEST(WorkQueue, StopsAndKillsAtRandomMomentsResumeToTheSameRecordsEachOnce) {
  scratch_dir whole;
  write_file(whole / "w.txt", slow_queue);
  const auto started = std::chrono::steady_clock::now();
  {
    process p(whole.path(), by_name_argv(slow_work), by_name_io(binary));
    ASSERT_EQ(p.wait(120s).status(), 0) << read_file(whole / "err.txt");
  }
  const auto whole_run = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  std::multiset<record_core> expected;
  for (const result_record& r : records_in(whole / "dm_results.jsonl")) {
    expected.insert(core_of(r));
    // Each find divides MM(n), by the definition.
    for (std::uint64_t k : r.factors) {
      EXPECT_EQ(factors_by_definition(r.n, k, k + 1), std::vector<std::uint64_t>{k});
    }
  }
  ASSERT_EQ(expected.size(), 3u);
  const auto expected_finds = lines_of(read_file(whole / "dm_factors.txt"));
  ASSERT_EQ(expected_finds.size(), 3u);

  std::mt19937_64 random(::getpid());
  for (int round = 0; round < 6; ++round) {
    if (round >= 3 && std::chrono::steady_clock::now() - started > 120s) break;
    SCOPED_TRACE("round " + std::to_string(round));
    scratch_dir dir;
    write_file(dir / "w.txt", slow_queue);
    int stops = 0;
    for (;;) {
      process p(dir.path(), by_name_argv(slow_work), by_name_io(binary));
      const int signal_number = std::vector<int>{SIGTERM, SIGINT, SIGHUP, SIGKILL}[random() % 4];
      // Once the stop handlers are in place, at a random moment of the queue's length, later
      // with each stop so that every round gets through although a kill loses the work since
      // the last checkpoint. The delay is the moment of the stop, not a wait for readiness.
      if (wait_while_running(p, [&] { return p.catches(SIGTERM); })) {
        const auto permille = static_cast<long>(random() % 500 + 100 * stops);
        std::this_thread::sleep_for(whole_run * permille / 1000);
        p.send(signal_number);
      }
      const outcome result = p.wait(120s);
      if (result.exited && result.code == 0) break;  // the queue ended before the signal came
      ++stops;
      if (signal_number == SIGKILL) {
        ASSERT_EQ(result.signal, SIGKILL) << result;
      } else {
        ASSERT_TRUE(result.exited) << result << "; " << read_file(dir / "err.txt");
        ASSERT_EQ(result.code, 128 + signal_number) << read_file(dir / "err.txt");
        EXPECT_NE(read_file(dir / "err.txt")
                      .find("; resume with: dmcheck work w.txt --engine reference -t 2 -q\n"),
                  std::string::npos)
            << read_file(dir / "err.txt");
      }
      ASSERT_LT(stops, 80) << "the queue makes no progress";
    }
    std::multiset<record_core> got;
    for (const result_record& r : records_in(dir / "dm_results.jsonl")) got.insert(core_of(r));
    EXPECT_EQ(got, expected) << stops << " stops";
    EXPECT_EQ(read_file(dir / "w.txt"), "# slow\n\n");
    EXPECT_EQ(leftovers(dir.path()).size(), 0u);
    // Every find logged; a kill between a find's log line and the checkpoint that holds it
    // logs it again when the work is done again.
    const auto logged = lines_of(read_file(dir / "dm_factors.txt"));
    EXPECT_EQ(std::set<std::string>(logged.begin(), logged.end()),
              std::set<std::string>(expected_finds.begin(), expected_finds.end()));
  }
}

// A queue whose last assignment runs for weeks: the first worker holds the file while it
// runs; its readiness is that assignment's checkpoint, saved before any of its work.
const std::string endless_line = "search 61 1e15 2e15 --sieve-limit 65536\n";
const std::string endless_checkpoint = "dm_search_61_1000000000000000_2000000000000000.ckp";

TEST(WorkQueue, ASecondWorkerOnTheFileIsRefusedWhileTheFirstRuns) {
  // The lock on the file as it was given, and on the file renamed in after a line was done.
  for (const std::string& queue : {endless_line, "search 17 1 300000\n" + endless_line}) {
    SCOPED_TRACE(queue);
    scratch_dir dir;
    write_file(dir / "w.txt", queue);
    process first(dir.path(), by_name_argv({"work", "w.txt", "-t", "1", "-q"}), by_name_io(binary));
    ASSERT_TRUE(wait_while_running(first, [&] { return fs::exists(dir / endless_checkpoint); }))
        << read_file(dir / "err.txt");
    EXPECT_EQ(read_file(dir / "w.txt"), endless_line);
    const auto second = run_in(dir.path(), binary, {"work", "w.txt", "-q"});
    EXPECT_EQ(second.status, 1);
    // Who holds it, as the first worker wrote it into the lock file beside the work file.
    EXPECT_EQ(second.err, "dmcheck: work file 'w.txt' is in use by another worker (process " +
                              std::to_string(first.pid()) + " on " + host_name() +
                              " holds its lock 'w.txt.lock')\n");
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(read_file(dir / "w.txt"), endless_line);

    ASSERT_TRUE(send_when_caught(first, SIGTERM));
    const outcome stopped = first.wait(60s);
    const std::string err = read_file(dir / "err.txt");
    EXPECT_EQ(stopped.status(), 128 + SIGTERM) << err;
    EXPECT_NE(err.find("dmcheck: w.txt:1: interrupted by SIGTERM: every k below "),
              std::string::npos)
        << err;
    EXPECT_TRUE(err.ends_with("; resume with: dmcheck work w.txt -t 1 -q\n")) << err;
    EXPECT_EQ(read_file(dir / "w.txt"), endless_line);
    EXPECT_TRUE(fs::exists(dir / endless_checkpoint));

    // Given up with the first worker's end: the next one takes the file and resumes.
    process next(dir.path(), by_name_argv({"work", "w.txt", "-t", "1", "-q"}), by_name_io(binary));
    ASSERT_TRUE(wait_while_running(next, [&] {
      return read_file(dir / "err.txt").find("dmcheck: resuming search of 2^(2^61-1)-1") !=
             std::string::npos;
    })) << read_file(dir / "err.txt");
    ASSERT_TRUE(send_when_caught(next, SIGTERM));
    EXPECT_EQ(next.wait(60s).status(), 128 + SIGTERM) << read_file(dir / "err.txt");
    EXPECT_EQ(read_file(dir / "w.txt"), endless_line);
  }
}

// Lines the volunteer adds while an assignment runs are kept: the line of the assignment done
// is cut out of the file as it is then, not out of the copy read before the assignment.
TEST(WorkQueue, LinesAddedWhileAnAssignmentRunsAreKept) {
  scratch_dir dir;
  const std::string first = "search 31 1 3e7 --sieve-limit 65536\n";
  write_file(dir / "w.txt", first + endless_line);
  process worker(dir.path(),
                 by_name_argv({"work", "w.txt", "--engine", "reference", "-t", "1", "-q"}),
                 by_name_io(binary));
  ASSERT_TRUE(wait_while_running(worker, [&] {
    return fs::exists(dir / "dm_search_31_1_30000000.ckp");
  })) << read_file(dir / "err.txt");
  const std::string added = "# added while it ran\nsearch 13 2064e4 2065e4\n";
  {
    std::ofstream append(dir / "w.txt", std::ios::app | std::ios::binary);
    append << added;
  }
  ASSERT_TRUE(wait_while_running(worker, [&] { return fs::exists(dir / endless_checkpoint); }))
      << read_file(dir / "err.txt");
  EXPECT_EQ(read_file(dir / "w.txt"), endless_line + added);
  ASSERT_TRUE(send_when_caught(worker, SIGTERM));
  EXPECT_EQ(worker.wait(60s).status(), 128 + SIGTERM) << read_file(dir / "err.txt");
  EXPECT_EQ(read_file(dir / "w.txt"), endless_line + added);
  const auto records = records_in(dir / "dm_results.jsonl");
  ASSERT_EQ(records.size(), 1u);
  // MM31's first two factors, each confirmed by the definition.
  EXPECT_EQ(records[0].factors, (std::vector<std::uint64_t>{68745, 20269004}));
  for (std::uint64_t k : records[0].factors) {
    EXPECT_EQ(factors_by_definition(31, k, k + 1), std::vector<std::uint64_t>{k});
  }
}

struct bad_queue {
  const char* name;
  std::string text;
  std::string message;
};

// Every line is read before any work: a bad one anywhere stops the queue with its place and
// reason, the file as it was and nothing searched.
TEST(WorkQueue, ABadLineStopsItBeforeAnyWork) {
  for (const bad_queue& c : {
           bad_queue{"bits beyond k", "MMFactor=31,47,49\nsearch 17 1 300000\nMMFactor=13,20,78\n",
                     "w.txt:3: bit level 78 is beyond what k < 2^64 reaches at N = 13 (at most "
                     "77); for k up to 2^64 write a 'search 13 KMIN KMAX' line"},
           bad_queue{"no assignment", "# queue\nMMFactor=31,47,49\n\nworktodo\n",
                     "w.txt:4: not an assignment (MMFactor=N,B1,B2 or search N KMIN KMAX "
                     "[--sieve-limit P]), a blank line or a comment (#)"},
           bad_queue{"an option search lines do not take", "search 17 1 300000 -t 4",
                     "w.txt:1: unexpected '-t' (a search line takes N KMIN KMAX and "
                     "--sieve-limit P)"},
           bad_queue{"empty range", "search 17 10 10\n",
                     "w.txt:1: empty range: KMIN '10' is not below KMAX '10'"},
       }) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    write_file(dir / "w.txt", c.text);
    const auto result = run_in(dir.path(), binary, {"work", "w.txt", "-q"});
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.err, "dmcheck: " + c.message + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(read_file(dir / "w.txt"), c.text);
    EXPECT_FALSE(fs::exists(dir / "dm_results.jsonl"));
    EXPECT_FALSE(fs::exists(dir / "dm_factors.txt"));
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
  }
}

TEST(WorkQueue, AnEmptyQueueEndsAtOnceAndSaysSo) {
  for (const std::string text : {"", "# all done\n\n  \t\n#", "\r\n"}) {
    scratch_dir dir;
    write_file(dir / "w.txt", text);
    const auto result = run_in(dir.path(), binary, {"work", "w.txt"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "dmcheck: no assignment left in 'w.txt'\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(read_file(dir / "w.txt"), text);
  }
}

struct command_case {
  std::vector<std::string> args;
  int status;
  std::string err;
};

const std::string work_usage =
    "usage: dmcheck work FILE [OPTIONS]\nTry 'dmcheck work --help' for more information.\n";

TEST(WorkQueue, FileAndUsageErrors) {
  scratch_dir dir;
  fs::create_directory(dir / "d");
  write_file(dir / "w.txt", "search 17 1 300000\n");
  for (const command_case& c : {
           command_case{{"work", "none.txt"},
                        1,
                        "dmcheck: cannot open work file 'none.txt': No such file or directory\n"},
           command_case{{"work", "d"}, 1, "dmcheck: work file 'd' is not a regular file\n"},
           command_case{{"work"}, 2, "dmcheck: work needs a FILE\n" + work_usage},
           command_case{{"work", "w.txt", "x.txt"},
                        2,
                        "dmcheck: unexpected argument 'x.txt'\n" + work_usage},
           command_case{{"work", "w.txt", "--part", "1/2"},
                        2,
                        "dmcheck: option '--part' is only for dmcheck search\n" + work_usage},
           // A list named like the mode, missing: one edit from "work" is pointed out, two
           // are too many for a name that short.
           command_case{{"wrok"},
                        1,
                        "dmcheck: cannot open candidate list 'wrok': No such file or directory; "
                        "did you mean 'work'?\n"},
           command_case{
               {"ok"}, 1, "dmcheck: cannot open candidate list 'ok': No such file or directory\n"},
           command_case{
               {"-t", "0", "work", "w.txt"},
               2,
               "dmcheck: invalid thread count '0' (a whole number from 1 to 1024)\n" + work_usage},
       }) {
    const auto result = run_in(dir.path(), binary, c.args);
    EXPECT_EQ(result.status, c.status) << c.args.back();
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(read_file(dir / "w.txt"), "search 17 1 300000\n");
  EXPECT_FALSE(fs::exists(dir / "dm_results.jsonl"));
}

// --bits turns bit levels into the range of k the definition gives, at both ends of what
// k < 2^64 reaches; --part splits that range.
options parsed_command(std::vector<std::string> args) {
  args.insert(args.begin(), "dmcheck");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  return parse_options(static_cast<int>(argv.size()), argv.data());
}

TEST(SearchBits, MakeTheRangeOfKTheDefinitionGives) {
  for (const std::uint32_t n : {13u, 31u, 61u, 127u, 521u}) {
    const std::uint64_t top = n + 64ull;
    for (const auto& [b1, b2] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {0, 1}, {0, top}, {top - 1, top}, {n + 1, n + 2}, {n + 30, n + 31}}) {
      SCOPED_TRACE("n = " + std::to_string(n) + " [2^" + std::to_string(b1) + ", 2^" +
                   std::to_string(b2) + ")");
      const options opts = parsed_command(
          {"search", std::to_string(n), "--bits", std::to_string(b1), std::to_string(b2)});
      EXPECT_EQ(opts.range.k_min, k_reaching(n, b1));
      EXPECT_EQ(opts.range.k_max, smallest_k_reaching(n, b2));
      EXPECT_LE(opts.range.k_max, k_bound{1} << 64);
    }
  }
}

TEST(SearchBits, FindMM31sFactorOf48Bits) {
  scratch_dir dir;
  const auto result = run_in(dir.path(), binary, {"search", "31", "--bits", "47", "49", "-t", "2"});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::uint64_t k_min = k_reaching(31, 47), k_max = k_reaching(31, 49);
  EXPECT_TRUE(result.out.starts_with(
      "Searching 2^(2^31-1)-1 for factors 2*k*(2^31-1)+1 with k in [" + std::to_string(k_min) +
      ", " + std::to_string(k_max) + "), sieve limit "))
      << result.out;
  const auto factors = factors_by_definition(31, k_min, k_max);
  EXPECT_EQ(factors, std::vector<std::uint64_t>{68745});
  EXPECT_NE(result.out.find(find_line(31, 68745)), std::string::npos) << result.out;
  const auto records = records_in(dir / "dm_results.jsonl");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].k_begin, k_min);
  EXPECT_EQ(records[0].k_end, k_bound{k_max});
  EXPECT_EQ(records[0].factors, factors);

  // The second half of the same range, as --part cuts it.
  const auto part =
      run_in(dir.path(), binary, {"search", "31", "--bits", "47", "49", "--part", "2/2", "-q"});
  ASSERT_EQ(part.status, 0) << part.err;
  const auto both = records_in(dir / "dm_results.jsonl");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].k_begin, k_min + (k_max - k_min) / 2);
  EXPECT_EQ(both[1].k_end, k_bound{k_max});
}

const std::string search_usage =
    "usage: dmcheck search N KMIN KMAX [OPTIONS]\nTry 'dmcheck search --help' for more "
    "information.\n";

TEST(SearchBits, UsageErrors) {
  scratch_dir dir;
  for (const command_case& c : {
           command_case{{"search", "31", "--bits", "49", "47"},
                        2,
                        "empty bit range: B1 49 is not below B2 47"},
           command_case{{"search", "31", "--bits", "47", "47"},
                        2,
                        "empty bit range: B1 47 is not below B2 47"},
           command_case{{"search", "13", "--bits", "20", "78"},
                        2,
                        "bit level 78 is beyond what k < 2^64 reaches at N = 13 (at most 77)"},
           command_case{{"search", "521", "--bits=585", "586"},
                        2,
                        "bit level 586 is beyond what k < 2^64 reaches at N = 521 (at most 585)"},
           command_case{{"search", "127", "--bits", "10", "20"},
                        2,
                        "no q = 2*k*(2^127-1)+1 lies in [2^10, 2^20)"},
           command_case{{"search", "31", "1", "1e6", "--bits", "47", "49"},
                        2,
                        "--bits B1 B2 and KMIN KMAX cannot both be given (unexpected argument "
                        "'1')"},
           command_case{{"--bits", "47", "49", "search", "31", "1"},
                        2,
                        "--bits B1 B2 and KMIN KMAX cannot both be given (unexpected argument "
                        "'1')"},
           command_case{{"search", "31", "--bits", "47"}, 2, "option '--bits' needs two values"},
           command_case{{"search", "31", "--bits", "4x", "49"},
                        2,
                        "invalid bit level '4x' (a whole number)"},
           command_case{{"search", "31", "--bits", "47", "2^6"},
                        2,
                        "invalid bit level '2^6' (a whole number)"},
           command_case{{"search", "--bits", "47", "49"}, 2, "search needs N"},
       }) {
    const auto result = run_in(dir.path(), binary, c.args);
    EXPECT_EQ(result.status, c.status) << c.err;
    EXPECT_EQ(result.err, "dmcheck: " + c.err + "\n" + search_usage);
    EXPECT_EQ(result.out, "");
  }
  const auto coverage =
      run_in(dir.path(), binary, {"coverage", "31", "1", "2", "f", "--bits", "47", "49"});
  EXPECT_EQ(coverage.status, 2);
  EXPECT_TRUE(coverage.err.starts_with("dmcheck: option '--bits' is only for dmcheck search\n"))
      << coverage.err;
  EXPECT_FALSE(fs::exists(dir / "dm_results.jsonl"));
}

// A stopped --bits search names the same command to resume, and that command resumes the
// same search from its checkpoint.
TEST(SearchBits, AStoppedSearchResumesAsTheSameSearch) {
  scratch_dir dir;
  const std::vector<std::string> args{"search", "61", "--bits", "110", "115", "-t", "1", "-q"};
  const std::string checkpoint = "dm_search_61_" + std::to_string(k_reaching(61, 110)) + "_" +
                                 std::to_string(k_reaching(61, 115)) + ".ckp";
  {
    process p(dir.path(), by_name_argv(args), by_name_io(binary));
    ASSERT_TRUE(wait_while_running(p, [&] { return fs::exists(dir / checkpoint); }))
        << read_file(dir / "err.txt");
    ASSERT_TRUE(send_when_caught(p, SIGTERM));
    EXPECT_EQ(p.wait(60s).status(), 128 + SIGTERM);
  }
  EXPECT_TRUE(read_file(dir / "err.txt")
                  .ends_with("; resume with: dmcheck search 61 --bits 110 115 -t 1 -q\n"))
      << read_file(dir / "err.txt");
  process again(dir.path(), by_name_argv(args), by_name_io(binary));
  const std::string resuming = "dmcheck: resuming search of 2^(2^61-1)-1 for k in [" +
                               std::to_string(k_reaching(61, 110)) + ", " +
                               std::to_string(k_reaching(61, 115)) + ") from k = ";
  ASSERT_TRUE(wait_while_running(again, [&] {
    return read_file(dir / "err.txt").find(resuming) != std::string::npos;
  })) << read_file(dir / "err.txt");
  ASSERT_TRUE(send_when_caught(again, SIGTERM));
  EXPECT_EQ(again.wait(60s).status(), 128 + SIGTERM);
}

}  // namespace
}  // namespace dmcheck::testing
