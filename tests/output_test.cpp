// Standard output through write() calls that misbehave, with a preloaded write() in dmcheck.
#include "run/output.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "robustness.hpp"
#include "run_binary.hpp"

namespace dmcheck::testing {
namespace {

const std::string binary = DMCHECK_BINARY;

// Sets an environment variable for the runs started while it lives.
class scoped_env {
 public:
  scoped_env(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~scoped_env() { ::unsetenv(name_); }
  scoped_env(const scoped_env&) = delete;
  scoped_env& operator=(const scoped_env&) = delete;

 private:
  const char* name_;
};

// A list whose output takes many writes, buffered and direct, in a scratch directory.
class WriteFault : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string list;
    for (int k = 1; k <= 40000; ++k) list += "2*" + std::to_string(4 * k) + "*(2^61-1)+1\n";
    write_file(dir / "list.txt", list);
  }

  // dmcheck on the list with the shim's fault (none when empty). A run that never ends is
  // ended by run_in's alarm (status 142).
  run_result run_with(const std::string& fault) {
    const scoped_env preload("LD_PRELOAD", WRITE_FAULT_SHIM);
    const scoped_env chosen("DMCHECK_TEST_WRITE_FAULT", fault);
    // A sanitizer runtime would otherwise refuse to start behind a preloaded library.
    const scoped_env asan("ASAN_OPTIONS", "verify_asan_link_order=0");
    return run_in(dir.path(), binary, {"-t", "2", "list.txt"});
  }

  scratch_dir dir;
};

// A write that takes nothing is a failure reported at once, not a write retried for ever.
TEST_F(WriteFault, WriteThatTakesNothingFailsPromptly) {
  const run_result result = run_with("no-progress");
  EXPECT_EQ(result.status, 1) << (result.status == 128 + SIGALRM ? "no end before the alarm" : "");
  EXPECT_EQ(result.err, "dmcheck: cannot write standard output: No space left on device\n");
}

// Short and interrupted writes are carried on with: the output is a plain run's, byte for byte.
TEST_F(WriteFault, ShortAndInterruptedWritesLoseNothing) {
  const run_result plain = run_with("");
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_GT(plain.out.size(), 4 * output_stream::direct_write_size);
  for (const char* fault : {"short", "interrupted"}) {
    const run_result result = run_with(fault);
    EXPECT_EQ(result.status, 0) << fault << ": " << result.err;
    EXPECT_EQ(result.err, "") << fault;
    // The summary's elapsed seconds may differ on a loaded machine; every other byte may not.
    EXPECT_TRUE(with_seconds_as_s(result.out) == with_seconds_as_s(plain.out))
        << fault << ": " << result.out.size() << " bytes written, " << plain.out.size()
        << " by a plain run";
  }
}

}  // namespace
}  // namespace dmcheck::testing
