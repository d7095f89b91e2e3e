/*
 * Passes a run's text to a buffered standard output and its finds to the factor log, flushing by
 * elapsed time when a terminal is watching and moving the live status out of the way of output and
 * messages.
 */
#include "run/run_output.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/failure.hpp"
#include "records/factor_log.hpp"
#include "run/ordered_run.hpp"

namespace dmcheck {

run_output::run_output(const terminal_status* status, run_progress& progress)
    : progress_(progress),
      status_(status),
      out_(STDOUT_FILENO, 1 << 20),
      terminal_(::isatty(STDOUT_FILENO) == 1) {
  if (status_ != nullptr && terminal_) out_.set_before_write(status_->hide);
}

void run_output::record_find(std::uint64_t k, std::uint32_t n) {
  ++factors_found_;
  progress_.factors_found = factors_found_;
  // If this flush throws, the append below is not reached, so a find whose line failed to go out
  // is not logged here.
  flush();
  if (const int error = factor_log_append(k, n); error != 0) {
    record_lost_ = true;
    hide_status();
    std::string line = factor_line(k, n);
    line.pop_back();
    std::fprintf(stderr, "dmcheck: find not saved in factor log '%s' (%s): %s\n", factor_log_name,
                 line.c_str(), system_reason(error).c_str());
  }
}

void run_output::after_job() {
  if (terminal_ && std::chrono::steady_clock::now() - last_flush_ >= terminal_flush_interval) {
    flush();
  }
}

void run_output::idle() {
  if (terminal_ && out_.buffered() > 0) flush();
}

void run_output::stop_status() {
  if (status_ != nullptr && terminal_) status_->stop();
}

void run_output::hide_status() {
  // Does not depend on terminal_: the message goes to standard error, wherever standard output
  // leads.
  if (status_ != nullptr) status_->hide();
}

void run_output::flush() {
  out_.flush();
  last_flush_ = std::chrono::steady_clock::now();
}

}  // namespace dmcheck
