// End to end: the built program on small lists, comparing exact output, status and log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "run_binary.hpp"
#include "text_shape.hpp"

namespace dmcheck::testing {
namespace {

// The path must be absolute: place_program makes it the target of a symbolic link, and a relative
// target would be resolved from the link's own directory.
const std::string binary = DMCHECK_BINARY;

// The text has no line feed at its end, and its double and triple spaces are part of what is
// compared.
std::string summary(unsigned seconds, unsigned terms, unsigned factors) {
  return "Double-Mersenne divisibility checking completed in " + std::to_string(seconds) +
         " seconds.  " + std::to_string(terms) + " terms tested.   " + std::to_string(factors) +
         " factors found";
}

// Expected once, ahead of the first term that parses. A list whose first line is malformed gets no
// header, as the MalformedFirstLine case shows.
const std::string header_2 = "Testing terms to see if they divide 2^(2^2-1)-1\n";
// With n = 2 the number under test is 2^3-1 = 7. The term k = 1 gives 2*1*3+1 = 7, a factor, while
// k = 2 gives 13, which is not; most of the small lists rest on this pair.
const std::string find_1_2 = "Found factor 2*1*(2^2-1)+1 of 2^(2^2-1)-1\n";

// The texts are std::string and not char pointers so that a list can hold a NUL byte; the name
// becomes part of the test's name, so it must be unique and made of letters and digits.
struct list_case {
  const char* name;
  std::string list;
  std::string out;  // summaries are written with 0 seconds; a run crossing a second retries
  int status;
  std::string log;  // expected dm_factors.txt; empty means the file must not exist
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// list_case. Without it a failing case would be described by the raw bytes of the struct.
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
    // Each attempt gets a directory of its own: the program appends to its factor log, so a second
    // attempt in the same place would find the first one's records there.
    scratch_dir dir;
    write_file(dir / "list.txt", c.list);
    result = run_in(dir.path(), binary, {"list.txt"});
    // Existence is kept apart from content, since a missing log and an empty one both read as ""
    // here and only the missing one is right for a run without finds.
    log_exists = std::filesystem::exists(dir / "dm_factors.txt");
    log = log_exists ? read_file(dir / "dm_factors.txt") : "";
    // Any difference in output leads to another attempt, not just a changed second. A lasting
    // difference still fails, because the checks below look at the last attempt.
    if (result.out == c.out) break;
  }
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(log_exists, !c.log.empty());
  EXPECT_EQ(log, c.log);
}

// Pads a line to an exact length. The candidate "2*1*(2^2-1)+1" has 13 characters, so
// long_tail(999 - 13) adds 986 and makes a line of 999 before its line feed.
const std::string long_tail(std::size_t length) {
  return std::string(length, 'x');
}

// Several inputs sit on a limit. 18446744073709551616 is 2^64, one too many for 64 bits;
// 4294967298 is 2^32+2, which would wrap to the valid exponent 2 in 32 bits. In
// LeadingZerosPastTheReadLimit the first read of 999 characters ends after "1*(2^2-", which still
// parses as k = 1, and "1)+1" is left for the next. The byte-order mark is a literal of its own
// because "\xBF2" would be read as one longer escape. The NUL case passes its length, 15, to keep
// the bytes after the NUL.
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
  // Only the start of the usage text is looked for, so the rest can be reworded without touching
  // this test.
  EXPECT_NE(result.err.find("usage: dmcheck"), std::string::npos) << result.err;
}

TEST(CommandLine, UnopenableListFailsWithTheSystemsReason) {
  scratch_dir dir;
  // An empty path is an argument like any other: opening it fails with ENOENT, the same reason as
  // for a file that does not exist.
  for (const std::string path : {"missing.txt", ""}) {
    const auto result = run_in(dir.path(), binary, {path});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "dmcheck: cannot open candidate list '" + path + "': No such file or directory\n");
  }
}

// On Linux a directory can be opened for reading and only the read fails, with EISDIR. The message
// therefore says "cannot read", where the test above expects "cannot open".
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
  // The 10 is the length of "testing 2\n". The comparison stops before the summary, whose seconds
  // may vary, so this test needs no second attempt.
  EXPECT_EQ(result.out.substr(0, header_2.size() + 10), header_2 + "testing 2\n");
  EXPECT_EQ(result.err, "dmcheck: only the first list is checked; ignored: missing.txt\n");
  // Said as a shell would read them back.
  const auto quoted = run_in(dir.path(), binary, {"-q", "list.txt", "", "a b", "-"});
  EXPECT_EQ(quoted.status, 0);
  // The empty argument has to appear as '' or it would vanish from the message, and the blank in
  // 'a b' would make one name look like two; a lone - needs no quotes.
  EXPECT_EQ(quoted.err, "dmcheck: only the first list is checked; ignored: '' 'a b' -\n");
}

// Both runs share one directory, so a log truncated at start would lose the first find. The second
// list's term is a factor too: 2*9*7+1 = 127, which is 2^(2^3-1)-1 itself.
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
    // Either the word "directory", a marker the loop tests for, or the device that the log's name
    // is linked to.
    const char* what;
    const char* reason;
  };
  for (const auto& fault : {log_fault{"directory", "Is a directory"},
                            log_fault{"/dev/full", "No space left on device"}}) {
    scratch_dir dir;
    if (std::string(fault.what) == "directory") {
      std::filesystem::create_directory(dir / "dm_factors.txt");
    } else {
      // Opening /dev/full succeeds and each write to it fails with ENOSPC, so this case reaches
      // the write error while the directory case fails already at the open.
      std::filesystem::create_symlink("/dev/full", dir / "dm_factors.txt");
    }
    write_file(dir / "list.txt", "2*1*(2^2-1)+1\n2*2*(2^2-1)+1\n");
    run_result result;
    // The attempts can share one directory here, unlike in ListRun: neither a directory nor
    // /dev/full keeps a record from an earlier attempt.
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
    // The system's text for the error: ENOSPC from /dev/full, and EBADF, which is what a write to
    // a descriptor that is not open gives.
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
    // In the order in which the run meets them in the list, because the expected log is built from
    // this order and compared as a whole.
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
    // The run has a fresh scratch directory, so the log read below holds this list's finds and no
    // others.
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

namespace dmcheck::testing {
namespace {

namespace fs = std::filesystem;

// dmcheck started in dir as argv0 (a path relative to dir), standard output a pipe that is
// read only when asked, standard error to err.txt.
class started_run {
 public:
  started_run(const fs::path& dir, const std::string& argv0, const std::vector<std::string>& args)
      : dir_(dir) {
    int ends[2];
    // Close-on-exec keeps the two original ends out of the program. The copy that dup2 makes on
    // descriptor 1 does not inherit the flag, so it stays open as standard output.
    if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    // The alarm set first in the child survives execv. It bounds the waits in handles_sigterm,
    // stop and the destructor, which have no time limit of their own.
    if (pid_ == 0) {
      ::alarm(120);
      // This has to come before err.txt is opened and the program is started, as both names are
      // relative to dir.
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      ::dup2(::open("/dev/null", O_RDONLY), 0);
      ::dup2(ends[1], 1);
      ::dup2(::open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
      // argv[0] is the path as given, so the program sees the name it was started by; the resume
      // tests expect that name in the printed command.
      std::vector<char*> argv{const_cast<char*>(argv0.c_str())};
      for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(argv0.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(ends[1]);
    // The parent's write end has just been closed. Were it still open, reading would never come to
    // an end, even after the child had gone.
    out_fd_ = ends[0];
  }
  ~started_run() {
    // Closing comes before waiting: a child blocked on a full pipe then gets SIGPIPE or a write
    // error instead of holding up waitpid until its alarm.
    if (out_fd_ >= 0) ::close(out_fd_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  // Readiness: the first bytes of standard output; the pipe then holds the run back.
  bool first_output() { return read_once() > 0; }

  // Readiness: the stop handlers are in place (SIGTERM's bit in SigCgt).
  bool handles_sigterm() const {
    // The file is opened anew on each pass, since its text is a snapshot. The loop ends when the
    // handler shows up, or when the child is a zombie or has no status file.
    for (;;) {
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      std::string line;
      // Stays false when the file cannot be opened or has no State line, so a vanished process
      // ends the loop as a zombie does.
      bool running = false;
      while (std::getline(status, line)) {
        if (line.starts_with("State:")) running = line.find('Z') == std::string::npos;
        if (line.starts_with("SigCgt:")) {
          // Signal s is bit s-1 of the hexadecimal mask: SIGTERM is 15, so bit 14, or 0x4000. The
          // 7 skips "SigCgt:", and stoull passes over the tab after it.
          if ((std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1) return true;
        }
      }
      if (!running) return false;
      std::this_thread::yield();
    }
  }

  // Sends SIGTERM, reads standard output to its end and returns the exit status.
  int stop() {
    ::kill(pid_, SIGTERM);
    // The pipe is drained before the wait. A child blocked on a full pipe could not finish while
    // the parent sat in waitpid.
    while (read_once() > 0) {
    }
    int wait_status = 0;
    ::waitpid(pid_, &wait_status, 0);
    // The child is reaped now and its number may be reused, so the destructor must not wait for it
    // again.
    pid_ = -1;
    // An exit with status 143 and a death by SIGTERM both come back as 143 (128 + 15); the stop
    // message in err() is what tells them apart.
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  }

  // Holds what has been read so far, which is the whole output only once stop() has returned.
  const std::string& out() const { return out_; }
  std::string err() const { return read_file(dir_ / "err.txt"); }

 private:
  // Blocks until there is data or the last write end is closed. It returns 0 at the end and -1 on
  // an error, and callers stop on both.
  ssize_t read_once() {
    char buffer[65536];
    const ssize_t got = ::read(out_fd_, buffer, sizeof buffer);
    if (got > 0) out_.append(buffer, static_cast<std::size_t>(got));
    return got;
  }

  fs::path dir_;
  // Set back to -1 once stop() has reaped the child.
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string out_;
};

// The command after "resume with: " in a stop message.
std::string resume_command(const std::string& err) {
  const std::size_t at = err.find("; resume with: ");
  if (at == std::string::npos || !err.ends_with("\n")) return "";
  // The marker is 15 characters long, and one more is taken off for the final line feed. For "x;
  // resume with: ls\n", 19 characters with the marker at 1, the length is 19-1-16 = 2, giving
  // "ls".
  return err.substr(at + 15, err.size() - at - 16);
}

// The program as a user started it: by a relative path, through a directory whose name a
// shell must be given in quotes.
const std::string started_as = "bin dir/dmcheck";

void place_program(const scratch_dir& dir) {
  fs::create_directory(dir / "bin dir");
  // A link lets the built program be started under the quoted name without being copied.
  fs::create_symlink(binary, dir / started_as);
}

// Keeps the order of the text and drops the line feeds. A line is added once for each prefix it
// matches, so no prefix should be the start of another.
std::vector<std::string> lines_starting(const std::string& text,
                                        const std::vector<std::string>& prefixes) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    for (const auto& prefix : prefixes) {
      if (line.starts_with(prefix)) lines.push_back(line);
    }
  }
  return lines;
}

std::uint64_t terms_in_summary(const std::string& out) {
  std::vector<std::string> parts;
  // The parts count from 0 with {line} included, so part 1 is the seconds and part 2 the terms.
  // Without a summary the result is 0, which makes the caller's sum come out wrong and the test
  // fail.
  return has_line_shaped(out, "{line}completed in {n} seconds.  {n} terms tested{line}", &parts)
             ? std::stoull(parts[2])
             : 0;
}

// Stopped and resumed with the printed command as a shell runs it, a list run prints and
// logs exactly what one whole run does: the same terms, in the same way, each find once.
TEST(ResumeCommand, ListRunGoesOnWithItsOptions) {
  scratch_dir dir;
  place_program(dir);
  std::string list;
  constexpr int lines = 300000;
  for (int i = 0; i < lines; ++i) {
    // The factor stands on six lines: i = 7, 50007 and so on up to 250007. The other terms cannot
    // divide: with k = 4i+2, 2*k*(2^13-1)+1 leaves 5 modulo 8, while each divisor of 2 to an odd
    // power less 1 leaves 1 or 7.
    const std::uint64_t k = i % 50000 == 7 ? 20644229 : 4 * i + 2;  // a factor of MM13
    list += "2*" + std::to_string(k) + "*(2^13-1)+1\n";
  }
  // The apostrophe and blanks in the name make the printed command depend on correct shell
  // quoting.
  write_file(dir / "it's a list.txt", list);
  scratch_dir whole;
  write_file(whole / "list.txt", list);
  const auto expected = run_in(whole.path(), binary, {"--engine", "reference", "list.txt"});
  ASSERT_EQ(expected.status, 0);

  started_run run(dir.path(), started_as, {"--engine", "reference", "-t", "1", "it's a list.txt"});
  // From here nothing reads the pipe until stop() is called. The testing lines come to megabytes,
  // far more than a pipe holds by default, so the run blocks partway through the list.
  ASSERT_TRUE(run.first_output());
  ASSERT_EQ(run.stop(), 128 + SIGTERM) << run.err();
  const std::string command = resume_command(run.err());
  EXPECT_TRUE(
      command.ends_with(" -- 'it'\\''s a list.txt' | 'bin dir/dmcheck' --engine reference -t 1 -"))
      << run.err();
  const auto resumed = run_in(dir.path(), "/bin/sh", {"-c", command});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  const std::vector<std::string> kinds{"testing ", "Found "};
  std::vector<std::string> joined = lines_starting(run.out(), kinds);
  // A run that had reached the end would give at least one testing line per input line, and
  // resuming it would prove nothing.
  ASSERT_LT(joined.size(), static_cast<std::size_t>(lines)) << "nothing was left to resume";
  const auto rest = lines_starting(resumed.out, kinds);
  joined.insert(joined.end(), rest.begin(), rest.end());
  // Only testing and find lines are compared, as the header and the summary belong to each run and
  // not to the list.
  EXPECT_EQ(joined, lines_starting(expected.out, kinds));
  EXPECT_EQ(read_file(dir / "dm_factors.txt"), read_file(whole / "dm_factors.txt"));
}

// -q too: the resumed run prints no testing lines, and the two runs test the list once.
TEST(ResumeCommand, QuietListRunStaysQuiet) {
  scratch_dir dir;
  place_program(dir);
  std::string list;
  constexpr int lines = 150;  // at n = 2500 the reference engine takes milliseconds a term
  for (int i = 0; i < lines; ++i) list += "2*" + std::to_string(4 * i + 2) + "*(2^2500-1)+1\n";
  write_file(dir / "list.txt", list);
  started_run run(dir.path(), started_as, {"-q", "--engine", "reference", "-t", "1", "list.txt"});
  // With -q there is no testing line to wait for. A SIGTERM sent before the handler is installed
  // would kill the program without a stop message.
  ASSERT_TRUE(run.handles_sigterm());
  ASSERT_EQ(run.stop(), 128 + SIGTERM) << run.err();
  std::vector<std::string> match;
  const std::string err = run.err();
  ASSERT_TRUE(matches_shape(err,
                            "dmcheck: interrupted by SIGTERM: {n} input lines fully processed, {n} "
                            "terms tested, 0 factors found; resume with: tail -n +{n} -- list.txt "
                            "| 'bin dir/dmcheck' -q --engine reference -t 1 -\n",
                            &match))
      << err;
  // tail -n +N starts at line N, counted from 1: after 40 processed lines the command must say
  // +41. One less would test a term twice, one more would skip one.
  EXPECT_EQ(std::stoull(match[2]), std::stoull(match[0]) + 1);
  const auto resumed = run_in(dir.path(), "/bin/sh", {"-c", resume_command(err)});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.out.find("testing "), std::string::npos) << resumed.out;
  // Terms tested before the stop and after it must add up to the 150 lines, so none is lost or
  // repeated.
  EXPECT_EQ(std::stoull(match[1]) + terms_in_summary(resumed.out), lines) << resumed.out;
}

// A stopped --print-candidates run (a part of a range, so --part must not cut the rest
// again) resumes printing the candidates it had not printed, and nothing else: no search,
// no checkpoint, no record, no log.
TEST(ResumeCommand, PrintCandidatesRunResumesPrinting) {
  const std::vector<std::string> args{"search",
                                      "31",
                                      "1",
                                      "3e7",
                                      "--part",
                                      "2/3",
                                      "--sieve-limit",
                                      "2^20",
                                      "-t",
                                      "2",
                                      "--print-candidates"};
  scratch_dir whole;
  const auto expected = run_in(whole.path(), binary, args);
  ASSERT_EQ(expected.status, 0) << expected.err;
  // More than 1 MiB of output cannot fit in a pipe of the default size, so the run below is still
  // blocked in its printing when the signal comes.
  ASSERT_GT(expected.out.size(), 1u << 20);

  scratch_dir dir;
  place_program(dir);
  started_run run(dir.path(), started_as, args);
  ASSERT_TRUE(run.first_output());
  ASSERT_EQ(run.stop(), 128 + SIGTERM) << run.err();
  const std::string command = resume_command(run.err());
  // Only the start is fixed: the range that follows depends on how far the run had got.
  EXPECT_TRUE(command.starts_with("'bin dir/dmcheck' search 31 ")) << run.err();
  const auto resumed = run_in(dir.path(), "/bin/sh", {"-c", command});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.err, "");
  ASSERT_LT(run.out().size(), expected.out.size()) << "nothing was left to resume";
  // Compared inside EXPECT_TRUE, so that a difference prints the command and not megabytes of
  // candidates. The plain joining also demands that the cut falls between whole lines or is taken
  // up exactly where it was.
  EXPECT_TRUE(run.out() + resumed.out == expected.out) << command;
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    files.insert(entry.path().filename().string());
  }
  // The link's directory and the first run's standard error are all that may be there; a
  // checkpoint, record or log would show up as a further name.
  EXPECT_EQ(files, (std::set<std::string>{"bin dir", "err.txt"}));
}

// With a checkpoint the command is the same command line, the program named as it was
// started; run by a shell it goes on from the checkpoint and completes the range.
TEST(ResumeCommand, CheckpointedSearchResumesFromItsCheckpoint) {
  scratch_dir dir;
  place_program(dir);
  const std::vector<std::string> args{
      "search",    "31",           "1",         "1e8", "--engine",
      "reference", "-t",           "2",         "-q",  "--sieve-limit",
      "65536",     "--checkpoint", "my run.ckp"};
  started_run run(dir.path(), started_as, args);
  // Again -q leaves nothing on standard output to wait for, so the handler is the sign of
  // readiness.
  ASSERT_TRUE(run.handles_sigterm());
  ASSERT_EQ(run.stop(), 128 + SIGTERM) << run.err();
  const std::string command = resume_command(run.err());
  EXPECT_EQ(command,
            "'bin dir/dmcheck' search 31 1 1e8 --engine reference -t 2 -q --sieve-limit 65536 "
            "--checkpoint 'my run.ckp'")
      << run.err();
  const auto resumed = run_in(dir.path(), "/bin/sh", {"-c", command});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  // The resumed run must report the whole range from 1, not just the part it searched itself; 1e8
  // is printed in full as the excluded upper end.
  const auto last = lines_starting(resumed.out, {"Search of"});
  ASSERT_EQ(last.size(), 1u) << resumed.out;
  EXPECT_TRUE(matches_shape(last[0],
                            "Search of 2^(2^31-1)-1 for k in [1, 100000000) completed in {n} "
                            "seconds.  {n} candidates tested.   2 factors found"))
      << last[0];
  // Collected in a set because a find may be printed by both runs. The two expected values are the
  // factors from the n = 31 example list that lie below 1e8.
  const auto finds = lines_starting(run.out() + resumed.out, {"Found factor"});
  EXPECT_EQ(std::set<std::string>(finds.begin(), finds.end()),
            (std::set<std::string>{"Found factor 2*68745*(2^31-1)+1 of 2^(2^31-1)-1",
                                   "Found factor 2*20269004*(2^31-1)+1 of 2^(2^31-1)-1"}));
  EXPECT_TRUE(fs::exists(dir / "dm_results.jsonl"));
  // A completed search leaves its result record but no checkpoint, so the same command run again
  // would not pick up an old state.
  EXPECT_FALSE(fs::exists(dir / "my run.ckp"));
}

}  // namespace
}  // namespace dmcheck::testing
