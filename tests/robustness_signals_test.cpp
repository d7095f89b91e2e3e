// Interruptions by signals, each case a run of the built binary in a scratch directory: a
// run stopped by SIGINT or SIGTERM prints and logs what it tested, says where to resume, and
// the resumed run checks exactly the rest; a second signal ends a run at once; a run waiting
// for input stops promptly. Every signal is sent on a sign that the run is ready for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "robustness.hpp"

namespace dmcheck::testing {
namespace {

using namespace std::chrono_literals;

// A list with its terms in order and the index of each line's first term. Some lines hold
// three terms in 999-byte reads, so a run can stop inside a line.
struct long_list {
  std::vector<std::uint64_t> ks;
  std::vector<std::size_t> line_start;  // one per line, and the number of terms at the end
};

long_list write_long_list(const fs::path& path, std::uint32_t n, std::size_t lines,
                          std::uint64_t (*k_of)(std::size_t)) {
  long_list l;
  file_writer list(path);
  for (std::size_t line = 0; line < lines; ++line) {
    l.line_start.push_back(l.ks.size());
    const int pieces = line % 97 == 50 ? 3 : 1;
    for (int piece = 0; piece < pieces; ++piece) {
      l.ks.push_back(k_of(l.ks.size()));
      std::string read = term(l.ks.back(), n);
      if (piece + 1 < pieces) read.resize(999, ' ');
      list.put(read);
    }
    list.put("\n");
  }
  l.line_start.push_back(l.ks.size());
  return l;
}

std::string signal_name(int signal_number) {
  return signal_number == SIGINT ? "SIGINT" : "SIGTERM";
}

struct interruption {
  std::uint64_t lines = 0;
  std::uint64_t terms = 0;
  std::uint64_t factors = 0;
  std::string resume;  // the advised command
};

// Parses the message of an interrupted run; nullopt when it is not one.
std::optional<interruption> parse_interruption(const std::string& err, int signal_number) {
  std::vector<std::string> parts;
  if (!matches_shape(err,
                     "dmcheck: interrupted by " + signal_name(signal_number) +
                         ": {n} input lines fully processed, {n} terms tested, {n} factors "
                         "found; resume with: {line}\n",
                     &parts)) {
    return std::nullopt;
  }
  return interruption{std::stoull(parts[0]), std::stoull(parts[1]), std::stoull(parts[2]),
                      parts[3]};
}

std::uint64_t k_300(std::size_t i) {
  return 4 * i + 3;
}
// At n = 13, every other term is the factor k = 20644229 of MM13; finds cost a log fsync each.
std::uint64_t k_13(std::size_t i) {
  return i % 2 == 0 ? 20644229 : 4 * i + 2;
}

struct interrupt_case {
  const char* name;
  int signal_number;
  std::uint32_t n;
  std::size_t lines;
  std::uint64_t (*k_of)(std::size_t);
  const char* threads;
  std::size_t finds_before_signal;  // 0: wait only for some output
  // Or, when set, signal once the run has spent this much CPU time: it is testing terms, so
  // its reader has read what their batch holds, although nothing has been printed yet.
  std::chrono::milliseconds cpu_before_signal{};
  std::string list_name = "list.txt";
};

void PrintTo(const interrupt_case& c, std::ostream* os) {
  *os << c.name;
}

class Interrupted : public ::testing::TestWithParam<interrupt_case> {};

// The run stops, prints and logs in order what it has tested, prints no summary, says where to
// resume, and the resumed run checks exactly the rest.
// A word as a POSIX shell reads it back: bare when it holds only characters the shell takes
// literally, else in single quotes with each quote written '\\''.
std::string as_shell_word(const std::string& word) {
  const bool bare = !word.empty() && word.find_first_not_of(
                                         "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                         "0123456789_-+=/.,:^%@") == std::string::npos;
  if (bare) return word;
  std::string quoted = "'";
  for (char ch : word) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return quoted + "'";
}

TEST_P(Interrupted, StopsCleanlyAndResumesWhereItStopped) {
  const auto& c = GetParam();
  scratch_dir dir;
  const long_list list = write_long_list(dir / c.list_name, c.n, c.lines, c.k_of);
  {
    process p(dir.path(),
              dmcheck_argv({"--engine", "reference", "-t", c.threads, "--", c.list_name}), {});
    // Output comes in large pieces, or at each find.
    const std::string find_line = found(20644229, 13);
    ASSERT_TRUE(wait_while_running(p, [&] {
      if (c.cpu_before_signal != std::chrono::milliseconds{}) {
        return p.cpu_time() >= c.cpu_before_signal;
      }
      if (c.finds_before_signal == 0) return size_of(dir / "out.txt") > 0;
      return size_of(dir / "dm_factors.txt") >= c.finds_before_signal * find_line.size();
    })) << "the run ended before it could be interrupted";
    ASSERT_TRUE(send_when_caught(p, c.signal_number)) << "the run ended before its handler";
    const outcome result = p.wait(30s);
    ASSERT_TRUE(result.exited) << result;
    EXPECT_EQ(result.code, 128 + c.signal_number);
  }
  const std::string err = read_file(dir / "err.txt");
  const auto stop = parse_interruption(err, c.signal_number);
  ASSERT_TRUE(stop) << err;
  EXPECT_EQ(stop->resume, "tail -n +" + std::to_string(stop->lines + 1) + " -- " +
                              as_shell_word(c.list_name) + " | " + as_shell_word(binary) +
                              " --engine reference -t " + c.threads + " -");
  ASSERT_LT(stop->lines, c.lines) << "nothing was left to resume";

  const transcript first = parse_transcript(read_file(dir / "out.txt"));
  EXPECT_EQ(first.problem, "");
  EXPECT_EQ(first.tail, "") << "an interrupted run prints no summary";
  EXPECT_EQ(first.tested.size(), stop->terms);
  EXPECT_EQ(first.finds.size(), stop->factors);
  // What it tested: every line it says it finished, and at most part of the next.
  const std::size_t done = list.line_start[stop->lines];
  EXPECT_GE(first.tested.size(), done);
  EXPECT_LT(first.tested.size(), list.line_start[stop->lines + 1]);
  ASSERT_LE(first.tested.size(), list.ks.size());
  EXPECT_TRUE(std::equal(first.tested.begin(), first.tested.end(), list.ks.begin()))
      << "the terms printed are not the list's first terms in order";
  std::string problem;
  const auto logged = log_records(log_of(dir) == "<none>" ? "" : log_of(dir), problem);
  EXPECT_EQ(problem, "");
  EXPECT_EQ(logged, first.finds);

  // The advised command, as a user would paste it, with this build first on PATH.
  child_io io;
  io.out = "resumed.txt";
  io.err = "resumed-err.txt";
  io.path_prefix = {fs::path(binary).parent_path().string()};
  const outcome resumed = [&] {
    process p(dir.path(), {"/bin/bash", "-c", stop->resume}, io);
    return p.wait(60s);
  }();
  ASSERT_TRUE(resumed.exited) << resumed;
  EXPECT_EQ(resumed.code, 0) << read_file(dir / "resumed-err.txt");
  const transcript second = parse_transcript(with_seconds_as_s(read_file(dir / "resumed.txt")));
  EXPECT_EQ(second.problem, "");
  EXPECT_EQ(second.tail, summary(second.tested.size(), second.finds.size()));
  EXPECT_TRUE(
      std::equal(second.tested.begin(), second.tested.end(), list.ks.begin() + done, list.ks.end()))
      << "the resumed run did not check exactly the lines after line " << stop->lines;
  std::vector<std::string> all_finds = first.finds;
  all_finds.insert(all_finds.end(), second.finds.begin(), second.finds.end());
  const auto logged_after = log_records(log_of(dir) == "<none>" ? "" : log_of(dir), problem);
  EXPECT_EQ(problem, "");
  EXPECT_EQ(logged_after, all_finds);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Interrupted,
    ::testing::Values(
        // About 3 s on two reference threads here; the signal comes after
        // about 0.5 s, when the first MiB of output appears.
        interrupt_case{"SigintAt300", SIGINT, 300, 450000, k_300, "2", 0},
        interrupt_case{"SigtermAt300", SIGTERM, 300, 450000, k_300, "2", 0},
        // About 1.2 s of log fsyncs; one thread, so that the signal's wait for
        // the batch in hand is short.
        interrupt_case{"SigintAmongFinds", SIGINT, 13, 12000, k_13, "1", 200},
        interrupt_case{"SigtermAmongFinds", SIGTERM, 13, 12000, k_13, "1", 200},
        // The whole list is one batch, about 0.65 s at 16 ms a term: the
        // signal comes after the reader has read all of it, with a few terms tested.
        interrupt_case{"SigintInsideABatchOfSlowTerms", SIGINT, 4000, 40, k_300, "2", 0, 100ms},
        // A name that tail would take for an option, with a quote and a blank in it: the
        // advised command must still check the rest, not an empty list.
        interrupt_case{
            "ListNamedLikeAnOption", SIGTERM, 300, 450000, k_300, "2", 0, {}, "-it's a list.txt"}),
    [](const auto& info) { return std::string(info.param.name); });

// A second signal ends the run at once, even when the first one's orderly stop cannot finish:
// here standard output is a pipe nobody reads, so the writer is blocked.
struct second_signal_case {
  const char* name;
  int first;
  int second;
};

void PrintTo(const second_signal_case& c, std::ostream* os) {
  *os << c.name;
}

class SecondSignal : public ::testing::TestWithParam<second_signal_case> {};

TEST_P(SecondSignal, EndsTheRunAtOnce) {
  const auto& c = GetParam();
  scratch_dir dir;
  write_long_list(dir / "list.txt", 13, 12000, k_13);
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  child_io io;
  io.out_fd = pipe_ends[1];
  process p(dir.path(), dmcheck_argv({"--engine", "reference", "-t", "2", "list.txt"}), io);
  ::close(pipe_ends[1]);
  const int capacity = ::fcntl(pipe_ends[0], F_GETPIPE_SZ);
  ASSERT_TRUE(wait_while_running(p, [&] {
    int pending = 0;
    // Nearly full: the writer, with much more to print, is about to block.
    return ::ioctl(pipe_ends[0], FIONREAD, &pending) == 0 && pending >= capacity - 4096;
  })) << "the run ended before its output filled the pipe";
  ASSERT_TRUE(send_when_caught(p, c.first));
  // The first signal taken, and every thread come to rest: the orderly stop is under way
  // and held up by the blocked writer. (A second SIGINT sent while the first is pending
  // would merge with it.)
  ASSERT_TRUE(wait_while_running(p, [&] {
    return !p.has_pending(c.first) && p.all_threads_asleep();
  })) << "the run ended although its output could not be written";
  p.send(c.second);
  const outcome result = p.wait(2s);
  ASSERT_TRUE(result.exited) << result;
  EXPECT_EQ(result.code, 128 + c.second);
  EXPECT_EQ(read_file(dir / "err.txt"), "");

  // What reached the pipe: every logged find was printed first, and at most the last printed
  // find had yet to be logged.
  std::string out;
  char buffer[1 << 16];
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_ends[0]);
  out.resize(out.rfind('\n') + 1);  // the last write may have been cut anywhere
  const transcript printed = parse_transcript(out);
  EXPECT_EQ(printed.problem, "");
  std::string problem;
  const auto logged = log_records(read_file(dir / "dm_factors.txt"), problem);
  EXPECT_EQ(problem, "");
  ASSERT_LE(logged.size(), printed.finds.size());
  EXPECT_LE(printed.finds.size() - logged.size(), 1u);
  EXPECT_TRUE(std::equal(logged.begin(), logged.end(), printed.finds.begin()));
}

INSTANTIATE_TEST_SUITE_P(Signals, SecondSignal,
                         ::testing::Values(second_signal_case{"SigintTwice", SIGINT, SIGINT},
                                           second_signal_case{"SigtermTwice", SIGTERM, SIGTERM},
                                           second_signal_case{"SigintThenSigterm", SIGINT,
                                                              SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

// A run waiting on a pipe or FIFO that stays open without data stops promptly on a signal,
// having tested every whole line that had come.
struct waiting_case {
  const char* name;
  bool fifo;  // the list is a FIFO given by name; else standard input is a pipe ("-")
  std::string data;
  int signal_number;
  const char* threads;
  std::string out;
  std::uint64_t lines, terms, factors;
};

void PrintTo(const waiting_case& c, std::ostream* os) {
  *os << c.name;
}

class WaitingForInput : public ::testing::TestWithParam<waiting_case> {};

TEST_P(WaitingForInput, StopsPromptlyOnASignal) {
  const auto& c = GetParam();
  scratch_dir dir;
  int writer = -1;
  child_io io;
  std::string list = "-";
  if (c.fifo) {
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    // Read and write: the open does not wait for a reader, and keeps the FIFO open.
    writer = ::open((dir / "fifo").c_str(), O_RDWR | O_CLOEXEC);
    list = "fifo";
  } else {
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    io.in_fd = pipe_ends[0];
    writer = pipe_ends[1];
  }
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, c.data.data(), c.data.size()), static_cast<ssize_t>(c.data.size()));
  process p(dir.path(), dmcheck_argv({"-t", c.threads, list}), io);
  if (io.in_fd >= 0) ::close(io.in_fd);
  if (c.factors > 0) {
    // Printed output is flushed at each find: wait until the last one is logged.
    ASSERT_TRUE(wait_while_running(
        p, [&] { return size_of(dir / "dm_factors.txt") == c.factors * find_1.size(); }));
  }
  // Its handler installed and every thread asleep: the run is inside the wait for more input.
  ASSERT_TRUE(wait_while_running(p, [&] {
    return p.catches(c.signal_number) && p.all_threads_asleep();
  })) << "the run ended although its input is still open";
  p.send(c.signal_number);
  const outcome result = p.wait(2s);
  ::close(writer);
  ASSERT_TRUE(result.exited) << result;
  EXPECT_EQ(result.code, 128 + c.signal_number);
  EXPECT_EQ(read_file(dir / "out.txt"), c.out);
  const std::string program = as_shell_word(binary);
  const std::string resume = c.fifo
                                 ? "tail -n +" + std::to_string(c.lines + 1) + " -- fifo | " +
                                       program + " -t " + c.threads + " -"
                                 : "the same input from its line " + std::to_string(c.lines + 1) +
                                       " on, into " + program + " -t " + c.threads + " -";
  EXPECT_EQ(read_file(dir / "err.txt"),
            "dmcheck: interrupted by " + signal_name(c.signal_number) + ": " +
                std::to_string(c.lines) + " input lines fully processed, " +
                std::to_string(c.terms) + " terms tested, " + std::to_string(c.factors) +
                " factors found; resume with: " + resume + "\n");
}

const std::string three_lines = term(2, 2) + "\n\n" + term(5, 2) + "\n" + term(1, 2) + "\n";
const std::string three_lines_out = header(2) + testing(2) + testing(5) + testing(1) + find_1;

INSTANTIATE_TEST_SUITE_P(
    Signals, WaitingForInput,
    ::testing::Values(waiting_case{"PipeWithoutData", false, "", SIGINT, "1", "", 0, 0, 0},
                      waiting_case{"PipeWithoutDataFourThreads", false, "", SIGTERM, "4", "", 0, 0,
                                   0},
                      waiting_case{"PipeAfterSomeLines", false, three_lines, SIGTERM, "1",
                                   three_lines_out, 4, 3, 1},
                      waiting_case{"PipeAfterSomeLinesFourThreads", false, three_lines, SIGINT, "4",
                                   three_lines_out, 4, 3, 1},
                      // The part of a line that has come is not a line yet.
                      waiting_case{"PipeInsideALineFourThreads", false, three_lines + "2*7*(2^",
                                   SIGINT, "4", three_lines_out, 4, 3, 1},
                      waiting_case{"FifoWithoutData", true, "", SIGINT, "1", "", 0, 0, 0},
                      waiting_case{"FifoAfterSomeLinesFourThreads", true, three_lines, SIGTERM, "4",
                                   three_lines_out, 4, 3, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dmcheck::testing
