// Who searched: --user and --computer, their defaults from the environment and the host name,
// the names refused, and the names carried into the result record and the resume command.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/given_name.hpp"
#include "app/options.hpp"
#include "app/resume_command.hpp"
#include "common/failure.hpp"
#include "engines/engine.hpp"
#include "record_files.hpp"
#include "records/checkpoint_file.hpp"
#include "records/result_record.hpp"
#include "run_binary.hpp"
#include "sieve/sieve.hpp"

namespace dmcheck::testing {
namespace {

const std::string binary = DMCHECK_BINARY;

// Parses a command line given without the program name. args is a copy because argv needs writable
// characters, and "dmcheck" goes in before the pointers are taken, since inserting later would
// move the strings they point to.
options parsed(std::vector<std::string> args) {
  args.insert(args.begin(), "dmcheck");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  return parse_options(static_cast<int>(argv.size()), argv.data());
}

// One set of sources for the two names and the names that should win. The variables are passed as
// plain values, so these cases never touch the real environment.
struct choice_case {
  const char* name;
  std::vector<std::string> args;  // after "search 13 1 1000"
  const char* user_variable;      // nullptr: not set
  const char* computer_variable;
  std::string host;
  // The user first, then the computer.
  searcher_names chosen;
};

// Found by GoogleTest through the argument's namespace; failures then show the case's name rather
// than its raw bytes.
void PrintTo(const choice_case& c, std::ostream* os) {
  *os << c.name;
}

class NameChoice : public ::testing::TestWithParam<choice_case> {};

TEST_P(NameChoice, OptionsThenEnvironmentThenHostName) {
  const choice_case& c = GetParam();
  std::vector<std::string> args = {"search", "13", "1", "1000"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const options opts = parsed(args);
  EXPECT_EQ(choose_searcher_names(opts.range, c.user_variable, c.computer_variable, c.host),
            c.chosen);
}

// Each name is settled on its own: an option wins even when empty, then a variable that is not
// empty, then, for the computer only, the host name. A host name with a control character is
// dropped quietly, whereas the same fault in an option or a variable is an error.
INSTANTIATE_TEST_SUITE_P(
    Names, NameChoice,
    ::testing::Values(
        choice_case{"NothingGiven", {}, nullptr, nullptr, "node7", {"", "node7"}},
        choice_case{"NoHostName", {}, nullptr, nullptr, "", {"", ""}},
        choice_case{"HostNameThatIsNoName", {}, nullptr, nullptr, "bad\x01", {"", ""}},
        choice_case{"FromTheEnvironment", {}, "alice", "lab-3", "node7", {"alice", "lab-3"}},
        choice_case{"EmptyVariablesAreUnset", {}, "", "", "node7", {"", "node7"}},
        choice_case{"OptionsOverTheEnvironment",
                    {"--user", "bob", "--computer=cluster"},
                    "alice",
                    "lab-3",
                    "node7",
                    {"bob", "cluster"}},
        choice_case{"EmptyOptionsRecordNone",
                    {"--user", "", "--computer="},
                    "alice",
                    "lab-3",
                    "node7",
                    {"", ""}},
        choice_case{"OneOfEach", {"--computer", "c"}, "alice", nullptr, "node7", {"alice", "c"}}),
    [](const ::testing::TestParamInfo<choice_case>& info) { return info.param.name; });

// A name given to a run is one that reads as what it looks like: each case from Unicode's
// charts, the refused characters at the start, inside and at the end of a name.
TEST(GivenNames, InvisibleReorderingAndBlankNamesAreRefused) {
  const std::pair<std::string, problem> cases[] = {
      {"alice", std::nullopt},
      {"Zoë 日本 😀", std::nullopt},
      {"lab 3", std::nullopt},            // a space inside
      {"a\u00a0b\u3000c", std::nullopt},  // no-break and ideographic spaces inside
      // A refused character is said before the white space around it.
      {"\u200a\u202f\u2061", "holds U+2061, an invisible character"},
      {"\u2027\u202a", "holds U+202A, a bidirectional control"},
      {"\ufdcf\ufdf0\ufffd", std::nullopt},  // next to the non-characters
      {"\U0001fffd", std::nullopt},
      // Carried over from the stored names' rule.
      {"", "is empty"},
      {"a\tb", "holds a control character"},
      {"\xff", "is not UTF-8 text"},
      {std::string(257, 'x'), "is longer than 256 bytes"},
      // White space alone or at an end.
      {" ", "is only white space"},
      {"\u00a0\u2000\u3000", "is only white space"},
      {"\u1680", "is only white space"},
      {" alice", "starts with white space"},
      {"\u205f"
       "alice",
       "starts with white space"},
      {"alice ", "ends with white space"},
      {"alice\u200a", "ends with white space"},
      // Zero-width and other invisible characters, anywhere.
      {"a\u200bb", "holds U+200B, an invisible character"},
      {"a\u200cb", "holds U+200C, an invisible character"},
      {"a\u200db", "holds U+200D, an invisible character"},
      {"a\u2060b", "holds U+2060, an invisible character"},
      {"\ufeff"
       "alice",
       "holds U+FEFF, an invisible character"},
      {"ali\ufeff"
       "ce",
       "holds U+FEFF, an invisible character"},
      {"a\u00adb", "holds U+00AD, an invisible character"},
      {"a\u180eb", "holds U+180E, an invisible character"},
      {"a\u206fb", "holds U+206F, an invisible character"},
      {"a\u034fb", "holds U+034F, an invisible character"},
      {"\u3164", "holds U+3164, an invisible character"},  // a Hangul filler, a blank name
      {"a\uffa0", "holds U+FFA0, an invisible character"},
      {"a\U0001d173b", "holds U+1D173, an invisible character"},
      {"a\U000e0001b", "holds U+E0001, an invisible character"},
      {"a\U000e0fffb", "holds U+E0FFF, an invisible character"},
      // An emoji joined of others is refused for its joiner, U+200D.
      {"\U0001f469\u200d\U0001f4bb", "holds U+200D, an invisible character"},
      // The variation selectors and tags that emoji are made with are kept: a red heart, the
      // flag of England, a Mongolian free variation selector.
      {"\u2764\ufe0f", std::nullopt},
      {"\U0001f3f4\U000e0067\U000e0062\U000e0065\U000e006e\U000e0067\U000e007f", std::nullopt},
      {"\u1820\u180b", std::nullopt},
      // Bidirectional controls.
      {"a\u200eb", "holds U+200E, a bidirectional control"},
      {"a\u200fb", "holds U+200F, a bidirectional control"},
      {"a\u061cb", "holds U+061C, a bidirectional control"},
      {"a\u202eb", "holds U+202E, a bidirectional control"},
      {"a\u202ab", "holds U+202A, a bidirectional control"},
      {"a\u2066b", "holds U+2066, a bidirectional control"},
      {"a\u2069b", "holds U+2069, a bidirectional control"},
      // Separators, which end a line where the text shows them.
      {"a\u2028b", "holds U+2028, a line separator"},
      {"a\u2029b", "holds U+2029, a paragraph separator"},
      // Non-characters: U+FDD0 to U+FDEF and the last two of every plane.
      {"a\ufdd0b", "holds U+FDD0, a non-character"},
      {"a\ufdefb", "holds U+FDEF, a non-character"},
      {"a\ufffeb", "holds U+FFFE, a non-character"},
      {"a\uffffb", "holds U+FFFF, a non-character"},
      {"a\U0001fffeb", "holds U+1FFFE, a non-character"},
      {"a\U0010ffffb", "holds U+10FFFF, a non-character"},
  };
  for (const auto& [name, problem] : cases) EXPECT_EQ(given_name_problem(name), problem) << name;
}

// The stored names' rule is what it was: a record written before, whose names a run would
// now refuse, still reads with them.
TEST(GivenNames, StoredRecordsWithThemStillRead) {
  result_record r = sample_record();
  for (const searcher_names& names : {searcher_names{" alice ", "lab\u200b3"},
                                      searcher_names{"\u202e"
                                                     "ecila",
                                                     "\u00a0"},
                                      searcher_names{"\ufeff"
                                                     "bob\u2028",
                                                     "x\U0010ffff"}}) {
    r.names = names;
    std::string line = record_line(r);
    line.pop_back();
    std::string reason;
    const auto read = parse_result_record(line, reason);
    ASSERT_TRUE(read.has_value()) << reason << ": " << line;
    EXPECT_EQ(read->names, names) << line;
  }
}

// A name the record could not hold is refused: from the command line when it is parsed, from
// the environment when the search starts.
TEST(NameChoice, NamesThatAreNoneAreUsageErrors) {
  const std::pair<std::vector<std::string>, std::string> options_cases[] = {
      {{"--user", "a\tb"}, "invalid --user: the name holds a control character"},
      {{"--computer=\x1b[31m"}, "invalid --computer: the name holds a control character"},
      {{"--user", "\xff"}, "invalid --user: the name is not UTF-8 text"},
      {{"--user", std::string(257, 'x')}, "invalid --user: the name is longer than 256 bytes"},
      {{"--user", "a\u200bb"}, "invalid --user: the name holds U+200B, an invisible character"},
      {{"--computer= lab"}, "invalid --computer: the name starts with white space"},
      {{"--user", "   "}, "invalid --user: the name is only white space"},
  };
  for (const auto& [extra, message] : options_cases) {
    std::vector<std::string> args = {"search", "13", "1", "1000"};
    args.insert(args.end(), extra.begin(), extra.end());
    try {
      parsed(args);
      ADD_FAILURE() << message;
    } catch (const failure& error) {
      EXPECT_EQ(error.status(), exit_usage);
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
  const options opts = parsed({"search", "13", "1", "1000"});
  const std::pair<std::pair<const char*, const char*>, std::string> variable_cases[] = {
      {{"a\nb", nullptr},
       "DMCHECK_USER in the environment is not a name: it holds a control "
       "character"},
      {{nullptr, "\xc3"},
       "DMCHECK_COMPUTER in the environment is not a name: it is not UTF-8 "
       "text"},
      {{"bob\u202e", nullptr},
       "DMCHECK_USER in the environment is not a name: it holds U+202E, a bidirectional "
       "control"},
      {{nullptr, "lab-3 "},
       "DMCHECK_COMPUTER in the environment is not a name: it ends with white space"},
  };
  for (const auto& [variables, message] : variable_cases) {
    try {
      choose_searcher_names(opts.range, variables.first, variables.second, "node7");
      ADD_FAILURE() << message;
    } catch (const failure& error) {
      EXPECT_EQ(error.status(), exit_usage);
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
  // Only a search records names.
  try {
    parsed({"coverage", "13", "1", "1000", "f", "--user", "a"});
    ADD_FAILURE() << "coverage took --user";
  } catch (const failure& error) {
    EXPECT_EQ(std::string(error.what()),
              "option '--user' is only for dmcheck search and dmcheck work");
  }
}

std::string host_name() {
  char host[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends the string even if a
  // long name is cut without a terminator. Failure gives "", the value that stands for no host
  // name in the cases above.
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

// The record a search writes in dir, read back.
result_record record_in(const scratch_dir& dir) {
  std::string line = read_file(dir / result_log_name);
  EXPECT_TRUE(line.ends_with("\n")) << line;
  line.pop_back();
  std::string reason;
  const auto record = parse_result_record(line, reason);
  // EXPECT and not ASSERT, because ASSERT can leave only a function that returns void. A record
  // that did not parse is reported here and the caller gets an empty one.
  EXPECT_TRUE(record.has_value()) << reason;
  return record.value_or(result_record{});
}

// One run of the real program: what env sets, the options added, and the names that must be in the
// record.
struct search_names_case {
  const char* name;
  std::vector<std::string> environment;  // VARIABLE=value
  std::vector<std::string> options;
  searcher_names recorded;  // "=host" for the computer: this machine's host name
};

void PrintTo(const search_names_case& c, std::ostream* os) {
  *os << c.name;
}

class SearchNames : public ::testing::TestWithParam<search_names_case> {};

// The binary, in an environment without the variables but those given.
TEST_P(SearchNames, GoIntoTheRecord) {
  const search_names_case& c = GetParam();
  scratch_dir dir;
  // env wants its -u options first, then the assignments, then the command. Removing both
  // variables keeps whatever the machine running the tests has set out of the result.
  std::vector<std::string> args = {"-u", "DMCHECK_USER", "-u", "DMCHECK_COMPUTER"};
  args.insert(args.end(), c.environment.begin(), c.environment.end());
  args.insert(args.end(), {binary, "search", "13", "1", "30000", "-q", "-t", "2"});
  args.insert(args.end(), c.options.begin(), c.options.end());
  const run_result result = run_in(dir.path(), "/usr/bin/env", args);
  ASSERT_EQ(result.status, 0) << result.err;
  searcher_names expected = c.recorded;
  // The host name is known only at run time, so the table holds a marker that is replaced here.
  if (expected.computer == "=host") expected.computer = host_name();
  EXPECT_EQ(record_in(dir).names, expected);
}

// The accented letter and the double quotes must survive being written to the record and parsed
// back. In the last case the empty options override both the variable and the host name.
INSTANTIATE_TEST_SUITE_P(
    Names, SearchNames,
    ::testing::Values(search_names_case{"TheHostNameAlone", {}, {}, {"", "=host"}},
                      search_names_case{"FromTheEnvironment",
                                        {"DMCHECK_USER=Zoë", "DMCHECK_COMPUTER=lab \"3\""},
                                        {},
                                        {"Zoë", "lab \"3\""}},
                      search_names_case{"OptionsOverTheEnvironment",
                                        {"DMCHECK_USER=alice", "DMCHECK_COMPUTER=lab"},
                                        {"--user", "bob", "--computer", "node-9"},
                                        {"bob", "node-9"}},
                      search_names_case{
                          "None", {"DMCHECK_USER=alice"}, {"--user=", "--computer="}, {"", ""}}),
    [](const ::testing::TestParamInfo<search_names_case>& info) { return info.param.name; });

// Byte 0x7f counts as a control character although it lies above the printable ASCII range.
TEST(SearchNames, AVariableThatIsNoNameStopsTheSearch) {
  scratch_dir dir;
  const run_result result = run_in(dir.path(), "/usr/bin/env",
                                   {"DMCHECK_USER=a\x7f", binary, "search", "13", "1", "1000"});
  EXPECT_EQ(result.status, exit_usage);
  EXPECT_TRUE(
      result.err.starts_with("dmcheck: DMCHECK_USER in the environment is not a name: it "
                             "holds a control character\nusage: dmcheck search"))
      << result.err;
  // The name is refused before any result is logged, so no log file may be left behind.
  EXPECT_FALSE(std::filesystem::exists(dir / result_log_name));
}

// The usage lines after a variable that is no name are those of the mode that read it.
TEST(SearchNames, AVariableThatIsNoNameIsShownWithItsModesUsage) {
  const std::string search_usage =
      "usage: dmcheck search N KMIN KMAX [OPTIONS]\nTry 'dmcheck search --help' for more "
      "information.\n";
  const std::string work_usage =
      "usage: dmcheck work FILE [OPTIONS]\nTry 'dmcheck work --help' for more information.\n";
  const struct {
    std::string variable;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"DMCHECK_COMPUTER=a\x01",
       {"work", "w.txt"},
       "dmcheck: DMCHECK_COMPUTER in the environment is not a name: it holds a control "
       "character\n" +
           work_usage},
      {"DMCHECK_USER=\u2067x",
       {"work", "w.txt", "-q"},
       "dmcheck: DMCHECK_USER in the environment is not a name: it holds U+2067, a "
       "bidirectional control\n" +
           work_usage},
      {"DMCHECK_COMPUTER= ",
       {"search", "13", "1", "1000"},
       "dmcheck: DMCHECK_COMPUTER in the environment is not a name: it is only white space\n" +
           search_usage},
  };
  for (const auto& c : cases) {
    scratch_dir dir;
    write_file(dir / "w.txt", "search 13 1 1000\n");
    std::vector<std::string> args = {c.variable, binary};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const run_result result = run_in(dir.path(), "/usr/bin/env", args);
    EXPECT_EQ(result.status, exit_usage) << c.variable;
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(read_file(dir / "w.txt"), "search 13 1 1000\n");
    EXPECT_FALSE(std::filesystem::exists(dir / result_log_name));
  }
}

// A list's finds record no names, so variables that hold none do not stop a list: it checks
// every term and logs the find as without them.
TEST(SearchNames, AVariableThatIsNoNameLeavesAListAlone) {
  scratch_dir dir;
  write_file(dir / "list.txt", "2*20644229*(2^13-1)+1\n2*20644230*(2^13-1)+1\n");
  const run_result result =
      run_in(dir.path(), "/usr/bin/env",
             {"DMCHECK_USER=a\x7f", "DMCHECK_COMPUTER= ", binary, "-q", "-t", "1", "list.txt"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_NE(result.out.find("\nFound factor 2*20644229*(2^13-1)+1 of 2^(2^13-1)-1\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("  2 terms tested.   1 factors found"), std::string::npos)
      << result.out;
  EXPECT_EQ(read_file(dir / "dm_factors.txt"),
            "Found factor 2*20644229*(2^13-1)+1 of 2^(2^13-1)-1\n");
}

// The command that searches the rest keeps the names given, quoted for the shell; a computer
// from the environment comes from it again. The checkpoint's command is the command line itself.
TEST(SearchNames, ResumeCommandKeepsThem) {
  // The 65536 here becomes --sieve-limit in the command although the command line did not give
  // one, and the 500 passed below replaces the start of 1.
  const search_resume rest{65536, 1000, false};
  // A single quote cannot stand inside single quotes, so o'neil closes the quotes, adds an escaped
  // quote and opens them again.
  EXPECT_EQ(search_resume_command(
                parsed({"search", "13", "1", "1000", "--user", "o'neil", "--computer", "h 1"}),
                rest, 500),
            "dmcheck search 13 500 1000 --sieve-limit 65536 --user 'o'\\''neil' --computer 'h 1'");
  // An empty name that was given is written out as '', since leaving it off would let the
  // environment supply a user when the search resumes.
  EXPECT_EQ(search_resume_command(parsed({"search", "13", "1", "1000", "--user="}), rest, 500),
            "dmcheck search 13 500 1000 --sieve-limit 65536 --user ''");
  EXPECT_EQ(search_resume_command(parsed({"search", "13", "1", "1000"}), rest, 500),
            "dmcheck search 13 500 1000 --sieve-limit 65536");
}

// A user from DMCHECK_USER is named in the command, with or without a checkpoint: the
// checkpoint's witnesses and the record of the rest are bound to that user, and the
// environment of the next run may differ. A user given on the command line is there already.
TEST(SearchNames, ResumeCommandKeepsTheUserFromTheEnvironment) {
  const options plain = parsed({"search", "13", "1", "1000"});
  const options given = parsed({"search", "13", "1", "1000", "--user", "bob"});
  EXPECT_EQ(search_resume_command(plain, {65536, 1000, true, "o'neil"}, 500),
            "dmcheck search 13 1 1000 --user 'o'\\''neil'");
  EXPECT_EQ(search_resume_command(plain, {65536, 1000, false, "alice"}, 500),
            "dmcheck search 13 500 1000 --sieve-limit 65536 --user alice");
  EXPECT_EQ(search_resume_command(given, {65536, 1000, true, "bob"}, 500),
            "dmcheck search 13 1 1000 --user bob");
  EXPECT_EQ(search_resume_command(given, {65536, 1000, false, "bob"}, 500),
            "dmcheck search 13 500 1000 --sieve-limit 65536 --user bob");
  EXPECT_EQ(search_resume_command(plain, {65536, 1000, true, ""}, 500), "dmcheck search 13 1 1000");
}

// A checkpoint whose witnesses were selected for one user, left by a run that did nothing
// yet: another user's search of it is refused before any work, naming both and the way on.
TEST(SearchNames, ACheckpointOfAnotherUserIsRefused) {
  struct user_case {
    const char* name;
    const char* checkpoint_user;
    std::vector<std::string> environment;
    std::vector<std::string> options;
    std::string message;  // "" when the search goes on
  };
  const std::string path = "dm_search_13_1_30000.ckp";
  const user_case cases[] = {
      {"AnotherOption",
       "alice",
       {},
       {"--user", "mallory"},
       "dmcheck: checkpoint '" + path +
           "' holds witnesses selected for user 'alice', and this search is for user "
           "'mallory': resume it with --user alice, or remove it to start the range afresh\n"},
      {"AnotherVariable",
       "alice",
       {"DMCHECK_USER=mallory"},
       {},
       "dmcheck: checkpoint '" + path +
           "' holds witnesses selected for user 'alice', and this search is for user "
           "'mallory': resume it with --user alice, or remove it to start the range afresh\n"},
      {"NoUser",
       "Zo\xc3\xab l'a",
       {},
       {},
       "dmcheck: checkpoint '" + path +
           "' holds witnesses selected for user 'Zo\xc3\xab l'a', and this search is for no "
           "user: resume it with --user 'Zo\xc3\xab l'\\''a', or remove it to start the "
           "range afresh\n"},
      {"AUserOnACheckpointOfNone",
       "",
       {},
       {"--user", "alice"},
       "dmcheck: checkpoint '" + path +
           "' holds witnesses selected for no user, and this search is for user 'alice': "
           "resume it without --user and with DMCHECK_USER unset, or remove it to start the "
           "range afresh\n"},
      {"TheSameUser", "alice", {"DMCHECK_USER=alice"}, {}, ""},
  };
  for (const user_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    checkpoint begun;
    begun.search = {13, 1, 30000, default_sieve_limit(13)};
    begun.version = "0.1.0";
    begun.done_below = 1;
    begun.has_witnesses = true;
    begun.montgomery_bits = montgomery_bits_of(engine_name::automatic, 13);
    begun.witness_user = c.checkpoint_user;
    save_checkpoint((dir / path).string(), begun);
    const std::string before = read_file(dir / path);
    std::vector<std::string> args = {"-u", "DMCHECK_USER"};
    args.insert(args.end(), c.environment.begin(), c.environment.end());
    args.insert(args.end(), {binary, "search", "13", "1", "30000", "-q"});
    args.insert(args.end(), c.options.begin(), c.options.end());
    const run_result result = run_in(dir.path(), "/usr/bin/env", args);
    if (c.message.empty()) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_TRUE(record_in(dir).user_keyed);
      EXPECT_EQ(record_in(dir).names.user, c.checkpoint_user);
      continue;
    }
    EXPECT_EQ(result.status, exit_failure);
    EXPECT_EQ(result.err, c.message);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(read_file(dir / path), before);
    EXPECT_FALSE(std::filesystem::exists(dir / result_log_name));
  }
}

}  // namespace
}  // namespace dmcheck::testing
