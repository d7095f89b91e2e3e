// Stopping a search that keeps no checkpoint: the part it did is recorded and its resume
// command searches the rest, so that the two tile the range; a stopped candidate list says how
// many it printed and leaves no file behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "run_binary.hpp"
#include "text_shape.hpp"

namespace dmcheck::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string binary = DMCHECK_BINARY;

// dmcheck with args in dir, standard output to out (relative to dir) and standard error to
// err.txt; not waited for.
pid_t start_in(const fs::path& dir, const std::vector<std::string>& args,
               const std::string& out = "out.txt") {
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  child_io io;
  io.out = out;
  io.append_out = true;
  io.alarm_seconds = 240;
  return spawn(dir, argv, io);
}

// The exit status, or 128 + the signal that ended it.
int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs a command line as the shell reads it, with the dmcheck under test first on the PATH.
run_result run_command_line(const fs::path& dir, const std::string& command) {
  static const bool path_set = [] {
    const char* path = std::getenv("PATH");
    const std::string with_binary =
        fs::path(binary).parent_path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    return ::setenv("PATH", with_binary.c_str(), 1) == 0;
  }();
  EXPECT_TRUE(path_set);
  return run_in(dir, "/bin/sh", {"-c", command});
}

// The value of the first field name of record that holds a string, an array or a number.
std::string field(const std::string& record, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  for (std::size_t at = record.find(key); at != std::string::npos; at = record.find(key, at + 1)) {
    const std::size_t value = at + key.size();
    std::size_t end = std::string::npos;
    if (record.compare(value, 1, "\"") == 0) {
      end = record.find('"', value + 1);
    } else if (record.compare(value, 1, "[") == 0) {
      end = record.find(']', value + 1);
    } else {
      end = std::min(record.find_first_not_of("0123456789.", value), record.size());
      end = end > value ? end - 1 : std::string::npos;
    }
    if (end != std::string::npos) return record.substr(value, end + 1 - value);
  }
  return "missing";
}

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The reference engine on four threads with a small sieve limit: about a second here for
// 1e8 k, 16 s under ThreadSanitizer. The finds at k = 68745 and 20269004 come early: the
// first in the first unit, so that its line in the factor log shows work was done.
const std::vector<std::string> search_31{
    "search", "31", "1",  "1e8",           "--engine", "reference",
    "-t",     "4",  "-q", "--sieve-limit", "65536",    "--no-checkpoint"};

struct stop_case {
  const char* name;
  std::vector<std::string> extra;  // after search_31's arguments
  std::string k_min, k_max;        // the range searched (a part's own)
  bool record_blocked;             // the result log cannot be written at the stop
};

void PrintTo(const stop_case& c, std::ostream* os) {
  *os << c.name;
}

class SearchStopWithoutCheckpoint : public ::testing::TestWithParam<stop_case> {};

TEST_P(SearchStopWithoutCheckpoint, StopAndResumeTileTheRange) {
  const auto& c = GetParam();
  std::vector<std::string> args = search_31;
  args.insert(args.end(), c.extra.begin(), c.extra.end());

  scratch_dir whole;
  ASSERT_EQ(wait_for(start_in(whole.path(), args)), 0) << read_file(whole / "err.txt");
  const std::string whole_record = read_file(whole / "dm_results.jsonl");
  const std::string whole_log = read_file(whole / "dm_factors.txt");
  ASSERT_EQ(line_count(whole_log), 2u);

  scratch_dir dir;
  if (c.record_blocked) fs::create_directory(dir / "dm_results.jsonl");
  const pid_t pid = start_in(dir.path(), args);
  // Until the first find is logged: a unit is done, so the stop has a part to record.
  int exited = 0;
  while (fs::is_regular_file(dir / "dm_factors.txt") ? fs::file_size(dir / "dm_factors.txt") == 0
                                                     : true) {
    ASSERT_EQ(::waitpid(pid, &exited, WNOHANG), 0) << "ended before its first find was logged";
    std::this_thread::sleep_for(1ms);
  }
  ::kill(pid, SIGTERM);
  ASSERT_EQ(wait_for(pid), 128 + SIGTERM) << read_file(dir / "err.txt");

  const std::string err = read_file(dir / "err.txt");
  // What became of the record of the part done, one of two, and the resume command: its
  // program, the k it resumes from and the rest of its words.
  const std::string head =
      "dmcheck: interrupted by SIGTERM: every k below {n} of [" + c.k_min + ", " + c.k_max +
      ") done, {n} candidates tested, {n} factors found; result of [" + c.k_min + ", {n}) ";
  const std::string tail = "; resume with: {word}dmcheck search 31 {n} " + c.k_max + " {line}\n";
  std::string record_fate;
  std::vector<std::string> match;
  for (const char* fate :
       {"recorded in 'dm_results.jsonl'", "not saved in 'dm_results.jsonl': Is a directory"}) {
    if (match.empty() && matches_shape(err, head + fate + tail, &match)) record_fate = fate;
  }
  ASSERT_FALSE(match.empty()) << err;
  const std::string done_below = match[0];
  EXPECT_LT(std::stoull(c.k_min), std::stoull(done_below));
  EXPECT_LT(std::stoull(done_below), std::stoull(c.k_max));
  // The message says what became of the record of the part done, [KMIN, K).
  EXPECT_EQ(match[3], done_below) << err;
  if (c.record_blocked) {
    // Nothing holds the part done: the resume command searches the whole range again.
    EXPECT_EQ(record_fate, "not saved in 'dm_results.jsonl': Is a directory") << err;
    EXPECT_EQ(match[5], c.k_min);
    fs::remove(dir / "dm_results.jsonl");
  } else {
    EXPECT_EQ(record_fate, "recorded in 'dm_results.jsonl'") << err;
    EXPECT_EQ(match[5], done_below);
    // One record, of exactly the part done, with the counts the message gives.
    const std::string record = read_file(dir / "dm_results.jsonl");
    EXPECT_EQ(line_count(record), 1u) << record;
    EXPECT_EQ(field(record, "k_min"), "\"" + c.k_min + "\"");
    EXPECT_EQ(field(record, "k_max"), "\"" + done_below + "\"");
    EXPECT_EQ(field(record, "candidates"), match[1]);
    const std::string factors = field(record, "factors");
    EXPECT_EQ(static_cast<std::size_t>(std::count(factors.begin(), factors.end(), '"')),
              2 * std::stoull(match[2]))
        << record;
  }

  const std::string resume =
      match[4] + "dmcheck search 31 " + match[5] + " " + c.k_max + " " + match[6];
  const auto resumed = run_command_line(dir.path(), resume);
  ASSERT_EQ(resumed.status, 0) << resume << "\n" << resumed.err;

  // The records together: the range exactly once, with the uninterrupted run's finds and
  // candidates.
  const auto check =
      run_in(dir.path(), binary, {"coverage", "31", c.k_min, c.k_max, "dm_results.jsonl"});
  EXPECT_EQ(check.status, 0) << check.out;
  const std::string records = c.record_blocked ? "1 record" : "2 records";
  EXPECT_EQ(check.out, "factor: 2*68745*(2^31-1)+1\nfactor: 2*20269004*(2^31-1)+1\ncandidates: " +
                           field(whole_record, "candidates") + " tested in " + records +
                           "\ncovered: [" + c.k_min + ", " + c.k_max +
                           ") exactly once, 2 factors\n");
  // Both records stand up to verify: the part done after the stop carries the witnesses of
  // its own range's witness bits, fewer than the whole range's would need.
  const auto verified = run_in(dir.path(), binary, {"verify", "dm_results.jsonl"});
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_TRUE(verified.out.ends_with("verified: all " + records + "\n")) << verified.out;
  // Each find logged once, in order; a part done twice logs its finds twice.
  if (!c.record_blocked) {
    EXPECT_EQ(read_file(dir / "dm_factors.txt"), whole_log);
  }
}

INSTANTIATE_TEST_SUITE_P(Stops, SearchStopWithoutCheckpoint,
                         ::testing::Values(stop_case{"WholeRange", {}, "1", "100000000", false},
                                           stop_case{
                                               "Part", {"--part", "1/2"}, "1", "50000000", false},
                                           stop_case{"RecordNotSaved", {}, "1", "100000000", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stopped candidate list: the message counts what it printed, every k below the bound it
// names was printed and nothing above, and no checkpoint, record or factor log is left.
TEST(SearchStopCandidates, MessageCountsThePrintedListAndNoFileIsLeft) {
  scratch_dir dir;
  ASSERT_EQ(::mkfifo((dir / "list").c_str(), 0600), 0);
  const std::vector<std::string> args{"search", "31", "1", "1e10", "--print-candidates", "-t", "4"};
  const pid_t pid = start_in(dir.path(), args, "list");
  const int list = ::open((dir / "list").c_str(), O_RDONLY);
  ASSERT_GE(list, 0);
  // The first candidates printed are the sign that it runs; then it is stopped, and the rest
  // it writes is read to its end.
  std::string printed;
  char buffer[65536];
  bool signalled = false;
  for (;;) {
    const ssize_t got = ::read(list, buffer, sizeof buffer);
    if (got <= 0) break;
    printed.append(buffer, static_cast<std::size_t>(got));
    if (!signalled) {
      ::kill(pid, SIGTERM);
      signalled = true;
    }
  }
  ::close(list);
  ASSERT_TRUE(signalled) << "nothing was printed";
  ASSERT_EQ(wait_for(pid), 128 + SIGTERM) << read_file(dir / "err.txt");

  const std::string err = read_file(dir / "err.txt");
  std::vector<std::string> match;
  ASSERT_TRUE(
      matches_shape(err,
                    "dmcheck: interrupted by SIGTERM: every k below {n} of [1, 10000000000) "
                    "done, {n} candidates printed; resume with: {word}dmcheck search 31 {n} "
                    "10000000000 {line}\n",
                    &match))
      << err;
  EXPECT_EQ(match[3], match[0]);
  EXPECT_EQ(std::to_string(line_count(printed)), match[1]);

  // Exactly the list of [1, K), as an uninterrupted run prints it.
  scratch_dir whole;
  const auto below = run_in(whole.path(), binary,
                            {"search", "31", "1", match[0], "--print-candidates", "-t", "4"});
  ASSERT_EQ(below.status, 0) << below.err;
  EXPECT_TRUE(below.out == printed) << "the printed list is not that of [1, " << match[0] << ")";

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename();
    if (name != "list" && name != "err.txt") left.push_back(name);
  }
  EXPECT_TRUE(left.empty()) << "left behind: " << left.front();
}

// A stop while the sieve plan is built, the longest step before any unit (0.55 s of the 0.6 s a
// tiny search takes at the largest limit here), ends the search at once, with nothing done.
// Measured here: stopped at its readiness sign, the search ended 2-9 ms after the signal; before
// the plan looked at the stop request, 560-610 ms after it. The bound is a quarter of the time a
// whole tiny search takes on this machine, timed here, so that a loaded machine moves both.
TEST(SearchStopDuringPlan, EndsWellWithinThePlansTime) {
  const std::vector<std::string> args{
      "dmcheck", "search", "521",           "1",        "1e11",           "-q",
      "-t",      "2",      "--sieve-limit", "67108864", "--no-checkpoint"};
  child_io io;
  io.program = binary;
  scratch_dir tiny_dir;
  std::vector<std::string> tiny = args;
  tiny[4] = "1e5";
  const auto tiny_start = clock_type::now();
  process whole(tiny_dir.path(), tiny, io);
  const outcome tiny_end = whole.wait();
  const auto tiny_time = clock_type::now() - tiny_start;
  ASSERT_TRUE(tiny_end.exited && tiny_end.code == 0) << tiny_end;

  // The least of a few tries, so that one hiccup of a loaded machine does not decide.
  auto fastest = clock_type::duration::max();
  for (int attempt = 0; attempt < 3; ++attempt) {
    scratch_dir dir;
    process p(dir.path(), args, io);
    ASSERT_TRUE(send_when_caught(p, SIGTERM));
    const auto sent = clock_type::now();
    const outcome end = p.wait();
    fastest = std::min(fastest, clock_type::now() - sent);
    ASSERT_TRUE(end.exited && end.code == 128 + SIGTERM) << end;
    const std::string err = read_file(dir / "err.txt");
    EXPECT_TRUE(matches_shape(err,
                              "dmcheck: interrupted by SIGTERM: every k below 1 of [1, "
                              "100000000000) done, 0 candidates tested, 0 factors found; resume "
                              "with: {word}dmcheck search 521 1 100000000000 {line}\n"))
        << err;
    EXPECT_EQ(read_file(dir / "out.txt"), "");
  }
  EXPECT_LT(fastest, tiny_time / 4)
      << "stopped after " << std::chrono::duration<double>(fastest).count()
      << " s; a whole tiny search takes " << std::chrono::duration<double>(tiny_time).count()
      << " s";
}

}  // namespace
}  // namespace dmcheck::testing
