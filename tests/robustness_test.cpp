// Robustness of the whole program, each case a run of the built binary in a scratch directory:
// bad input at scale, file and stream faults, interruptions by signals, and concurrent runs
// sharing one factor log.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "run_binary.hpp"

extern char** environ;

namespace dmcheck::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

const std::string binary = DMCHECK_BINARY;

// Exit status of a child that could not take on another user's identity (dmcheck never uses it).
constexpr int cannot_change_user = 125;
constexpr uid_t nobody = 65534;

// Peak resident memory allowed for any run over bad input, whatever the list's size (measured
// here: 4 to 7 MiB on one thread, up to 13 MiB on eight). A run that held a whole line or list
// in memory would need more for the 96 MiB line of NUL bytes.
constexpr long memory_limit_kib = 64 * 1024;

// A sanitizer's shadow memory and quarantine of freed blocks (256 MiB by default) say
// nothing about the program's own use: the bound is checked in plain builds only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool memory_is_measurable = false;
#else
constexpr bool memory_is_measurable = true;
#endif

// ---------------------------------------------------------------------------------------
// Running the binary

struct child_io {
  std::string in = "/dev/null";  // standard input: a path (a directory too)
  int in_fd = -1;                // or this descriptor (a pipe's read end)
  bool close_in = false;         // or closed
  std::string out = "out.txt";   // standard output: a path relative to the directory
  int out_fd = -1;               // or this descriptor (a pipe's write end)
  bool close_out = false;        // or closed
  std::string err = "err.txt";
  bool as_nobody = false;  // run as user nobody (root ignores file and directory permissions)
  std::vector<std::string> path_prefix;  // directories put first on PATH
};

struct outcome {
  bool exited = false;  // ended by exit(), with code
  int code = -1;
  int signal = 0;          // else the signal that killed it
  bool timed_out = false;  // killed by the test at its time limit
  long peak_rss_kib = 0;
};

std::ostream& operator<<(std::ostream& os, const outcome& o) {
  if (o.timed_out) return os << "no end within the time limit (killed)";
  if (o.exited) return os << "exit status " << o.code << ", peak RSS " << o.peak_rss_kib << " KiB";
  return os << "killed by signal " << o.signal << " (" << strsignal(o.signal) << ")";
}

// One run of a program in dir; killed and reaped by the destructor if still going.
class process {
 public:
  process(const fs::path& dir, const std::vector<std::string>& argv, const child_io& io) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("PATH=")) continue;
      env_text.emplace_back(*e);
    }
    std::string path = "PATH=";
    for (const auto& dir_first : io.path_prefix) path += dir_first + ":";
    const char* old_path = std::getenv("PATH");
    path += old_path != nullptr ? old_path : "/usr/bin:/bin";
    env_text.push_back(path);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    const std::string in = io.in;
    const std::string out = (dir / io.out).string();
    const std::string err = (dir / io.err).string();

    pid_ = ::fork();
    if (pid_ != 0) return;
    // The child: a clean signal state, so that what dmcheck does with SIGPIPE, SIGINT and
    // SIGTERM is its own doing, not inherited from the test.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGPIPE, SIGINT, SIGTERM}) ::signal(s, SIG_DFL);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    // Every stream is set up before any is closed, so that no open takes a closed one's number.
    const int in_fd = io.in_fd >= 0 ? io.in_fd : ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    if (in_fd < 0 || ::dup2(in_fd, STDIN_FILENO) < 0) ::_exit(127);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err_fd < 0 || ::dup2(err_fd, STDERR_FILENO) < 0) ::_exit(127);
    const int out_fd = io.out_fd >= 0
                           ? io.out_fd
                           : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_fd < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0) ::_exit(127);
    if (io.close_in) ::close(STDIN_FILENO);
    if (io.close_out) ::close(STDOUT_FILENO);
    if (io.as_nobody &&
        (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) {
      ::_exit(cannot_change_user);
    }
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }

  ~process() {
    if (!done_) {
      ::kill(pid_, SIGKILL);
      reap(0);
    }
  }
  process(const process&) = delete;
  process& operator=(const process&) = delete;

  bool running() { return !done_ && !reap(WNOHANG); }

  void send(int signal_number) { ::kill(pid_, signal_number); }

  // Waits for the end, killing the child when it has not come within limit.
  outcome wait(clock_type::duration limit = 60s) {
    const auto deadline = clock_type::now() + limit;
    while (!done_ && !reap(WNOHANG)) {
      if (clock_type::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        reap(0);
        done_->timed_out = true;
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    return *done_;
  }

 private:
  bool reap(int flags) {
    int wait_status = 0;
    rusage usage{};
    if (::wait4(pid_, &wait_status, flags, &usage) != pid_) return false;
    outcome o;
    o.exited = WIFEXITED(wait_status);
    o.code = o.exited ? WEXITSTATUS(wait_status) : -1;
    o.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
    o.peak_rss_kib = usage.ru_maxrss;
    done_ = o;
    return true;
  }

  pid_t pid_ = -1;
  std::optional<outcome> done_;
};

std::vector<std::string> dmcheck_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

outcome run_dmcheck(const scratch_dir& dir, const std::vector<std::string>& args,
                    const child_io& io = {}, clock_type::duration limit = 60s) {
  std::vector<std::string> argv = dmcheck_argv(args);
  if (io.as_nobody) {
    // The build tree may lie below a directory that nobody cannot enter (a clone in a
    // private temporary directory): run a copy from the scratch directory instead.
    const fs::path copy = dir / ".dmcheck";
    fs::copy_file(argv[0], copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms(0755));
    argv[0] = copy.string();
  }
  process p(dir.path(), argv, io);
  return p.wait(limit);
}

// Polls until ready() holds or the child ends; false when it ended first or 20 s passed.
template <typename Ready>
bool wait_while_running(process& p, Ready&& ready) {
  const auto deadline = clock_type::now() + 20s;
  while (clock_type::now() < deadline) {
    if (ready()) return true;
    if (!p.running()) return false;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

std::uint64_t size_of(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

// Writes a list through a small buffer: the largest here are 96 MiB.
class file_writer {
 public:
  explicit file_writer(const fs::path& path) : file_(std::fopen(path.c_str(), "wb")) {
    if (file_ == nullptr) std::abort();
  }
  ~file_writer() { std::fclose(file_); }
  file_writer(const file_writer&) = delete;
  file_writer& operator=(const file_writer&) = delete;

  void put(std::string_view text) { std::fwrite(text.data(), 1, text.size(), file_); }
  void fill(char c, std::size_t count) {
    const std::string block(1 << 16, c);
    for (; count > block.size(); count -= block.size()) put(block);
    put(std::string_view(block).substr(0, count));
  }

 private:
  std::FILE* file_;
};

// ---------------------------------------------------------------------------------------
// What the program prints

std::string term(std::uint64_t k, std::uint32_t n) {
  return "2*" + std::to_string(k) + "*(2^" + std::to_string(n) + "-1)+1";
}

std::string header(std::uint32_t n) {
  return "Testing terms to see if they divide 2^(2^" + std::to_string(n) + "-1)-1\n";
}

std::string found(std::uint64_t k, std::uint32_t n) {
  return "Found factor " + term(k, n) + " of 2^(2^" + std::to_string(n) + "-1)-1\n";
}

std::string testing(std::uint64_t k) {
  return "testing " + std::to_string(k) + "\n";
}

// The elapsed seconds, the one thing that varies from run to run, are written as S.
std::string summary(std::uint64_t terms, std::uint64_t factors) {
  return "Double-Mersenne divisibility checking completed in S seconds.  " + std::to_string(terms) +
         " terms tested.   " + std::to_string(factors) + " factors found";
}

std::string with_seconds_as_s(std::string out) {
  const std::string before = "checking completed in ";
  const std::size_t at = out.rfind(before);
  if (at == std::string::npos) return out;
  const std::size_t digits = at + before.size();
  std::size_t end = digits;
  while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
  if (end > digits) out.replace(digits, end - digits, "S");
  return out;
}

std::string not_parsed(const std::string& line) {
  return "Could not parse line " + line + " from input file";
}

const std::string mixed_n = "Input file has mixed n\n";

// The log's text, or "<none>" when no log was created.
std::string log_of(const scratch_dir& dir) {
  return fs::exists(dir / "dm_factors.txt") ? read_file(dir / "dm_factors.txt") : "<none>";
}

// Standard output cut into its parts.
struct transcript {
  std::optional<std::uint32_t> n;     // from the header
  std::vector<std::uint64_t> tested;  // the k of each "testing" line
  std::vector<std::string> finds;     // each "Found factor" line, with its line feed
  std::string tail;                   // what follows the last of those lines
  std::string problem;                // why the text is not a well-formed transcript
};

transcript parse_transcript(const std::string& out) {
  transcript t;
  std::size_t pos = 0;
  auto line_at = [&](std::size_t from) -> std::string_view {
    const std::size_t end = out.find('\n', from);
    if (end == std::string::npos) return {};
    return std::string_view(out).substr(from, end + 1 - from);
  };
  const std::string header_start = "Testing terms to see if they divide 2^(2^";
  if (out.compare(0, header_start.size(), header_start) == 0) {
    const std::string_view line = line_at(0);
    std::uint32_t n = 0;
    if (line.empty() ||
        std::sscanf(std::string(line).c_str(), "Testing terms to see if they divide 2^(2^%u-1)-1\n",
                    &n) != 1 ||
        std::string(line) != header(n)) {
      t.problem = "malformed header";
      return t;
    }
    t.n = n;
    pos = line.size();
  }
  for (;;) {
    const std::string_view line = line_at(pos);
    if (line.starts_with("testing ")) {
      std::uint64_t k = 0;
      const std::string digits(line.substr(8, line.size() - 9));
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
          digits.size() > 20 || std::to_string(k = std::stoull(digits)) != digits) {
        t.problem = "malformed testing line: " + std::string(line);
        return t;
      }
      t.tested.push_back(k);
    } else if (line.starts_with("Found factor ")) {
      if (t.tested.empty() || !t.n || std::string(line) != found(t.tested.back(), *t.n)) {
        t.problem = "find that is not the term just tested: " + std::string(line);
        return t;
      }
      t.finds.emplace_back(line);
    } else {
      break;
    }
    pos += line.size();
  }
  t.tail = out.substr(pos);
  if (!t.tested.empty() && !t.n) t.problem = "terms tested without a header";
  return t;
}

// Each line of a factor log, checked to be a whole record.
std::vector<std::string> log_records(const std::string& log, std::string& problem) {
  static const std::regex record(
      "Found factor 2\\*([0-9]+)\\*\\(2\\^([0-9]+)-1\\)\\+1 of "
      "2\\^\\(2\\^([0-9]+)-1\\)-1\n");
  std::vector<std::string> records;
  std::size_t pos = 0;
  while (pos < log.size()) {
    const std::size_t end = log.find('\n', pos);
    const std::string line =
        log.substr(pos, end == std::string::npos ? std::string::npos : end + 1 - pos);
    std::smatch match;
    if (!std::regex_match(line, match, record) || match[2] != match[3]) {
      problem = "not a whole record: '" + line + "'";
      return records;
    }
    records.push_back(line);
    pos += line.size();
  }
  return records;
}

// ---------------------------------------------------------------------------------------
// 1. Bad input at scale

struct scale_case {
  const char* name;
  void (*write)(file_writer&);
  int status;
  std::string out;  // exact, with the summary's seconds as S
  std::string log;  // exact; "<none>" when no log may be created
  const char* engine = "auto";
};

constexpr std::size_t twenty_mb = 20'000'000;

const std::string find_1 = found(1, 2);

std::vector<scale_case> scale_cases() {
  const std::string x999(999, 'x');
  return {
      // The first read is a term (a find); the second, 999 bytes of junk, is malformed.
      {"TermThenTwentyMegabytesOfJunk",
       [](file_writer& w) {
         w.put(term(1, 2));
         w.fill('x', twenty_mb - 13);
         w.put("\n");
       },
       4, header(2) + testing(1) + find_1 + not_parsed(x999), find_1},
      {"TwentyMegabyteMultiplier",
       [](file_writer& w) {
         w.put("2*");
         w.fill('9', twenty_mb);
         w.put("*(2^2-1)+1\n");
       },
       4, not_parsed("2*" + std::string(997, '9')), "<none>"},
      {"TwentyMegabytesOfDigits",
       [](file_writer& w) {
         for (std::size_t i = 0; i < twenty_mb / 10; ++i) w.put("1234567890");
         w.put("\n");
       },
       4,
       [] {
         std::string digits;
         while (digits.size() < 999) digits += "1234567890";
         return not_parsed(digits.substr(0, 999));
       }(),
       "<none>"},
      // One line of 20000 reads, each starting with a term: cut into chunks mid-line.
      {"TwentyThousandTermsInOneLine",
       [](file_writer& w) {
         for (std::uint64_t i = 0; i < 20000; ++i) {
           const std::string t = term(i % 1000 == 0 ? 1 : i + 2, 2);
           w.put(t);
           if (i + 1 < 20000) w.fill(' ', 999 - t.size());
         }
         w.put("\n");
       },
       0,
       [] {
         std::string out = header(2);
         for (std::uint64_t i = 0; i < 20000; ++i) {
           out += testing(i % 1000 == 0 ? 1 : i + 2);
           if (i % 1000 == 0) out += find_1;
         }
         return out + summary(20000, 20);
       }(),
       [] {
         std::string log;
         for (int i = 0; i < 20; ++i) log += find_1;
         return log;
       }()},
      {"MillionBlankLines",
       [](file_writer& w) {
         // Every kind of blank line: a line feed, a carriage return or a NUL first.
         const std::string_view blanks[] = {"\n", "\r\n", "\r2*1*(2^2-1)+1\n",
                                            std::string_view("\0"
                                                             "2*1*(2^2-1)+1\n",
                                                             15)};
         for (int i = 0; i < 1'000'000; ++i) w.put(blanks[i % 4]);
       },
       0, summary(0, 0), "<none>"},
      {"MillionBlankLinesThenATerm",
       [](file_writer& w) {
         w.fill('\n', 1'000'000);
         w.put(term(1, 2) + "\n");
       },
       0, header(2) + testing(1) + find_1 + summary(1, 1), find_1},
      // Every 999-byte read starts with NUL and is blank: the whole 96 MiB is read.
      {"NinetySixMebibytesOfNulBytes", [](file_writer& w) { w.fill('\0', 96u << 20); }, 0,
       summary(0, 0), "<none>"},
      // A stop with more input behind it than the batches in flight hold: on several threads
      // such a run once never ended (the reader waited for a batch slot that the writer, done
      // at the stop, no longer gave back), and a first signal did not end it either.
      {"MalformedLineBeforeTwentyMegabytesOfTerms",
       [](file_writer& w) {
         w.put(term(1, 2) + "\nfoo\n");
         for (std::uint64_t i = 0; i < twenty_mb / 15; ++i) w.put(term(1000 + i, 2) + "\n");
       },
       4, header(2) + testing(1) + find_1 + not_parsed("foo\n"), find_1},
      {"MixedExponentBeforeTwentyMegabytesOfTerms",
       [](file_writer& w) {
         w.put(term(1, 2) + "\n" + term(9, 3) + "\n");
         for (std::uint64_t i = 0; i < twenty_mb / 15; ++i) w.put(term(1000 + i, 2) + "\n");
       },
       4, header(2) + testing(1) + find_1 + mixed_n, find_1},
      // The same with batches of 4 KiB (128 terms at n = 300 on the reference engine): 600 KB
      // behind the stop are more than the batches in flight on eight threads, whatever the
      // fast engines' batch sizes.
      {"MalformedLineBeforeMoreThanTheReadAhead",
       [](file_writer& w) {
         w.put(term(3, 300) + "\nfoo\n");
         for (std::uint64_t i = 0; i < 30000; ++i) w.put(term(7 + 4 * i, 300) + "\n");
       },
       4, header(300) + testing(3) + not_parsed("foo\n"), "<none>", "reference"},
      {"MixedExponentBeforeMoreThanTheReadAhead",
       [](file_writer& w) {
         w.put(term(3, 300) + "\n" + term(3, 301) + "\n");
         for (std::uint64_t i = 0; i < 30000; ++i) w.put(term(7 + 4 * i, 300) + "\n");
       },
       4, header(300) + testing(3) + mixed_n, "<none>", "reference"},
      // NUL bytes: a line starting with one is blank; elsewhere the parse sees only what
      // precedes it, and so does the message.
      {"NulFirstByteIsBlank",
       [](file_writer& w) { w.put(std::string("\0", 1) + term(1, 2) + "\n" + term(2, 2) + "\n"); },
       0, header(2) + testing(2) + summary(1, 0), "<none>"},
      {"NulDirectlyAfterPrefix",
       [](file_writer& w) { w.put(std::string("2*\0", 3) + "1*(2^2-1)+1\n"); }, 4, not_parsed("2*"),
       "<none>"},
      {"NulInsideMultiplier",
       [](file_writer& w) { w.put(term(1, 2) + "\n" + std::string("2*1\0", 4) + "2*(2^2-1)+1\n"); },
       4, header(2) + testing(1) + find_1 + not_parsed("2*1"), find_1},
      {"NulBeforeExponent", [](file_writer& w) { w.put(std::string("2*1*(2^\0", 8) + "2-1)+1\n"); },
       4, not_parsed("2*1*(2^"), "<none>"},
      {"NulAfterExponentIsNotExamined",
       [](file_writer& w) { w.put(std::string("2*1*(2^2\0", 9) + "-1)+1\n"); }, 0,
       header(2) + testing(1) + find_1 + summary(1, 1), find_1},
      {"NulStartsTheSecondReadOfALine",
       [](file_writer& w) {
         std::string line = term(1, 2);
         line.resize(999, ' ');
         w.put(line + std::string("\0junk\n", 6));
       },
       0, header(2) + testing(1) + find_1 + summary(1, 1), find_1},
      // The fields' limits, and a minus sign, which negates modulo the field.
      {"MultiplierAtItsLimit", [](file_writer& w) { w.put(term(18446744073709551615u, 2) + "\n"); },
       0, header(2) + testing(18446744073709551615u) + summary(1, 0), "<none>"},
      {"MultiplierAtItsLimitAfterThirtyZeros",
       [](file_writer& w) {
         w.put("2*" + std::string(30, '0') + "18446744073709551615*(2^2-1)+1\n");
       },
       0, header(2) + testing(18446744073709551615u) + summary(1, 0), "<none>"},
      {"MultiplierPastItsLimit",
       [](file_writer& w) { w.put(term(1, 2) + "\n2*18446744073709551616*(2^2-1)+1\n"); }, 4,
       header(2) + testing(1) + find_1 + not_parsed("2*18446744073709551616*(2^2-1)+1\n"), find_1},
      {"MultiplierMinusOne", [](file_writer& w) { w.put("2*-1*(2^2-1)+1\n"); }, 0,
       header(2) + testing(18446744073709551615u) + summary(1, 0), "<none>"},
      {"MultiplierNegatedToOne",
       [](file_writer& w) { w.put("2*-18446744073709551615*(2^2-1)+1\n"); }, 0,
       header(2) + testing(1) + find_1 + summary(1, 1), find_1},
      {"NegativeMultiplierPastItsLimit",
       [](file_writer& w) { w.put("2*-18446744073709551616*(2^2-1)+1\n"); }, 4,
       not_parsed("2*-18446744073709551616*(2^2-1)+1\n"), "<none>"},
      {"MultiplierOfTwentyThreeDigits",
       [](file_writer& w) { w.put("2*99999999999999999999999*(2^2-1)+1\n"); }, 4,
       not_parsed("2*99999999999999999999999*(2^2-1)+1\n"), "<none>"},
      // An exponent of 2^32-1 is a term (of another exponent than the first), 2^32 is not.
      {"ExponentAtItsLimit",
       [](file_writer& w) { w.put(term(1, 2) + "\n2*1*(2^4294967295-1)+1\n"); }, 4,
       header(2) + testing(1) + find_1 + mixed_n, find_1},
      {"ExponentPastItsLimit",
       [](file_writer& w) { w.put(term(1, 2) + "\n2*1*(2^4294967296-1)+1\n"); }, 4,
       header(2) + testing(1) + find_1 + not_parsed("2*1*(2^4294967296-1)+1\n"), find_1},
      {"ExponentMinusOne", [](file_writer& w) { w.put(term(1, 2) + "\n2*1*(2^-1-1)+1\n"); }, 4,
       header(2) + testing(1) + find_1 + mixed_n, find_1},
      {"ExponentNegatedToTwo",
       [](file_writer& w) { w.put(term(1, 2) + "\n2*1*(2^-4294967294-1)+1\n"); }, 0,
       header(2) + testing(1) + find_1 + testing(1) + find_1 + summary(2, 2), find_1 + find_1},
      {"ExponentOfTwentyThreeDigits",
       [](file_writer& w) { w.put(term(1, 2) + "\n2*1*(2^99999999999999999999999-1)+1\n"); }, 4,
       header(2) + testing(1) + find_1 + not_parsed("2*1*(2^99999999999999999999999-1)+1\n"),
       find_1},
  };
}

struct scale_run {
  scale_case c;
  std::string threads;
};

void PrintTo(const scale_run& r, std::ostream* os) {
  *os << r.c.name << " with " << r.threads << " threads";
}

std::vector<scale_run> scale_runs() {
  std::vector<scale_run> runs;
  for (const auto& c : scale_cases()) {
    runs.push_back({c, "1"});
    runs.push_back({c, "8"});
  }
  return runs;
}

class BadInput : public ::testing::TestWithParam<scale_run> {};

TEST_P(BadInput, ExactOutcomeInBoundedMemory) {
  const auto& [c, threads] = GetParam();
  scratch_dir dir;
  {
    file_writer list(dir / "list.txt");
    c.write(list);
  }
  const outcome result =
      run_dmcheck(dir, {"--engine", c.engine, "-t", threads, "list.txt"}, {}, 30s);
  ASSERT_TRUE(result.exited) << result;
  EXPECT_EQ(result.code, c.status);
  EXPECT_EQ(with_seconds_as_s(read_file(dir / "out.txt")), c.out);
  EXPECT_EQ(read_file(dir / "err.txt"), "");
  EXPECT_EQ(log_of(dir), c.log);
  if (memory_is_measurable) {
    EXPECT_LT(result.peak_rss_kib, memory_limit_kib);
  }
}

INSTANTIATE_TEST_SUITE_P(Lists, BadInput, ::testing::ValuesIn(scale_runs()), [](const auto& info) {
  return std::string(info.param.c.name) + "_t" + info.param.threads;
});

// Random bytes and mangled lists: whatever the bytes, the run ends by itself with 0 or 4, says
// nothing on standard error, prints a well-formed transcript whose finds are exactly the
// terms that divide, and does the same with one thread as with eight.
enum class noise { raw_bytes, mangled_terms };

struct noise_case {
  const char* name;
  noise kind;
  std::uint64_t seed;
};

void PrintTo(const noise_case& c, std::ostream* os) {
  *os << c.name;
}

void write_noise(const noise_case& c, file_writer& w) {
  std::mt19937_64 random(c.seed);
  if (c.kind == noise::raw_bytes) {
    std::string block(1 << 16, '\0');
    for (int i = 0; i < 64; ++i) {  // 4 MiB
      for (char& byte : block) byte = static_cast<char>(random());
      w.put(block);
    }
    return;
  }
  // Mostly terms at n = 2 in the forms a parse must accept, some blank lines of every kind, and
  // now and then (one line in a thousand) a line with one byte changed, which may or may not
  // still be a term.
  const std::string_view alphabet("0123456789*()^+- \t\r\n\v\f2x\0", 26);
  for (int line = 0; line < 200000; ++line) {
    const unsigned roll = static_cast<unsigned>(random() % 10000);
    std::string text;
    if (roll < 300) {
      const char* blanks[] = {"\n", "\r\n", "\rjunk\n"};
      text = roll < 270 ? blanks[roll % 3] : std::string("\0junk\n", 6);
    } else {
      const std::uint64_t k = random() % 16 == 0 ? 1 : random() >> (random() % 64);
      const char* before_k[] = {"", " ", "+", "\t", "  +", "-"};
      const char* before_n[] = {"", " ", "+"};
      const char* after[] = {"", "junk", " -1)+1", "\r"};
      text = std::string("2*") + before_k[random() % 6] + std::to_string(k) + "*(2^" +
             before_n[random() % 3] + "2-1)+1" + after[random() % 4] + "\n";
      if (roll >= 9990) text[random() % text.size()] = alphabet[random() % alphabet.size()];
    }
    w.put(text);
  }
}

class Noise : public ::testing::TestWithParam<noise_case> {};

TEST_P(Noise, EndsCleanlyWithAWellFormedTranscript) {
  const auto& c = GetParam();
  std::optional<std::string> first_out;
  std::string first_log;
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    scratch_dir dir;
    {
      file_writer list(dir / "list.txt");
      write_noise(c, list);
    }
    const outcome result = run_dmcheck(dir, {"-t", threads, "list.txt"}, {}, 30s);
    ASSERT_TRUE(result.exited) << result;
    EXPECT_TRUE(result.code == 0 || result.code == 4) << result;
    EXPECT_EQ(read_file(dir / "err.txt"), "");
    if (memory_is_measurable) {
      EXPECT_LT(result.peak_rss_kib, memory_limit_kib);
    }
    const std::string out = with_seconds_as_s(read_file(dir / "out.txt"));
    const transcript t = parse_transcript(out);
    EXPECT_EQ(t.problem, "");
    if (result.code == 0) {
      EXPECT_EQ(t.tail, summary(t.tested.size(), t.finds.size()));
    } else {
      EXPECT_TRUE(t.tail == mixed_n || (t.tail.starts_with("Could not parse line ") &&
                                        t.tail.ends_with(" from input file")))
          << t.tail;
    }
    if (t.n == 2u) {
      // At n = 2, 2^3 mod q = 1 for q = 6k+1 only when q = 7, that is k = 1 (k = 0 gives
      // q = 1 and the residue 0).
      std::size_t ones = 0;
      for (std::uint64_t k : t.tested) ones += k == 1;
      EXPECT_EQ(t.finds.size(), ones);
    }
    const std::string log = log_of(dir);
    std::string expected_log;
    for (const auto& f : t.finds) expected_log += f;
    EXPECT_EQ(log, t.finds.empty() ? "<none>" : expected_log);
    if (!first_out) {
      first_out = out;
      first_log = log;
    } else {
      EXPECT_TRUE(out == *first_out) << "output differs from the one-thread run's";
      EXPECT_EQ(log, first_log);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, Noise,
                         ::testing::Values(noise_case{"RawBytes1", noise::raw_bytes, 1},
                                           noise_case{"RawBytes2", noise::raw_bytes, 2},
                                           noise_case{"RawBytes3", noise::raw_bytes, 3},
                                           noise_case{"MangledTerms1", noise::mangled_terms, 1},
                                           noise_case{"MangledTerms2", noise::mangled_terms, 2},
                                           noise_case{"MangledTerms3", noise::mangled_terms, 3},
                                           noise_case{"MangledTerms4", noise::mangled_terms, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// 2. Faults of files and streams

// Five terms at n = 2, three of them the find k = 1.
const std::string three_finds_list = term(1, 2) + "\n" + term(2, 2) + "\n" + term(1, 2) + "\n" +
                                     term(3, 2) + "\n" + term(1, 2) + "\n";
const std::string three_finds_out = header(2) + testing(1) + find_1 + testing(2) + testing(1) +
                                    find_1 + testing(3) + testing(1) + find_1 + summary(5, 3);

bool running_as_root() {
  return ::geteuid() == 0;
}

// Files the child writes, made before a directory is made read-only.
void make_output_files(const scratch_dir& dir) {
  write_file(dir / "out.txt", "");
  write_file(dir / "err.txt", "");
}

struct log_fault {
  const char* name;
  void (*make)(const scratch_dir&);
  const char* reason;
  bool needs_permissions = false;  // only holds for a user other than root
  std::string log_after = "<none>";
};

void PrintTo(const log_fault& f, std::ostream* os) {
  *os << f.name;
}

class LogFault : public ::testing::TestWithParam<log_fault> {};

// Every find is still printed and counted, each lost record is reported with the system's
// reason, the run goes on to its summary, and ends with status 1.
TEST_P(LogFault, FindsArePrintedTheRunGoesOnAndFails) {
  const auto& f = GetParam();
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    scratch_dir dir;
    write_file(dir / "list.txt", three_finds_list);
    make_output_files(dir);
    f.make(dir);
    child_io io;
    io.as_nobody = f.needs_permissions && running_as_root();
    const outcome result = run_dmcheck(dir, {"-t", threads, "list.txt"}, io);
    if (result.exited && result.code == cannot_change_user) {
      GTEST_SKIP() << "cannot run as user nobody here, and root ignores permissions";
    }
    ASSERT_TRUE(result.exited) << result;
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(with_seconds_as_s(read_file(dir / "out.txt")), three_finds_out);
    std::string lost;
    for (int i = 0; i < 3; ++i) {
      lost += "dmcheck: find not saved in factor log 'dm_factors.txt' (" +
              find_1.substr(0, find_1.size() - 1) + "): " + f.reason + "\n";
    }
    EXPECT_EQ(read_file(dir / "err.txt"), lost);
    if (f.log_after != "<none>") {
      EXPECT_EQ(read_file(dir / "dm_factors.txt"), f.log_after);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LogFault,
    ::testing::Values(
        log_fault{"LogIsADirectory",
                  [](const scratch_dir& d) { fs::create_directory(d / "dm_factors.txt"); },
                  "Is a directory"},
        // Opened without blocking: a FIFO nobody reads must not hold the run for ever.
        log_fault{"LogIsAFifoWithoutReader",
                  [](const scratch_dir& d) {
                    if (::mkfifo((d / "dm_factors.txt").c_str(), 0644) != 0) std::abort();
                  },
                  "No such device or address"},
        log_fault{
            "LogIsDevFull",
            [](const scratch_dir& d) { fs::create_symlink("/dev/full", d / "dm_factors.txt"); },
            "No space left on device"},
        log_fault{"LogIsADanglingSymlink",
                  [](const scratch_dir& d) {
                    fs::create_symlink("no-such-directory/dm_factors.txt", d / "dm_factors.txt");
                  },
                  "No such file or directory"},
        // Root creates files in any directory, so this runs as nobody when the suite runs as
        // root.
        log_fault{"LogInAReadOnlyDirectory",
                  [](const scratch_dir& d) { fs::permissions(d.path(), fs::perms(0555)); },
                  "Permission denied", true},
        log_fault{"LogIsAReadOnlyFile",
                  [](const scratch_dir& d) {
                    write_file(d / "dm_factors.txt", "an earlier record\n");
                    fs::permissions(d / "dm_factors.txt", fs::perms(0444));
                    fs::permissions(d.path(), fs::perms(0755));
                  },
                  "Permission denied", true, "an earlier record\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Standard output that cannot be written: status 1 and the system's reason, whatever was to
// be printed, including a run whose only output is its summary or its parse failure.
enum class out_target { dev_full, closed_pipe, closed_descriptor };

struct output_fault {
  std::string name;
  out_target target;
  std::string list;
  std::vector<std::string> options;
};

void PrintTo(const output_fault& f, std::ostream* os) {
  *os << f.name;
}

class OutputFault : public ::testing::TestWithParam<output_fault> {};

TEST_P(OutputFault, FailsWithTheSystemsReason) {
  const auto& f = GetParam();
  scratch_dir dir;
  write_file(dir / "list.txt", f.list);
  child_io io;
  int pipe_ends[2] = {-1, -1};
  const char* reason = "";
  switch (f.target) {
    case out_target::dev_full:
      io.out = "/dev/full";
      reason = "No space left on device";
      break;
    case out_target::closed_pipe:
      ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
      ::close(pipe_ends[0]);
      io.out_fd = pipe_ends[1];
      reason = "Broken pipe";
      break;
    case out_target::closed_descriptor:
      io.close_out = true;
      reason = "Bad file descriptor";
      break;
  }
  std::vector<std::string> args = f.options;
  args.push_back("list.txt");
  outcome result;
  {
    process p(dir.path(), dmcheck_argv(args), io);
    if (pipe_ends[1] >= 0) ::close(pipe_ends[1]);
    result = p.wait();
  }
  ASSERT_TRUE(result.exited) << result;
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(read_file(dir / "err.txt"),
            std::string("dmcheck: cannot write standard output: ") + reason + "\n");
}

std::vector<output_fault> output_faults() {
  struct list_kind {
    const char* name;
    std::string list;
    std::vector<std::string> options;
  };
  const std::vector<list_kind> lists{
      {"Finds", three_finds_list, {}},
      {"OnlyASummary", term(2, 2) + "\n" + term(3, 2) + "\n", {"-q"}},
      {"EmptyList", "", {}},
      {"MalformedLine", "foo\n", {}},
      {"FindsOnEightThreads", three_finds_list, {"-t", "8"}},
  };
  const std::vector<std::pair<const char*, out_target>> targets{
      {"DevFull", out_target::dev_full},
      {"ClosedPipe", out_target::closed_pipe},
      {"ClosedDescriptor", out_target::closed_descriptor}};
  std::vector<output_fault> faults;
  for (const auto& [target_name, target] : targets) {
    for (const auto& l : lists) {
      faults.push_back({std::string(target_name) + "_" + l.name, target, l.list, l.options});
    }
  }
  return faults;
}

INSTANTIATE_TEST_SUITE_P(Faults, OutputFault, ::testing::ValuesIn(output_faults()),
                         [](const auto& info) { return info.param.name; });

// A reader that goes away in the middle of a run.
TEST(OutputFault, PipeClosedMidRunFailsWithBrokenPipe) {
  scratch_dir dir;
  {
    file_writer list(dir / "list.txt");
    for (std::uint64_t i = 0; i < 300000; ++i) list.put(term(4 * i + 3, 300) + "\n");
  }
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  child_io io;
  io.out_fd = pipe_ends[1];
  process p(dir.path(), dmcheck_argv({"--engine", "reference", "-t", "2", "list.txt"}), io);
  ::close(pipe_ends[1]);
  char some[4096];
  ASSERT_GT(::read(pipe_ends[0], some, sizeof some), 0);
  ::close(pipe_ends[0]);
  const outcome result = p.wait();
  ASSERT_TRUE(result.exited) << result;
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(read_file(dir / "err.txt"), "dmcheck: cannot write standard output: Broken pipe\n");
}

struct list_fault {
  const char* name;
  void (*make)(const scratch_dir&, child_io&);
  const char* list_argument;
  std::string err;
  bool needs_permissions = false;
};

void PrintTo(const list_fault& f, std::ostream* os) {
  *os << f.name;
}

class ListFault : public ::testing::TestWithParam<list_fault> {};

TEST_P(ListFault, FailsNamingTheListAndTheSystemsReason) {
  const auto& f = GetParam();
  scratch_dir dir;
  child_io io;
  f.make(dir, io);
  io.as_nobody = f.needs_permissions && running_as_root();
  const outcome result = run_dmcheck(dir, {f.list_argument}, io);
  if (result.exited && result.code == cannot_change_user) {
    GTEST_SKIP() << "cannot run as user nobody here, and root ignores permissions";
  }
  ASSERT_TRUE(result.exited) << result;
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(read_file(dir / "out.txt"), "");
  EXPECT_EQ(read_file(dir / "err.txt"), f.err);
  EXPECT_FALSE(fs::exists(dir / "dm_factors.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ListFault,
    ::testing::Values(
        list_fault{"ListIsADirectory",
                   [](const scratch_dir& d, child_io&) { fs::create_directory(d / "sub"); }, "sub",
                   "dmcheck: cannot read candidate list 'sub': Is a directory\n"},
        list_fault{"ListIsMissing", [](const scratch_dir&, child_io&) {}, "missing.txt",
                   "dmcheck: cannot open candidate list 'missing.txt': No such file or "
                   "directory\n"},
        list_fault{"ListIsUnreadable",
                   [](const scratch_dir& d, child_io&) {
                     write_file(d / "list.txt", three_finds_list);
                     fs::permissions(d / "list.txt", fs::perms::none);
                     fs::permissions(d.path(), fs::perms(0777));
                   },
                   "list.txt",
                   "dmcheck: cannot open candidate list 'list.txt': Permission denied\n", true},
        list_fault{"StandardInputIsADirectory",
                   [](const scratch_dir& d, child_io& io) {
                     fs::create_directory(d / "sub");
                     io.in = (d / "sub").string();
                   },
                   "-", "dmcheck: cannot read candidate list '-': Is a directory\n"},
        // Not the empty list of the /dev/null that holds its place.
        list_fault{"StandardInputIsClosed",
                   [](const scratch_dir&, child_io& io) { io.close_in = true; }, "-",
                   "dmcheck: cannot read candidate list '-': Bad file descriptor\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A list cut short while it is read must not end as if it had been checked whole.
struct shrink_case {
  const char* name;
  const char* threads;
  std::size_t keep_lines;
};

void PrintTo(const shrink_case& c, std::ostream* os) {
  *os << c.name;
}

class ShrinkingList : public ::testing::TestWithParam<shrink_case> {};

TEST_P(ShrinkingList, FailsInsteadOfEndingAsComplete) {
  const auto& c = GetParam();
  scratch_dir dir;
  // 200000 terms at n = 521 on the reference engine: about 11 s on one thread here.
  std::vector<std::uint64_t> ks;
  std::vector<std::uint64_t> line_end;  // the byte just after each line
  {
    file_writer list(dir / "list.txt");
    std::uint64_t bytes = 0;
    for (std::uint64_t i = 0; i < 200000; ++i) {
      ks.push_back(4 * i + 1);
      const std::string line = term(ks.back(), 521) + "\n";
      list.put(line);
      line_end.push_back(bytes += line.size());
    }
  }
  const std::uint64_t size = size_of(dir / "list.txt");
  process p(dir.path(), dmcheck_argv({"--engine", "reference", "-t", c.threads, "list.txt"}), {});
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(p.running()) << "the run ended before its list could be cut";
  ASSERT_EQ(::truncate((dir / "list.txt").c_str(),
                       static_cast<off_t>(c.keep_lines == 0 ? 0 : line_end[c.keep_lines - 1])),
            0);
  const outcome result = p.wait(30s);
  ASSERT_TRUE(result.exited) << result;
  EXPECT_EQ(result.code, 1);
  const std::string err = read_file(dir / "err.txt");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      err, match,
      std::regex("dmcheck: candidate list 'list\\.txt' shrank while it was read \\(([0-9]+) of "
                 "([0-9]+) bytes\\)\n")))
      << err;
  const std::uint64_t bytes_read = std::stoull(match[1]);
  EXPECT_EQ(std::stoull(match[2]), size);
  EXPECT_LT(bytes_read, size);
  const transcript t = parse_transcript(read_file(dir / "out.txt"));
  EXPECT_EQ(t.problem, "");
  EXPECT_EQ(t.tail, "");  // no summary
  ASSERT_LE(t.tested.size(), ks.size());
  EXPECT_TRUE(std::equal(t.tested.begin(), t.tested.end(), ks.begin()))
      << "the terms printed are not the list's first terms in order";
  // Only terms from the bytes it read.
  const auto lines_read = static_cast<std::size_t>(
      std::upper_bound(line_end.begin(), line_end.end(), bytes_read) - line_end.begin());
  EXPECT_LE(t.tested.size(), lines_read);
}

INSTANTIATE_TEST_SUITE_P(Truncations, ShrinkingList,
                         ::testing::Values(shrink_case{"ToNothingOneThread", "1", 0},
                                           shrink_case{"To1000LinesOneThread", "1", 1000},
                                           shrink_case{"ToNothingFourThreads", "4", 0},
                                           shrink_case{"To1000LinesFourThreads", "4", 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// 3. Interruptions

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
  static const std::regex message(
      "dmcheck: interrupted by (SIG[A-Z]+): ([0-9]+) input lines fully processed, ([0-9]+) "
      "terms tested, ([0-9]+) factors found; resume with: (.*)\n");
  std::smatch match;
  if (!std::regex_match(err, match, message) || match[1] != signal_name(signal_number)) {
    return std::nullopt;
  }
  return interruption{std::stoull(match[2]), std::stoull(match[3]), std::stoull(match[4]),
                      match[5]};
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
  clock_type::duration delay{};     // or, when set, signal this long after the start
  std::string list_name = "list.txt";
};

void PrintTo(const interrupt_case& c, std::ostream* os) {
  *os << c.name;
}

class Interrupted : public ::testing::TestWithParam<interrupt_case> {};

// The run stops, prints and logs in order what it has tested, prints no summary, says where to
// resume, and the resumed run checks exactly the rest.
TEST_P(Interrupted, StopsCleanlyAndResumesWhereItStopped) {
  const auto& c = GetParam();
  scratch_dir dir;
  const long_list list = write_long_list(dir / c.list_name, c.n, c.lines, c.k_of);
  {
    process p(dir.path(),
              dmcheck_argv({"--engine", "reference", "-t", c.threads, "--", c.list_name}), {});
    // Output comes in large pieces, or at each find.
    const std::string find_line = found(20644229, 13);
    if (c.delay != clock_type::duration{}) {
      std::this_thread::sleep_for(c.delay);
      ASSERT_TRUE(p.running()) << "the run ended before it could be interrupted";
    } else {
      ASSERT_TRUE(wait_while_running(p, [&] {
        if (c.finds_before_signal == 0) return size_of(dir / "out.txt") > 0;
        return size_of(dir / "dm_factors.txt") >= c.finds_before_signal * find_line.size();
      })) << "the run ended before it could be interrupted";
    }
    p.send(c.signal_number);
    const outcome result = p.wait(30s);
    ASSERT_TRUE(result.exited) << result;
    EXPECT_EQ(result.code, 128 + c.signal_number);
  }
  const std::string err = read_file(dir / "err.txt");
  const auto stop = parse_interruption(err, c.signal_number);
  ASSERT_TRUE(stop) << err;
  std::string quoted = "'";
  for (char ch : c.list_name) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  quoted += "'";
  EXPECT_EQ(stop->resume,
            "tail -n +" + std::to_string(stop->lines + 1) + " -- " + quoted + " | dmcheck -");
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
        // signal comes after the reader has read all of it.
        interrupt_case{"SigintInsideABatchOfSlowTerms", SIGINT, 4000, 40, k_300, "2", 0, 150ms},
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
  p.send(c.first);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(p.running()) << "the run ended although its output could not be written";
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
  std::this_thread::sleep_for(200ms);  // well inside the wait for more input
  ASSERT_TRUE(p.running()) << "the run ended although its input is still open";
  p.send(c.signal_number);
  const outcome result = p.wait(2s);
  ::close(writer);
  ASSERT_TRUE(result.exited) << result;
  EXPECT_EQ(result.code, 128 + c.signal_number);
  EXPECT_EQ(read_file(dir / "out.txt"), c.out);
  const std::string resume =
      c.fifo
          ? "tail -n +" + std::to_string(c.lines + 1) + " -- 'fifo' | dmcheck -"
          : "the same input from its line " + std::to_string(c.lines + 1) + " on, into dmcheck -";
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

// What a terminal shows, read from the controlling side of a pseudo-terminal.
class terminal_screen {
 public:
  terminal_screen() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~terminal_screen() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  terminal_screen(const terminal_screen&) = delete;
  terminal_screen& operator=(const terminal_screen&) = delete;

  bool ok() const { return slave_ >= 0; }
  int terminal() const { return slave_; }
  void close_terminal() {
    ::close(slave_);
    slave_ = -1;
  }

  // Whether text appears within the timeout; what was shown is kept.
  bool shows(const std::string& text, int timeout_ms) {
    for (int waited = 0; shown_.find(text) == std::string::npos; waited += 10) {
      if (waited >= timeout_ms) return false;
      pollfd ready{master_, POLLIN, 0};
      if (::poll(&ready, 1, 10) > 0) {
        char bytes[4096];
        const ssize_t got = ::read(master_, bytes, sizeof bytes);
        if (got > 0) shown_.append(bytes, static_cast<std::size_t>(got));
      }
    }
    return true;
  }
  const std::string& shown() const { return shown_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string shown_;
};

// A list fed slowly to a multi-thread run on a terminal: each term's lines, and a find, are
// on the screen long before the next term is sent, and the find is in the log by then.
TEST(Terminal, ShowsWhatIsTestedPromptly) {
  terminal_screen screen;
  if (!screen.ok()) GTEST_SKIP() << "no pseudo-terminal";
  scratch_dir dir;
  ASSERT_EQ(::mkfifo((dir / "feed").c_str(), 0600), 0);
  // Read and write: the open does not wait for a reader, and keeps the FIFO open.
  const int feed = ::open((dir / "feed").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(feed, 0);
  child_io io;
  io.out_fd = screen.terminal();
  process p(dir.path(), dmcheck_argv({"-t", "4", "feed"}), io);
  screen.close_terminal();  // the child holds it; its end shows as end of input here
  const auto send = [&](const std::string& line) {
    ASSERT_EQ(::write(feed, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  send(term(5, 2) + "\n");
  EXPECT_TRUE(screen.shows("testing 5\r\n", 3000)) << screen.shown();
  send(term(1, 2) + "\n");  // q = 7 divides 2^3-1
  EXPECT_TRUE(screen.shows("Found factor 2*1*(2^2-1)+1 of 2^(2^2-1)-1\r\n", 3000))
      << screen.shown();
  // The record follows its line on standard output, so it may take a moment more.
  const std::string record = "Found factor 2*1*(2^2-1)+1 of 2^(2^2-1)-1\n";
  wait_while_running(p, [&] { return size_of(dir / "dm_factors.txt") == record.size(); });
  EXPECT_EQ(read_file(dir / "dm_factors.txt"), record);
  send(term(8, 2) + "\n");
  EXPECT_TRUE(screen.shows("testing 8\r\n", 3000)) << screen.shown();
  ::close(feed);
  EXPECT_TRUE(screen.shows("3 terms tested.   1 factors found", 3000)) << screen.shown();
  const outcome result = p.wait();
  ASSERT_TRUE(result.exited) << result;
  EXPECT_EQ(result.code, 0) << read_file(dir / "err.txt");
  EXPECT_TRUE(screen.shown().starts_with(
      "Testing terms to see if they divide 2^(2^2-1)-1\r\ntesting 5\r\ntesting 1\r\nFound factor"))
      << screen.shown();
}

// Standard output closed while the list, a pipe, has nothing more to give for now: the run
// ends with its failure at once rather than when the next line comes, however late.
TEST(OutputClosed, EndsARunWaitingForInput) {
  scratch_dir dir;
  ASSERT_EQ(::mkfifo((dir / "feed").c_str(), 0600), 0);
  const int feed = ::open((dir / "feed").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(feed, 0);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  child_io io;
  io.out_fd = out[1];
  process p(dir.path(), dmcheck_argv({"-t", "4", "feed"}), io);
  ::close(out[1]);
  ::close(out[0]);                             // nobody reads standard output any more
  const std::string find = term(1, 2) + "\n";  // a find is written out at once
  ASSERT_EQ(::write(feed, find.data(), find.size()), static_cast<ssize_t>(find.size()));
  const auto deadline = clock_type::now() + 3s;
  while (p.running() && clock_type::now() < deadline) std::this_thread::sleep_for(1ms);
  const bool ended_in_time = !p.running();
  ::close(feed);  // lets a run that is still waiting go on to its end
  const outcome result = p.wait();
  EXPECT_TRUE(ended_in_time) << "the run waited for input after its output failed";
  ASSERT_TRUE(result.exited) << result;
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(read_file(dir / "err.txt"), "dmcheck: cannot write standard output: Broken pipe\n");
}

// ---------------------------------------------------------------------------------------
// 4. Concurrent runs sharing one log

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
// 5. Limits of the system: file sizes, memory, processes, huge exponents, odd files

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
    std::string err_pattern;  // a regular expression for standard error
  };
  const std::vector<limit_case> cases{
      {"ulimit -v 100000",
       {"-t", "16", "list.txt"},
       false,
       "(dmcheck: started [0-9]+ of 16 threads \\(Resource temporarily unavailable\\); going on "
       "with [0-9]+\n)?"},
      {"ulimit -v 12000",
       {"-t", "1", "--progress", "list.txt"},
       false,
       "dmcheck: no live status: cannot start its thread: Resource temporarily unavailable\n"},
      // The process limit counts the user's threads: nobody has no others here.
      {"ulimit -u 4",
       {"-t", "16", "list.txt"},
       true,
       "dmcheck: started [0-9]+ of 16 threads \\(Resource temporarily unavailable\\); going on "
       "with [0-9]+\n"},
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
    EXPECT_TRUE(std::regex_match(err, std::regex(c.err_pattern))) << err;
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
// than any test can wait), not die on arithmetic with n + 1.
TEST(LargestExponent, IsTestedWithoutACrash) {
  scratch_dir dir;
  write_file(dir / "list.txt", term(3, 4294967295u) + "\n");
  for (const char* threads : {"1", "2"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    process p(dir.path(), dmcheck_argv({"-q", "-t", threads, "list.txt"}), {});
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(p.running()) << p.wait(0s);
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
