// dmcheck: checks a list of candidate divisors q = 2*k*(2^n-1)+1 of the double Mersenne
// number 2^(2^n-1)-1 and reports and logs every term that divides it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "engine.hpp"
#include "factor_log.hpp"
#include "failure.hpp"
#include "list_reader.hpp"
#include "options.hpp"
#include "output.hpp"
#include "term_line.hpp"

namespace dmcheck {
namespace {

// Terms handed to the engine at once: enough to amortise a kernel call, small enough that
// output keeps flowing.
constexpr std::size_t batch_capacity = 4096;

struct run_state {
  std::time_t start_time = 0;
  std::optional<std::uint32_t> held_exponent;
  std::uint64_t terms_tested = 0;
  std::uint64_t factors_found = 0;
  bool record_lost = false;  // a find could not be saved in the factor log
};

// Why a batch ended before it was full.
enum class batch_end { full, end_of_list, malformed_line, mixed_exponent, read_error };

void warn(const std::string& message) { std::fprintf(stderr, "dmcheck: %s\n", message.c_str()); }

void report_find(run_state& state, output_stream& out, std::uint64_t k, std::uint32_t n) {
  ++state.factors_found;
  const factor_log_handle log = factor_log_open();
  out.put(factor_line(k, n));
  // The factor line is on standard output before its record goes to the log.
  out.flush();
  if (const int error = factor_log_append(log, k, n); error != 0) {
    state.record_lost = true;
    std::string line = factor_line(k, n);
    line.pop_back();
    warn("find not saved in factor log '" + std::string(factor_log_name) + "' (" + line +
         "): " + system_reason(error));
  }
}

int run_list(const options& opts) {
  output_stream out(STDOUT_FILENO);
  list_reader list(opts.list_path);
  run_state state;
  state.start_time = std::time(nullptr);
  std::optional<batch_tester> tester;
  std::vector<std::uint64_t> batch;
  std::vector<std::uint8_t> divides(batch_capacity);
  batch.reserve(batch_capacity);

  for (;;) {
    batch.clear();
    batch_end end = batch_end::full;
    std::string stop_text;  // the malformed read, or the read error's message
    try {
      while (batch.size() < batch_capacity) {
        const auto read = list.next();
        if (!read) {
          end = batch_end::end_of_list;
          break;
        }
        const classified_line line = classify_line(*read);
        if (line.kind == line_kind::blank) continue;
        if (line.kind == line_kind::malformed) {
          end = batch_end::malformed_line;
          // Printed as a C string: as far as the first NUL byte.
          stop_text = std::string(read->substr(0, read->find('\0')));
          break;
        }
        if (!state.held_exponent) {
          tester.emplace(opts.engine, line.value.n);
          out.put("Testing terms to see if they divide 2^(2^");
          out.put_number(line.value.n);
          out.put("-1)-1\n");
          state.held_exponent = line.value.n;
        } else if (line.value.n != *state.held_exponent) {
          end = batch_end::mixed_exponent;
          break;
        }
        batch.push_back(line.value.k);
      }
    } catch (const failure& error) {
      end = batch_end::read_error;
      stop_text = error.what();
    }

    if (!batch.empty()) tester->test(batch.data(), batch.size(), divides.data());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      ++state.terms_tested;
      out.put("testing ");
      out.put_number(batch[i]);
      out.put('\n');
      if (divides[i] != 0) report_find(state, out, batch[i], *state.held_exponent);
    }

    switch (end) {
      case batch_end::full:
        continue;
      case batch_end::malformed_line:
        out.put("Could not parse line ");
        out.put(stop_text);
        out.put(" from input file");
        out.flush();
        return exit_bad_input;
      case batch_end::mixed_exponent:
        out.put("Input file has mixed n\n");
        out.flush();
        return exit_bad_input;
      case batch_end::read_error:
        out.flush();
        throw failure(exit_failure, stop_text);
      case batch_end::end_of_list:
        break;
    }
    break;
  }

  tester.reset();
  const std::time_t elapsed = std::time(nullptr) - state.start_time;
  out.put("Double-Mersenne divisibility checking completed in ");
  out.put_number(static_cast<std::uint64_t>(elapsed));
  out.put(" seconds.  ");
  out.put_number(state.terms_tested);
  out.put(" terms tested.   ");
  out.put_number(state.factors_found);
  out.put(" factors found");
  out.flush();
  return state.record_lost ? exit_failure : exit_complete;
}

}  // namespace
}  // namespace dmcheck

int main(int argc, char** argv) {
  using namespace dmcheck;
  // A closed pipe on standard output must be reported as an error, not kill us silently.
  ::signal(SIGPIPE, SIG_IGN);
  // A closed standard stream would hand its number to the next file opened (the list or the
  // log) and our output would land there, so each is held by /dev/null instead; a run whose
  // standard output is closed cannot report anything and stops at once.
  bool stdout_closed = false;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    if (fd == STDOUT_FILENO) stdout_closed = true;
    if (::open("/dev/null", O_RDWR) != fd) return exit_failure;
  }
  if (stdout_closed) {
    std::fprintf(stderr, "dmcheck: cannot write standard output: %s\n",
                 system_reason(EBADF).c_str());
    return exit_failure;
  }
  int status = exit_failure;
  try {
    status = run_list(parse_options(argc, argv));
  } catch (const failure& error) {
    std::fprintf(stderr, "dmcheck: %s\n", error.what());
    status = error.status();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "dmcheck: out of memory\n");
    status = exit_failure;
  }
  if (::close(STDOUT_FILENO) != 0 && errno != EBADF && status == exit_complete) {
    std::fprintf(stderr, "dmcheck: cannot close standard output: %s\n",
                 system_reason(errno).c_str());
    status = exit_failure;
  }
  return status;
}
