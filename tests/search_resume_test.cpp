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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "run_binary.hpp"
#include "text_shape.hpp"

namespace dmcheck::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string binary = DMCHECK_BINARY;

// dmcheck with args in dir, output to out.txt (appended) and err.txt; not waited for.
pid_t start_in(const fs::path& dir, const std::vector<std::string>& args) {
  return spawn(dir, by_name_argv(args), by_name_io(binary));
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

// The record's fields that do not depend on how the run went: the search, its finds and its
// witnesses (the last fields, kept whole).
std::string record_core(const std::string& record) {
  const std::size_t witnesses_at = record.find(",\"montgomery_bits\":");
  const std::string head = record.substr(0, witnesses_at);
  // An object's line up to the bracket that closes its factors (the last that do), then the
  // line's end.
  const std::string key = "\"factors\":[";
  for (std::size_t at = head.rfind(key);
       at != std::string::npos && head.starts_with('{') && record.ends_with("}\n");
       at = at == 0 ? std::string::npos : head.rfind(key, at - 1)) {
    const std::size_t close = head.find(']', at);
    const std::size_t line_end = close == std::string::npos ? 0 : head.find('\n', close);
    if (close != std::string::npos && head.find('\n') >= at &&
        (line_end == std::string::npos || line_end + 1 == head.size())) {
      return head.substr(0, close + 1) +
             (witnesses_at == std::string::npos ? "" : record.substr(witnesses_at));
    }
  }
  return "malformed: " + record;
}

// A range with two finds that takes the reference engine about a second on four threads
// (0.5 to 1 s here; 16 s under ThreadSanitizer). The small sieve limit keeps the sieve's
// fixed cost per class, which the sanitizers slow down most, from dominating: at the default
// limit the same range took 49 s under ThreadSanitizer.
const std::vector<std::string> slow_search{
    "search", "31", "1", "1e8", "--engine", "reference", "-t", "4", "-q", "--sieve-limit", "65536"};

// A search stopped at random moments, its finds, record and witnesses against one run through.
struct stop_case {
  const char* name;
  std::vector<std::string> search;
  std::string resume;      // the resume command a stop prints
  std::string checkpoint;  // the default checkpoint's name
  std::size_t finds;
};

void PrintTo(const stop_case& c, std::ostream* os) {
  *os << c.name;
}

class RandomStops : public ::testing::TestWithParam<stop_case> {};

TEST_P(RandomStops, SignalsAndKillsResumeToTheUninterruptedResult) {
  const stop_case& c = GetParam();
  scratch_dir whole;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(wait_for(start_in(whole.path(), c.search)), 0) << read_file(whole / "err.txt");
  // Stops are timed as fractions of one whole run, so that they land inside the run on a
  // fast machine and a sanitizer build alike.
  const auto whole_run = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  const std::string expected = record_core(read_file(whole / "dm_results.jsonl"));
  const std::string expected_log = read_file(whole / "dm_factors.txt");
  ASSERT_EQ(lines_of(expected_log).size(), c.finds);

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
      process p(dir.path(), by_name_argv(c.search), by_name_io(binary));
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
        EXPECT_NE(read_file(dir / "err.txt").find("; resume with: " + c.resume), std::string::npos)
            << read_file(dir / "err.txt");
      }
      // A kill after the record and before the checkpoint's removal: the range was done, and
      // the next run must not record it again.
      if (fs::exists(dir / "dm_results.jsonl")) {
        EXPECT_EQ(signal_number, SIGKILL) << "a record although the run was stopped";
        EXPECT_EQ(record_core(read_file(dir / "dm_results.jsonl")), expected);
        // Killed after the checkpoint's removal too: the search was complete, and running it
        // again would search the range afresh, as asked.
        if (!fs::exists(dir / c.checkpoint)) break;
      }
      ASSERT_LT(stops, 60) << "the search makes no progress";
    }
    EXPECT_EQ(record_core(read_file(dir / "dm_results.jsonl")), expected) << "one record, whole";
    EXPECT_FALSE(fs::exists(dir / c.checkpoint));
    EXPECT_FALSE(fs::exists(dir / (c.checkpoint + ".lock")));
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

INSTANTIATE_TEST_SUITE_P(
    Engines, RandomStops,
    ::testing::Values(stop_case{"reference", slow_search, "dmcheck search 31 1 1e8",
                                "dm_search_31_1_100000000.ckp", 2},
                      // The fastest engine here, whose witnesses come from its kernel: about a
                      // second of work on four threads.
                      stop_case{"fastest",
                                {"search", "61", "1e12", "1001e9", "-t", "4", "-q"},
                                "dmcheck search 61 1e12 1001e9",
                                "dm_search_61_1000000000000_1001000000000.ckp",
                                0}));

// A stopped search says it resumes, and its summary covers the whole range.
TEST(SearchStops, ResumedRunSaysSoAndCountsTheWholeRange) {
  scratch_dir whole;
  const outcome whole_run =
      process(whole.path(), by_name_argv(slow_search), by_name_io(binary)).wait(120s);
  ASSERT_TRUE(whole_run.exited && whole_run.code == 0) << whole_run;
  const auto whole_out = lines_of(read_file(whole / "out.txt"));
  ASSERT_FALSE(whole_out.empty());
  ASSERT_TRUE(matches_shape(whole_out.back(),
                            "Search of 2^(2^31-1)-1 for k in [1, 100000000) completed in {n} "
                            "seconds.  {n} candidates tested.   2 factors found"))
      << whole_out.back();

  scratch_dir dir;
  {
    process p(dir.path(), by_name_argv(slow_search), by_name_io(binary));
    // The handler in place and a third of the whole run's work done: a stop well inside it.
    ASSERT_TRUE(wait_while_running(
        p, [&] { return p.catches(SIGTERM) && p.cpu_time() >= whole_run.cpu_time / 3; }));
    p.send(SIGTERM);
    const outcome result = p.wait(120s);
    ASSERT_TRUE(result.exited) << result;
    ASSERT_EQ(result.code, 128 + SIGTERM);
  }
  const std::string stop = read_file(dir / "err.txt");
  std::vector<std::string> match;
  ASSERT_TRUE(matches_shape(stop,
                            "dmcheck: interrupted by SIGTERM: every k below {n} of [1, 100000000) "
                            "done, {n} candidates tested, {n} factors found; resume with: dmcheck "
                            "search 31 1 1e8 --engine reference -t 4 -q --sieve-limit 65536\n",
                            &match))
      << stop;
  ASSERT_EQ(wait_for(start_in(dir.path(), slow_search)), 0);
  EXPECT_TRUE(read_file(dir / "err.txt")
                  .starts_with("dmcheck: resuming search of 2^(2^31-1)-1 for k in [1, 100000000) "
                               "from k = " +
                               match[0] + ", "))
      << read_file(dir / "err.txt");
  const auto out = lines_of(read_file(dir / "out.txt"));
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(without_seconds(out.back()), without_seconds(whole_out.back()));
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
    process p(dir.path(), by_name_argv(maker), by_name_io(binary));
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
  process first(dir.path(), by_name_argv(slow_search), by_name_io(binary));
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

#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <optional>

namespace dmcheck::testing {
namespace {

// CRC-32 as zlib computes it, bit by bit from its definition.
std::string with_crc(const std::string& body) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char byte : body) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) != 0 ? 0xedb88320u : 0);
  }
  char line[32];
  std::snprintf(line, sizeof line, "crc32=%08x\n", static_cast<unsigned>(~crc));
  return body + line;
}

// A checkpoint of slow_search written by hand, with a checksum that fits.
std::string slow_search_checkpoint(const std::string& done_below, const std::string& candidates,
                                   const std::string& factors) {
  return with_crc(
      "dmcheck checkpoint 1\nversion=0.0.1-by-hand\nexponent=31\nk_min=1\nk_max=100000000\n"
      "sieve_limit=65536\ndone_below=" +
      done_below + "\ncandidates=" + candidates + "\nseconds=0.500\nfactors=" + factors + "\n");
}

// The exit status of pid, or nullopt when it has not ended within the time (it is then
// killed and reaped).
std::optional<int> wait_at_most(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(2ms);
  }
}

// Whether process pid catches SIGTERM: it runs dmcheck, whose handlers are installed.
bool catches_sigterm(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigCgt:")) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1) & 1) != 0;
    }
  }
  return false;
}

// Whether process pid holds file open (one of /proc/PID/fd leads to it).
bool holds_open(pid_t pid, const fs::path& file) {
  struct stat wanted {};
  if (::stat(file.c_str(), &wanted) != 0) return false;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    struct stat open_file {};
    if (::stat(entry.path().c_str(), &open_file) == 0 && open_file.st_dev == wanted.st_dev &&
        open_file.st_ino == wanted.st_ino) {
      return true;
    }
  }
  return false;
}

// Files the search writes besides its checkpoint, and files that cannot be a checkpoint,
// named as a checkpoint: refused at start-up, status 2, before any work; nothing is
// replaced or removed, and no one is told to remove anything.
struct checkpoint_path_case {
  const char* name;
  void (*prepare)(const fs::path& dir);
  std::string checkpoint;
  std::string message;  // standard error, from its start
};

void PrintTo(const checkpoint_path_case& c, std::ostream* os) {
  *os << c.name;
}

class CheckpointPath : public ::testing::TestWithParam<checkpoint_path_case> {};

const std::string factor_log_text = "Found factor 2*68745*(2^31-1)+1 of 2^(2^31-1)-1\n";
const std::string own_file = "a checkpoint needs a file of its own, which every save replaces";

void with_factor_log(const fs::path& dir) {
  write_file(dir / "dm_factors.txt", factor_log_text);
}

// Every name in dir with its kind, and the text of each regular file.
std::string listing(const fs::path& dir) {
  std::string text;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const fs::path name = fs::relative(entry.path(), dir);
    if (name.string().starts_with(".std")) continue;  // run_in's captures
    const auto kind = fs::symlink_status(entry.path()).type();
    text += name.string() + " " + std::to_string(static_cast<int>(kind));
    if (kind == fs::file_type::regular) text += ": " + read_file(entry.path());
    text += "\n";
  }
  return text;
}

std::string with_dir(std::string text, const fs::path& dir) {
  for (std::size_t at; (at = text.find("<dir>")) != std::string::npos;) {
    text.replace(at, 5, dir.string());
  }
  return text;
}

TEST_P(CheckpointPath, RefusedBeforeAnyWork) {
  const auto& c = GetParam();
  scratch_dir dir;
  if (c.prepare != nullptr) c.prepare(dir.path());
  const std::string before = listing(dir.path());
  std::vector<std::string> args = slow_search;
  args.push_back("--checkpoint");
  args.push_back(with_dir(c.checkpoint, dir.path()));
  const auto result = run_in(dir.path(), binary, args);
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_TRUE(result.err.starts_with("dmcheck: " + with_dir(c.message, dir.path()))) << result.err;
  EXPECT_NE(result.err.find("usage: dmcheck search"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("remove"), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(listing(dir.path()), before) << "files were made, replaced or removed";
}

INSTANTIATE_TEST_SUITE_P(
    Refused, CheckpointPath,
    ::testing::Values(
        checkpoint_path_case{
            "FactorLogNotYetThere", nullptr, "dm_factors.txt",
            "checkpoint 'dm_factors.txt' is the factor log 'dm_factors.txt': " + own_file},
        checkpoint_path_case{"FactorLogThere", with_factor_log, "./dm_factors.txt",
                             "checkpoint './dm_factors.txt' is the factor log"},
        checkpoint_path_case{"ResultLogThere",
                             [](const fs::path& d) { write_file(d / "dm_results.jsonl", "{}\n"); },
                             "dm_results.jsonl", "checkpoint 'dm_results.jsonl' is the result log"},
        checkpoint_path_case{"ThroughALinkedDirectory",
                             [](const fs::path& d) {
                               with_factor_log(d);
                               fs::create_directory(d / "sub");
                               fs::create_directory_symlink("..", d / "sub" / "up");
                             },
                             "sub/up/sub/../dm_factors.txt",
                             "checkpoint 'sub/up/sub/../dm_factors.txt' is the factor log"},
        checkpoint_path_case{
            "ResultLogByAbsoluteNameNotYetThere", nullptr, "<dir>/dm_results.jsonl",
            "checkpoint '<dir>/dm_results.jsonl' is the result log 'dm_results.jsonl'"},
        checkpoint_path_case{"HardLinkToTheFactorLog",
                             [](const fs::path& d) {
                               with_factor_log(d);
                               fs::create_hard_link(d / "dm_factors.txt", d / "hard.ckp");
                             },
                             "hard.ckp", "checkpoint 'hard.ckp' is the factor log"},
        checkpoint_path_case{
            "LinkToTheResultLogNotYetThere",
            [](const fs::path& d) { fs::create_symlink("dm_results.jsonl", d / "link.ckp"); },
            "link.ckp", "checkpoint 'link.ckp' is the result log"},
        checkpoint_path_case{"LockFileIsTheFactorLog",
                             [](const fs::path& d) {
                               with_factor_log(d);
                               fs::create_symlink("dm_factors.txt", d / "x.ckp.lock");
                             },
                             "x.ckp",
                             "the lock file 'x.ckp.lock' of checkpoint 'x.ckp' is the factor log"},
        checkpoint_path_case{
            "DevNull", nullptr, "/dev/null",
            "checkpoint '/dev/null' is a character device, not a regular file: " + own_file},
        checkpoint_path_case{"Fifo",
                             [](const fs::path& d) {
                               if (::mkfifo((d / "fifo.ckp").c_str(), 0644) != 0) std::abort();
                             },
                             "fifo.ckp", "checkpoint 'fifo.ckp' is a FIFO, not a regular file"},
        checkpoint_path_case{"Directory",
                             [](const fs::path& d) { fs::create_directory(d / "dir.ckp"); },
                             "dir.ckp", "checkpoint 'dir.ckp' is a directory, not a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

// A failure to read the checkpoint that says nothing of the checkpoint (no descriptor left
// to open it with, and there is none) names the system's reason and advises nothing.
TEST(CheckpointPath, UnreadableForWantOfDescriptorsAdvisesNoRemoval) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtime needs descriptors of its own (UBSan probes memory through a pipe
  // in its type checks), which four do not leave.
  GTEST_SKIP() << "a sanitizer's runtime does not run in four descriptors";
#endif
  scratch_dir dir;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Standard streams and four descriptors in all (ulimit -n 4): the lock file gets the last.
    if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
    const int err = ::open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int out = ::open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int none = ::open("/dev/null", O_RDONLY);
    if (::dup2(none, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    const rlimit four{4, 4};
    if (::setrlimit(RLIMIT_NOFILE, &four) != 0) ::_exit(127);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& arg : slow_search) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  const auto status = wait_at_most(pid, 60s);
  const std::string err = read_file(dir / "err.txt");
  EXPECT_EQ(status, 1) << err;
  EXPECT_EQ(err, "dmcheck: cannot read checkpoint '" + ckp + "': Too many open files\n");
}

// A checkpoint edited by hand with its checksum recomputed: what it claims that the program can
// check costs nothing to check. Its finds must divide (k = 3 (mod 4) never does: q is then
// 3 (mod 8), of which 2 is no square), and its count of candidates must be possible.
struct forged_case {
  const char* name;
  std::string done_below, candidates, factors;
  std::string message;  // after "dmcheck: checkpoint '...' is corrupt ("; "" when resumed
};

void PrintTo(const forged_case& c, std::ostream* os) {
  *os << c.name;
}

class ForgedCheckpoint : public ::testing::TestWithParam<forged_case> {};

TEST_P(ForgedCheckpoint, FindsAndCountsAreChecked) {
  const auto& c = GetParam();
  scratch_dir dir;
  const std::string text = slow_search_checkpoint(c.done_below, c.candidates, c.factors);
  write_file(dir / ckp, text);
  const auto result = run_in(dir.path(), binary, slow_search);
  if (c.message.empty()) {
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.err.starts_with("dmcheck: resuming search")) << result.err;
    EXPECT_NE(read_file(dir / "dm_results.jsonl").find("\"factors\":[\"68745\",\"20269004\"]"),
              std::string::npos);
    return;
  }
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_TRUE(result.err.starts_with("dmcheck: checkpoint '" + ckp + "' is corrupt (" + c.message))
      << result.err;
  EXPECT_NE(result.err.find("remove it"), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(read_file(dir / ckp), text) << "the checkpoint was changed";
  EXPECT_FALSE(fs::exists(dir / "dm_results.jsonl"));
  EXPECT_FALSE(fs::exists(dir / "dm_factors.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Edited, ForgedCheckpoint,
    ::testing::Values(
        forged_case{"FactorThatCannotDivide", "1000000", "50000", "3",
                    "factor k = 3 does not divide 2^(2^31-1)-1)"},
        forged_case{"OneFalseAmongTrue", "100000", "5000", "68745,68747",
                    "factor k = 68747 does not divide 2^(2^31-1)-1)"},
        forged_case{"MoreCandidatesThanKDone", "1001", "1001", "",
                    "candidates=1001 is impossible with 0 factors among the 1000 k done)"},
        forged_case{"FewerCandidatesThanFinds", "100000", "0", "68745",
                    "candidates=0 is impossible with 1 factors among the 99999 k done)"},
        // A true find and a possible count: resumed.
        forged_case{"PossibleIsResumed", "68746", "1", "68745", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A checkpoint's witnesses belong to the Montgomery width of the engine that made them: a
// search by an engine of another width is refused before any work, naming the engine of that
// width where this computer has one, and the checkpoint is left as it was.
TEST(CheckpointWitnesses, AnotherEngineWidthIsRefused) {
  struct width_case {
    const char* bits;
    std::string advice;
  };
  // n = 31: the scalar kernel's width is 2 words (128 bits); none of the engines has 999.
  const width_case cases[] = {
      {"128", "resume with --engine scalar"},
      {"999", "resume it on a computer whose engines have that width"},
  };
  for (const width_case& c : cases) {
    SCOPED_TRACE(c.bits);
    scratch_dir dir;
    const std::string text = with_crc(
        "dmcheck checkpoint 2\nversion=0.1.0\nexponent=31\nk_min=1\nk_max=100000000\n"
        "sieve_limit=65536\ndone_below=1000\ncandidates=10\nseconds=0.500\nfactors=\n"
        "montgomery_bits=" +
        std::string(c.bits) + "\nwitnesses=\n");
    write_file(dir / ckp, text);
    const auto result = run_in(dir.path(), binary, slow_search);  // the reference engine: 0
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.err,
              "dmcheck: checkpoint '" + ckp + "' holds witnesses of an engine of " + c.bits +
                  " Montgomery bits, and this search's engine has 0: " + c.advice + "\n");
    EXPECT_EQ(read_file(dir / ckp), text);
    EXPECT_FALSE(fs::exists(dir / "dm_results.jsonl"));
  }
}

// A checkpoint path that is a link is written through: the link stays and the checkpoint is
// its target, which the end of the search removes.
TEST(CheckpointPath, LinkIsWrittenThroughAndKept) {
  scratch_dir dir;
  fs::create_directory(dir / "store");
  write_file(dir / "store" / "real.ckp", slow_search_checkpoint("1", "0", ""));
  fs::create_symlink("store/real.ckp", dir / "link.ckp");
  std::vector<std::string> args = slow_search;
  args.insert(args.end(), {"--checkpoint", "link.ckp"});
  const pid_t pid = start_in(dir.path(), args);
  // Until the first save of the target (at start-up, before any work), which writes this
  // program's version, or the end of the search, which removes it.
  bool saved = false;
  for (int i = 0; i < 20000 && !saved; ++i) {
    saved = read_file(dir / "store" / "real.ckp").find("by-hand") == std::string::npos;
    if (!saved) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(saved);
  EXPECT_TRUE(fs::is_symlink(dir / "link.ckp")) << "the link was replaced during the run";
  ASSERT_EQ(wait_for(pid), 0) << read_file(dir / "err.txt");
  EXPECT_TRUE(read_file(dir / "err.txt").starts_with("dmcheck: resuming search"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.ckp"));
  EXPECT_EQ(fs::read_symlink(dir / "link.ckp"), "store/real.ckp");
  EXPECT_TRUE(fs::is_empty(dir / "store")) << "the checkpoint or its lock was left";
  EXPECT_NE(read_file(dir / "dm_results.jsonl").find("\"factors\":[\"68745\",\"20269004\"]"),
            std::string::npos);
  // Exactly: the link, the record, the log and the run's captures.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"dm_factors.txt", "dm_results.jsonl", "err.txt",
                                          "link.ckp", "out.txt", "store"}));
}

// A checkpoint of the whole range whose record is still to be written, and the record.
const std::string complete_checkpoint =
    slow_search_checkpoint("100000000", "5057179", "68745,20269004");
const std::string complete_record_core =
    "{\"exponent\":31,\"k_min\":\"1\",\"k_max\":\"100000000\",\"sieve_limit\":65536,"
    "\"candidates\":5057179,\"factors\":[\"68745\",\"20269004\"]";

// Whether the checkpoint at path is still the complete one (saved again by this program).
bool still_complete(const fs::path& path) {
  const std::string text = read_file(path);
  return text.find(
             "done_below=100000000\ncandidates=5057179\nseconds=0.500\n"
             "factors=68745,20269004\n") != std::string::npos;
}

// A result log no one reads (a FIFO): the check for an earlier record does not wait for it,
// and the append fails at once, saying why; the complete checkpoint stays for the next run.
TEST(ResultLogWait, FifoWithoutReaderHoldsNothing) {
  scratch_dir dir;
  write_file(dir / ckp, complete_checkpoint);
  ASSERT_EQ(::mkfifo((dir / "dm_results.jsonl").c_str(), 0644), 0);
  const auto status = wait_at_most(start_in(dir.path(), slow_search), 60s);
  ASSERT_TRUE(status.has_value()) << "the search hung on the FIFO";
  EXPECT_EQ(*status, 1);
  const std::string err = read_file(dir / "err.txt");
  EXPECT_NE(err.find("dmcheck: 'dm_results.jsonl' is not a regular file: not read for an earlier "
                     "record of [1, 100000000)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("dmcheck: result of [1, 100000000) not saved in 'dm_results.jsonl': No such "
                     "device or address\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(still_complete(dir / ckp)) << read_file(dir / ckp);
}

// A FIFO whose reader reads the record, written whole.
TEST(ResultLogWait, FifoWithAReaderGetsTheRecord) {
  scratch_dir dir;
  write_file(dir / ckp, complete_checkpoint);
  const fs::path fifo = dir / "dm_results.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const auto status = wait_at_most(start_in(dir.path(), slow_search), 60s);
  ASSERT_TRUE(status.has_value()) << "the search hung on the FIFO";
  EXPECT_EQ(*status, 0) << read_file(dir / "err.txt");
  char buffer[4096];
  const ssize_t got = ::read(reader, buffer, sizeof buffer);
  ::close(reader);
  ASSERT_GT(got, 0);
  EXPECT_EQ(record_core(std::string(buffer, static_cast<std::size_t>(got))), complete_record_core);
  EXPECT_FALSE(fs::exists(dir / ckp));
}

// The record's waits (another run's lock on the log, a FIFO that its reader lets fill up) end
// at the first stop: status 128 + 15, the record not written, the complete checkpoint kept, and
// the next run writes the record. The sign that the run waits: dmcheck (its handlers
// installed) holds the log open.
TEST(ResultLogWait, FirstStopEndsEveryWait) {
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a full FIFO" : "a locked log");
    scratch_dir dir;
    write_file(dir / ckp, complete_checkpoint);
    const fs::path log = dir / "dm_results.jsonl";
    int held = -1;
    int reader = -1;
    if (fifo) {
      ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0);
      // Not inherited by the run, whose own descriptors of the log are the sign it waits.
      reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      held = ::open(log.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      ASSERT_GE(held, 0);
      const std::string filler(4096, 'x');
      while (::write(held, filler.data(), filler.size()) > 0) {
      }
    } else {
      write_file(log, "");
      held = ::open(log.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(held, 0);
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }
    const pid_t pid = start_in(dir.path(), slow_search);
    bool waiting = false;
    for (int i = 0; i < 30000 && !waiting; ++i) {
      waiting = catches_sigterm(pid) && holds_open(pid, log);
      if (!waiting) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(waiting) << "the run never opened the log";
    ::kill(pid, SIGTERM);
    const auto status = wait_at_most(pid, 60s);
    ::close(held);
    if (reader >= 0) ::close(reader);
    ASSERT_TRUE(status.has_value()) << "the first SIGTERM did not end the wait";
    EXPECT_EQ(*status, 128 + SIGTERM);
    const std::string err = read_file(dir / "err.txt");
    EXPECT_NE(err.find("dmcheck: interrupted by SIGTERM while waiting to write to "
                       "'dm_results.jsonl': the search of [1, 100000000) is complete, its result "
                       "record not written; resume with: dmcheck search 31 1 1e8"),
              std::string::npos)
        << err;
    EXPECT_TRUE(still_complete(dir / ckp)) << read_file(dir / ckp);
    fs::remove(log);
    ASSERT_EQ(wait_for(start_in(dir.path(), slow_search)), 0) << read_file(dir / "err.txt");
    EXPECT_EQ(record_core(read_file(log)), complete_record_core);
    EXPECT_FALSE(fs::exists(dir / ckp));
  }
}

// A lock file that is the checkpoint itself, under any name: taking the lock would empty the
// checkpoint, so it is refused before any work, the checkpoint as it was.
INSTANTIATE_TEST_SUITE_P(
    LockIsTheCheckpoint, CheckpointPath,
    ::testing::Values(
        checkpoint_path_case{"LinkToTheCheckpoint",
                             [](const fs::path& d) {
                               write_file(d / "c", slow_search_checkpoint("1001", "10", ""));
                               fs::create_symlink("c", d / "c.lock");
                             },
                             "c",
                             "the lock file 'c.lock' of checkpoint 'c' is the checkpoint itself: "
                             "a lock needs a file of its own, which taking the lock empties"},
        checkpoint_path_case{"HardLinkToTheCheckpoint",
                             [](const fs::path& d) {
                               write_file(d / "c", slow_search_checkpoint("1001", "10", ""));
                               fs::create_hard_link(d / "c", d / "c.lock");
                             },
                             "c",
                             "the lock file 'c.lock' of checkpoint 'c' is the checkpoint itself"},
        checkpoint_path_case{"LinkToTheCheckpointNotYetThere",
                             [](const fs::path& d) { fs::create_symlink("c", d / "c.lock"); }, "c",
                             "the lock file 'c.lock' of checkpoint 'c' is the checkpoint itself"},
        checkpoint_path_case{"LinkBackToTheCheckpointsLink",
                             [](const fs::path& d) {
                               fs::create_directory(d / "store");
                               write_file(d / "store" / "real.ckp",
                                          slow_search_checkpoint("1001", "10", ""));
                               fs::create_symlink("store/real.ckp", d / "link.ckp");
                               fs::create_symlink("../link.ckp", d / "store" / "real.ckp.lock");
                             },
                             "link.ckp",
                             "the lock file './store/real.ckp.lock' of checkpoint 'link.ckp' is "
                             "the checkpoint itself"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file of someone's own named as the checkpoint: refused, kept, and not advised away.
TEST(CheckpointPath, OrdinaryFileIsNotTakenForACheckpoint) {
  for (const std::string& notes : {std::string("my notes\n"), std::string(17 << 20, 'n')}) {
    scratch_dir dir;
    write_file(dir / "notes.txt", notes);
    std::vector<std::string> args = slow_search;
    args.insert(args.end(), {"--checkpoint", "notes.txt"});
    const auto result = run_in(dir.path(), binary, args);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.err,
              "dmcheck: 'notes.txt' is not a dmcheck checkpoint; name another file with "
              "--checkpoint\n");
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(read_file(dir / "notes.txt") == notes) << "the file was changed";
    EXPECT_FALSE(fs::exists(dir / "notes.txt.lock"));
  }
}

// A resumed checkpoint's finds are confirmed by the reference engine, which at n = 2^32 - 1
// takes hours for one: a stop then ends the run at once, the checkpoint as it was, nothing
// taken as done, and the same command resumes. The sign that the confirmation is under way:
// the handler installed and CPU time spent, where nothing before the confirmation spends any.
TEST(SearchStops, StopWhileConfirmingTheCheckpointsFindsEndsTheRun) {
  scratch_dir dir;
  const std::string text = with_crc(
      "dmcheck checkpoint 1\nversion=0.0.1-by-hand\nexponent=4294967295\nk_min=0\n"
      "k_max=1000\nsieve_limit=13\ndone_below=5\ncandidates=1\nseconds=0.500\nfactors=4\n");
  write_file(dir / "c", text);
  const std::vector<std::string> args{"search", "4294967295",    "0",  "1000",         "-t",
                                      "1",      "--sieve-limit", "13", "--checkpoint", "c",
                                      "-q"};
  process p(dir.path(), by_name_argv(args), by_name_io(binary));
  ASSERT_TRUE(wait_while_running(p, [&] { return p.catches(SIGTERM) && p.cpu_time() >= 200ms; }))
      << read_file(dir / "err.txt");
  p.send(SIGTERM);
  const outcome result = p.wait(20s);
  const std::string err = read_file(dir / "err.txt");
  ASSERT_TRUE(result.exited) << result << err;
  EXPECT_EQ(result.code, 128 + SIGTERM) << err;
  EXPECT_EQ(err,
            "dmcheck: interrupted by SIGTERM: every k below 0 of [0, 1000) done, 0 candidates "
            "tested, 0 factors found; resume with: dmcheck search 4294967295 0 1000 -t 1 "
            "--sieve-limit 13 --checkpoint c -q\n");
  EXPECT_EQ(read_file(dir / "c"), text) << "the checkpoint was changed";
  EXPECT_FALSE(fs::exists(dir / "c.lock"));
  EXPECT_FALSE(fs::exists(dir / "dm_results.jsonl"));
  EXPECT_FALSE(fs::exists(dir / "dm_factors.txt"));
}

}  // namespace
}  // namespace dmcheck::testing
