// End to end: the built program on small lists, comparing exact output, status and log.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "run_binary.hpp"

namespace dmcheck::testing {
namespace {

const std::string binary = DMCHECK_BINARY;

std::string summary(unsigned seconds, unsigned terms, unsigned factors) {
  return "Double-Mersenne divisibility checking completed in " + std::to_string(seconds) +
         " seconds.  " + std::to_string(terms) + " terms tested.   " + std::to_string(factors) +
         " factors found";
}

const std::string header_2 = "Testing terms to see if they divide 2^(2^2-1)-1\n";
const std::string find_1_2 = "Found factor 2*1*(2^2-1)+1 of 2^(2^2-1)-1\n";

struct list_case {
  const char* name;
  std::string list;
  std::string out;  // summaries are written with 0 seconds; a run crossing a second retries
  int status;
  std::string log;  // expected dm_factors.txt; empty means the file must not exist
};

void PrintTo(const list_case& c, std::ostream* os) {
  *os << c.name;
}

class ListRun : public ::testing::TestWithParam<list_case> {};

TEST_P(ListRun, PrintsLogsAndExitsExactly) {
  const auto& c = GetParam();
  run_result result;
  std::string log;
  bool log_exists = false;
  // The elapsed seconds are wall-clock: a run that straddles a second boundary prints 1.
  for (int attempt = 0; attempt < 3; ++attempt) {
    scratch_dir dir;
    write_file(dir / "list.txt", c.list);
    result = run_in(dir.path(), binary, {"list.txt"});
    log_exists = std::filesystem::exists(dir / "dm_factors.txt");
    log = log_exists ? read_file(dir / "dm_factors.txt") : "";
    if (result.out == c.out) break;
  }
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(log_exists, !c.log.empty());
  EXPECT_EQ(log, c.log);
}

const std::string long_tail(std::size_t length) {
  return std::string(length, 'x');
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ListRun,
    ::testing::Values(
        list_case{"WorkedExample", "2*1*(2^2-1)+1\n2*2*(2^2-1)+1\n",
                  header_2 + "testing 1\n" + find_1_2 + "testing 2\n" + summary(0, 2, 1), 0,
                  find_1_2},
        list_case{"NoFinalNewline", "2*1*(2^2-1)+1\n2*2*(2^2-1)+1",
                  header_2 + "testing 1\n" + find_1_2 + "testing 2\n" + summary(0, 2, 1), 0,
                  find_1_2},
        list_case{"CrLfLines", "2*1*(2^2-1)+1\r\n\r\n2*2*(2^2-1)+1\r\n",
                  header_2 + "testing 1\n" + find_1_2 + "testing 2\n" + summary(0, 2, 1), 0,
                  find_1_2},
        list_case{"EmptyList", "", summary(0, 0, 0), 0, ""},
        list_case{"BlankLinesOnly", "\n\r\n\n", summary(0, 0, 0), 0, ""},
        list_case{"LeadingZerosEchoedPlain", "2*0002*(2^2-1)+1\n",
                  header_2 + "testing 2\n" + summary(0, 1, 0), 0, ""},
        list_case{"MalformedThirdLine", "2*1*(2^2-1)+1\n2*2*(2^2-1)+1\n2*3*[2^2-1)+1 x\n2*1*(2^2\n",
                  header_2 + "testing 1\n" + find_1_2 + "testing 2\n" +
                      "Could not parse line 2*3*[2^2-1)+1 x\n from input file",
                  0 + 4, find_1_2},
        list_case{"MalformedLastLineWithoutNewline", "2*2*(2^2-1)+1\nfoo",
                  header_2 + "testing 2\nCould not parse line foo from input file", 4, ""},
        list_case{"MalformedFirstLine",
                  "\xEF\xBB\xBF"
                  "2*1*(2^2-1)+1\n2*1*(2^2-1)+1\n",
                  "Could not parse line \xEF\xBB\xBF"
                  "2*1*(2^2-1)+1\n from input file",
                  4, ""},
        list_case{"MixedExponents", "2*1*(2^2-1)+1\n2*9*(2^3-1)+1\n2*1*(2^2-1)+1\n",
                  header_2 + "testing 1\n" + find_1_2 + "Input file has mixed n\n", 4, find_1_2},
        list_case{"ZeroExponentIsHeld", "2*5*(2^0-1)+1\n2*5*(2^7-1)+1\n",
                  "Testing terms to see if they divide 2^(2^0-1)-1\ntesting 5\n"
                  "Input file has mixed n\n",
                  4, ""},
        list_case{"MultiplierTooLarge", "2*1*(2^2-1)+1\n2*18446744073709551616*(2^2-1)+1\n",
                  header_2 + "testing 1\n" + find_1_2 +
                      "Could not parse line 2*18446744073709551616*(2^2-1)+1\n from input file",
                  4, find_1_2},
        list_case{"ExponentTooLarge", "2*1*(2^4294967298-1)+1\n",
                  "Could not parse line 2*1*(2^4294967298-1)+1\n from input file", 4, ""},
        // 999 characters before the line feed: the line feed is a read of its own, blank.
        list_case{"LineOf999Characters", "2*1*(2^2-1)+1" + long_tail(999 - 13) + "\n",
                  header_2 + "testing 1\n" + find_1_2 + summary(0, 1, 1), 0, find_1_2},
        // 1000: the 1000th character and the line feed are a second read, malformed.
        list_case{"LineOf1000Characters", "2*1*(2^2-1)+1" + long_tail(1000 - 13) + "\n",
                  header_2 + "testing 1\n" + find_1_2 + "Could not parse line x\n from input file",
                  4, find_1_2},
        list_case{
            "LeadingZerosPastTheReadLimit", "2*" + std::string(990, '0') + "1*(2^2-1)+1\n",
            header_2 + "testing 1\n" + find_1_2 + "Could not parse line 1)+1\n from input file", 4,
            find_1_2},
        // A NUL ends what the message shows, as it ends what the parse sees.
        list_case{"NulInMalformedLine", std::string("2*5*(3^7\0-1)+1\n", 15),
                  "Could not parse line 2*5*(3^7 from input file", 4, ""},
        list_case{"KnownFactorsOf8191", "2*20644228*(2^13-1)+1\n2*20644229*(2^13-1)+1\n",
                  "Testing terms to see if they divide 2^(2^13-1)-1\ntesting 20644228\n"
                  "testing 20644229\nFound factor 2*20644229*(2^13-1)+1 of 2^(2^13-1)-1\n" +
                      summary(0, 2, 1),
                  0, "Found factor 2*20644229*(2^13-1)+1 of 2^(2^13-1)-1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLine, NoArgumentIsAUsageError) {
  scratch_dir dir;
  const auto result = run_in(dir.path(), binary, {});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("usage: dmcheck"), std::string::npos) << result.err;
}

TEST(CommandLine, UnopenableListFailsWithTheSystemsReason) {
  scratch_dir dir;
  for (const std::string path : {"missing.txt", ""}) {
    const auto result = run_in(dir.path(), binary, {path});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "dmcheck: cannot open candidate list '" + path + "': No such file or directory\n");
  }
}

TEST(CommandLine, DirectoryAsListIsAReadFailure) {
  scratch_dir dir;
  std::filesystem::create_directory(dir / "sub");
  const auto result = run_in(dir.path(), binary, {"sub"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "dmcheck: cannot read candidate list 'sub': Is a directory\n");
}

TEST(CommandLine, FurtherArgumentsAreIgnored) {
  scratch_dir dir;
  write_file(dir / "list.txt", "2*2*(2^2-1)+1\n");
  const auto result = run_in(dir.path(), binary, {"list.txt", "missing.txt"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out.substr(0, header_2.size() + 10), header_2 + "testing 2\n");
}

TEST(FactorLog, RunsAppendInOrder) {
  scratch_dir dir;
  write_file(dir / "a.txt", "2*1*(2^2-1)+1\n");
  write_file(dir / "b.txt", "2*9*(2^3-1)+1\n");
  EXPECT_EQ(run_in(dir.path(), binary, {"a.txt"}).status, 0);
  EXPECT_EQ(run_in(dir.path(), binary, {"b.txt"}).status, 0);
  EXPECT_EQ(read_file(dir / "dm_factors.txt"),
            find_1_2 + "Found factor 2*9*(2^3-1)+1 of 2^(2^3-1)-1\n");
}

// A log that cannot be opened or written: the find is still printed and counted, the run
// goes on, standard error says the record was lost and why, and the status is 1.
TEST(FactorLog, UnwritableLogIsReportedAfterACompleteRun) {
  struct log_fault {
    const char* what;
    const char* reason;
  };
  for (const auto& fault : {log_fault{"directory", "Is a directory"},
                            log_fault{"/dev/full", "No space left on device"}}) {
    scratch_dir dir;
    if (std::string(fault.what) == "directory") {
      std::filesystem::create_directory(dir / "dm_factors.txt");
    } else {
      std::filesystem::create_symlink("/dev/full", dir / "dm_factors.txt");
    }
    write_file(dir / "list.txt", "2*1*(2^2-1)+1\n2*2*(2^2-1)+1\n");
    run_result result;
    for (int attempt = 0; attempt < 3; ++attempt) {
      result = run_in(dir.path(), binary, {"list.txt"});
      if (result.out.ends_with(summary(0, 2, 1))) break;
    }
    EXPECT_EQ(result.out, header_2 + "testing 1\n" + find_1_2 + "testing 2\n" + summary(0, 2, 1))
        << fault.what;
    EXPECT_EQ(result.status, 1) << fault.what;
    EXPECT_EQ(result.err, std::string("dmcheck: find not saved in factor log 'dm_factors.txt' "
                                      "(Found factor 2*1*(2^2-1)+1 of 2^(2^2-1)-1): ") +
                              fault.reason + "\n")
        << fault.what;
  }
}

TEST(StandardOutput, UnwritableOutputFails) {
  struct output_fault {
    const char* path;
    const char* reason;
  };
  for (const auto& fault : {output_fault{"/dev/full", "No space left on device"},
                            output_fault{"", "Bad file descriptor"}}) {
    scratch_dir dir;
    write_file(dir / "list.txt", "2*2*(2^2-1)+1\n");
    run_options options;
    options.stdout_path = fault.path;
    const auto result = run_in(dir.path(), binary, {"list.txt"}, options);
    EXPECT_EQ(result.status, 1) << fault.path;
    EXPECT_EQ(result.err,
              std::string("dmcheck: cannot write standard output: ") + fault.reason + "\n")
        << fault.path;
  }
}

}  // namespace
}  // namespace dmcheck::testing

namespace dmcheck::testing {
namespace {

// The shipped examples hold exactly the published factors among their non-factors.
TEST(ExampleLists, FindExactlyThePublishedFactors) {
  struct example {
    const char* file;
    std::uint32_t n;
    std::vector<std::uint64_t> factors;
  };
  const std::vector<example> examples{
      {"mm13.txt", 13, {20644229}},
      {"mm17.txt", 17, {884, 245273}},
      {"mm19.txt", 19, {60, 5480769}},
      {"mm31.txt", 31, {68745, 20269004, 56474845800, 41448832329225}},
  };
  for (const auto& e : examples) {
    scratch_dir dir;
    const auto result = run_in(dir.path(), binary, {std::string(DMCHECK_EXAMPLES) + "/" + e.file});
    EXPECT_EQ(result.status, 0) << e.file;
    std::string log;
    for (auto k : e.factors) {
      log += "Found factor 2*" + std::to_string(k) + "*(2^" + std::to_string(e.n) +
             "-1)+1 of 2^(2^" + std::to_string(e.n) + "-1)-1\n";
    }
    EXPECT_EQ(read_file(dir / "dm_factors.txt"), log) << e.file;
    EXPECT_NE(result.out.find(std::to_string(e.factors.size()) + " factors found"),
              std::string::npos)
        << e.file;
  }
}

}  // namespace
}  // namespace dmcheck::testing
