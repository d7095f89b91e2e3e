// Any thread count prints and logs byte for byte what one thread on the reference engine
// prints, including where a run stops.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <regex>
#include <string>

#include "run_binary.hpp"

namespace dmcheck::testing {
namespace {

const std::string binary = DMCHECK_BINARY;

std::string term(std::uint64_t k, unsigned n) {
  return "2*" + std::to_string(k) + "*(2^" + std::to_string(n) + "-1)+1";
}

// The elapsed seconds are the one thing a faster run may print differently.
std::string without_seconds(const std::string& out) {
  return std::regex_replace(out, std::regex("completed in [0-9]+ seconds"),
                            "completed in S seconds");
}

struct pipeline_case {
  const char* name;
  std::string list;
  int status;
};

void PrintTo(const pipeline_case& c, std::ostream* os) {
  *os << c.name;
}

// 60000 terms at n = 2 (about 14 chunks): every 37th is the find k = 1 (q = 7); with blank
// and CRLF lines among them.
std::string many_terms(std::size_t count) {
  std::string list;
  for (std::size_t i = 0; i < count; ++i) {
    list += term(i % 37 == 0 ? 1 : 4 * i + 4, 2) + (i % 11 == 0 ? "\r\n" : "\n");
    if (i % 101 == 0) list += "\n";
  }
  return list;
}

// Lines holding several terms at 999-byte offsets, so reads and chunks cut lines apart.
std::string long_lines() {
  std::mt19937_64 random(3);
  std::string list;
  for (int line = 0; line < 400; ++line) {
    const int pieces = 1 + static_cast<int>(random() % 6);
    for (int piece = 0; piece < pieces; ++piece) {
      std::string read = term(random() % 2 == 0 ? 9 : random() >> 20, 3);
      if (piece + 1 < pieces) read.resize(999, 'x');
      list += read;
    }
    list += "\n";
  }
  return list;
}

class ThreadCounts : public ::testing::TestWithParam<pipeline_case> {};

TEST_P(ThreadCounts, PrintAndLogExactlyWhatOneReferenceThreadDoes) {
  const auto& c = GetParam();
  scratch_dir reference_dir;
  write_file(reference_dir / "list.txt", c.list);
  const auto expected =
      run_in(reference_dir.path(), binary, {"--engine", "reference", "-t", "1", "list.txt"});
  ASSERT_EQ(expected.status, c.status) << expected.err;
  const std::string expected_log = std::filesystem::exists(reference_dir / "dm_factors.txt")
                                       ? read_file(reference_dir / "dm_factors.txt")
                                       : "<none>";
  for (const char* threads : {"1", "2", "3", "8"}) {
    scratch_dir dir;
    write_file(dir / "list.txt", c.list);
    const auto result = run_in(dir.path(), binary, {"-t", threads, "list.txt"});
    EXPECT_EQ(result.status, c.status) << threads << " threads";
    EXPECT_EQ(result.err, expected.err) << threads << " threads";
    EXPECT_TRUE(without_seconds(result.out) == without_seconds(expected.out))
        << threads << " threads: output differs";
    const std::string log = std::filesystem::exists(dir / "dm_factors.txt")
                                ? read_file(dir / "dm_factors.txt")
                                : "<none>";
    EXPECT_EQ(log, expected_log) << threads << " threads";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ThreadCounts,
    ::testing::Values(
        pipeline_case{"EndsCleanly", many_terms(60000), 0},
        pipeline_case{"StopsAtAMalformedLine",
                      many_terms(30000) + "2*5*(2^2 -1)+1\n2*x\n" + many_terms(30000), 4},
        pipeline_case{"StopsAtAForeignExponent",
                      many_terms(30000) + term(9, 3) + "\n" + many_terms(30000), 4},
        pipeline_case{"ManyFindsAtNineteen",
                      [] {
                        std::string list;
                        for (int i = 0; i < 1200; ++i) {
                          list +=
                              term(i % 3 == 0 ? 60 : (i % 3 == 1 ? 5480769 : 4 * i + 1), 19) + "\n";
                        }
                        return list;
                      }(),
                      0},
        pipeline_case{"LongLines", long_lines(), 0},
        pipeline_case{"SingleTerm", term(1, 2) + "\n", 0},
        pipeline_case{"SingleTermNoNewline", term(20644229, 13), 0}, pipeline_case{"Empty", "", 0},
        pipeline_case{"BlankOnly", "\n\n\r\n", 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dmcheck::testing

namespace dmcheck::testing {
namespace {

// SIGHUP (a dropped terminal or ssh session) stops a run like SIGTERM; under nohup, which
// leaves SIGHUP ignored, it changes nothing.
TEST(HangUp, StopsTheRunUnlessIgnored) {
  std::string list;
  for (int i = 0; i < 2000; ++i) list += term(4 * i + 1, 3000) + "\n";  // seconds of work
  for (const bool ignored : {false, true}) {
    scratch_dir dir;
    write_file(dir / "list.txt", list);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (ignored) ::signal(SIGHUP, SIG_IGN);
      if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
      const int out = ::open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execl(binary.c_str(), binary.c_str(), "--engine", "reference", "-t", "2", "list.txt",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::usleep(300000);
    ::kill(pid, SIGHUP);
    if (ignored) {
      ::usleep(200000);
      ::kill(pid, SIGTERM);  // the run was still going: end this one as a batch system would
    }
    int wait_status = 0;
    ::waitpid(pid, &wait_status, 0);
    ASSERT_TRUE(WIFEXITED(wait_status)) << "ignored=" << ignored;
    const std::string err = read_file(dir / "err.txt");
    if (ignored) {
      EXPECT_EQ(WEXITSTATUS(wait_status), 128 + SIGTERM);
      EXPECT_TRUE(err.starts_with("dmcheck: interrupted by SIGTERM: ")) << err;
    } else {
      EXPECT_EQ(WEXITSTATUS(wait_status), 128 + SIGHUP);
      EXPECT_TRUE(err.starts_with("dmcheck: interrupted by SIGHUP: ")) << err;
    }
    EXPECT_EQ(read_file(dir / "out.txt").find("completed"), std::string::npos);
  }
}

}  // namespace
}  // namespace dmcheck::testing

namespace dmcheck::testing {
namespace {

// What a terminal shows, read from the controlling side of a pseudo-terminal.
class terminal_screen {
 public:
  terminal_screen() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~terminal_screen() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return slave_ >= 0; }
  int terminal() const { return slave_; }
  void close_terminal() {
    ::close(slave_);
    slave_ = -1;
  }

  // Whether text appears within the timeout; what was shown is kept.
  bool shows(const std::string& text, int timeout_ms) {
    for (int waited = 0; shown_.find(text) == std::string::npos; waited += 10) {
      if (waited >= timeout_ms) return false;
      pollfd ready{master_, POLLIN, 0};
      if (::poll(&ready, 1, 10) > 0) {
        char bytes[4096];
        const ssize_t got = ::read(master_, bytes, sizeof bytes);
        if (got > 0) shown_.append(bytes, static_cast<std::size_t>(got));
      }
    }
    return true;
  }
  const std::string& shown() const { return shown_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string shown_;
};

// A list fed slowly to a multi-thread run on a terminal: each term's lines, and a find, are
// on the screen long before the next term is sent, and the find is in the log by then.
TEST(Terminal, ShowsWhatIsTestedPromptly) {
  terminal_screen screen;
  if (!screen.ok()) GTEST_SKIP() << "no pseudo-terminal";
  scratch_dir dir;
  ASSERT_EQ(::mkfifo((dir / "feed").c_str(), 0600), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
    const int err = ::open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(screen.terminal(), 1);
    ::dup2(err, 2);
    ::execl(binary.c_str(), binary.c_str(), "-t", "4", "feed", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  screen.close_terminal();  // the child holds it; its end shows as end of input here
  // Opened once the run has opened its end, not waiting for ever if it never does.
  int feed = -1;
  for (int waited = 0; feed < 0 && waited < 5000; waited += 10) {
    feed = ::open((dir / "feed").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (feed < 0) ::usleep(10000);
  }
  ASSERT_GE(feed, 0) << "the run did not open its list";
  ::fcntl(feed, F_SETFL, 0);
  const auto send = [&](const std::string& line) {
    ASSERT_EQ(::write(feed, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  send(term(5, 2) + "\n");
  EXPECT_TRUE(screen.shows("testing 5\r\n", 3000)) << screen.shown();
  send(term(1, 2) + "\n");  // q = 7 divides 2^3-1
  EXPECT_TRUE(screen.shows("Found factor 2*1*(2^2-1)+1 of 2^(2^2-1)-1\r\n", 3000))
      << screen.shown();
  // The record follows its line on standard output, so it may take a moment more.
  const auto logged = [&] {
    return std::filesystem::exists(dir / "dm_factors.txt") &&
           read_file(dir / "dm_factors.txt").ends_with("\n");
  };
  for (int waited = 0; waited < 3000 && !logged(); waited += 10) ::usleep(10000);
  EXPECT_EQ(read_file(dir / "dm_factors.txt"), "Found factor 2*1*(2^2-1)+1 of 2^(2^2-1)-1\n");
  send(term(8, 2) + "\n");
  EXPECT_TRUE(screen.shows("testing 8\r\n", 3000)) << screen.shown();
  ::close(feed);
  EXPECT_TRUE(screen.shows("3 terms tested.   1 factors found", 3000)) << screen.shown();
  int wait_status = 0;
  ::waitpid(pid, &wait_status, 0);
  ASSERT_TRUE(WIFEXITED(wait_status));
  EXPECT_EQ(WEXITSTATUS(wait_status), 0) << read_file(dir / "err.txt");
  EXPECT_TRUE(screen.shown().starts_with(
      "Testing terms to see if they divide 2^(2^2-1)-1\r\ntesting 5\r\ntesting 1\r\nFound factor"))
      << screen.shown();
}

}  // namespace
}  // namespace dmcheck::testing

namespace dmcheck::testing {
namespace {

// Standard output closed while the list, a pipe, has nothing more to give for now: the run
// ends with its failure at once rather than when the next line comes, however late.
TEST(OutputClosed, EndsARunWaitingForInput) {
  scratch_dir dir;
  ASSERT_EQ(::mkfifo((dir / "feed").c_str(), 0600), 0);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
    const int err = ::open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out[1], 1);
    ::dup2(err, 2);
    ::execl(binary.c_str(), binary.c_str(), "-t", "4", "feed", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(out[0]);  // nobody reads standard output any more
  int feed = -1;
  for (int waited = 0; feed < 0 && waited < 5000; waited += 10) {
    feed = ::open((dir / "feed").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (feed < 0) ::usleep(10000);
  }
  ASSERT_GE(feed, 0) << "the run did not open its list";
  const std::string find = term(1, 2) + "\n";  // a find is written out at once
  ASSERT_EQ(::write(feed, find.data(), find.size()), static_cast<ssize_t>(find.size()));
  int wait_status = 0;
  pid_t ended = 0;
  for (int waited = 0; ended == 0 && waited < 3000; waited += 10) {
    ended = ::waitpid(pid, &wait_status, WNOHANG);
    if (ended == 0) ::usleep(10000);
  }
  ::close(feed);  // lets a run that is still waiting go on to its end
  if (ended == 0) ::waitpid(pid, &wait_status, 0);
  EXPECT_NE(ended, 0) << "the run waited for input after its output failed";
  ASSERT_TRUE(WIFEXITED(wait_status));
  EXPECT_EQ(WEXITSTATUS(wait_status), 1);
  EXPECT_EQ(read_file(dir / "err.txt"), "dmcheck: cannot write standard output: Broken pipe\n");
}

}  // namespace
}  // namespace dmcheck::testing
