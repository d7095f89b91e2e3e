// The command line end to end: each option's effect, standard input, usage errors.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "run_binary.hpp"

namespace dmcheck::testing {
namespace {

const std::string binary = DMCHECK_BINARY;
const std::string list = "2*1*(2^2-1)+1\n2*2*(2^2-1)+1\n";
const std::string header = "Testing terms to see if they divide 2^(2^2-1)-1\n";
const std::string find = "Found factor 2*1*(2^2-1)+1 of 2^(2^2-1)-1\n";
const std::string summary =
    "Double-Mersenne divisibility checking completed in 0 seconds.  2 terms tested.   1 factors "
    "found";
const std::string full = header + "testing 1\n" + find + "testing 2\n" + summary;
const std::string quiet = header + find + summary;

struct option_case {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  int status;
  std::string err_contains;  // empty: standard error must be empty
};

void PrintTo(const option_case& c, std::ostream* os) {
  *os << c.name;
}

class Options : public ::testing::TestWithParam<option_case> {};

TEST_P(Options, HaveTheirEffect) {
  const auto& c = GetParam();
  run_result result;
  for (int attempt = 0; attempt < 3; ++attempt) {  // a run may straddle a second
    scratch_dir dir;
    write_file(dir / "list.txt", list);
    write_file(dir / "-q", list);
    run_options options;
    options.stdin_path = (dir / "list.txt").string();
    result = run_in(dir.path(), binary, c.args, options);
    if (result.out == c.out) break;
  }
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.status, c.status);
  if (c.err_contains.empty()) {
    EXPECT_EQ(result.err, "");
  } else {
    EXPECT_NE(result.err.find(c.err_contains), std::string::npos) << result.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, Options,
    ::testing::Values(
        option_case{"Plain", {"list.txt"}, full, 0, ""},
        option_case{"Quiet", {"-q", "list.txt"}, quiet, 0, ""},
        option_case{"QuietLongAfterList", {"list.txt", "--quiet"}, quiet, 0, ""},
        option_case{"StandardInput", {"-"}, full, 0, ""},
        option_case{"DoubleDashEndsOptions", {"--", "-q"}, full, 0, ""},
        option_case{"Threads", {"-t", "3", "list.txt"}, full, 0, ""},
        option_case{"ThreadsGlued", {"-t3", "--threads=2", "list.txt"}, full, 0, ""},
        option_case{"ReferenceEngine", {"--engine", "reference", "list.txt"}, full, 0, ""},
        option_case{"ScalarEngine", {"--engine=scalar", "list.txt"}, full, 0, ""},
        option_case{"AutoEngine", {"--engine", "auto", "list.txt"}, full, 0, ""},
        option_case{"NoProgress", {"--no-progress", "list.txt"}, full, 0, ""},
        option_case{"ZeroThreads", {"-t", "0", "list.txt"}, "", 2, "invalid thread count '0'"},
        option_case{"NegativeThreads", {"--threads=-2", "list.txt"}, "", 2, "invalid thread count"},
        option_case{
            "WordThreads", {"--threads", "many", "list.txt"}, "", 2, "invalid thread count"},
        option_case{"ThreadsMissingValue", {"list.txt", "-t"}, "", 2, "option '-t' needs a value"},
        option_case{
            "UnknownEngine", {"--engine", "gpu", "list.txt"}, "", 2, "unknown engine 'gpu'"},
        option_case{"UnknownOption",
                    {"--fast", "list.txt"},
                    "",
                    2,
                    "dmcheck: unknown option '--fast'\nusage: dmcheck [OPTIONS] LIST\nTry "
                    "'dmcheck --help' for more information.\n"},
        option_case{"NoList", {"-q"}, "", 2, "dmcheck: no candidate list given"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Options, HelpNamesEveryOption) {
  scratch_dir dir;
  const auto result = run_in(dir.path(), binary, {"--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  for (const char* option : {"--threads", "--quiet", "--engine", "--progress", "--no-progress",
                             "--self-test", "--help", "--version", "Usage: dmcheck"}) {
    EXPECT_NE(result.out.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(run_in(dir.path(), binary, {"-h"}).out, result.out);
}

TEST(Options, VersionNamesTheEnginesOfThisCpu) {
  scratch_dir dir;
  const auto result = run_in(dir.path(), binary, {"-V"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out.rfind("dmcheck ", 0), 0u) << result.out;
  EXPECT_NE(result.out.find("reference scalar"), std::string::npos) << result.out;
  EXPECT_EQ(run_in(dir.path(), binary, {"--version"}).out, result.out);
}

TEST(Options, SelfTestPasses) {
  scratch_dir dir;
  const auto result = run_in(dir.path(), binary, {"--self-test"});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find("reference"), std::string::npos);
  EXPECT_NE(result.out.find("scalar"), std::string::npos);
  EXPECT_TRUE(result.out.ends_with("self-test passed\n")) << result.out;
}

// Asked for, the status goes to standard error even off a terminal, and ends cleared.
TEST(Options, ProgressOnRequest) {
  scratch_dir dir;
  std::string many;
  for (int i = 0; i < 4000; ++i) many += "2*" + std::to_string(4 * i + 4) + "*(2^521-1)+1\n";
  write_file(dir / "many.txt", many);
  const auto result =
      run_in(dir.path(), binary, {"--progress", "--engine", "reference", "-t", "1", "many.txt"});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.err.find("terms tested"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("% read"), std::string::npos) << result.err;
  EXPECT_TRUE(result.err.ends_with("\r\x1b[K")) << result.err;
}

// Under a pseudo-terminal (standard error a terminal, standard output a file) the status
// is on by default; with both on the terminal it is off.
TEST(Options, ProgressDefaultFollowsTheTerminals) {
  if (::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
  scratch_dir dir;
  std::string many;
  for (int i = 0; i < 4000; ++i) many += "2*" + std::to_string(4 * i + 4) + "*(2^521-1)+1\n";
  write_file(dir / "many.txt", many);
  const std::string run = "cd '" + dir.path().string() + "' && script -qec \"" + binary +
                          " --engine reference -t 1 many.txt > out.txt\" /dev/null > tty.txt";
  ASSERT_EQ(::system(run.c_str()), 0);
  const std::string tty = read_file(dir / "tty.txt");
  EXPECT_NE(tty.find("terms tested"), std::string::npos) << tty;
  EXPECT_NE(read_file(dir / "out.txt").find("4000 terms tested."), std::string::npos);

  const std::string both = "cd '" + dir.path().string() + "' && script -qec \"" + binary +
                           " --engine reference -t 1 many.txt\" /dev/null > tty2.txt";
  ASSERT_EQ(::system(both.c_str()), 0);
  const std::string tty2 = read_file(dir / "tty2.txt");
  EXPECT_NE(tty2.find("4000 terms tested."), std::string::npos);
  EXPECT_EQ(tty2.find("terms/s"), std::string::npos);

  // Quiet on a terminal: the status is on, and it is off the line before the header and
  // gone before the summary, which stands last and whole.
  const std::string quiet = "cd '" + dir.path().string() + "' && script -qec \"" + binary +
                            " -q --engine reference -t 1 many.txt\" /dev/null > tty3.txt";
  ASSERT_EQ(::system(quiet.c_str()), 0);
  const std::string tty3 = read_file(dir / "tty3.txt");
  EXPECT_NE(tty3.find("terms/s"), std::string::npos) << tty3;
  // The header waits for the first flush of standard output, which may come before the
  // status is first drawn: then there is no line to clear.
  const std::string header = "Testing terms to see if they divide 2^(2^521-1)-1";
  EXPECT_TRUE(tty3.starts_with(header) || tty3.find("\r\x1b[K" + header) != std::string::npos)
      << tty3;
  // The summary stands last and whole, right after the status is cleared; on a busy machine
  // the header may not have been flushed before, and then comes out with it.
  // Any elapsed time: a sanitizer build on a loaded machine takes seconds here.
  const std::string header_pattern = std::regex_replace(header, std::regex(R"([()^])"), R"(\$&)");
  const std::regex summary_last(
      "\r\x1b\\[K(" + header_pattern +
      "\r\n)?"  // the terminal's CR LF
      "Double-Mersenne divisibility checking completed in [0-9]+ seconds\\.  "
      "4000 terms tested\\.   0 factors found$");
  EXPECT_TRUE(std::regex_search(tty3, summary_last))
      << tty3.substr(tty3.size() > 200 ? tty3.size() - 200 : 0);
}

}  // namespace
}  // namespace dmcheck::testing
