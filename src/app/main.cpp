// dmcheck: checks a list of candidate divisors q = 2*k*(2^n-1)+1 of the double Mersenne
// number 2^(2^n-1)-1 and reports and logs every term that divides it.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "app/device_use.hpp"
#include "app/help_text.hpp"
#include "app/options.hpp"
#include "app/resume_command.hpp"
#include "common/cpu_features.hpp"
#include "common/failure.hpp"
#include "common/shell_quote.hpp"
#include "engines/engine.hpp"
#include "modes/coverage.hpp"
#include "modes/list_mode.hpp"
#include "modes/search_mode.hpp"
#include "modes/self_test.hpp"
#include "modes/verify.hpp"
#include "modes/work_mode.hpp"
#include "records/checkpoint_file.hpp"
#include "run/progress.hpp"

#ifndef DMCHECK_VERSION
#define DMCHECK_VERSION "unknown"
#endif

namespace dmcheck {
namespace {

// The first SIGINT or SIGTERM asks the run to stop taking terms; a second ends it at once.
// A signal handler can reach nothing else, so this one flag is global.
std::atomic<int> stop_signal{0};

extern "C" void on_stop_signal(int signal_number) {
  int expected = 0;
  if (!stop_signal.compare_exchange_strong(expected, signal_number)) ::_exit(128 + signal_number);
}

// SIGHUP too: a dropped terminal or ssh session then ends the run like a batch system's
// SIGTERM, with everything read printed and logged, instead of losing buffered output. A
// signal the parent set to be ignored (nohup, a background job) stays ignored.
void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal_number : {SIGHUP, SIGINT, SIGTERM}) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      continue;
    }
    ::sigaction(signal_number, &action, nullptr);
  }
}

void print_version() {
  std::printf("dmcheck %s\nengines on this CPU:", DMCHECK_VERSION);
  for (engine_name engine : engines_runnable_here()) std::printf(" %s", to_string(engine));
  std::printf("\n");
}

std::string resume_command_of(const void* context, std::uint64_t k) {
  const auto& [opts, resume] =
      *static_cast<const std::pair<const options*, search_resume>*>(context);
  return search_resume_command(*opts, resume, k);
}

bool is_missing(const std::string& path) {
  struct stat info {};
  return path != "-" && ::stat(path.c_str(), &info) != 0 && errno == ENOENT;
}

// "dmcheck serach 31 1 1e9": a list that does not exist, named like a mode. The run ends
// before it starts, so the words after the name are not "ignored" lists: this is all it says.
void refuse_mistyped_mode(const options& opts) {
  if (!is_missing(opts.list_path)) return;
  if (const auto mode = mistyped_mode(opts.list_path)) {
    throw failure(exit_failure, "cannot open candidate list '" + opts.list_path +
                                    "': " + system_reason(ENOENT) + "; did you mean '" +
                                    std::string(*mode) + "'?");
  }
}

void warn_of_ignored_arguments(const options& opts) {
  if (opts.ignored_arguments.empty()) return;
  std::string words;
  for (const std::string& argument : opts.ignored_arguments) words += ' ' + shell_quoted(argument);
  std::fprintf(stderr, "dmcheck: only the first list is checked; ignored:%s\n", words.c_str());
}

// What a list, a search and a work file are told alike. The names only for the two that record
// them: a list would refuse a DMCHECK_USER that holds no name without ever using it.
run_basics basics_of(const options& opts, const terminal_status* shown_status,
                     batch_device* device) {
  run_basics basics;
  basics.device = device;
  basics.engine = opts.engine;
  basics.threads = opts.threads.value_or(usable_cpus());
  basics.quiet = opts.quiet;
  basics.status = shown_status;
  if (opts.mode != mode::list) basics.names = searcher_names_for(opts.range);
  return basics;
}

int run_list(const options& opts, const terminal_status* shown_status, batch_device* device,
             run_progress& progress) {
  run_settings settings;
  static_cast<run_basics&>(settings) = basics_of(opts, shown_status, device);
  settings.list_path = opts.list_path;
  settings.stdin_command = list_stdin_command(opts);
  return check_list(settings, stop_signal, progress);
}

// Whether the live status is shown when neither --progress nor --no-progress is given: on
// when standard error is a terminal, unless standard output is one too and gets a line per
// term (list mode without -q, a candidate list), which would bury it. A search or a work
// queue prints a few lines in hours, and the status is all that shows it going on.
bool progress_by_default(const options& opts) {
  if (::isatty(STDERR_FILENO) != 1) return false;
  const bool line_per_term = opts.mode == mode::search || opts.mode == mode::work
                                 ? opts.range.print_candidates
                                 : !opts.quiet;
  return !line_per_term || ::isatty(STDOUT_FILENO) != 1;
}

// The live status on standard error, when it is asked for or the terminals call for it. It is
// cleared when the object goes, before the run's last words or the message that explains its
// end: main prints that once the unwinding of a failure has passed the run.
class live_status {
 public:
  live_status(const options& opts, run_progress& progress) {
    if (!opts.progress.value_or(progress_by_default(opts))) return;
    try {
      display_ = std::make_unique<progress_display>(progress, STDERR_FILENO);
      status_.hide = [this] { display_->hide(); };
      status_.stop = [this] { display_->stop(); };
    } catch (const std::system_error& error) {
      // The status line is a convenience; the run does without it.
      std::fprintf(stderr, "dmcheck: no live status: cannot start its thread: %s\n",
                   error.code().message().c_str());
    }
  }
  live_status(const live_status&) = delete;
  live_status& operator=(const live_status&) = delete;

  // What the run calls to keep its output clear of the status line; nullptr without one.
  const terminal_status* shown() const { return display_ ? &status_ : nullptr; }

 private:
  std::unique_ptr<progress_display> display_;
  terminal_status status_;
};

int run_search(const options& opts, const terminal_status* shown_status, batch_device* device,
               run_progress& progress) {
  search_settings settings;
  static_cast<run_basics&>(settings) = basics_of(opts, shown_status, device);
  settings.n = opts.range.n;
  const k_range range =
      part_of(opts.range.k_min, opts.range.k_max, opts.range.part_index, opts.range.part_count);
  settings.k_begin = range.begin;
  settings.k_end = range.end;
  settings.sieve_limit = opts.range.sieve_limit.value_or(default_sieve_limit(opts.range.n));
  settings.print_candidates = opts.range.print_candidates;
  settings.version = DMCHECK_VERSION;
  if (!opts.range.no_checkpoint && !opts.range.print_candidates) {
    settings.checkpoint_path =
        opts.range.checkpoint.value_or(default_checkpoint_name(settings.n, range.begin, range.end));
  }
  settings.checkpoint_interval = opts.range.checkpoint_interval;
  const std::pair<const options*, search_resume> context{
      &opts,
      {settings.sieve_limit, range.end, !settings.checkpoint_path.empty(), settings.names.user}};
  settings.resume_command = resume_command_of;
  settings.resume_context = &context;
  return search_range(settings, stop_signal, progress);
}

// One assignment of a work file, with the live status a search of its own would show.
int run_assignment_search(const options& opts, const search_settings& assignment) {
  run_progress progress;
  live_status status(opts, progress);
  search_settings settings = assignment;
  settings.status = status.shown();
  return search_range(settings, stop_signal, progress);
}

int run_work(const options& opts, batch_device* device) {
  work_settings settings;
  static_cast<run_basics&>(settings) = basics_of(opts, nullptr, device);
  settings.path = opts.work_file;
  settings.version = DMCHECK_VERSION;
  settings.run_search = [&opts](const search_settings& search) {
    return run_assignment_search(opts, search);
  };
  // The checkpoints and the file hold the progress: the same command goes on.
  settings.resume_command = program_word(opts);
  for (const std::string& argument : opts.arguments) {
    settings.resume_command += ' ' + shell_quoted(argument);
  }
  settings.resume_command += user_from_environment_words(opts, settings.names.user);
  return run_work_file(settings, stop_signal);
}

// A list, a search or a work file: the engine checked first, and stops caught.
int run_engine(const options& opts) {
  // From here on a stop request is remembered, even one that comes during the engine check.
  install_stop_handlers();
  // A few milliseconds against GMP before any term is trusted to the engine.
  if (const problem why = quick_engine_check(opts.engine)) throw failure(exit_failure, *why);
  // A device engine's device, before any file is touched: each reason it cannot be had ends
  // the run here.
  const std::unique_ptr<batch_device> device = open_device(opts);
  if (opts.mode == mode::work) return run_work(opts, device.get());
  run_progress progress;
  live_status status(opts, progress);
  return opts.mode == mode::search ? run_search(opts, status.shown(), device.get(), progress)
                                   : run_list(opts, status.shown(), device.get(), progress);
}

int run(const options& opts) {
  switch (opts.mode) {
    case mode::help:
      std::fputs(help_text_of(opts.command), stdout);
      return exit_complete;
    case mode::version:
      print_version();
      return exit_complete;
    case mode::self_test:
      return run_self_test(stdout, opts.self_test_seed) ? exit_complete : exit_failure;
    // Read records only: no engine to check, no signal to catch.
    case mode::coverage:
      return check_coverage(
          opts.range.n, opts.range.k_min, opts.range.k_max, opts.coverage_files, stdout,
          opts.coverage_map.value_or(""),
          opts.coverage_map_log_scale.value_or(false) ? map_scale::logarithmic : map_scale::linear,
          opts.max_seconds);
    case mode::verify:
      return verify_records(opts.verify_files, stdout, opts.max_seconds);
    case mode::devices:
      return list_devices(stdout);
    case mode::list:
      refuse_mistyped_mode(opts);
      warn_of_ignored_arguments(opts);
      return run_engine(opts);
    case mode::search:
    case mode::work:
      return run_engine(opts);
  }
  return exit_failure;
}

// A closed standard stream would hand its number to the next file opened (the list or the
// log) and our output would land there, so each is held by /dev/null instead.
struct closed_streams {
  bool held = true;  // false: /dev/null could not take a closed stream's place
  bool stdin_closed = false;
  bool stdout_closed = false;
};

closed_streams hold_closed_streams() {
  closed_streams closed;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    if (fd == STDIN_FILENO) closed.stdin_closed = true;
    if (fd == STDOUT_FILENO) closed.stdout_closed = true;
    if (::open("/dev/null", O_RDWR) != fd) {
      closed.held = false;
      break;
    }
  }
  return closed;
}

// "-" must not read the /dev/null that holds a closed standard input's place.
void refuse_closed_stdin(const options& opts) {
  if (opts.mode == mode::list && opts.list_path == "-") {
    throw failure(exit_failure, "cannot read candidate list '-': " + system_reason(EBADF));
  }
  if (opts.command == command::coverage && opts.mode != mode::help &&
      std::find(opts.coverage_files.begin(), opts.coverage_files.end(), "-") !=
          opts.coverage_files.end()) {
    throw failure(exit_failure, "cannot read '-': " + system_reason(EBADF));
  }
  if (opts.command == command::verify && opts.mode != mode::help &&
      std::find(opts.verify_files.begin(), opts.verify_files.end(), "-") !=
          opts.verify_files.end()) {
    throw failure(exit_failure, "cannot read '-': " + system_reason(EBADF));
  }
}

int run_command_line(int argc, char** argv, const closed_streams& closed) {
  // A run whose standard output is closed cannot report anything and stops at once.
  if (closed.stdout_closed) {
    throw failure(exit_failure, "cannot write standard output: " + system_reason(EBADF));
  }
  const options opts = parse_options(argc, argv);
  if (closed.stdin_closed) refuse_closed_stdin(opts);
  try {
    return run(opts);
  } catch (const failure& error) {
    // A mode refuses its settings without knowing the command line's words: the usage
    // lines that follow are those of the mode being run.
    if (error.status() != exit_usage || !error.usage().empty()) throw;
    throw failure(exit_usage, error.what(), usage_of(opts.command));
  }
}

// Text written with stdio (help, version) is only known to have arrived once flushed.
void finish_standard_output() {
  if (std::fflush(stdout) != 0) {
    throw failure(exit_failure, "cannot write standard output: " + system_reason(errno));
  }
  if (::close(STDOUT_FILENO) != 0 && errno != EBADF) {
    throw failure(exit_failure, "cannot close standard output: " + system_reason(errno));
  }
}

// The one place that turns a failure into "dmcheck: ..." on standard error and the exit
// status.
template <typename Body>
int reporting_failures(Body&& body) {
  try {
    return body();
  } catch (const failure& error) {
    std::fprintf(stderr, "dmcheck: %s\n", error.what());
    if (error.status() == exit_usage) {
      std::fputs(error.usage().empty() ? usage_of(command::list) : error.usage().c_str(), stderr);
    }
    return error.status();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "dmcheck: out of memory\n");
  } catch (const std::system_error& error) {
    // A resource the system would not give (a thread, say); never an abort.
    std::fprintf(stderr, "dmcheck: %s\n", error.what());
  } catch (const std::exception& error) {
    // A broken assumption of the program's own (an argument its parts refuse): said, not an
    // abort.
    std::fprintf(stderr, "dmcheck: internal error: %s\n", error.what());
  }
  return exit_failure;
}

}  // namespace
}  // namespace dmcheck

int main(int argc, char** argv) {
  using namespace dmcheck;
  // A closed pipe on standard output must be reported as an error, not kill us silently.
  ::signal(SIGPIPE, SIG_IGN);
  // Likewise a file size limit (ulimit -f): the write fails with EFBIG and is reported,
  // instead of the process dying with nothing said and a find unsaved.
  ::signal(SIGXFSZ, SIG_IGN);
  const closed_streams closed = hold_closed_streams();
  if (!closed.held) return exit_failure;
  int status = reporting_failures([&] { return run_command_line(argc, argv, closed); });
  if (status == exit_complete) {
    status = reporting_failures([] {
      finish_standard_output();
      return exit_complete;
    });
  } else {
    // A run that failed has said why; standard output is flushed and closed all the same.
    std::fflush(stdout);
    ::close(STDOUT_FILENO);
  }
  return status;
}
