// Files and streams, each case a run of the built binary in a scratch directory: a factor
// log, list or standard output that cannot be used, a list cut short while it is read, and
// output to a terminal or a pipe while the list comes slowly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "robustness.hpp"

namespace dmcheck::testing {
namespace {

using namespace std::chrono_literals;

// Five terms at n = 2, three of them the find k = 1.
const std::string three_finds_list = term(1, 2) + "\n" + term(2, 2) + "\n" + term(1, 2) + "\n" +
                                     term(3, 2) + "\n" + term(1, 2) + "\n";
const std::string three_finds_out = header(2) + testing(1) + find_1 + testing(2) + testing(1) +
                                    find_1 + testing(3) + testing(1) + find_1 + summary(5, 3);
// Files the child writes, made before a directory is made read-only.
void make_output_files(const scratch_dir& dir) {
  write_file(dir / "out.txt", "");
  write_file(dir / "err.txt", "");
}

struct log_fault {
  const char* name;
  void (*make)(const scratch_dir&);
  const char* reason;
  bool needs_permissions = false;  // only holds for a user other than root
  std::string log_after = "<none>";
};

void PrintTo(const log_fault& f, std::ostream* os) {
  *os << f.name;
}

class LogFault : public ::testing::TestWithParam<log_fault> {};

// Every find is still printed and counted, each lost record is reported with the system's
// reason, the run goes on to its summary, and ends with status 1.
TEST_P(LogFault, FindsArePrintedTheRunGoesOnAndFails) {
  const auto& f = GetParam();
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    scratch_dir dir;
    write_file(dir / "list.txt", three_finds_list);
    make_output_files(dir);
    f.make(dir);
    child_io io;
    io.as_nobody = f.needs_permissions && running_as_root();
    const outcome result = run_dmcheck(dir, {"-t", threads, "list.txt"}, io);
    if (result.exited && result.code == cannot_change_user) {
      GTEST_SKIP() << "cannot run as user nobody here, and root ignores permissions";
    }
    ASSERT_TRUE(result.exited) << result;
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(with_seconds_as_s(read_file(dir / "out.txt")), three_finds_out);
    std::string lost;
    for (int i = 0; i < 3; ++i) {
      lost += "dmcheck: find not saved in factor log 'dm_factors.txt' (" +
              find_1.substr(0, find_1.size() - 1) + "): " + f.reason + "\n";
    }
    EXPECT_EQ(read_file(dir / "err.txt"), lost);
    if (f.log_after != "<none>") {
      EXPECT_EQ(read_file(dir / "dm_factors.txt"), f.log_after);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LogFault,
    ::testing::Values(
        log_fault{"LogIsADirectory",
                  [](const scratch_dir& d) { fs::create_directory(d / "dm_factors.txt"); },
                  "Is a directory"},
        // Opened without blocking: a FIFO nobody reads must not hold the run for ever.
        log_fault{"LogIsAFifoWithoutReader",
                  [](const scratch_dir& d) {
                    if (::mkfifo((d / "dm_factors.txt").c_str(), 0644) != 0) std::abort();
                  },
                  "No such device or address"},
        log_fault{
            "LogIsDevFull",
            [](const scratch_dir& d) { fs::create_symlink("/dev/full", d / "dm_factors.txt"); },
            "No space left on device"},
        log_fault{"LogIsADanglingSymlink",
                  [](const scratch_dir& d) {
                    fs::create_symlink("no-such-directory/dm_factors.txt", d / "dm_factors.txt");
                  },
                  "No such file or directory"},
        // Root creates files in any directory, so this runs as nobody when the suite runs as
        // root.
        log_fault{"LogInAReadOnlyDirectory",
                  [](const scratch_dir& d) { fs::permissions(d.path(), fs::perms(0555)); },
                  "Permission denied", true},
        log_fault{"LogIsAReadOnlyFile",
                  [](const scratch_dir& d) {
                    write_file(d / "dm_factors.txt", "an earlier record\n");
                    fs::permissions(d / "dm_factors.txt", fs::perms(0444));
                    fs::permissions(d.path(), fs::perms(0755));
                  },
                  "Permission denied", true, "an earlier record\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Standard output that cannot be written: status 1 and the system's reason, whatever was to
// be printed, including a run whose only output is its summary or its parse failure.
enum class out_target { dev_full, closed_pipe, closed_descriptor };

struct output_fault {
  std::string name;
  out_target target;
  std::string list;
  std::vector<std::string> options;
};

void PrintTo(const output_fault& f, std::ostream* os) {
  *os << f.name;
}

class OutputFault : public ::testing::TestWithParam<output_fault> {};

TEST_P(OutputFault, FailsWithTheSystemsReason) {
  const auto& f = GetParam();
  scratch_dir dir;
  write_file(dir / "list.txt", f.list);
  child_io io;
  int pipe_ends[2] = {-1, -1};
  const char* reason = "";
  switch (f.target) {
    case out_target::dev_full:
      io.out = "/dev/full";
      reason = "No space left on device";
      break;
    case out_target::closed_pipe:
      ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
      ::close(pipe_ends[0]);
      io.out_fd = pipe_ends[1];
      reason = "Broken pipe";
      break;
    case out_target::closed_descriptor:
      io.close_out = true;
      reason = "Bad file descriptor";
      break;
  }
  std::vector<std::string> args = f.options;
  args.push_back("list.txt");
  outcome result;
  {
    process p(dir.path(), dmcheck_argv(args), io);
    if (pipe_ends[1] >= 0) ::close(pipe_ends[1]);
    result = p.wait();
  }
  ASSERT_TRUE(result.exited) << result;
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(read_file(dir / "err.txt"),
            std::string("dmcheck: cannot write standard output: ") + reason + "\n");
}

std::vector<output_fault> output_faults() {
  struct list_kind {
    const char* name;
    std::string list;
    std::vector<std::string> options;
  };
  const std::vector<list_kind> lists{
      {"Finds", three_finds_list, {}},
      {"OnlyASummary", term(2, 2) + "\n" + term(3, 2) + "\n", {"-q"}},
      {"EmptyList", "", {}},
      {"MalformedLine", "foo\n", {}},
      {"FindsOnEightThreads", three_finds_list, {"-t", "8"}},
  };
  const std::vector<std::pair<const char*, out_target>> targets{
      {"DevFull", out_target::dev_full},
      {"ClosedPipe", out_target::closed_pipe},
      {"ClosedDescriptor", out_target::closed_descriptor}};
  std::vector<output_fault> faults;
  for (const auto& [target_name, target] : targets) {
    for (const auto& l : lists) {
      faults.push_back({std::string(target_name) + "_" + l.name, target, l.list, l.options});
    }
  }
  return faults;
}

INSTANTIATE_TEST_SUITE_P(Faults, OutputFault, ::testing::ValuesIn(output_faults()),
                         [](const auto& info) { return info.param.name; });

// A reader that goes away in the middle of a run.
TEST(OutputFault, PipeClosedMidRunFailsWithBrokenPipe) {
  scratch_dir dir;
  {
    file_writer list(dir / "list.txt");
    for (std::uint64_t i = 0; i < 300000; ++i) list.put(term(4 * i + 3, 300) + "\n");
  }
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  child_io io;
  io.out_fd = pipe_ends[1];
  process p(dir.path(), dmcheck_argv({"--engine", "reference", "-t", "2", "list.txt"}), io);
  ::close(pipe_ends[1]);
  char some[4096];
  ASSERT_GT(::read(pipe_ends[0], some, sizeof some), 0);
  ::close(pipe_ends[0]);
  const outcome result = p.wait();
  ASSERT_TRUE(result.exited) << result;
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(read_file(dir / "err.txt"), "dmcheck: cannot write standard output: Broken pipe\n");
}

struct list_fault {
  const char* name;
  void (*make)(const scratch_dir&, child_io&);
  const char* list_argument;
  std::string err;
  bool needs_permissions = false;
};

void PrintTo(const list_fault& f, std::ostream* os) {
  *os << f.name;
}

class ListFault : public ::testing::TestWithParam<list_fault> {};

TEST_P(ListFault, FailsNamingTheListAndTheSystemsReason) {
  const auto& f = GetParam();
  scratch_dir dir;
  child_io io;
  f.make(dir, io);
  io.as_nobody = f.needs_permissions && running_as_root();
  const outcome result = run_dmcheck(dir, {f.list_argument}, io);
  if (result.exited && result.code == cannot_change_user) {
    GTEST_SKIP() << "cannot run as user nobody here, and root ignores permissions";
  }
  ASSERT_TRUE(result.exited) << result;
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(read_file(dir / "out.txt"), "");
  EXPECT_EQ(read_file(dir / "err.txt"), f.err);
  EXPECT_FALSE(fs::exists(dir / "dm_factors.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ListFault,
    ::testing::Values(
        list_fault{"ListIsADirectory",
                   [](const scratch_dir& d, child_io&) { fs::create_directory(d / "sub"); }, "sub",
                   "dmcheck: cannot read candidate list 'sub': Is a directory\n"},
        list_fault{"ListIsMissing", [](const scratch_dir&, child_io&) {}, "missing.txt",
                   "dmcheck: cannot open candidate list 'missing.txt': No such file or "
                   "directory\n"},
        list_fault{"ListIsUnreadable",
                   [](const scratch_dir& d, child_io&) {
                     write_file(d / "list.txt", three_finds_list);
                     fs::permissions(d / "list.txt", fs::perms::none);
                     fs::permissions(d.path(), fs::perms(0777));
                   },
                   "list.txt",
                   "dmcheck: cannot open candidate list 'list.txt': Permission denied\n", true},
        list_fault{"StandardInputIsADirectory",
                   [](const scratch_dir& d, child_io& io) {
                     fs::create_directory(d / "sub");
                     io.in = (d / "sub").string();
                   },
                   "-", "dmcheck: cannot read candidate list '-': Is a directory\n"},
        // Not the empty list of the /dev/null that holds its place.
        list_fault{"StandardInputIsClosed",
                   [](const scratch_dir&, child_io& io) { io.close_in = true; }, "-",
                   "dmcheck: cannot read candidate list '-': Bad file descriptor\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A list cut short while it is read must not end as if it had been checked whole.
struct shrink_case {
  const char* name;
  const char* threads;
  std::size_t keep_lines;
};

void PrintTo(const shrink_case& c, std::ostream* os) {
  *os << c.name;
}

class ShrinkingList : public ::testing::TestWithParam<shrink_case> {};

TEST_P(ShrinkingList, FailsInsteadOfEndingAsComplete) {
  const auto& c = GetParam();
  scratch_dir dir;
  // 200000 terms at n = 521 on the reference engine: about 11 s on one thread here.
  std::vector<std::uint64_t> ks;
  std::vector<std::uint64_t> line_end;  // the byte just after each line
  {
    file_writer list(dir / "list.txt");
    std::uint64_t bytes = 0;
    for (std::uint64_t i = 0; i < 200000; ++i) {
      ks.push_back(4 * i + 1);
      const std::string line = term(ks.back(), 521) + "\n";
      list.put(line);
      line_end.push_back(bytes += line.size());
    }
  }
  const std::uint64_t size = size_of(dir / "list.txt");
  process p(dir.path(), dmcheck_argv({"--engine", "reference", "-t", c.threads, "list.txt"}), {});
  // Terms being tested: the reader has opened the list and taken its size.
  ASSERT_TRUE(wait_while_running(p, [&] { return p.cpu_time() >= 100ms; }))
      << "the run ended before its list could be cut";
  ASSERT_EQ(::truncate((dir / "list.txt").c_str(),
                       static_cast<off_t>(c.keep_lines == 0 ? 0 : line_end[c.keep_lines - 1])),
            0);
  const outcome result = p.wait(30s);
  ASSERT_TRUE(result.exited) << result;
  EXPECT_EQ(result.code, 1);
  const std::string err = read_file(dir / "err.txt");
  std::vector<std::string> match;
  ASSERT_TRUE(matches_shape(
      err, "dmcheck: candidate list 'list.txt' shrank while it was read ({n} of {n} bytes)\n",
      &match))
      << err;
  const std::uint64_t bytes_read = std::stoull(match[0]);
  EXPECT_EQ(std::stoull(match[1]), size);
  EXPECT_LT(bytes_read, size);
  const transcript t = parse_transcript(read_file(dir / "out.txt"));
  EXPECT_EQ(t.problem, "");
  EXPECT_EQ(t.tail, "");  // no summary
  ASSERT_LE(t.tested.size(), ks.size());
  EXPECT_TRUE(std::equal(t.tested.begin(), t.tested.end(), ks.begin()))
      << "the terms printed are not the list's first terms in order";
  // Only terms from the bytes it read.
  const auto lines_read = static_cast<std::size_t>(
      std::upper_bound(line_end.begin(), line_end.end(), bytes_read) - line_end.begin());
  EXPECT_LE(t.tested.size(), lines_read);
}

INSTANTIATE_TEST_SUITE_P(Truncations, ShrinkingList,
                         ::testing::Values(shrink_case{"ToNothingOneThread", "1", 0},
                                           shrink_case{"To1000LinesOneThread", "1", 1000},
                                           shrink_case{"ToNothingFourThreads", "4", 0},
                                           shrink_case{"To1000LinesFourThreads", "4", 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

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
  terminal_screen(const terminal_screen&) = delete;
  terminal_screen& operator=(const terminal_screen&) = delete;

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
  // Read and write: the open does not wait for a reader, and keeps the FIFO open.
  const int feed = ::open((dir / "feed").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(feed, 0);
  child_io io;
  io.out_fd = screen.terminal();
  process p(dir.path(), dmcheck_argv({"-t", "4", "feed"}), io);
  screen.close_terminal();  // the child holds it; its end shows as end of input here
  const auto send = [&](const std::string& line) {
    ASSERT_EQ(::write(feed, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  send(term(5, 2) + "\n");
  EXPECT_TRUE(screen.shows("testing 5\r\n", 3000)) << screen.shown();
  send(term(1, 2) + "\n");  // q = 7 divides 2^3-1
  EXPECT_TRUE(screen.shows("Found factor 2*1*(2^2-1)+1 of 2^(2^2-1)-1\r\n", 3000))
      << screen.shown();
  // The record follows its line on standard output, so it may take a moment more.
  const std::string record = "Found factor 2*1*(2^2-1)+1 of 2^(2^2-1)-1\n";
  wait_while_running(p, [&] { return size_of(dir / "dm_factors.txt") == record.size(); });
  EXPECT_EQ(read_file(dir / "dm_factors.txt"), record);
  send(term(8, 2) + "\n");
  EXPECT_TRUE(screen.shows("testing 8\r\n", 3000)) << screen.shown();
  ::close(feed);
  EXPECT_TRUE(screen.shows("3 terms tested.   1 factors found", 3000)) << screen.shown();
  const outcome result = p.wait();
  ASSERT_TRUE(result.exited) << result;
  EXPECT_EQ(result.code, 0) << read_file(dir / "err.txt");
  EXPECT_TRUE(screen.shown().starts_with(
      "Testing terms to see if they divide 2^(2^2-1)-1\r\ntesting 5\r\ntesting 1\r\nFound factor"))
      << screen.shown();
}

// Standard output closed while the list, a pipe, has nothing more to give for now: the run
// ends with its failure at once rather than when the next line comes, however late.
TEST(OutputClosed, EndsARunWaitingForInput) {
  scratch_dir dir;
  ASSERT_EQ(::mkfifo((dir / "feed").c_str(), 0600), 0);
  const int feed = ::open((dir / "feed").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(feed, 0);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  child_io io;
  io.out_fd = out[1];
  process p(dir.path(), dmcheck_argv({"-t", "4", "feed"}), io);
  ::close(out[1]);
  ::close(out[0]);                             // nobody reads standard output any more
  const std::string find = term(1, 2) + "\n";  // a find is written out at once
  ASSERT_EQ(::write(feed, find.data(), find.size()), static_cast<ssize_t>(find.size()));
  const auto deadline = clock_type::now() + 3s;
  while (p.running() && clock_type::now() < deadline) std::this_thread::sleep_for(1ms);
  const bool ended_in_time = !p.running();
  ::close(feed);  // lets a run that is still waiting go on to its end
  const outcome result = p.wait();
  EXPECT_TRUE(ended_in_time) << "the run waited for input after its output failed";
  ASSERT_TRUE(result.exited) << result;
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(read_file(dir / "err.txt"), "dmcheck: cannot write standard output: Broken pipe\n");
}

}  // namespace
}  // namespace dmcheck::testing
