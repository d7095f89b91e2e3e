// Standard output through write() calls that misbehave, with a preloaded write() in dmcheck.
#include "run/output.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "run_binary.hpp"

extern char** environ;

namespace dmcheck::testing {
namespace {

const std::string binary = DMCHECK_BINARY;

// Runs dmcheck on list.txt in dir with the fault shim preloaded and the fault fault; a run
// still going after the alarm ends by SIGALRM (status 142) instead of holding the suite.
run_result run_with_write_fault(const scratch_dir& dir, const std::string& fault) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back("LD_PRELOAD=" WRITE_FAULT_SHIM);
  env_text.push_back("DMCHECK_TEST_WRITE_FAULT=" + fault);
  // A sanitizer runtime would otherwise refuse to start behind a preloaded library.
  env_text.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  const std::string out_path = (dir / "out.txt").string();
  const std::string err_path = (dir / "err.txt").string();
  std::vector<char*> argv = {const_cast<char*>(binary.c_str()), const_cast<char*>("-t"),
                             const_cast<char*>("2"), const_cast<char*>("list.txt"), nullptr};

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(60);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    ::execve(argv[0], argv.data(), env.data());
    ::_exit(127);
  }
  int wait_status = 0;
  ::waitpid(pid, &wait_status, 0);
  run_result result;
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  result.out = read_file(dir / "out.txt");
  result.err = read_file(dir / "err.txt");
  return result;
}

// Enough lines that the output takes many writes, buffered and direct.
std::string list_of(int terms) {
  std::string list;
  for (int k = 1; k <= terms; ++k) list += "2*" + std::to_string(4 * k) + "*(2^61-1)+1\n";
  return list;
}

// A write that takes nothing is a failure reported at once, not a write retried for ever.
TEST(StandardOutput, WriteThatTakesNothingFailsPromptly) {
  scratch_dir dir;
  write_file(dir / "list.txt", list_of(40000));
  const run_result result = run_with_write_fault(dir, "no-progress");
  EXPECT_EQ(result.status, 1) << (result.status == 128 + SIGALRM ? "no end within 60 s" : "");
  EXPECT_EQ(result.err, "dmcheck: cannot write standard output: No space left on device\n");
}

// Short and interrupted writes are carried on with: the output is a plain run's, byte for byte.
TEST(StandardOutput, ShortAndInterruptedWritesLoseNothing) {
  scratch_dir dir;
  write_file(dir / "list.txt", list_of(40000));
  const run_result plain = run_with_write_fault(dir, "");
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_GT(plain.out.size(), 4 * output_stream::direct_write_size);
  for (const char* fault : {"short", "interrupted"}) {
    const run_result result = run_with_write_fault(dir, fault);
    EXPECT_EQ(result.status, 0) << fault << ": " << result.err;
    EXPECT_EQ(result.err, "") << fault;
    EXPECT_TRUE(result.out == plain.out) << fault << ": " << result.out.size() << " bytes written, "
                                         << plain.out.size() << " by a plain run";
  }
}

}  // namespace
}  // namespace dmcheck::testing
