// A stop ends a run whose reference engine is in the middle of a term at the largest
// exponent (one squaring there takes minutes, the term millennia): the run stops at once with
// status 143, and its checkpoint and resume hint count that term as not done.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "run_binary.hpp"

namespace dmcheck::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string binary = DMCHECK_BINARY;

// The resident memory of a running process, from /proc/PID/status.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

struct stop_case {
  const char* name;
  std::vector<std::string> args;
  std::string message;     // standard error, whole
  const char* checkpoint;  // its done_below line must be 0 (nullptr: none kept)
};

void PrintTo(const stop_case& c, std::ostream* os) {
  *os << c.name;
}

class LargestExponentStop : public ::testing::TestWithParam<stop_case> {};

TEST_P(LargestExponentStop, EndsTheTermInFlightAndCountsItNotDone) {
  const auto& c = GetParam();
  scratch_dir dir;
  write_file(dir / "list.txt", "2*1*(2^4294967295-1)+1\n");
  std::vector<std::string> argv{"dmcheck"};  // started by name: the hints then say dmcheck
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  child_io io;
  io.program = binary;
  io.alarm_seconds = 300;
  process p(dir.path(), argv, io);
  // Ready: the handler is installed and the term's q (512 MiB) is made, so that the engine is
  // in the term's arithmetic (the header on standard output, a file, waits in its buffer).
  ASSERT_TRUE(wait_while_running(
      p, [&] { return p.catches(SIGTERM) && rss_kib(p.pid()) >= 576 * 1024; }, 120s))
      << "the term was not under way within 120 s: " << read_file(dir / "err.txt");
  p.send(SIGTERM);
  const outcome result = p.wait(20s);
  ASSERT_FALSE(result.timed_out) << "still running 20 s after SIGTERM";
  ASSERT_TRUE(result.exited) << result;
  EXPECT_EQ(result.code, 128 + SIGTERM) << read_file(dir / "err.txt");
  EXPECT_EQ(read_file(dir / "err.txt"), c.message);
  EXPECT_FALSE(fs::exists(dir / "dm_factors.txt"));
  EXPECT_FALSE(fs::exists(dir / "dm_results.jsonl"));
  if (c.checkpoint != nullptr) {
    EXPECT_NE(read_file(dir / c.checkpoint).find("\ndone_below=0\ncandidates=0\n"),
              std::string::npos)
        << read_file(dir / c.checkpoint);
  }
}

const std::string search_message =
    "dmcheck: interrupted by SIGTERM: every k below 0 of [0, 1000) done, 0 candidates tested, 0 "
    "factors found; resume with: dmcheck search 4294967295 0 1000 -t ";
const std::string list_message =
    "dmcheck: interrupted by SIGTERM: 0 input lines fully processed, 0 terms tested, 0 factors "
    "found; resume with: tail -n +1 -- list.txt | dmcheck -t ";
const char* const checkpoint = "dm_search_4294967295_0_1000.ckp";

INSTANTIATE_TEST_SUITE_P(
    ReferenceEngine, LargestExponentStop,
    ::testing::Values(
        stop_case{"SearchOneThread",
                  {"search", "4294967295", "0", "1000", "-t", "1", "--sieve-limit", "13"},
                  search_message + "1 --sieve-limit 13\n",
                  checkpoint},
        stop_case{"SearchTwoThreads",
                  {"search", "4294967295", "0", "1000", "-t", "2", "--sieve-limit", "13"},
                  search_message + "2 --sieve-limit 13\n",
                  checkpoint},
        stop_case{"ListOneThread", {"-t", "1", "list.txt"}, list_message + "1 -\n", nullptr},
        stop_case{"ListTwoThreads", {"-t", "2", "list.txt"}, list_message + "2 -\n", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dmcheck::testing
