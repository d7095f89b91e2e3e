// What every kind of run prints and logs, in order: text on standard output, each find
// printed and then appended to the factor log, and the terminal kept up to date.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "run/output.hpp"
#include "run/run_progress.hpp"

namespace dmcheck {

class run_output {
 public:
  run_output(const terminal_status* status, run_progress& progress);

  void write(std::string_view text) { out_.write(text); }
  output_stream& stream() { return out_; }

  // The find's line is in the text already written: it goes out first, and only once it has
  // really been written is the record appended to the log. A record that cannot be saved is
  // reported on standard error; the run goes on and ends with status 1.
  void record_find(std::uint64_t k, std::uint32_t n);
  std::uint64_t factors_found() const { return factors_found_; }
  // Finds a resumed run counts from its checkpoint, logged by an earlier run.
  void count_earlier_finds(std::uint64_t count) {
    factors_found_ += count;
    progress_.factors_found = factors_found_;
  }
  bool record_lost() const { return record_lost_; }

  // After each job: a terminal sees output at least every terminal_flush_interval.
  void after_job();
  // Between jobs: a terminal never waits long for what is already known.
  void idle();
  // Clears the live status for good, before the run's last words.
  void stop_status();
  // Clears the live status line before a message on standard error.
  void hide_status();
  void flush();

 private:
  run_progress& progress_;
  const terminal_status* status_;
  output_stream out_;
  bool terminal_;
  std::chrono::steady_clock::time_point last_flush_ = std::chrono::steady_clock::now();
  std::uint64_t factors_found_ = 0;
  bool record_lost_ = false;
};

}  // namespace dmcheck
