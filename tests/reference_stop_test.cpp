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

#include "run_binary.hpp"

namespace dmcheck::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string binary = DMCHECK_BINARY;

// dmcheck with args in dir, output to out.txt and err.txt, with a clean signal state.
pid_t start_in(const fs::path& dir, const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::alarm(300);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    const int out = ::open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

// A field of /proc/PID/status ("SigCgt", "VmRSS"), as its text.
std::string status_field(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name + ":")) return line.substr(name.size() + 1);
  }
  return "";
}

bool catches_sigterm(pid_t pid) {
  const std::string mask = status_field(pid, "SigCgt");
  return !mask.empty() && (std::stoull(mask, nullptr, 16) >> (SIGTERM - 1) & 1) != 0;
}

long rss_kib(pid_t pid) {
  const std::string rss = status_field(pid, "VmRSS");
  return rss.empty() ? 0 : std::stol(rss);
}

// The exit status (128 + the signal that ended it), or nullopt when it is still running
// after limit.
std::optional<int> wait_at_most(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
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
  const pid_t pid = start_in(dir.path(), c.args);
  // Ready: the handler is installed and the term's q (512 MiB) is made, so that the engine is
  // in the term's arithmetic (the header on standard output, a file, waits in its buffer).
  const auto ready_by = std::chrono::steady_clock::now() + 120s;
  while (!catches_sigterm(pid) || rss_kib(pid) < 576 * 1024) {
    int status = 0;
    ASSERT_NE(::waitpid(pid, &status, WNOHANG), pid)
        << "ended early: " << read_file(dir / "err.txt");
    if (std::chrono::steady_clock::now() > ready_by) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the term was not under way within 120 s";
    }
    std::this_thread::sleep_for(2ms);
  }
  ::kill(pid, SIGTERM);
  const std::optional<int> status = wait_at_most(pid, 20s);
  if (!status) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    FAIL() << "still running 20 s after SIGTERM";
  }
  EXPECT_EQ(*status, 128 + SIGTERM) << read_file(dir / "err.txt");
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
    "found; resume with: tail -n +1 -- 'list.txt' | dmcheck -\n";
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
        stop_case{"ListOneThread", {"-t", "1", "list.txt"}, list_message, nullptr},
        stop_case{"ListTwoThreads", {"-t", "2", "list.txt"}, list_message, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dmcheck::testing
