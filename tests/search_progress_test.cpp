// The live status of a search moves within a unit of work: the share of a unit's k that its
// sieve has passed, and the counters of running searches as another thread sees them: moving
// before the first unit is done, never falling, never past the range, each k and candidate
// counted once, a resumed search starting from its checkpoint's work. And it is on by default
// on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "common/failure.hpp"
#include "modes/search_mode.hpp"
#include "run/progress.hpp"
#include "run_binary.hpp"
#include "sieve/sieve.hpp"

namespace dmcheck::testing {
namespace {

struct passed_case {
  const char* name;
  std::uint64_t length;
  std::size_t classes, rank;
  std::uint64_t offset;
  std::uint64_t counted;
};

TEST(UnitShare, CountsTheClassesBeforeWholeAndTheCurrentOneUpToTheSieve) {
  constexpr std::uint64_t big_unit = std::uint64_t{4620} << 19;
  const std::vector<passed_case> cases{
      {"FirstKOfTheFirstClass", 1000, 10, 0, 0, 0},
      {"EndOfTheFirstClass", 1000, 10, 0, 999, 100},
      {"StartOfTheSecondClassNoLess", 1000, 10, 1, 0, 100},
      {"LastKOfTheLastClassIsTheWholeUnit", 1000, 10, 9, 999, 1000},
      // Half the classes and half of the next: 1/2 + 1/1920 of the unit.
      {"HalfWay", big_unit, 960, 480, big_unit / 2 - 1, big_unit / 2 + big_unit / 1920},
      // length * rank is past 64 bits.
      {"LongUnit", std::uint64_t{1} << 63, 960, 959, (std::uint64_t{1} << 63) - 1,
       std::uint64_t{1} << 63},
      {"OneClass", 7, 1, 0, 3, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unit_k_passed(c.length, c.classes, c.rank, c.offset), c.counted) << c.name;
  }
}

TEST(UnitShare, NeverFallsInTheSievesOrderAndEndsAtTheUnitsLength) {
  for (const auto& [length, classes] :
       {std::pair<std::uint64_t, std::size_t>{37, 5}, {5, 37}, {4620, 960}, {1, 1}}) {
    std::uint64_t before = 0;
    for (std::size_t rank = 0; rank < classes; ++rank) {
      for (std::uint64_t offset = 0; offset < length; ++offset) {
        const std::uint64_t now = unit_k_passed(length, classes, rank, offset);
        ASSERT_GE(now, before) << length << " k, " << classes << " classes: class " << rank
                               << " at " << offset;
        ASSERT_LE(now, length);
        before = now;
      }
    }
    EXPECT_EQ(before, length) << length << " k, " << classes << " classes";
  }
}

// Standard output into a file for the object's life: a search in this process prints its
// summary there.
class stdout_into_file {
 public:
  explicit stdout_into_file(const char* path)
      : saved_(::dup(STDOUT_FILENO)), file_(::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644)) {
    if (saved_ < 0 || file_ < 0 || ::dup2(file_, STDOUT_FILENO) < 0) std::abort();
  }
  ~stdout_into_file() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(file_);
  }
  stdout_into_file(const stdout_into_file&) = delete;
  stdout_into_file& operator=(const stdout_into_file&) = delete;

 private:
  int saved_;
  int file_;
};

struct counts {
  std::uint64_t k = 0, candidates = 0;
  bool operator==(const counts&) const = default;
};

struct sampled_search {
  int status = -1;
  std::string message;               // of the failure that ended it
  std::vector<counts> samples;       // every change this thread saw, in order
  std::optional<counts> stopped_at;  // what made it ask for the stop
};

// Runs a search on a thread of its own and reads its counters from this one, without pause,
// until it ends; the stop is asked for once stop_when holds of what was read.
sampled_search run_sampled(const search_settings& settings, run_progress& progress,
                           const std::function<bool(const counts&)>& stop_when) {
  sampled_search run;
  std::atomic<int> stop{0};
  std::atomic<bool> ended{false};
  std::thread search([&] {
    try {
      run.status = search_range(settings, stop, progress);
    } catch (const failure& error) {
      run.status = error.status();
      run.message = error.what();
    }
    ended = true;
  });
  std::optional<counts> last;
  for (;;) {
    // Read before the counters: the last round sees their final values.
    const bool over = ended.load();
    // Set once the counters hold where the run starts from.
    if (progress.search.load()) {
      const counts now{progress.work_done.load(), progress.terms_tested.load()};
      if (now != last) run.samples.push_back(now);
      last = now;
      if (!run.stopped_at && stop_when(now)) {
        run.stopped_at = now;
        stop = SIGINT;
      }
    }
    if (over) break;
    std::this_thread::yield();
  }
  search.join();
  return run;
}

search_settings settings_of(std::uint32_t n, std::uint64_t k_begin, k_bound k_end,
                            engine_name engine, unsigned threads) {
  search_settings settings;
  settings.n = n;
  settings.k_begin = k_begin;
  settings.k_end = k_end;
  settings.sieve_limit = default_sieve_limit(n);
  settings.engine = engine;
  settings.threads = threads;
  settings.quiet = true;
  settings.version = "progress test";
  return settings;
}

// The k below which a stopped search had every unit done, from its message.
std::uint64_t done_below(const std::string& message) {
  const std::string lead = "every k below ";
  const std::size_t at = message.find(lead);
  if (at == std::string::npos) return 0;
  const std::size_t digits = at + lead.size();
  std::size_t end = digits;
  while (end < message.size() && message[end] >= '0' && message[end] <= '9') ++end;
  if (end == digits || message.compare(end, 3, " of") != 0) return 0;
  return std::stoull(message.substr(digits, end - digits));
}

// Candidates of [k_begin, k_end) as a sieve of its own counts them (the sieve's survivors are
// trial division's in the sieve's own tests).
std::uint64_t survivors_of(std::uint32_t n, std::uint64_t k_begin, k_bound k_end) {
  const sieve_plan plan(n, default_sieve_limit(n));
  segment_sieve sieve(plan);
  std::uint64_t count = 0;
  sieve.sieve(k_begin, k_end, [&](const std::uint64_t*, std::size_t got) {
    count += got;
    return true;
  });
  return count;
}

// Each counter never falls from one sample to the next, and k stays within the range.
void expect_steady(const std::vector<counts>& samples, std::uint64_t length) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    ASSERT_LE(samples[i].k, length) << "sample " << i;
    if (i == 0) continue;
    ASSERT_GE(samples[i].k, samples[i - 1].k) << "sample " << i;
    ASSERT_GE(samples[i].candidates, samples[i - 1].candidates) << "sample " << i;
  }
}

struct in_flight_case {
  const char* name;
  std::uint32_t n;
  engine_name engine;
  std::uint64_t k_begin;
  k_bound k_end;
};

void PrintTo(const in_flight_case& c, std::ostream* os) {
  *os << c.name;
}

class SearchCountersInFlight : public ::testing::TestWithParam<in_flight_case> {};

// One thread on a range of one long unit (seconds of work): the counters move with its first
// batches, and the search is stopped there, with no unit done.
TEST_P(SearchCountersInFlight, MoveBeforeTheFirstUnitIsDone) {
  const auto& c = GetParam();
  in_scratch_dir here;
  const stdout_into_file out("out.txt");
  run_progress progress;
  const auto run = run_sampled(settings_of(c.n, c.k_begin, c.k_end, c.engine, 1), progress,
                               [](const counts& now) { return now.k > 0 && now.candidates > 0; });
  ASSERT_TRUE(run.stopped_at) << "the search ended before its counters moved: " << run.message;
  EXPECT_EQ(run.status, 128 + SIGINT) << run.message;
  const auto length = static_cast<std::uint64_t>(c.k_end - c.k_begin);
  // Counted within the unit, beyond what the completed units hold.
  EXPECT_GT(run.stopped_at->k, done_below(run.message) - c.k_begin) << run.message;
  EXPECT_LT(run.stopped_at->k, length);
  expect_steady(run.samples, length);
}

INSTANTIATE_TEST_SUITE_P(
    Engines, SearchCountersInFlight,
    ::testing::Values(
        // A chunk of survivors at a time: 2.4e9 k, 4620 * 2^19, the largest unit at n = 61.
        in_flight_case{"Fast", 61, engine_name::automatic, std::uint64_t{4620} << 19,
                       k_bound{4620} << 20},
        // A few candidates at a time, where the sieve's chunk of them takes seconds.
        in_flight_case{"Reference", 521, engine_name::reference, 4620 * 256, 4620 * 512}),
    [](const auto& info) { return std::string(info.param.name); });

// A range of k cut into units of W = 4620 * 2^15 k (the least at n = 61) on 3 threads, the
// first cut short; on one thread into [3W - 10^7, 4W) and [4W, 6W): several units end while
// others are in flight, and the second on one thread is a second or so of work.
constexpr std::uint64_t least_unit = std::uint64_t{4620} << 15;
constexpr std::uint64_t several_begin = 3 * least_unit - 10000000;
constexpr k_bound several_end = 6 * least_unit;

class SearchCountersAcrossUnits : public ::testing::TestWithParam<unsigned> {};

TEST_P(SearchCountersAcrossUnits, NeverFallNorPassTheRangeAndEndAtItsWholeWork) {
  in_scratch_dir here;
  const stdout_into_file out("out.txt");
  run_progress progress;
  const auto run =
      run_sampled(settings_of(61, several_begin, several_end, engine_name::automatic, GetParam()),
                  progress, [](const counts&) { return false; });
  ASSERT_EQ(run.status, 0) << run.message;
  const auto length = static_cast<std::uint64_t>(several_end - several_begin);
  expect_steady(run.samples, length);
  ASSERT_FALSE(run.samples.empty());
  EXPECT_EQ(run.samples.back(), (counts{length, survivors_of(61, several_begin, several_end)}));
}

INSTANTIATE_TEST_SUITE_P(Threads, SearchCountersAcrossUnits, ::testing::Values(1u, 3u),
                         [](const auto& info) { return std::to_string(info.param) + "Threads"; });

// A search stopped after its first unit, then resumed from its checkpoint: the resumed run
// starts from the checkpoint's k and candidates, and ends at the range's whole work, not more.
TEST(SearchCountersResumed, StartFromTheCheckpointsWorkAndEndAtTheWhole) {
  in_scratch_dir here;
  const stdout_into_file out("out.txt");
  const auto length = static_cast<std::uint64_t>(several_end - several_begin);
  search_settings settings = settings_of(61, several_begin, several_end, engine_name::automatic, 1);
  settings.checkpoint_path = "progress.ckp";
  run_progress first_progress;
  // Stopped in the second unit: the first, [3W - 10^7, 4W), is done and saved.
  const std::uint64_t first_unit = 4 * least_unit - several_begin;
  const auto first =
      run_sampled(settings, first_progress, [&](const counts& now) { return now.k > first_unit; });
  ASSERT_EQ(first.status, 128 + SIGINT) << first.message;
  const std::uint64_t checkpoint_k = done_below(first.message) - several_begin;
  ASSERT_GT(checkpoint_k, 0u) << "no unit was done before the stop: " << first.message;
  ASSERT_LT(checkpoint_k, length) << first.message;

  run_progress progress;
  const auto resumed = run_sampled(settings, progress, [](const counts&) { return false; });
  ASSERT_EQ(resumed.status, 0) << resumed.message;
  ASSERT_FALSE(resumed.samples.empty());
  EXPECT_EQ(progress.k_at_start, checkpoint_k);
  // The workers may have added to the counters before this thread first saw them.
  EXPECT_GE(resumed.samples.front().k, checkpoint_k);
  EXPECT_GE(resumed.samples.front().candidates,
            survivors_of(61, several_begin, several_begin + checkpoint_k));
  expect_steady(resumed.samples, length);
  EXPECT_EQ(resumed.samples.back(), (counts{length, survivors_of(61, several_begin, several_end)}));
}

// A pseudo-terminal: a child opens its other side by name, as standard error (and output),
// and sees a terminal there; the test reads what it writes from this side.
class pseudo_terminal {
 public:
  pseudo_terminal() : fd_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (fd_ < 0 || ::grantpt(fd_) != 0 || ::unlockpt(fd_) != 0) return;
    if (const char* name = ::ptsname(fd_)) name_ = name;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~pseudo_terminal() {
    if (fd_ >= 0) ::close(fd_);
  }
  pseudo_terminal(const pseudo_terminal&) = delete;
  pseudo_terminal& operator=(const pseudo_terminal&) = delete;

  // Empty when the system gave none (no /dev/ptmx in a container, say).
  const std::string& name() const { return name_; }

  // Reads what is there, so that the child never blocks on a full terminal, and notes whether
  // marker was ever written; only the last 64 KiB are kept (a candidate list floods it).
  void drain(const std::string& marker) {
    char buffer[65536];
    for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      text_.append(buffer, static_cast<std::size_t>(got));
      seen_ = seen_ || text_.find(marker) != std::string::npos;
      if (text_.size() > sizeof buffer) text_.erase(0, text_.size() - sizeof buffer);
    }
  }
  bool seen() const { return seen_; }
  const std::string& tail() const { return text_; }

 private:
  int fd_;
  std::string name_;
  std::string text_;
  bool seen_ = false;
};

struct terminal_case {
  const char* name;
  std::vector<std::string> args;
  bool stdout_on_terminal;  // besides standard error
  bool status_shown;
};

void PrintTo(const terminal_case& c, std::ostream* os) {
  *os << c.name;
}

class StatusOnATerminal : public ::testing::TestWithParam<terminal_case> {};

// Searches that would run for hours, stopped by SIGINT once the status shows, or once they
// have spent a second of CPU time (ten of its redraws) without it.
TEST_P(StatusOnATerminal, IsOnByDefaultForSearchesAndWork) {
  using namespace std::chrono_literals;
  const terminal_case& c = GetParam();
  scratch_dir dir;
  write_file(dir / "w.txt", "search 61 1e12 1e15\n");
  pseudo_terminal terminal;
  if (terminal.name().empty()) GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
  child_io io;
  io.err = terminal.name();
  if (c.stdout_on_terminal) io.out = terminal.name();
  io.alarm_seconds = 120;
  std::vector<std::string> argv{DMCHECK_BINARY};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  process p(dir.path(), argv, io);
  const std::string status = "candidates/s";
  if (c.status_shown) {
    ASSERT_TRUE(wait_while_running(p,
                                   [&] {
                                     terminal.drain(status);
                                     return terminal.seen();
                                   }))
        << "no status shown: " << terminal.tail();
  } else {
    ASSERT_TRUE(wait_while_running(
        p,
        [&] {
          terminal.drain(status);
          return p.cpu_time() >= 1s;
        },
        60s))
        << terminal.tail();
    EXPECT_FALSE(terminal.seen()) << terminal.tail();
  }
  p.send(SIGINT);
  wait_while_running(p, [&] {
    terminal.drain(status);
    return false;
  });
  const outcome end = p.wait();
  terminal.drain(status);
  EXPECT_EQ(end.status(), 128 + SIGINT) << end;
  const std::string& text = terminal.tail();
  const std::size_t message = text.rfind("interrupted by SIGINT: every k below");
  ASSERT_NE(message, std::string::npos) << text;
  // The status is cleared off the line before the message that explains the end.
  if (c.status_shown) {
    const std::size_t last_status = text.rfind(status);
    EXPECT_TRUE(last_status == std::string::npos || text.find("\r\x1b[K", last_status) < message)
        << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, StatusOnATerminal,
    ::testing::Values(
        terminal_case{"SearchWithOutputOnTheTerminal",
                      {"search", "61", "1e12", "1e15", "-t", "1", "--no-checkpoint"},
                      true,
                      true},
        terminal_case{"QuietSearchWithOutputInAFile",
                      {"search", "61", "1e12", "1e15", "-t", "1", "-q", "--no-checkpoint"},
                      false,
                      true},
        terminal_case{"WorkWithOutputOnTheTerminal", {"work", "w.txt", "-t", "1"}, true, true},
        terminal_case{
            "NoProgressAsked",
            {"search", "61", "1e12", "1e15", "-t", "1", "--no-checkpoint", "--no-progress"},
            true,
            false},
        terminal_case{
            "WorkWithNoProgress", {"work", "w.txt", "-t", "1", "--no-progress"}, true, false},
        // A line per candidate on the same terminal would bury the status.
        terminal_case{"CandidateListOnTheTerminal",
                      {"search", "61", "1e12", "1e15", "-t", "1", "--print-candidates"},
                      true,
                      false},
        terminal_case{"CandidateListIntoAFile",
                      {"search", "61", "1e12", "1e15", "-t", "1", "--print-candidates"},
                      false,
                      true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dmcheck::testing
