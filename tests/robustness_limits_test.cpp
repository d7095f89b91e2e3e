// Shared and limited resources, each case a run of the built binary in a scratch directory:
// concurrent runs sharing one factor log, the file size, memory and process limits, a log an
// earlier crash left without its last line end, the largest exponent, and a file whose size
// reads as 0.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "robustness.hpp"

namespace dmcheck::testing {
namespace {

using namespace std::chrono_literals;

TEST(ConcurrentRuns, EightRunsInOneDirectoryLogEveryFindWhole) {
  // One published factor per run, so every record says which run wrote it.
  struct run_list {
    std::uint32_t n;
    std::uint64_t factor_k;
  };
  const std::vector<run_list> runs{{2, 1},    {3, 9},       {5, 34636833}, {13, 20644229},
                                   {17, 884}, {17, 245273}, {19, 60},      {31, 68745}};
  constexpr int finds_per_run = 2000;
  scratch_dir dir;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    file_writer list(dir / ("list" + std::to_string(r) + ".txt"));
    for (int i = 0; i < finds_per_run; ++i) {
      list.put(term(runs[r].factor_k, runs[r].n) + "\n" + term(2, runs[r].n) + "\n");
    }
  }
  std::vector<std::unique_ptr<process>> started;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    child_io io;
    io.out = "out" + std::to_string(r) + ".txt";
    io.err = "err" + std::to_string(r) + ".txt";
    started.push_back(std::make_unique<process>(
        dir.path(), dmcheck_argv({"-t", "2", "list" + std::to_string(r) + ".txt"}), io));
  }
  for (std::size_t r = 0; r < runs.size(); ++r) {
    SCOPED_TRACE("run " + std::to_string(r));
    const outcome result = started[r]->wait(60s);
    ASSERT_TRUE(result.exited) << result;
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(read_file(dir / ("err" + std::to_string(r) + ".txt")), "");
    const std::string out = read_file(dir / ("out" + std::to_string(r) + ".txt"));
    EXPECT_TRUE(with_seconds_as_s(out).ends_with(summary(2 * finds_per_run, finds_per_run)));
  }
  std::string problem;
  const auto records = log_records(read_file(dir / "dm_factors.txt"), problem);
  EXPECT_EQ(problem, "");
  EXPECT_EQ(records.size(), runs.size() * finds_per_run);
  std::map<std::string, int> count;
  for (const auto& record : records) ++count[record];
  for (const auto& run : runs) {
    EXPECT_EQ(count[found(run.factor_k, run.n)], finds_per_run) << found(run.factor_k, run.n);
  }
}

// ---------------------------------------------------------------------------------------
// Limits of the system: file sizes, memory, processes, huge exponents, odd files

// dmcheck run under the shell's ulimit settings (as "ulimit -f 1; ulimit -v 100000").
std::vector<std::string> limited_argv(const std::string& limits,
                                      const std::vector<std::string>& args,
                                      const std::string& program = binary) {
  std::vector<std::string> argv{"/bin/bash", "-c", limits + " && exec \"$0\" \"$@\"", program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Records of earlier runs that fill the log to just below bash's "ulimit -f 1" (1024 bytes),
// so that the next record can only be written in part.
std::string log_near_the_limit() {
  constexpr std::size_t size = 1014;
  std::string text;
  while (text.size() + find_1.size() < size) text += find_1;
  text += std::string(size - text.size() - 1, '#') + "\n";
  return text;
}

// A record that hits a file size limit part way is cut back out, reported as not saved (with
// EFBIG, not a silent death by SIGXFSZ), and the log keeps only whole records: the next run
// appends its record whole on a line of its own.
TEST(FileSizeLimit, TornRecordIsUndoneAndReportedAndTheNextRecordStandsWhole) {
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    scratch_dir dir;
    write_file(dir / "list.txt", term(1, 2) + "\n");
    const std::string before = log_near_the_limit();
    write_file(dir / "dm_factors.txt", before);
    child_io io;
    io.out = "/dev/null";
    process p(dir.path(), limited_argv("ulimit -f 1", {"-q", "-t", threads, "list.txt"}), io);
    const outcome result = p.wait();
    ASSERT_TRUE(result.exited) << result;
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(read_file(dir / "err.txt"),
              "dmcheck: find not saved in factor log 'dm_factors.txt' (" +
                  find_1.substr(0, find_1.size() - 1) + "): File too large\n");
    EXPECT_EQ(read_file(dir / "dm_factors.txt"), before);

    const outcome again = run_dmcheck(dir, {"-q", "-t", threads, "list.txt"});
    ASSERT_TRUE(again.exited) << again;
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(read_file(dir / "dm_factors.txt"), before + find_1);
  }
}

TEST(FileSizeLimit, OutputPastTheLimitFailsWithTheSystemsReason) {
  scratch_dir dir;
  std::string list;
  for (int i = 0; i < 400; ++i) list += term(4 * i + 2, 5) + "\n";
  write_file(dir / "list.txt", list);
  process p(dir.path(), limited_argv("ulimit -f 1", {"-t", "2", "list.txt"}), {});
  const outcome result = p.wait();
  ASSERT_TRUE(result.exited) << result;
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(read_file(dir / "err.txt"), "dmcheck: cannot write standard output: File too large\n");
}

// A log that an earlier crash or power cut left without its last line end: the new record
// starts on a line of its own, and the fragment stays as it was.
TEST(FactorLogTail, RecordAfterAFragmentStartsOnANewLine) {
  scratch_dir dir;
  write_file(dir / "list.txt", term(68745, 31) + "\n");
  const std::string fragment =
      found(20269004, 31) + "Found factor 2*56474845800*(2^31-1)+1 of 2^(2^31-";
  write_file(dir / "dm_factors.txt", fragment);
  const outcome result = run_dmcheck(dir, {"-q", "list.txt"});
  ASSERT_TRUE(result.exited) << result;
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(read_file(dir / "dm_factors.txt"), fragment + "\n" + found(68745, 31));
}

// Threads the system will not give: the run goes on with those it has, says so, and prints
// and logs exactly what an unlimited run does; with none, it fails with a message. Never an
// abort.
TEST(ResourceLimits, RunsWithTheThreadsItCanMake) {
  if (!memory_is_measurable) GTEST_SKIP() << "a sanitizer's shadow memory does not fit a ulimit -v";
  scratch_dir dir;
  const std::string list = read_file(fs::path(DMCHECK_EXAMPLES) / "mm31.txt");
  write_file(dir / "list.txt", list);
  const outcome reference = run_dmcheck(dir, {"-t", "1", "list.txt"});
  ASSERT_TRUE(reference.exited && reference.code == 0) << reference;
  const std::string expected = with_seconds_as_s(read_file(dir / "out.txt"));
  const std::string expected_log = read_file(dir / "dm_factors.txt");

  struct limit_case {
    const char* limits;
    std::vector<std::string> args;
    bool as_nobody;
    std::vector<std::string> err_shapes;  // standard error has one of these shapes
  };
  const std::vector<limit_case> cases{
      {"ulimit -v 100000",
       {"-t", "16", "list.txt"},
       false,
       {"",
        "dmcheck: started {n} of 16 threads (Resource temporarily unavailable); going on with "
        "{n}\n"}},
      {"ulimit -v 12000",
       {"-t", "1", "--progress", "list.txt"},
       false,
       {"dmcheck: no live status: cannot start its thread: Resource temporarily unavailable\n"}},
      // The process limit counts the user's threads: nobody has no others here.
      {"ulimit -u 4",
       {"-t", "16", "list.txt"},
       true,
       {"dmcheck: started {n} of 16 threads (Resource temporarily unavailable); going on with "
        "{n}\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limits);
    if (c.as_nobody && !running_as_root()) continue;
    fs::remove(dir / "dm_factors.txt");
    child_io io;
    io.as_nobody = c.as_nobody;
    std::string program = binary;
    if (c.as_nobody) {
      fs::copy_file(binary, dir / ".dmcheck", fs::copy_options::overwrite_existing);
      fs::permissions(dir / ".dmcheck", fs::perms(0755));
      fs::permissions(dir.path(), fs::perms(0777));
      program = (dir / ".dmcheck").string();
    }
    process p(dir.path(), limited_argv(c.limits, c.args, program), io);
    const outcome result = p.wait();
    ASSERT_TRUE(result.exited) << result;
    if (result.code == cannot_change_user) continue;
    EXPECT_EQ(result.code, 0) << read_file(dir / "err.txt");
    const std::string err = read_file(dir / "err.txt");
    EXPECT_TRUE(std::any_of(c.err_shapes.begin(), c.err_shapes.end(),
                            [&](const std::string& shape) { return matches_shape(err, shape); }))
        << err;
    EXPECT_EQ(with_seconds_as_s(read_file(dir / "out.txt")), expected);
    EXPECT_EQ(read_file(dir / "dm_factors.txt"), expected_log);
  }
  if (running_as_root()) {
    // Not a single worker: nothing to go on with.
    child_io io;
    io.as_nobody = true;
    process p(dir.path(),
              limited_argv("ulimit -u 1", {"-t", "4", "list.txt"}, (dir / ".dmcheck").string()),
              io);
    const outcome result = p.wait();
    ASSERT_TRUE(result.exited) << result;
    if (result.code != cannot_change_user) {
      EXPECT_EQ(result.code, 1);
      EXPECT_EQ(read_file(dir / "err.txt"),
                "dmcheck: cannot start a worker thread: Resource temporarily unavailable\n");
    }
  }
}

// The largest exponent a term can have: the run must get to testing it (which takes longer
// than any test can wait), not die on arithmetic with n + 1 nor spin without testing. Its q
// has n + 3 bits, 512 MiB: a process that has held 768 MiB has built q and squared beside it
// numbers of half its size, which only the test's own squarings make (as measured, 1 s of CPU
// after q at 1 thread). A stop then ends it undecided, nothing printed, as a stop of any term
// does.
TEST(LargestExponent, IsTestedWithoutACrash) {
  scratch_dir dir;
  write_file(dir / "list.txt", term(3, 4294967295u) + "\n");
  constexpr long modulus_and_half_kib = 3L << 18;  // 768 MiB
  for (const char* threads : {"1", "2"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    process p(dir.path(), dmcheck_argv({"-q", "-t", threads, "list.txt"}), {});
    const auto peak_kib = [&] {
      const auto field = proc::status_field(p.pid(), "VmHWM");
      return field ? std::stol(*field) : 0L;
    };
    ASSERT_TRUE(wait_while_running(
        p, [&] { return peak_kib() >= modulus_and_half_kib; }, 300s))
        << p.wait(0s);
    ASSERT_TRUE(send_when_caught(p, SIGTERM));
    const outcome result = p.wait(60s);
    EXPECT_EQ(result.status(), 128 + SIGTERM) << result;
    EXPECT_EQ(read_file(dir / "out.txt"), "");
    EXPECT_TRUE(read_file(dir / "err.txt")
                    .starts_with("dmcheck: interrupted by SIGTERM: 0 input lines fully processed, "
                                 "0 terms tested, 0 factors found; resume with: "))
        << read_file(dir / "err.txt");
  }
}

// A regular file whose size reads as 0 may still have content (/proc, some network and FUSE
// file systems): it is read to its end, not taken as empty.
TEST(SizeOfZero, FileWithContentIsReadToItsEnd) {
  scratch_dir dir;
  const outcome result = run_dmcheck(dir, {"/proc/self/status"});
  ASSERT_TRUE(result.exited) << result;
  EXPECT_EQ(result.code, 4);
  EXPECT_TRUE(read_file(dir / "out.txt").starts_with("Could not parse line Name:"))
      << read_file(dir / "out.txt");
}

}  // namespace
}  // namespace dmcheck::testing
