// A search survives stops: signals and SIGKILL at random moments, resumed from its checkpoint
// to the end, give exactly what one uninterrupted run gives; damaged or foreign checkpoints,
// a second search on one checkpoint and an unwritable checkpoint are refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "run_binary.hpp"

namespace dmcheck::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string binary = DMCHECK_BINARY;

// How these tests run dmcheck: output appended to out.txt, errors to err.txt, and a run that
// hangs ended by SIGALRM.
child_io search_io() {
  child_io io;
  io.append_out = true;
  io.alarm_seconds = 120;
  // Started by name, as from PATH: the resume commands it prints then say dmcheck.
  io.program = binary;
  return io;
}

std::vector<std::string> with_binary(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"dmcheck"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// dmcheck with args in dir, output to out.txt (appended) and err.txt; not waited for.
pid_t start_in(const fs::path& dir, const std::vector<std::string>& args) {
  return spawn(dir, with_binary(args), search_io());
}

// Whether dir holds a saved checkpoint (a search saves one before any work).
bool has_checkpoint(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().ends_with(".ckp")) return true;
  }
  return false;
}

// The exit status, or 128 + the signal that ended it.
int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// The record's fields that do not depend on how the run went.
std::string record_core(const std::string& record) {
  const std::regex shape("(\\{.*\"factors\":\\[[^\\]]*\\]).*\n");
  std::smatch match;
  return std::regex_match(record, match, shape) ? match[1].str() : "malformed: " + record;
}

// A range with two finds that takes the reference engine about a second on four threads
// (0.5 to 1 s here; 16 s under ThreadSanitizer). The small sieve limit keeps the sieve's
// fixed cost per class, which the sanitizers slow down most, from dominating: at the default
// limit the same range took 49 s under ThreadSanitizer.
const std::vector<std::string> slow_search{
    "search", "31", "1", "1e8", "--engine", "reference", "-t", "4", "-q", "--sieve-limit", "65536"};

TEST(SearchStops, RandomSignalsAndKillsResumeToTheUninterruptedResult) {
  scratch_dir whole;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(wait_for(start_in(whole.path(), slow_search)), 0) << read_file(whole / "err.txt");
  // Stops are timed as fractions of one whole run, so that they land inside the run on a
  // fast machine and a sanitizer build alike.
  const auto whole_run = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  const std::string expected = record_core(read_file(whole / "dm_results.jsonl"));
  const std::string expected_log = read_file(whole / "dm_factors.txt");
  ASSERT_EQ(lines_of(expected_log).size(), 2u);

  std::mt19937_64 random(::getpid());
  // Six rounds, or as many as fit in two minutes once three are done: a sanitizer build on a
  // machine of two CPUs takes half a minute a run.
  for (int round = 0; round < 6; ++round) {
    if (round >= 3 && std::chrono::steady_clock::now() - started > 120s) break;
    SCOPED_TRACE("round " + std::to_string(round));
    scratch_dir dir;
    bool killed = false;
    int stops = 0;
    for (;;) {
      process p(dir.path(), with_binary(slow_search), search_io());
      const int signal_number = std::vector<int>{SIGTERM, SIGINT, SIGHUP, SIGKILL}[random() % 4];
      // Once the stop handlers are in place (SIGTERM's is installed last of the three),
      // anywhere in the first half of a run, and later stops later, so that every round
      // makes progress although a SIGKILL loses what the last checkpoint does not hold. The
      // delay is the random moment of the stop, not a wait for the run to get ready.
      if (wait_while_running(p, [&] { return p.catches(SIGTERM); })) {
        const auto permille = static_cast<long>(random() % 500 + 100 * stops);
        std::this_thread::sleep_for(20ms + whole_run * permille / 1000);
        p.send(signal_number);
      }
      const outcome result = p.wait(120s);
      if (result.exited && result.code == 0) break;  // it ended before the signal came
      if (signal_number == SIGKILL) {
        ASSERT_FALSE(result.exited) << result;
        ASSERT_EQ(result.signal, SIGKILL) << result;
      } else {
        // Stopped by its handler, not killed by the signal.
        ASSERT_TRUE(result.exited) << result << "; " << read_file(dir / "err.txt");
        ASSERT_EQ(result.code, 128 + signal_number) << read_file(dir / "err.txt");
      }
      ++stops;
      killed = killed || signal_number == SIGKILL;
      if (signal_number != SIGKILL) {
        EXPECT_NE(read_file(dir / "err.txt").find("; resume with: dmcheck search 31 1 1e8"),
                  std::string::npos)
            << read_file(dir / "err.txt");
      }
      // A kill after the record and before the checkpoint's removal: the range was done, and
      // the next run must not record it again.
      if (fs::exists(dir / "dm_results.jsonl")) {
        EXPECT_EQ(signal_number, SIGKILL) << "a record although the run was stopped";
        EXPECT_EQ(record_core(read_file(dir / "dm_results.jsonl")), expected);
      }
      ASSERT_LT(stops, 60) << "the search makes no progress";
    }
    EXPECT_EQ(record_core(read_file(dir / "dm_results.jsonl")), expected) << "one record, whole";
    EXPECT_FALSE(fs::exists(dir / "dm_search_31_1_100000000.ckp"));
    EXPECT_FALSE(fs::exists(dir / "dm_search_31_1_100000000.ckp.lock"));
    // Every find logged; twice only where a kill came between its record and the checkpoint.
    const auto logged = lines_of(read_file(dir / "dm_factors.txt"));
    const std::set<std::string> unique(logged.begin(), logged.end());
    const auto expected_lines = lines_of(expected_log);
    EXPECT_EQ(unique, std::set<std::string>(expected_lines.begin(), expected_lines.end()));
    if (!killed) {
      EXPECT_EQ(logged.size(), expected_lines.size());
    }
  }
}

// A stopped search says it resumes, and its summary covers the whole range.
TEST(SearchStops, ResumedRunSaysSoAndCountsTheWholeRange) {
  scratch_dir whole;
  const outcome whole_run = process(whole.path(), with_binary(slow_search), search_io()).wait(120s);
  ASSERT_TRUE(whole_run.exited && whole_run.code == 0) << whole_run;
  const auto whole_out = lines_of(read_file(whole / "out.txt"));
  const std::regex summary(
      "(Search of 2\\^\\(2\\^31-1\\)-1 for k in \\[1, 100000000\\) completed in )"
      "[0-9]+( seconds\\.  [0-9]+ candidates tested\\.   2 factors found)");
  ASSERT_FALSE(whole_out.empty());
  ASSERT_TRUE(std::regex_match(whole_out.back(), summary)) << whole_out.back();

  scratch_dir dir;
  {
    process p(dir.path(), with_binary(slow_search), search_io());
    // The handler in place and a third of the whole run's work done: a stop well inside it.
    ASSERT_TRUE(wait_while_running(
        p, [&] { return p.catches(SIGTERM) && p.cpu_time() >= whole_run.cpu_time / 3; }));
    p.send(SIGTERM);
    const outcome result = p.wait(120s);
    ASSERT_TRUE(result.exited) << result;
    ASSERT_EQ(result.code, 128 + SIGTERM);
  }
  const std::string stop = read_file(dir / "err.txt");
  const std::regex stopped(
      "dmcheck: interrupted by SIGTERM: every k below ([0-9]+) of \\[1, 100000000\\) done, "
      "[0-9]+ candidates tested, [0-9]+ factors found; resume with: dmcheck search 31 1 1e8 "
      "--engine reference -t 4 -q --sieve-limit 65536\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(stop, match, stopped)) << stop;
  ASSERT_EQ(wait_for(start_in(dir.path(), slow_search)), 0);
  EXPECT_TRUE(read_file(dir / "err.txt")
                  .starts_with("dmcheck: resuming search of 2^(2^31-1)-1 for k in [1, 100000000) "
                               "from k = " +
                               match[1].str() + ", "))
      << read_file(dir / "err.txt");
  const auto out = lines_of(read_file(dir / "out.txt"));
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(std::regex_replace(out.back(), summary, "$1S$2"),
            std::regex_replace(whole_out.back(), summary, "$1S$2"));
}

// Checkpoints that cannot be trusted stop the search with status 1 and a message; nothing is
// searched, and the checkpoint is left as it was.
struct bad_checkpoint_case {
  const char* name;
  void (*spoil)(std::string& text);       // applied to a real checkpoint of the search
  std::vector<std::string> other_search;  // or: the checkpoint of this search instead
  std::string message;                    // expected standard error, from its start
};

void PrintTo(const bad_checkpoint_case& c, std::ostream* os) {
  *os << c.name;
}

class SearchCheckpoint : public ::testing::TestWithParam<bad_checkpoint_case> {};

const std::string ckp = "dm_search_31_1_100000000.ckp";

TEST_P(SearchCheckpoint, RefusedWhenItCannotBeTrusted) {
  const auto& c = GetParam();
  scratch_dir dir;
  // A real checkpoint of a stopped search, or of the other search.
  std::vector<std::string> maker = c.other_search.empty() ? slow_search : c.other_search;
  {
    process p(dir.path(), with_binary(maker), search_io());
    // The handler in place and the first checkpoint saved: the search is under way.
    ASSERT_TRUE(
        wait_while_running(p, [&] { return p.catches(SIGTERM) && has_checkpoint(dir.path()); }));
    p.send(SIGTERM);
    const outcome result = p.wait(120s);
    ASSERT_TRUE(result.exited) << result;
    ASSERT_EQ(result.code, 128 + SIGTERM) << read_file(dir / "err.txt");
  }
  if (!c.other_search.empty()) {
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename();
      if (name.ends_with(".ckp")) fs::rename(entry.path(), dir / ckp);
    }
  }
  std::string text = read_file(dir / ckp);
  ASSERT_FALSE(text.empty());
  if (c.spoil != nullptr) c.spoil(text);
  write_file(dir / ckp, text);
  const auto result = run_in(dir.path(), binary, slow_search);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.starts_with("dmcheck: " + c.message)) << result.err;
  EXPECT_NE(result.err.find("remove it"), std::string::npos) << result.err;
  EXPECT_EQ(read_file(dir / ckp), text) << "the checkpoint was changed";
  EXPECT_FALSE(fs::exists(dir / "dm_results.jsonl"));
}

INSTANTIATE_TEST_SUITE_P(
    Bad, SearchCheckpoint,
    ::testing::Values(
        bad_checkpoint_case{"Truncated",
                            [](std::string& t) { t.resize(t.size() / 2); },
                            {},
                            "checkpoint '" + ckp + "' is corrupt"},
        bad_checkpoint_case{"OneByteChanged",
                            [](std::string& t) {
                              const std::size_t at = t.find("candidates=") + 11;
                              t[at] = t[at] == '9' ? '8' : static_cast<char>(t[at] + 1);
                            },
                            {},
                            "checkpoint '" + ckp + "' is corrupt (checksum mismatch)"},
        bad_checkpoint_case{"AnotherRange",
                            nullptr,
                            {"search", "31", "1", "2e8", "--engine", "reference", "-q", "-t", "4",
                             "--sieve-limit", "65536"},
                            "checkpoint '" + ckp + "' belongs to another search"},
        bad_checkpoint_case{"AnotherSieveLimit",
                            nullptr,
                            {"search", "31", "1", "1e8", "--engine", "reference", "-q", "-t", "4",
                             "--sieve-limit", "5000"},
                            "checkpoint '" + ckp + "' belongs to another search (sieve limit"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SearchCheckpoint, SecondSearchOnOneCheckpointIsRefused) {
  scratch_dir dir;
  process first(dir.path(), with_binary(slow_search), search_io());
  // Until the first holds its lock.
  ASSERT_TRUE(wait_while_running(first, [&] { return fs::exists(dir / (ckp + ".lock")); }));
  const auto second = run_in(dir.path(), binary, slow_search);
  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(
      second.err.starts_with("dmcheck: checkpoint '" + ckp + "' is in use by another search"))
      << second.err;
  const outcome ended = first.wait(120s);
  EXPECT_TRUE(ended.exited && ended.code == 0) << "the first search did not complete: " << ended;
  EXPECT_EQ(lines_of(read_file(dir / "dm_results.jsonl")).size(), 1u);
}

TEST(SearchCheckpoint, UnwritableCheckpointStopsTheSearchAtOnce) {
  scratch_dir dir;
  fs::create_directory(dir / "checkpoint-is-a-directory.ckp.tmp");
  for (const std::string path : {"/proc/dm.ckp", "no-such-dir/dm.ckp"}) {
    std::vector<std::string> args = slow_search;
    args.push_back("--checkpoint");
    args.push_back(path);
    const auto result = run_in(dir.path(), binary, args);
    EXPECT_EQ(result.status, 1) << path;
    EXPECT_TRUE(result.err.find("'" + path) != std::string::npos) << result.err;
    EXPECT_EQ(result.out, "") << "work began before the checkpoint was known to be writable";
  }
}

// The end of a search interrupted between its steps (the checkpoint marked complete, the
// record, the checkpoint's removal): the next run ends it with exactly one record.
TEST(SearchStops, CompletionInterruptedAtEitherStepLeavesOneRecord) {
  scratch_dir whole;
  ASSERT_EQ(wait_for(start_in(whole.path(), slow_search)), 0);
  const std::string record = read_file(whole / "dm_results.jsonl");
  for (const bool record_written : {true, false}) {
    SCOPED_TRACE(record_written ? "record written" : "record not written");
    scratch_dir dir;
    // A result log that cannot be written: the search completes, keeps its checkpoint of the
    // whole range and fails.
    fs::create_directory(dir / "dm_results.jsonl");
    ASSERT_EQ(wait_for(start_in(dir.path(), slow_search)), 1) << read_file(dir / "err.txt");
    ASSERT_TRUE(fs::exists(dir / "dm_search_31_1_100000000.ckp")) << "no checkpoint kept";
    fs::remove(dir / "dm_results.jsonl");
    if (record_written) write_file(dir / "dm_results.jsonl", record);
    ASSERT_EQ(wait_for(start_in(dir.path(), slow_search)), 0) << read_file(dir / "err.txt");
    EXPECT_EQ(lines_of(read_file(dir / "dm_results.jsonl")).size(), 1u);
    EXPECT_EQ(record_core(read_file(dir / "dm_results.jsonl")), record_core(record));
    EXPECT_FALSE(fs::exists(dir / "dm_search_31_1_100000000.ckp"));
  }
}

}  // namespace
}  // namespace dmcheck::testing
