// The command line end to end: each option's effect, standard input, usage errors.
#include "app/options.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/resume_command.hpp"
#include "common/failure.hpp"
#include "common/shell_quote.hpp"
#include "run_binary.hpp"
#include "text_shape.hpp"

namespace dmcheck::testing {
namespace {

// Checks the dmcheck command line at two levels. Some tests run the built program in a scratch
// directory and compare its output, exit status and error text; others call parse_options inside
// the test process through parsed and usage_error, which is quicker and shows the parsed values
// and the failure itself. Expected texts live in constants near the tests that use them, so a
// change of wording in the program has to be made here too. Tables of cases drive much of the
// file, and each process test makes its own scratch directory, so tests share no files.
const std::string binary = DMCHECK_BINARY;
// With N = 2 the tested number is 2^3-1 = 7. The first candidate is 2*1*3+1 = 7, which divides it;
// the second is 2*2*3+1 = 13, which does not. One find and one miss are enough to show every kind
// of output line.
const std::string list = "2*1*(2^2-1)+1\n2*2*(2^2-1)+1\n";
const std::string header = "Testing terms to see if they divide 2^(2^2-1)-1\n";
const std::string find = "Found factor 2*1*(2^2-1)+1 of 2^(2^2-1)-1\n";
// Two details are part of the expected text: "1 factors" stays plural, and no newline follows
// "found". The fixed "0 seconds" is why HaveTheirEffect may need more than one try.
const std::string summary =
    "Double-Mersenne divisibility checking completed in 0 seconds.  2 terms tested.   1 factors "
    "found";
// Each "testing" line comes before the find it leads to.
const std::string full = header + "testing 1\n" + find + "testing 2\n" + summary;
// Quiet drops just the "testing" lines; the header, the find and the summary stay.
const std::string quiet = header + find + summary;

// One command line and what must come of it. The field out is compared with the whole of standard
// output, while err_contains is only searched for in standard error.
struct option_case {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  int status;
  std::string err_contains;  // empty: standard error must be empty
};

// GoogleTest finds this overload by argument-dependent lookup and prints a failing case by its
// name instead of dumping the bytes of the struct. It must stay in the namespace of option_case.
void PrintTo(const option_case& c, std::ostream* os) {
  *os << c.name;
}

// The instantiation below registers its tests under "CommandLines/Options", so the plain
// TEST(Options, ...) tests further down form a suite of their own and do not clash with this
// fixture.
class Options : public ::testing::TestWithParam<option_case> {};

TEST_P(Options, HaveTheirEffect) {
  const auto& c = GetParam();
  // Declared outside the loop so that the checks after it see the last attempt. A real mismatch
  // therefore runs three times and fails on the third result; only a match ends the loop early.
  run_result result;
  for (int attempt = 0; attempt < 3; ++attempt) {  // a run may straddle a second
    scratch_dir dir;
    write_file(dir / "list.txt", list);
    // A list whose name looks like an option. With "--" before it, "-q" has to be opened as this
    // file, and the full output, not the quiet one, shows that it was not taken as the option.
    write_file(dir / "-q", list);
    run_options options;
    // Standard input holds the same list in every case, so the "-" row expects the same output as
    // a named file.
    options.stdin_path = (dir / "list.txt").string();
    result = run_in(dir.path(), binary, c.args, options);
    if (result.out == c.out) break;
  }
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.status, c.status);
  // An empty expectation is a strict one: nothing at all may reach standard error. This also
  // catches a status line drawn when nobody asked for it and no terminal is there.
  if (c.err_contains.empty()) {
    EXPECT_EQ(result.err, "");
  } else {
    EXPECT_NE(result.err.find(c.err_contains), std::string::npos) << result.err;
  }
}

// Rows with status 2 expect empty standard output, since a usage error must come before even the
// header is printed. The name in each row becomes part of the test's name, so it must be unique
// and made of letters, digits or underscores.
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
  // The last entry is the start of the usage line, not an option. The options are looked up as
  // plain substrings, so this proves that they are mentioned, not that they are explained.
  for (const char* option : {"--threads", "--quiet", "--engine", "--progress", "--no-progress",
                             "--self-test", "--help", "--version", "Usage: dmcheck"}) {
    EXPECT_NE(result.out.find(option), std::string::npos) << option;
  }
  // The short form must give the same text byte for byte, so a difference between the two fails
  // even if both name every option.
  EXPECT_EQ(run_in(dir.path(), binary, {"-h"}).out, result.out);
}

TEST(Options, VersionNamesTheEnginesOfThisCpu) {
  scratch_dir dir;
  const auto result = run_in(dir.path(), binary, {"-V"});
  EXPECT_EQ(result.status, 0);
  // rfind with position 0 can match only at the start, so the result is 0 exactly when the text
  // begins with "dmcheck ". The same idiom serves as a prefix test elsewhere in this file.
  EXPECT_EQ(result.out.rfind("dmcheck ", 0), 0u) << result.out;
  // Only these two engines are demanded, side by side and in this order. Whatever else this CPU
  // offers may be listed without failing the test.
  EXPECT_NE(result.out.find("reference scalar"), std::string::npos) << result.out;
  EXPECT_EQ(run_in(dir.path(), binary, {"--version"}).out, result.out);
}

TEST(Options, SelfTestPasses) {
  scratch_dir dir;
  const auto result = run_in(dir.path(), binary, {"--self-test"});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find("reference"), std::string::npos);
  EXPECT_NE(result.out.find("scalar"), std::string::npos);
  // The verdict must be the very last line on standard output, so nothing may be printed after it.
  EXPECT_TRUE(result.out.ends_with("self-test passed\n")) << result.out;
}

// Asked for, the status goes to standard error even off a terminal, and ends cleared.
TEST(Options, ProgressOnRequest) {
  scratch_dir dir;
  std::string many;
  // k runs over 4, 8, ..., 16000. As k is a multiple of 4, each candidate 2*k*(2^521-1)+1 is 1
  // modulo 8, a class in which divisors of 2^(2^521-1)-1 can lie, so that rule excludes none of
  // them.
  for (int i = 0; i < 4000; ++i) many += "2*" + std::to_string(4 * i + 4) + "*(2^521-1)+1\n";
  write_file(dir / "many.txt", many);
  const auto result =
      run_in(dir.path(), binary, {"--progress", "--engine", "reference", "-t", "1", "many.txt"});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.err.find("terms tested"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("% read"), std::string::npos) << result.err;
  // A carriage return followed by the escape sequence that erases to the end of the line. Ending
  // on it means that the status leaves nothing behind for the shell prompt to land on.
  EXPECT_TRUE(result.err.ends_with("\r\x1b[K")) << result.err;
}

// Under a pseudo-terminal (standard error a terminal, standard output a file) the status
// is on by default; with both on the terminal it is off.
TEST(Options, ProgressDefaultFollowsTheTerminals) {
  // script(1) supplies the pseudo-terminal. Without it the defaults for a terminal cannot be seen,
  // so the test is skipped rather than failed.
  if (::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
  scratch_dir dir;
  std::string many;
  for (int i = 0; i < 4000; ++i) many += "2*" + std::to_string(4 * i + 4) + "*(2^521-1)+1\n";
  write_file(dir / "many.txt", many);
  // The inner redirection, within the quotes, sends only the program's standard output to a file
  // and leaves its standard error on the pseudo-terminal. The outer one catches what script copies
  // from that terminal. The typescript itself goes to /dev/null.
  const std::string run = "cd '" + dir.path().string() + "' && script -qec \"" + binary +
                          " --engine reference -t 1 many.txt > out.txt\" /dev/null > tty.txt";
  // With -e, script returns the exit status of the program it ran, so 0 here means that the
  // program succeeded too, not just that script started.
  ASSERT_EQ(::system(run.c_str()), 0);
  const std::string tty = read_file(dir / "tty.txt");
  EXPECT_NE(tty.find("terms tested"), std::string::npos) << tty;
  // The summary went to the file, so "terms tested" in the terminal's text above can only come
  // from the status.
  EXPECT_NE(read_file(dir / "out.txt").find("4000 terms tested."), std::string::npos);

  // The same run without the inner redirection: standard output now goes to the terminal as well,
  // and the status must stay off by default.
  const std::string both = "cd '" + dir.path().string() + "' && script -qec \"" + binary +
                           " --engine reference -t 1 many.txt\" /dev/null > tty2.txt";
  ASSERT_EQ(::system(both.c_str()), 0);
  const std::string tty2 = read_file(dir / "tty2.txt");
  EXPECT_NE(tty2.find("4000 terms tested."), std::string::npos);
  // "terms/s" marks the status here. "terms tested" would not do, because the summary contains it
  // and is now in the same captured text.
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
  // Two orders are accepted: the header is the first thing on the terminal, or it follows directly
  // after a cleared status. A header printed behind a half-drawn status line fails both.
  EXPECT_TRUE(tty3.starts_with(header) || tty3.find("\r\x1b[K" + header) != std::string::npos)
      << tty3;
  // The summary stands last and whole, right after the status is cleared; on a busy machine
  // the header may not have been flushed before, and then comes out with it.
  // Any elapsed time: a sanitizer build on a loaded machine takes seconds here.
  const std::string summary =
      "Double-Mersenne divisibility checking completed in {n} seconds.  4000 terms tested.   0 "
      "factors found";
  // The status may be cleared several times in one run, so each clearing sequence is tried as the
  // start of the tail. The search resumes one character after the last hit and stops at the first
  // tail that fits.
  bool summary_last = false;
  for (std::size_t at = tty3.find("\r\x1b[K"); at != std::string::npos && !summary_last;
       at = tty3.find("\r\x1b[K", at + 1)) {
    // A view from this clearing sequence to the end of the capture, so anything printed after the
    // summary is part of what is matched.
    const std::string_view rest = std::string_view(tty3).substr(at);
    // The program writes a bare newline after the header, but the terminal turns it into CR LF on
    // output, so the second shape has "\r\n" between header and summary.
    summary_last = matches_shape(rest, "\r\x1b[K" + summary) ||
                   matches_shape(rest, "\r\x1b[K" + header + "\r\n" + summary);  // CR LF
  }
  // Shows at most the last 200 characters. The size is compared first because the subtraction is
  // unsigned: for a shorter text it would wrap to a huge start and substr would throw.
  EXPECT_TRUE(summary_last) << tty3.substr(tty3.size() > 200 ? tty3.size() - 200 : 0);
}

// The usage block of list mode. Like the two below it, it ends with a newline, as the program's
// message must when the tests compare the end of standard error with it.
const std::string list_usage =
    "usage: dmcheck [OPTIONS] LIST\nTry 'dmcheck --help' for more information.\n";
const std::string search_usage =
    "usage: dmcheck search N KMIN KMAX [OPTIONS]\nTry 'dmcheck search --help' for more "
    "information.\n";
// This line has no "[--svg MAP]", while the coverage line in the usage of all modes does. The two
// texts are separate and have to be kept up separately.
const std::string coverage_usage =
    "usage: dmcheck coverage N KMIN KMAX FILE...\nTry 'dmcheck coverage --help' for more "
    "information.\n";

// parse_options on argv0 and args.
options parsed(const std::string& argv0, std::vector<std::string> args) {
  // args is taken by value, so the strings that argv points into belong to this call. They are
  // gone once it returns, and callers read the options after that, so the options must not point
  // into them.
  args.insert(args.begin(), argv0);
  // The pointers stay valid only while args is unchanged, so every word, argv0 included, must be
  // in args before this loop runs.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  // C programs find a null pointer after the last argument. It is not counted: the argument count
  // passed on is args.size(), one less than argv.size().
  argv.push_back(nullptr);
  return parse_options(static_cast<int>(args.size()), argv.data());
}

// Forms a number of the command line must never take, wherever it stands.
const std::vector<std::string> bad_numbers{
    "",      "e5",      "E3",    "e",       "1e",     "^5",
    "2^",    "*2^5",    "3*^5",  "3*2^",    "1.5e",   ".e5",
    ".0e5",  "1e-5",    "1e5e2", "1.5.5e3", "0x10",   " 5",
    "5 ",    "+5",      "-5",    "1,000",   "1.25e1", "4^2",
    "2^5^2", "3*2*2^5", "2**5",  "2^65",    "1e20",   "18446744073709551617"};

TEST(Numbers, BadFormsAreRefused) {
  for (const std::string& text : bad_numbers) {
    // Some forms are refused for their value, not their shape: "1.25e1" is 12.5 and not whole,
    // while "2^65", "1e20" and 18446744073709551617 (2^64 + 1) exceed the largest number taken,
    // 2^64.
    EXPECT_EQ(parse_whole_number(text), std::nullopt) << "'" << text << "'";
  }
}

TEST(Numbers, GoodFormsAreRead) {
  // k_bound must be wider than 64 bits, for the shift and for the value: 2^64 itself is a legal
  // upper bound and does not fit in std::uint64_t.
  const k_bound two_to_64 = k_bound{1} << 64;
  // The counterpart of the bad forms. Leading zeros do not mean octal ("007" is 7), digits may be
  // missing on one side of the point (".5e1" is 5, "1.e5" is 100000), and a fraction is fine when
  // the exponent makes it whole ("1.250e2" is 125).
  const std::vector<std::pair<std::string, k_bound>> good{{"0", 0},
                                                          {"007", 7},
                                                          {"5460e9", 5460000000000},
                                                          {"2.2e17", 220000000000000000},
                                                          {"1.e5", 100000},
                                                          {".5e1", 5},
                                                          {"0e5", 0},
                                                          {"1.250e2", 125},
                                                          {"2^64", two_to_64},
                                                          {"3*2^5", 96},
                                                          {"1*2^64", two_to_64},
                                                          {"18446744073709551616", two_to_64},
                                                          {"1e19", k_bound{10000000000000000000u}}};
  // The expected value is wrapped in an optional, so a number wrongly refused shows as a failed
  // comparison and is never dereferenced.
  for (const auto& [text, value] : good) {
    EXPECT_EQ(parse_whole_number(text), std::optional<k_bound>(value)) << text;
  }
}

// Every number the command line takes refuses every bad form with a usage error of the
// number's own, in the mode it belongs to.
TEST(Numbers, BadFormsAreUsageErrorsAtEveryPlace) {
  // A command line with a gap. The words in before and after surround the bad number, message is
  // how its error must begin, and usage points to one of the usage constants above.
  struct place {
    std::vector<std::string> before, after;  // the number stands between them
    std::string message;
    const std::string* usage;
  };
  // Places for a positional number start with "--"; otherwise a bad form such as "-5" would be
  // read as an option and draw a different error. The places ending in "=" take the number glued
  // on, so they have no need of it.
  const std::vector<place> places{
      {{"--", "search"}, {"1", "1e6"}, "invalid exponent N", &search_usage},
      {{"--", "search", "31"}, {"1e6"}, "invalid KMIN", &search_usage},
      {{"--", "search", "31", "1"}, {}, "invalid KMAX", &search_usage},
      {{"--", "coverage"}, {"1", "1e6", "x"}, "invalid exponent N", &coverage_usage},
      {{"--", "coverage", "31"}, {"1e6", "x"}, "invalid KMIN", &coverage_usage},
      {{"--", "coverage", "31", "1"}, {"x"}, "invalid KMAX", &coverage_usage},
      {{"search", "31", "1", "1e6", "--sieve-limit="}, {}, "invalid sieve limit", &search_usage},
      {{"search", "31", "1", "1e6", "--threads="}, {}, "invalid thread count", &search_usage},
      {{"list.txt", "--threads="}, {}, "invalid thread count", &list_usage},
      {{"search", "31", "1", "1e6", "--part="}, {"/2"}, "invalid part", &search_usage},
      {{"search", "31", "1", "1e6", "--part=1/"}, {}, "invalid part", &search_usage}};
  scratch_dir dir;
  for (const place& p : places) {
    for (const std::string& text : bad_numbers) {
      // An option's value is glued on after '=', as is the rest of a part (/2).
      std::vector<std::string> args = p.before;
      // The last word before the gap tells which way the number goes in: a word such as
      // "--threads=" gets it appended, while after "31" it becomes a word of its own.
      const bool glued = args.back().starts_with("--") && args.back() != "--";
      if (glued) {
        args.back() += text;
      } else {
        args.push_back(text);
      }
      // "/2" is the tail of the part and must join the same word: the text "e5" gives
      // "--part=e5/2". Any other words in after stand on their own.
      if (!p.after.empty() && p.after[0] == "/2") {
        args.back() += "/2";
      } else {
        args.insert(args.end(), p.after.begin(), p.after.end());
      }
      // Index of the word that holds the number. For {"--", "search", "31"} it is 3, the word just
      // added; for {"list.txt", "--threads="} it is 1, the last word that was already there.
      const std::size_t at = p.before.size() - (glued ? 1 : 0);
      // The error quotes the whole value of an option, not just the bad number in it: "--part=1/"
      // with "e5" must be reported as '1/e5'. So the text is taken from after the first "=".
      const std::string shown = glued ? args[at].substr(args[at].find('=') + 1) : args[at];
      const auto result = run_in(dir.path(), binary, args);
      const std::string what = p.message + " '" + shown + "'";
      EXPECT_EQ(result.status, 2) << what;
      EXPECT_EQ(result.out, "") << what;
      // Only the beginning is compared, since an explanation of the allowed values may follow the
      // quoted text. The check below then pins the end to the right usage.
      EXPECT_TRUE(result.err.starts_with("dmcheck: " + what)) << result.err;
      EXPECT_TRUE(result.err.ends_with(*p.usage)) << result.err;
    }
  }
}

// A command line that chooses no mode (plain "dmcheck" too) may have meant any: its usage
// error shows every mode's usage lines.
TEST(Options, UsageErrorsWithoutAModeShowEveryModesUsage) {
  // Compared as a whole below, so a mode added to or changed in the program's usage has to be
  // changed here as well.
  const std::string every_usage =
      "usage: dmcheck [OPTIONS] LIST\n"
      "       dmcheck search N KMIN KMAX [OPTIONS]\n"
      "       dmcheck search N --bits B1 B2 [OPTIONS]\n"
      "       dmcheck work FILE [OPTIONS]\n"
      "       dmcheck coverage N KMIN KMAX FILE... [--svg MAP]\n"
      "       dmcheck verify FILE...\n"
      "       dmcheck devices\n"
      "Try 'dmcheck --help' for more information, 'dmcheck MODE --help' for a mode's.\n";
  // None of these command lines names a list or a mode. The last two use options that belong to
  // certain modes, and even so do not choose one.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{}, "no candidate list given"},
      {{"-q", "--engine=reference"}, "no candidate list given"},
      {{"--"}, "no candidate list given"},
      {{"-t", "0"}, "invalid thread count '0' (a whole number from 1 to 1024)"},
      {{"-t"}, "option '-t' needs a value"},
      {{"--fast"}, "unknown option '--fast'"},
      {{"--user", "alice"}, "option '--user' is only for dmcheck search and dmcheck work"},
      {{"--svg", "map.svg"}, "option '--svg' is only for dmcheck coverage"},
  };
  scratch_dir dir;
  for (const auto& [args, message] : cases) {
    const auto result = run_in(dir.path(), binary, args);
    EXPECT_EQ(result.status, 2) << message;
    EXPECT_EQ(result.out, "") << message;
    EXPECT_EQ(result.err, "dmcheck: " + message + "\n" + every_usage);
  }
  // A list named, or a mode's word, chooses the mode.
  EXPECT_EQ(run_in(dir.path(), binary, {"-t", "0", "list.txt"}).err,
            "dmcheck: invalid thread count '0' (a whole number from 1 to 1024)\n" + list_usage);
  // "--" ends the options but does not stop "search" from choosing the mode. The bad thread count
  // is reported although N, KMIN and KMAX are missing too.
  EXPECT_EQ(run_in(dir.path(), binary, {"-t", "0", "--", "search"}).err,
            "dmcheck: invalid thread count '0' (a whole number from 1 to 1024)\n" + search_usage);
}

// A usage error in an option shows the usage of the command's mode, whether the option
// stands before or after the mode's word and arguments.
TEST(Options, UsageErrorsShowTheirModesUsage) {
  struct mode {
    std::vector<std::string> words;
    const std::string* usage;
  };
  const std::vector<mode> modes{{{"list.txt"}, &list_usage},
                                {{"search", "31", "1", "1e4"}, &search_usage},
                                {{"coverage", "31", "1", "10", "x"}, &coverage_usage}};
  // These are put into every mode, so "--sieve-limit e5" also reaches list and coverage mode,
  // where the option does not belong. Which error is reported is not checked here, only that one
  // is and whose usage follows it.
  const std::vector<std::vector<std::string>> bad_options{{"-t", "0"},
                                                          {"--threads=x"},
                                                          {"-tx"},
                                                          {"--engine", "gpu"},
                                                          {"--sieve-limit", "e5"},
                                                          {"--part", "0/1"},
                                                          {"--checkpoint="},
                                                          {"--checkpoint-interval", "0"},
                                                          {"--fast"}};
  // Each of these is tried only as the last word. Placed earlier, it would take the next word,
  // perhaps the mode's own, as its value.
  const std::vector<std::string> needing_a_value{"-t",
                                                 "--threads",
                                                 "--engine",
                                                 "--sieve-limit",
                                                 "--part",
                                                 "--checkpoint",
                                                 "--checkpoint-interval"};
  scratch_dir dir;
  const auto expect_usage_error = [&](const std::vector<std::string>& args,
                                      const std::string& usage) {
    const auto result = run_in(dir.path(), binary, args);
    // Rebuilt only for the failure messages, so that a failing combination can be run by hand.
    std::string command;
    for (const auto& arg : args) command += " " + arg;
    EXPECT_EQ(result.status, 2) << command;
    EXPECT_EQ(result.out, "") << command;
    EXPECT_TRUE(result.err.starts_with("dmcheck: ")) << command << "\n" << result.err;
    // The newline in front makes sure that the usage starts on a line of its own and is not run
    // together with the message.
    EXPECT_TRUE(result.err.ends_with("\n" + usage)) << command << "\n" << result.err;
  };
  for (const mode& m : modes) {
    for (const auto& option : bad_options) {
      std::vector<std::string> before = option;
      // The option comes first here, as in "-t 0 search 31 1 1e4", so the error has to wait for,
      // or look ahead to, the mode that a later word chooses.
      before.insert(before.end(), m.words.begin(), m.words.end());
      expect_usage_error(before, *m.usage);
      std::vector<std::string> after = m.words;
      after.insert(after.end(), option.begin(), option.end());
      expect_usage_error(after, *m.usage);
    }
    for (const std::string& option : needing_a_value) {
      std::vector<std::string> args = m.words;
      args.push_back(option);
      expect_usage_error(args, *m.usage);
    }
  }
}

TEST(Options, GoodNumbersAtEveryPlace) {
  // Mixes the number forms in one command line: 2^5 is 32, 5460e9 is 5460000000000, and 2.2e17 is
  // 220000000000000000.
  const options search = parsed("dmcheck", {"search", "2^5", "5460e9", "2.2e17", "--sieve-limit",
                                            "1e5", "-t", "12", "--part=3/7"});
  EXPECT_EQ(search.range.n, 32u);
  EXPECT_EQ(search.range.k_min, 5460000000000u);
  EXPECT_EQ(search.range.k_max, k_bound{220000000000000000});
  EXPECT_EQ(search.range.sieve_limit, std::optional<std::uint64_t>(100000));
  EXPECT_EQ(search.threads, std::optional<unsigned>(12));
  // Parsing only records which part is wanted. k_min and k_max above are still those of the whole
  // range, not of part 3 of 7.
  EXPECT_EQ(search.range.part_index, 3u);
  EXPECT_EQ(search.range.part_count, 7u);
  const options coverage = parsed("dmcheck", {"coverage", "61", "3*2^5", "1e3", "a", "b"});
  EXPECT_EQ(coverage.range.k_min, 96u);
  EXPECT_EQ(coverage.range.k_max, k_bound{1000});
  EXPECT_EQ(coverage.coverage_files, (std::vector<std::string>{"a", "b"}));
}

// The usage error parse_options throws for args, or nullopt when it accepts them.
std::optional<failure> usage_error(std::vector<std::string> args) {
  // Only failure is caught. An exception of any other type passes through and fails the calling
  // test, so it cannot be mistaken for a usage error.
  try {
    parsed("dmcheck", std::move(args));
  } catch (const failure& error) {
    // Checked here for all callers: whatever failure the parser throws must carry the usage
    // status. Callers then look only at the message and the usage.
    EXPECT_EQ(error.status(), exit_usage) << error.what();
    return error;
  }
  return std::nullopt;
}

// The option with a value it takes (a flag alone), for every option a mode's help names.
const std::vector<std::vector<std::string>> common_options{
    {"-t", "2"}, {"--threads=2"}, {"--engine", "reference"}, {"-q"},
    {"--quiet"}, {"--progress"},  {"--no-progress"}};
// Options whose refusal reads "is only for dmcheck search". One that another mode takes as well,
// such as "--user", has a different message and would fail the exact comparison made with this
// table.
const std::vector<std::vector<std::string>> search_only_options{
    {"--sieve-limit", "1e5"},       {"--part=2/4"},
    {"--checkpoint", "x.ckp"},      {"--no-checkpoint"},
    {"--checkpoint-interval", "5"}, {"--print-candidates"}};

// Each mode takes the options meant for it, before or after its arguments; an option only a
// search takes is refused by name in list and coverage mode, with that mode's usage, even
// with --help, and only once every value is read (a bad value is reported first).
TEST(Options, EachModeTakesItsOwnOptionsOnly) {
  const std::vector<std::string> list{"list.txt"};
  const std::vector<std::string> search{"search", "31", "1", "1e6"};
  const std::vector<std::string> coverage{"coverage", "31", "1", "1e6", "a"};
  // words is a copy, so the lists above can be reused. The option's words go in together and in
  // order, as {"-t", "2"} must not be split by the command's own words.
  const auto with = [](std::vector<std::string> words, const std::vector<std::string>& option,
                       bool before) {
    words.insert(before ? words.begin() : words.end(), option.begin(), option.end());
    return words;
  };
  for (const bool before : {true, false}) {
    for (const auto& option : common_options) {
      for (const auto& words : {list, search, coverage}) {
        EXPECT_EQ(usage_error(with(words, option, before)), std::nullopt) << option[0];
      }
    }
    for (const auto& option : search_only_options) {
      EXPECT_EQ(usage_error(with(search, option, before)), std::nullopt) << option[0];
      // "--part=2/4" gives "--part". An option without "=" is kept whole, because find then
      // returns npos and substr takes everything.
      const std::string name = option[0].substr(0, option[0].find('='));
      const std::string message = "option '" + name + "' is only for dmcheck search";
      // The failure for list mode carries an empty usage, although the program prints the list
      // usage for such errors. The text is therefore filled in by whoever prints it, and only
      // coverage carries its own.
      for (const auto& [words, usage] :
           {std::pair{list, std::string()}, {coverage, coverage_usage}}) {
        // The second form adds "-h" at the end: the refusal must win over the request for help.
        for (auto args :
             {with(words, option, before), with(with(words, option, before), {"-h"}, false)}) {
          const auto error = usage_error(args);
          ASSERT_NE(error, std::nullopt) << message;
          EXPECT_EQ(error->what(), message);
          EXPECT_EQ(error->usage(), usage) << message;
        }
      }
    }
  }
  // The first such option is named; a bad value anywhere comes before it.
  auto error = usage_error({"--no-checkpoint", "--part", "1/2", "list.txt"});
  ASSERT_NE(error, std::nullopt);
  EXPECT_EQ(std::string(error->what()), "option '--no-checkpoint' is only for dmcheck search");
  // "--part" is the first thing wrong on this line, but "-t 0" at its end must be the error
  // reported, because values are all read before any option is refused for its mode.
  error = usage_error({"--part", "1/2", "coverage", "31", "1", "2", "a", "-t", "0"});
  ASSERT_NE(error, std::nullopt);
  EXPECT_EQ(std::string(error->what()).rfind("invalid thread count '0'", 0), 0u) << error->what();
  EXPECT_EQ(error->usage(), coverage_usage);
}

// --max-seconds: verify's and coverage's budget a record, whole seconds from 1 to 10^9; the
// default when not given, and refused by name in the modes that check no records.
TEST(Options, MaxSecondsOfVerifyAndCoverage) {
  // Both ends of the allowed range are here, and "0100" shows that leading zeros still mean
  // decimal.
  const std::vector<std::pair<std::string, double>> good{
      {"1", 1}, {"60", 60}, {"0100", 100}, {"1000000000", 1e9}};
  for (const auto& [value, seconds] : good) {
    // Tried as a separate word after the command and, below, glued on with "=" before it, so both
    // spellings and both positions are covered.
    EXPECT_EQ(parsed("dmcheck", {"verify", "a", "--max-seconds", value}).max_seconds, seconds);
    EXPECT_EQ(
        parsed("dmcheck", {"--max-seconds=" + value, "coverage", "31", "1", "2", "a"}).max_seconds,
        seconds);
  }
  EXPECT_EQ(parsed("dmcheck", {"verify", "a"}).max_seconds, 10);
  // "1e3" and "2^64" are good forms for KMIN and KMAX but not here: this option takes plain digits
  // only. 1000000001 is one past the upper end.
  for (const std::string value : {"0", "-1", "1.5", "1e3", "x", "", "1000000001", "2^64"}) {
    const auto error = usage_error({"verify", "a", "--max-seconds=" + value});
    ASSERT_NE(error, std::nullopt) << value;
    EXPECT_EQ(std::string(error->what()),
              "invalid --max-seconds '" + value + "' (whole seconds from 1 to 1000000000)");
    EXPECT_EQ(error->usage(),
              "usage: dmcheck verify FILE...\nTry 'dmcheck verify --help' for more information.\n");
  }
  // The first element spells out its type so that the compiler can deduce the type of the list;
  // the bare braces after it are converted to the same type.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"list.txt"}, {"search", "31", "1", "1e6"}, {"work", "w.txt"}}) {
    std::vector<std::string> args = words;
    args.insert(args.end(), {"--max-seconds", "60"});
    const auto error = usage_error(args);
    ASSERT_NE(error, std::nullopt) << words[0];
    EXPECT_EQ(std::string(error->what()),
              "option '--max-seconds' is only for dmcheck coverage and dmcheck verify");
  }
}

// The options a --help text names: each word "--name" or "-x" that follows the start, a space,
// a comma or a parenthesis and stands before a space, a comma, "=" or ")".
std::vector<std::string> options_named(const std::string& help) {
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto letter = [&](char c) { return lower(c) || (c >= 'A' && c <= 'Z'); };
  std::vector<std::string> names;
  for (std::size_t i = 0; i < help.size(); ++i) {
    // A hyphen counts only at the start of the text or after a space, comma or opening
    // parenthesis. This passes over hyphens inside words, and the second hyphen of "--", which
    // would otherwise be read as the start of another name.
    if (help[i] != '-' ||
        (i > 0 && std::string_view(" ,(").find(help[i - 1]) == std::string_view::npos)) {
      continue;
    }
    std::size_t end = i;
    // A long name needs a lower-case letter after the two hyphens, so a bare "--" or a ruled line
    // is not taken for one. It then runs on over lower-case letters and hyphens, which keeps
    // "--no-progress" whole.
    if (help.compare(i, 2, "--") == 0 && i + 2 < help.size() && lower(help[i + 2])) {
      end = i + 3;
      while (end < help.size() && (lower(help[end]) || help[end] == '-')) ++end;
    } else if (i + 1 < help.size() && letter(help[i + 1])) {
      // A short name is exactly one letter, upper or lower case. Something longer, such as
      // "-word", has its end set before the "o" and is dropped by the check that follows.
      end = i + 2;
    } else {
      continue;
    }
    // In "-t, --threads=N" the comma ends "-t" and the "=" ends "--threads", so both are kept. A
    // name right at the end of the text or of a line has none of these characters after it and is
    // not counted.
    if (end < help.size() && std::string_view(" ,=)").find(help[end]) != std::string_view::npos) {
      names.push_back(help.substr(i, end - i));
    }
  }
  // Names stand in the order of the text, and one mentioned twice is listed twice.
  return names;
}

// Every option a mode's --help names is one that mode takes.
TEST(Options, EveryOptionTheHelpNamesIsTaken) {
  // An option missing from this map is tried as a flag without a value. A new option that needs
  // one must be added here once a help text names it, or the test below fails with a usage error.
  const std::map<std::string, std::string> values{{"-t", "2"},
                                                  {"--threads", "2"},
                                                  {"--engine", "reference"},
                                                  {"--part", "1/2"},
                                                  {"--sieve-limit", "1e5"},
                                                  {"--checkpoint", "x.ckp"},
                                                  {"--checkpoint-interval", "5"},
                                                  {"--user", "alice"},
                                                  {"--computer", "node7"},
                                                  {"--svg", "map.svg"},
                                                  {"--scale", "log"},
                                                  {"--max-seconds", "60"},
                                                  {"--seed", "42"},
                                                  {"--device", "0"}};
  // Each pair holds the words that ask for a mode's help and a complete command of that mode to
  // try the options on. List mode has no word of its own, so its first half is empty.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> modes{
      {{}, {"list.txt"}},
      {{"search"}, {"search", "31", "1", "1e6"}},
      {{"coverage"}, {"coverage", "31", "1", "1e6", "a"}},
      {{"verify"}, {"verify", "a"}},
      {{"work"}, {"work", "w.txt"}},
      {{"devices"}, {"devices"}}};
  scratch_dir dir;
  for (const auto& [mode_word, words] : modes) {
    std::vector<std::string> help_args = mode_word;
    help_args.push_back("--help");
    const std::string help = run_in(dir.path(), binary, help_args).out;
    const std::vector<std::string> named = options_named(help);
    for (const std::string& option : named) {
      std::vector<std::string> args = words;
      args.push_back(option);
      // Some options are not accepted alone even with a value, so the cases that follow replace or
      // extend the command: "--bits" stands instead of a range, and "--scale", "--seed" and
      // "--device" each need a companion option.
      if (values.contains(option)) args.push_back(values.at(option));
      // --bits stands in for KMIN KMAX, with two values.
      if (option == "--bits") args = {"search", "31", "--bits", "47", "49"};
      // --scale is the map's.
      if (option == "--scale") args.insert(args.end(), {"--svg", "map.svg"});
      // --seed is the self-test's.
      if (option == "--seed") args.push_back("--self-test");
      // --device is the device engine's.
      if (option == "--device") args.insert(args.end(), {"--engine", "opencl"});
      const auto error = usage_error(args);
      EXPECT_EQ(error, std::nullopt) << option << ": " << (error ? error->what() : "");
    }
    // Guards against a hollow pass: if the help text were empty or options_named found nothing in
    // it, the loop above would check nothing.
    EXPECT_GE(named.size(), 2u) << help;
  }
}

// N, KMIN and KMAX are read alike in search and coverage, each mode with its own words for
// an exponent that is no number, and its own usage.
TEST(Options, RangeErrorsOfEachMode) {
  struct range_case {
    std::vector<std::string> range;
    std::string search_message;
    std::string coverage_message;
  };
  // Begins with the quote that closes the quoted value, so the rows below write "invalid KMIN
  // '1.5e0" + number with the quote left open.
  const std::string number = "' (a whole number up to 2^64: decimal, AeB, 2^B or A*2^B)";
  // 2^32 is 4294967296, one past the largest exponent. The row x, y, z shows that N is reported
  // first when all three are bad, and the row 5, 5 that KMAX is not part of the range. Values are
  // quoted as typed: '1e3', not 1000.
  const std::vector<range_case> cases{
      {{"x", "1", "2"},
       "invalid exponent N 'x" + number,
       "invalid exponent N 'x' (from 2 to 4294967295)"},
      {{"2^65", "1", "2"},
       "invalid exponent N '2^65" + number,
       "invalid exponent N '2^65' (from 2 to 4294967295)"},
      {{"1", "1", "2"},
       "invalid exponent N '1' (from 2 to 4294967295)",
       "invalid exponent N '1' (from 2 to 4294967295)"},
      {{"2^32", "1", "2"},
       "invalid exponent N '2^32' (from 2 to 4294967295)",
       "invalid exponent N '2^32' (from 2 to 4294967295)"},
      {{"31", "1.5e0", "2"}, "invalid KMIN '1.5e0" + number, "invalid KMIN '1.5e0" + number},
      {{"31", "1", "2^65"}, "invalid KMAX '2^65" + number, "invalid KMAX '2^65" + number},
      {{"x", "y", "z"},
       "invalid exponent N 'x" + number,
       "invalid exponent N 'x' (from 2 to 4294967295)"},
      {{"31", "5", "5"},
       "empty range: KMIN '5' is not below KMAX '5'",
       "empty range: KMIN '5' is not below KMAX '5'"},
      {{"31", "1e3", "10"},
       "empty range: KMIN '1e3' is not below KMAX '10'",
       "empty range: KMIN '1e3' is not below KMAX '10'"}};
  for (const range_case& c : cases) {
    std::vector<std::string> search{"search"};
    search.insert(search.end(), c.range.begin(), c.range.end());
    // The same range goes to both modes: the mode's word is swapped and a file name added, since
    // coverage needs one. Nothing is opened, because only the parser runs.
    std::vector<std::string> coverage = search;
    coverage[0] = "coverage";
    coverage.push_back("a");
    for (const auto& [args, message, usage] : {std::tuple{search, c.search_message, search_usage},
                                               {coverage, c.coverage_message, coverage_usage}}) {
      const auto error = usage_error(args);
      ASSERT_NE(error, std::nullopt) << message;
      EXPECT_EQ(error->what(), message);
      EXPECT_EQ(error->usage(), usage) << message;
    }
  }
}

// Each word comes back from /bin/sh as it was.
TEST(ShellQuoting, TheShellReadsEveryWordBack) {
  // Each word with the exact quoting expected. Words that the shell would leave alone stay bare,
  // and the empty word needs quotes to exist at all. A single quote cannot stand inside single
  // quotes, so "it's" closes them, adds an escaped quote and opens them again.
  const std::vector<std::pair<std::string, std::string>> words{
      {"plain-1.txt", "plain-1.txt"},
      {"dir/a_b,c:d@e%f^2+g=h", "dir/a_b,c:d@e%f^2+g=h"},
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"$HOME", "'$HOME'"},
      {"*", "'*'"},
      {"~x", "'~x'"},
      {"a\nb", "'a\nb'"},
      {"`x`;|&<>()\\\"!#", "'`x`;|&<>()\\\"!#'"}};
  scratch_dir dir;
  for (const auto& [word, quoted] : words) {
    EXPECT_EQ(shell_quoted(word), quoted);
    // printf %s adds no newline and gives the word no meaning of its own, so what comes back must
    // equal the word, even when it is empty or has a newline in it.
    const auto result = run_in(dir.path(), "/bin/sh", {"-c", "printf %s " + shell_quoted(word)});
    EXPECT_EQ(result.out, word) << quoted;
  }
}

// The command a stopped run prints names the program as it was started and keeps the run's
// settings; a search without a checkpoint goes on over the rest of its range.
TEST(ResumeCommands, KeepTheProgramAndTheSettings) {
  struct search_case {
    std::string argv0;
    std::vector<std::string> args;
    search_resume resume;
    std::uint64_t k;
    std::string command;
  };
  // The third value of resume decides the form. When false, the command is rebuilt to start at k:
  // {65536, 100000000, false} with k = 500 gives "31 500 100000000 --sieve-limit 65536", and
  // "--part" and "--checkpoint" are left out. When true, the words are repeated as typed and k
  // does not appear, as the last row shows.
  const std::vector<search_case> searches{
      {"dmcheck",
       {"search", "31", "1", "1e8", "-t", "3", "--engine", "reference", "-q", "--no-checkpoint"},
       {65536, 100000000, false},
       500,
       "dmcheck search 31 500 100000000 --sieve-limit 65536 -t 3 --engine reference -q "
       "--no-checkpoint"},
      {"build/dmcheck",
       {"search", "31", "1", "1e8", "--print-candidates", "--part", "2/4", "--progress",
        "--checkpoint", "x.ckp", "--checkpoint-interval", "5"},
       {2097152, 50000001, false},
       30000000,
       "build/dmcheck search 31 30000000 50000001 --sieve-limit 2097152 --print-candidates "
       "--progress"},
      {"./dmcheck",
       {"search", "31", "1", "1e8", "--no-checkpoint", "--sieve-limit=1e5", "--no-progress", "-t2"},
       {100000, 100000000, false},
       7,
       "./dmcheck search 31 7 100000000 --sieve-limit 100000 -t 2 --no-checkpoint "
       "--no-progress"},
      {"/opt/dm check/dmcheck",
       {"search", "31", "1", "1e8", "--checkpoint", "it's.ckp", "--no-progress", "--part=1/2"},
       {2097152, 50000000, true},
       1000,
       "'/opt/dm check/dmcheck' search 31 1 1e8 --checkpoint 'it'\\''s.ckp' --no-progress "
       "--part=1/2"}};
  for (const search_case& c : searches) {
    // The expected commands carry the program name as it was started, quoted where needed, so
    // "/opt/dm check/dmcheck" comes out in single quotes.
    EXPECT_EQ(search_resume_command(parsed(c.argv0, c.args), c.resume, c.k), c.command);
  }
  struct list_case {
    std::string argv0;
    std::vector<std::string> args;
    std::string command;
  };
  // The list's name becomes "-", while the options stay as typed, repeats included ("-t3
  // --threads=2"). "--" and any words after the list are dropped, so a list called "-q" does not
  // come back as an option. An empty program name falls back to "dmcheck".
  const std::vector<list_case> lists{
      {"dmcheck",
       {"-q", "--engine", "reference", "-t", "1", "big.txt"},
       "dmcheck -q --engine reference -t 1 -"},
      {"build/dmcheck",
       {"big.txt", "-t3", "--threads=2", "--no-progress"},
       "build/dmcheck -t3 --threads=2 --no-progress -"},
      {"/x y/dmcheck", {"--engine=scalar", "--", "-q"}, "'/x y/dmcheck' --engine=scalar -"},
      {"dmcheck", {"--progress", "-", "extra"}, "dmcheck --progress -"},
      {"", {"--quiet", "a"}, "dmcheck --quiet -"}};
  for (const list_case& c : lists) {
    EXPECT_EQ(list_stdin_command(parsed(c.argv0, c.args)), c.command);
  }
}

TEST(MistypedModes, CloseNamesOnly) {
  // Swapped letters, a missing letter and a different case still count as close. "sea" and "cover"
  // each lack three letters of a mode's name and do not, and neither does "./serach", which is
  // written as a path.
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> words{
      {"serach", "search"},       {"seach", "search"},      {"searhc", "search"},
      {"sarch", "search"},        {"Search", "search"},     {"coverag", "coverage"},
      {"covreage", "coverage"},   {"covarege", "coverage"}, {"list.txt", std::nullopt},
      {"./serach", std::nullopt}, {"sea", std::nullopt},    {"cover", std::nullopt},
      {"-", std::nullopt}};
  for (const auto& [word, mode] : words) EXPECT_EQ(mistyped_mode(word), mode) << word;
}

// Only when the list does not exist, and its name is close to a mode's. The hint is the
// first and only word: the run never starts, so the words after the name are not said to be
// ignored lists.
TEST(MistypedModes, AMissingListNamedLikeAModeIsPointedOut) {
  scratch_dir dir;
  auto result = run_in(dir.path(), binary, {"serach", "31", "1", "1e9"});
  // The status is 1, not the 2 of a usage error: the command line is valid and it is the file that
  // is missing.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "dmcheck: cannot open candidate list 'serach': No such file or directory; did you "
            "mean 'search'?\n");
  result = run_in(dir.path(), binary, {"-q", "wrok", "w.txt"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "dmcheck: cannot open candidate list 'wrok': No such file or directory; did you "
            "mean 'work'?\n");
  // A missing list of another name: the words after it are ignored, as always.
  result = run_in(dir.path(), binary, {"shard.00", "shard.01"});
  EXPECT_EQ(result.status, 1);
  // Here the warning about ignored words comes first and the error second. In the "serach" run
  // above, the words after the name drew no such warning.
  EXPECT_EQ(result.err,
            "dmcheck: only the first list is checked; ignored: shard.01\n"
            "dmcheck: cannot open candidate list 'shard.00': No such file or directory\n");
  result = run_in(dir.path(), binary, {"covrage"});
  EXPECT_EQ(result.err,
            "dmcheck: cannot open candidate list 'covrage': No such file or directory; did you "
            "mean 'coverage'?\n");
  result = run_in(dir.path(), binary, {"missing.txt"});
  EXPECT_EQ(result.err,
            "dmcheck: cannot open candidate list 'missing.txt': No such file or "
            "directory\n");
  // Made only now, as the first run above needs the name to be missing. Once the file exists,
  // "serach" is an ordinary list and gets no hint, however close it is to a mode's name.
  write_file(dir / "serach", "2*1*(2^2-1)+1\n");
  result = run_in(dir.path(), binary, {"-q", "serach"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // A directory exists as well, so it gets no hint either. The message says "read", not "open": on
  // Linux a directory can be opened for reading, and it is the read that fails.
  std::filesystem::create_directory(dir / "seach");
  result = run_in(dir.path(), binary, {"seach"});
  EXPECT_EQ(result.err, "dmcheck: cannot read candidate list 'seach': Is a directory\n");
}

}  // namespace
}  // namespace dmcheck::testing
