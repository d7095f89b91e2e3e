// A live status line on standard error, redrawn in place at most ten times a second
// (tuning::status_redraw_milliseconds) while a run goes on, and cleared when it ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "run/run_progress.hpp"

namespace dmcheck {

// The status text for the counters after seconds of running.
std::string progress_text(std::uint64_t bytes_read, std::uint64_t list_size,
                          std::uint64_t terms_tested, std::uint64_t factors_found, double seconds);
// The counters of a search: k done of k_total and candidates tested, each with what of it
// was done before this run started (a resumed search's checkpoint).
struct search_counts {
  std::uint64_t k_done = 0;
  std::uint64_t k_total = 0;
  std::uint64_t k_at_start = 0;
  std::uint64_t candidates = 0;
  std::uint64_t candidates_at_start = 0;
  std::uint64_t factors_found = 0;
};
// The status text of a search after seconds of this run: the share done counts every run's
// work, the rates and the time left only this run's.
std::string search_progress_text(const search_counts& counts, double seconds);

// The k of a unit of work of length k counted done once its sieve, which goes through the
// unit's classes one after another in ascending k, has passed the k offset past the unit's
// start in the class of index rank: the classes before it whole, that one up to there. It
// never falls as the sieve goes on, and reaches the unit's length at most. Requires
// rank < classes and offset < length.
std::uint64_t unit_k_passed(std::uint64_t length, std::size_t classes, std::size_t rank,
                            std::uint64_t offset);

class progress_display {
 public:
  progress_display(const run_progress& progress, int fd);
  ~progress_display();  // stops redrawing and clears the line

  // Clears the line now; the next redraw brings it back.
  void hide();
  // Clears the line and draws no more.
  void stop();
  progress_display(const progress_display&) = delete;
  progress_display& operator=(const progress_display&) = delete;

 private:
  void redraw_loop();
  void clear_line();  // with mutex_ held

  const run_progress& progress_;
  int fd_;
  std::mutex mutex_;
  std::condition_variable stop_requested_;
  bool stopping_ = false;
  bool drawn_ = false;  // the status stands on the terminal's current line
  std::thread thread_;
};

}  // namespace dmcheck
