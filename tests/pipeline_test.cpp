// Any thread count prints and logs byte for byte what one thread on the reference engine
// prints, including where a run stops.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <random>
#include <string>

#include "run_binary.hpp"

namespace dmcheck::testing {
namespace {

const std::string binary = DMCHECK_BINARY;

std::string term(std::uint64_t k, unsigned n) {
  return "2*" + std::to_string(k) + "*(2^" + std::to_string(n) + "-1)+1";
}

// The elapsed seconds are the one thing a faster run may print differently: each
// "completed in DIGITS seconds" is written with S for its digits.
std::string without_seconds(std::string out) {
  const std::string before = "completed in ";
  for (std::size_t at = out.find(before); at != std::string::npos; at = out.find(before, at + 1)) {
    const std::size_t digits = at + before.size();
    std::size_t end = digits;
    while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
    if (end > digits && out.compare(end, 8, " seconds") == 0)
      out.replace(digits, end - digits, "S");
  }
  return out;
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
  // 128 and more: more workers than batches in flight, each of which must still end.
  for (const char* threads : {"1", "2", "3", "8", "128", "1024"}) {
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
    SCOPED_TRACE(ignored ? "SIGHUP ignored" : "SIGHUP handled");
    scratch_dir dir;
    write_file(dir / "list.txt", list);
    child_io io;
    if (ignored) io.ignored_signals = {SIGHUP};
    process p(dir.path(), {binary, "--engine", "reference", "-t", "2", "list.txt"}, io);
    // The stop handlers installed (SIGTERM's stands for the three): a signal now meets the
    // program's own handling, not the default action of a program still starting.
    ASSERT_TRUE(wait_while_running(p, [&] { return p.catches(SIGTERM); }));
    EXPECT_EQ(p.catches(SIGHUP), !ignored);
    EXPECT_EQ(p.ignores(SIGHUP), ignored);
    p.send(SIGHUP);
    if (ignored) {
      // An ignored signal is dropped when sent; a handled one would make this SIGTERM the
      // second signal, which ends the run at once and says nothing.
      ASSERT_TRUE(p.running()) << "the run ended on an ignored SIGHUP";
      p.send(SIGTERM);  // the run was still going: end this one as a batch system would
    }
    const outcome result = p.wait();
    ASSERT_TRUE(result.exited) << result;
    const std::string err = read_file(dir / "err.txt");
    if (ignored) {
      EXPECT_EQ(result.code, 128 + SIGTERM);
      EXPECT_TRUE(err.starts_with("dmcheck: interrupted by SIGTERM: ")) << err;
    } else {
      EXPECT_EQ(result.code, 128 + SIGHUP);
      EXPECT_TRUE(err.starts_with("dmcheck: interrupted by SIGHUP: ")) << err;
    }
    EXPECT_EQ(read_file(dir / "out.txt").find("completed"), std::string::npos);
  }
}

}  // namespace
}  // namespace dmcheck::testing
