/*
 * Turns a run's counters into a one-line status and redraws it from a thread of its own. At each
 * interval redraw_loop reads the shared counters, has them formatted for a search or a list, and
 * writes the line. One mutex covers drawing and clearing, so a line is never cleared halfway
 * through a redraw.
 */
#include "run/progress.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "common/k_bound.hpp"
#include "common/tuning.hpp"

namespace dmcheck {
namespace {

constexpr auto redraw_interval = std::chrono::milliseconds(tuning::status_redraw_milliseconds);
// Carriage return and erase-line: the status overwrites itself.
constexpr const char* start_of_line = "\r\x1b[K";

// Rounds to the nearest second, then splits into hours, minutes and seconds: 3725.6 becomes 3726
// and reads 1:02:06.
std::string clock_text(double seconds) {
  const auto total = static_cast<unsigned long long>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", total / 3600, total / 60 % 60, total % 60);
  return text;
}

void write_text(int fd, const std::string& text) {
  // The status is a courtesy: a failed write of it must not end the run.
  if (::write(fd, text.data(), text.size()) < 0) return;
}

}  // namespace

std::string progress_text(std::uint64_t bytes_read, std::uint64_t list_size,
                          std::uint64_t terms_tested, std::uint64_t factors_found, double seconds) {
  std::string text;
  char part[96];
  if (list_size > 0) {
    std::snprintf(part, sizeof part, "%5.1f%% read, ",
                  100.0 * static_cast<double>(bytes_read) / static_cast<double>(list_size));
    text += part;
  }
  const double rate = seconds > 0 ? static_cast<double>(terms_tested) / seconds : 0;
  std::snprintf(part, sizeof part, "%llu terms tested, %.0f terms/s",
                static_cast<unsigned long long>(terms_tested), rate);
  text += part;
  // The rest is taken to go at the average pace so far: 25 of 100 bytes in 30 s leaves 30 * 75 /
  // 25 = 90 s. Nothing read yet would mean dividing by zero.
  if (list_size > 0 && bytes_read > 0 && bytes_read < list_size && seconds > 0) {
    const double left =
        seconds * static_cast<double>(list_size - bytes_read) / static_cast<double>(bytes_read);
    text += ", " + clock_text(left) + " left";
  }
  std::snprintf(part, sizeof part, ", %llu factors found",
                static_cast<unsigned long long>(factors_found));
  return text + part;
}

std::string search_progress_text(const search_counts& counts, double seconds) {
  // The counters are read one by one while the run goes on: this run's share is never
  // taken below zero.
  const auto since_start = [](std::uint64_t now, std::uint64_t at_start) {
    return static_cast<double>(now > at_start ? now - at_start : 0);
  };
  const double done = static_cast<double>(counts.k_done);
  const double total = static_cast<double>(counts.k_total);
  const double k_rate = seconds > 0 ? since_start(counts.k_done, counts.k_at_start) / seconds : 0;
  const double candidate_rate =
      seconds > 0 ? since_start(counts.candidates, counts.candidates_at_start) / seconds : 0;
  char text[192];
  std::snprintf(text, sizeof text, "%5.1f%% done, %.3g k/s, %.3g candidates/s",
                total > 0 ? 100.0 * done / total : 100.0, k_rate, candidate_rate);
  std::string line = text;
  // With k_total 1000, k_at_start 400 and k_done 600 after 10 s, the share is 60%, the rate 200 /
  // 10 = 20 k/s and the time left 400 / 20 = 20 s.
  if (counts.k_done < counts.k_total && k_rate > 0) {
    line += ", " + clock_text((total - done) / k_rate) + " left";
  }
  std::snprintf(text, sizeof text, ", %llu factors found",
                static_cast<unsigned long long>(counts.factors_found));
  return line + text;
}

// With length 10 and 4 classes, rank 2 at offset 4 gives (20 + 4 + 1) / 4 = 6; the last class at
// offset 9 gives 40 / 4 = 10, the whole unit.
std::uint64_t unit_k_passed(std::uint64_t length, std::size_t classes, std::size_t rank,
                            std::uint64_t offset) {
  // length * rank + offset + 1 <= length * classes: the share stays within the unit, and the
  // next class's first k counts no less than the last of the one before.
  return static_cast<std::uint64_t>((k_bound{length} * rank + offset + 1) / classes);
}

// The new thread uses the mutex and the flags at once: thread_ is declared last in the class, so
// they are constructed before it starts.
progress_display::progress_display(const run_progress& progress, int fd)
    : progress_(progress), fd_(fd), thread_([this] { redraw_loop(); }) {}

progress_display::~progress_display() {
  stop();
  thread_.join();
}

void progress_display::clear_line() {
  if (drawn_) write_text(fd_, start_of_line);
  drawn_ = false;
}

void progress_display::hide() {
  std::lock_guard lock(mutex_);
  clear_line();
}

void progress_display::stop() {
  {
    std::lock_guard lock(mutex_);
    clear_line();
    // Set under the mutex, so that the redraw thread cannot miss the notification between testing
    // the flag and going to sleep.
    stopping_ = true;
  }
  stop_requested_.notify_all();
}

void progress_display::redraw_loop() {
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  // The wait gives up the mutex while it sleeps and holds it again for the drawing; false means
  // the interval ran out, true that stopping_ is set.
  while (!stop_requested_.wait_for(lock, redraw_interval, [this] { return stopping_; })) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string text =
        progress_.search
            ? search_progress_text(
                  {progress_.work_done, progress_.work_total, progress_.k_at_start,
                   progress_.terms_tested, progress_.candidates_at_start, progress_.factors_found},
                  seconds)
            : progress_text(progress_.work_done, progress_.work_total, progress_.terms_tested,
                            progress_.factors_found, seconds);
    write_text(fd_, start_of_line + text);
    drawn_ = true;
  }
}

}  // namespace dmcheck
