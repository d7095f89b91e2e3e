// What a run shows while it goes on: the counters the progress display reads, and the hooks
// that keep the live status line off standard output's lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace dmcheck {

// The live status line, which shares the terminal with standard output: it must be off the
// line before standard output or a message is written there, and gone for good before the
// run's last words (the summary has no line end to protect it).
struct terminal_status {
  std::function<void()> hide;  // clear the line now; it is redrawn later
  std::function<void()> stop;  // clear the line and draw no more
};

// Read while the run goes on, by the progress display.
struct run_progress {
  // A list: the bytes read and the list's size (0 when unknown). A search: k of the range
  // done and in all (from k = 1 on).
  std::atomic<std::uint64_t> work_done{0};
  std::atomic<std::uint64_t> work_total{0};
  std::atomic<std::uint64_t> terms_tested{0};
  std::atomic<std::uint64_t> factors_found{0};
  // A search: terms_tested counts its candidates. The workers add to work_done and
  // terms_tested batch by batch as they go, so that they move within a unit of work: they
  // never fall, and count each k and candidate once.
  std::atomic<bool> search{false};
  // Of those, what a resumed search's checkpoint held: earlier runs' work, not this run's.
  std::atomic<std::uint64_t> k_at_start{0};
  std::atomic<std::uint64_t> candidates_at_start{0};
};

}  // namespace dmcheck
