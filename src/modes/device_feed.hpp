// The search's way to a device engine: the sieving threads hand their candidates over in
// pieces, one thread of its own gathers the pieces into the device's batches, keeps two or
// more of them in flight so that sieve and device overlap, and hands each piece its hits and
// witnesses back. Only that thread calls the device, which then needs no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engines/batch_device.hpp"
#include "records/witness.hpp"

namespace dmcheck {

// The candidates of one unit's share of a batch, and what became of them.
struct device_piece {
  std::vector<std::uint64_t> k;
  unsigned witness_bits = 0;
  enum class state { waiting, done, failed, dropped } now = state::waiting;
  std::size_t count = 0;            // of k, once done (k is then let go)
  std::vector<std::uint64_t> hits;  // k whose x is 2, ascending as handed over
  std::vector<witness> witnesses;   // at witness_bits, as handed over
};

struct device_feed_settings {
  std::uint32_t n = 0;
  std::uint64_t witness_key = 0;
  std::size_t batch = 0;       // candidates a batch gathers before it goes
  unsigned in_flight = 2;      // batches on the device before a small one waits to grow
  unsigned max_in_flight = 4;  // and at most
};

class device_feed {
 public:
  device_feed(batch_device& device, const device_feed_settings& settings,
              const std::atomic<int>& stop);
  ~device_feed();
  device_feed(const device_feed&) = delete;
  device_feed& operator=(const device_feed&) = delete;

  // Hands the candidates over (k in the order the hits and witnesses come back). Waits while
  // two batches' worth are queued, so that a sieve faster than the device holds no more.
  std::shared_ptr<device_piece> send(std::vector<std::uint64_t> k, unsigned witness_bits);
  // Waits until the piece is done, failed with the device, or dropped by a stop; its state.
  device_piece::state collect(device_piece& piece);

  std::size_t batch_size() const { return settings_.batch; }

  // Once the device failed: what it said, naming itself ("" until then).
  std::string failure_text() const;
  bool failed() const { return failed_.load(); }

  // Seconds since the first batch went to the device, and of them those in which it had no
  // batch at all, waiting for the sieve.
  struct usage {
    double seconds = 0;
    double idle_seconds = 0;
    std::uint64_t batches = 0;
    std::uint64_t candidates = 0;
  };
  usage used() const;

 private:
  struct slice {
    std::shared_ptr<device_piece> piece;
    std::size_t offset;  // of the piece's first k in the batch
  };
  struct flight {
    batch_device::ticket ticket;
    std::vector<slice> slices;
  };

  void run();
  bool may_submit() const;
  void submit(std::unique_lock<std::mutex>& lock);
  void finish_oldest(std::unique_lock<std::mutex>& lock);
  void fail(const std::string& text);
  void drop_all();
  // "" or what is wrong with the result.
  std::string deliver(const flight& f, const device_batch_result& result);

  batch_device& device_;
  const device_feed_settings settings_;
  const std::atomic<int>& stop_;
  mutable std::mutex mutex_;
  std::condition_variable work_;  // for the feed's thread: a piece came, or the end
  std::condition_variable done_;  // for the sieving threads: a piece is settled, or room
  std::deque<std::shared_ptr<device_piece>> queue_;
  std::size_t queued_ = 0;  // candidates in queue_
  std::deque<flight> flights_;
  bool closing_ = false;
  std::atomic<bool> failed_{false};
  std::string failure_text_;
  // Usage, under mutex_.
  std::chrono::steady_clock::time_point first_submit_{}, idle_since_{};
  bool started_ = false;
  double idle_seconds_ = 0;
  std::uint64_t batches_ = 0, candidates_ = 0;
  std::vector<std::uint64_t> batch_k_;  // the feed thread's gathering room
  std::thread thread_;
};

}  // namespace dmcheck
