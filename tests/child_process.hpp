// A program run by a test as a child process: started in a directory with its standard
// streams set up, watched through /proc for signs that it is ready for what the test does
// next (a signal handler installed, every thread asleep, CPU time spent), signalled, and
// waited for with a time limit, telling an exit by itself from a death by a signal.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace dmcheck::testing {

using clock_type = std::chrono::steady_clock;

// Exit status of a child that could not take on another user's identity (dmcheck never uses it).
constexpr int cannot_change_user = 125;
constexpr uid_t nobody = 65534;

struct child_io {
  std::string in = "/dev/null";  // standard input: a path (a directory too)
  int in_fd = -1;                // or this descriptor (a pipe's read end)
  bool close_in = false;         // or closed
  std::string out = "out.txt";   // standard output: a path relative to the directory
  int out_fd = -1;               // or this descriptor (a pipe's write end)
  bool close_out = false;        // or closed
  bool append_out = false;       // the path is appended to instead of truncated
  std::string err = "err.txt";
  bool as_nobody = false;  // run as user nobody (root ignores file and directory permissions)
  std::vector<std::string> path_prefix;  // directories put first on PATH
  std::vector<int> ignored_signals;      // left ignored when the program starts, as by nohup
  unsigned alarm_seconds = 0;  // a run still going after this long ends by SIGALRM (0: never)
  std::string program;         // the file to run, when argv[0] is only the name it is started by
};

struct outcome {
  bool exited = false;  // ended by exit(), with code
  int code = -1;
  int signal = 0;          // else the signal that killed it
  bool timed_out = false;  // killed by the test at its time limit
  long peak_rss_kib = 0;
  std::chrono::milliseconds cpu_time{};  // user and system, all threads

  // The shell's way of putting it: the exit status, or 128 + the signal that killed it.
  int status() const { return exited ? code : 128 + signal; }
};

inline std::ostream& operator<<(std::ostream& os, const outcome& o) {
  if (o.timed_out) return os << "no end within the time limit (killed)";
  if (o.exited) return os << "exit status " << o.code << ", peak RSS " << o.peak_rss_kib << " KiB";
  return os << "killed by signal " << o.signal << " (" << strsignal(o.signal) << ")";
}

// Starts argv[0] (a path) with argv in dir; the caller reaps it.
inline pid_t spawn(const std::filesystem::path& dir, const std::vector<std::string>& argv,
                   const child_io& io) {
  // Everything the child needs is made before the fork: only async-signal-safe calls after it.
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
  const int out_flags = O_WRONLY | O_CREAT | O_CLOEXEC | (io.append_out ? O_APPEND : O_TRUNC);
  const char* const program = io.program.empty() ? args[0] : io.program.c_str();

  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The child: a clean signal state, so that what the program does with SIGPIPE, SIGHUP,
  // SIGINT and SIGTERM is its own doing, not inherited from the test.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s : {SIGPIPE, SIGHUP, SIGINT, SIGTERM}) ::signal(s, SIG_DFL);
  for (int s : io.ignored_signals) ::signal(s, SIG_IGN);
  if (io.alarm_seconds > 0) ::alarm(io.alarm_seconds);
  if (::chdir(dir.c_str()) != 0) ::_exit(127);
  // Every stream is set up before any is closed, so that no open takes a closed one's number.
  const int in_fd = io.in_fd >= 0 ? io.in_fd : ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  if (in_fd < 0 || ::dup2(in_fd, STDIN_FILENO) < 0) ::_exit(127);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (err_fd < 0 || ::dup2(err_fd, STDERR_FILENO) < 0) ::_exit(127);
  const int out_fd = io.out_fd >= 0 ? io.out_fd : ::open(out.c_str(), out_flags, 0644);
  if (out_fd < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0) ::_exit(127);
  if (io.close_in) ::close(STDIN_FILENO);
  if (io.close_out) ::close(STDOUT_FILENO);
  if (io.as_nobody &&
      (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) {
    ::_exit(cannot_change_user);
  }
  ::execve(program, args.data(), env.data());
  ::_exit(127);
}

// What /proc says of a process that has not been reaped (a zombie too: its number is not
// reused until then). Each is nullopt or false once the process is gone.
namespace proc {

// The text after "Name:" in /proc/PID/status, the line's end left off.
inline std::optional<std::string> status_field(pid_t pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      return line.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// Whether signal_number is in a signal set of /proc/PID/status: "SigCgt" (a handler is
// installed), "SigIgn" (ignored), "ShdPnd" (sent to the process and not yet taken by a thread).
inline bool in_signal_set(pid_t pid, std::string_view set, int signal_number) {
  const auto mask = status_field(pid, set);
  if (!mask) return false;
  const std::uint64_t bits = std::strtoull(mask->c_str(), nullptr, 16);
  return (bits >> (signal_number - 1) & 1) != 0;
}

// The fields of /proc/PATH/stat after the command's name (which may hold blanks and
// parentheses): the state first.
inline std::vector<std::string> stat_fields(const std::string& path) {
  std::ifstream stat(path);
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return fields;
  std::istringstream rest(text.substr(name_end + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Every thread asleep ("S": waiting for input, a lock or a blocked write); none running,
// in a disk wait or stopped. A process that has ended has none.
inline bool all_threads_asleep(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
  if (error) return false;
  bool any = false;
  for (const auto& task : tasks) {
    const auto fields = stat_fields((task.path() / "stat").string());
    if (fields.empty() || fields[0] != "S") return false;
    any = true;
  }
  return any;
}

// User and system CPU time that all the process's threads have spent.
inline std::chrono::milliseconds cpu_time(pid_t pid) {
  const auto fields = stat_fields("/proc/" + std::to_string(pid) + "/stat");
  if (fields.size() < 13) return {};
  const long ticks = std::stol(fields[11]) + std::stol(fields[12]);  // utime, stime
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

}  // namespace proc

// One run of a program in dir; killed and reaped by the destructor if still going.
class process {
 public:
  process(const std::filesystem::path& dir, const std::vector<std::string>& argv,
          const child_io& io)
      : pid_(spawn(dir, argv, io)) {}

  ~process() {
    if (!done_) {
      ::kill(pid_, SIGKILL);
      reap(0);
    }
  }
  process(const process&) = delete;
  process& operator=(const process&) = delete;

  pid_t pid() const { return pid_; }
  bool running() { return !done_ && !reap(WNOHANG); }

  void send(int signal_number) { ::kill(pid_, signal_number); }

  // Signs of readiness: see proc above.
  bool catches(int signal_number) const {
    return !done_ && proc::in_signal_set(pid_, "SigCgt", signal_number);
  }
  bool ignores(int signal_number) const {
    return !done_ && proc::in_signal_set(pid_, "SigIgn", signal_number);
  }
  bool has_pending(int signal_number) const {
    return !done_ && proc::in_signal_set(pid_, "ShdPnd", signal_number);
  }
  bool all_threads_asleep() const { return !done_ && proc::all_threads_asleep(pid_); }
  std::chrono::milliseconds cpu_time() const {
    return done_ ? std::chrono::milliseconds{} : proc::cpu_time(pid_);
  }

  // Waits for the end, killing the child when it has not come within limit.
  outcome wait(clock_type::duration limit = std::chrono::seconds(60)) {
    const auto deadline = clock_type::now() + limit;
    while (!done_ && !reap(WNOHANG)) {
      if (clock_type::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        // Blocking now; a wait cut short by a signal is retried, as the child must be reaped.
        while (!reap(0) && errno == EINTR) {
        }
        if (!done_) done_.emplace();
        done_->timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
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
    const auto ms = [](const timeval& t) {
      return std::chrono::milliseconds(t.tv_sec * 1000 + t.tv_usec / 1000);
    };
    o.cpu_time = ms(usage.ru_utime) + ms(usage.ru_stime);
    done_ = o;
    return true;
  }

  pid_t pid_ = -1;
  std::optional<outcome> done_;
};

// Polls until ready() holds or the child ends; false when it ended first or limit passed.
template <typename Ready>
bool wait_while_running(process& p, Ready&& ready,
                        clock_type::duration limit = std::chrono::seconds(20)) {
  const auto deadline = clock_type::now() + limit;
  while (clock_type::now() < deadline) {
    if (ready()) return true;
    if (!p.running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Waits until the child has installed its handler for signal_number, then sends it: the
// signal is then handled, never the default action of a program not yet ready. False when
// the child ended (or 20 s passed) first.
inline bool send_when_caught(process& p, int signal_number) {
  if (!wait_while_running(p, [&] { return p.catches(signal_number); })) return false;
  p.send(signal_number);
  return true;
}

}  // namespace dmcheck::testing
