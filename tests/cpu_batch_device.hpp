// A batch device on the CPU for the tests of the pipeline that must not depend on an OpenCL
// platform: the scalar kernel does the arithmetic when a batch is waited for, and switches
// make it fail, lie or ask for a stop at a chosen batch. Its witness selection is written
// from the definition (witness_reference.hpp), not with the program's.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/failure.hpp"
#include "engines/batch_device.hpp"
#include "engines/kernel.hpp"
#include "witness_reference.hpp"

namespace dmcheck::testing {

class cpu_batch_device : public batch_device {
 public:
  // Batches of at most max_batch candidates.
  explicit cpu_batch_device(std::size_t max_batch) : max_batch_(max_batch) {}

  // The batch (from 1, in submission order) whose wait throws as a lost device does; 0: none.
  std::uint64_t fail_at = 0;
  // Called as the batch of that number is submitted (for a stop at a known point).
  std::uint64_t signal_at = 0;
  std::function<void()> on_signal;
  // Scans give wrong words (a device that fails its start-up check).
  bool wrong_scans = false;

  std::string description() const override { return "cpu test device (test platform)"; }
  std::uint32_t max_exponent() const override { return scalar_kernel().max_exponent; }
  unsigned montgomery_bits(std::uint32_t n) const override {
    return scalar_kernel().montgomery_bits(n);
  }
  std::size_t preferred_batch() const override { return max_batch_; }
  std::size_t max_batch() const override { return max_batch_; }

  ticket submit(std::uint32_t n, std::span<const std::uint64_t> k, unsigned witness_bits,
                std::uint64_t witness_key) override {
    const std::lock_guard lock(mutex_);
    if (k.empty() || k.size() > max_batch_) throw failure(1, "test device: bad batch size");
    pending_.push_back({next_, n, {k.begin(), k.end()}, witness_bits, witness_key});
    sizes_.push_back(k.size());
    if (next_ == signal_at && on_signal) on_signal();
    return next_++;
  }

  device_batch_result wait(ticket batch) override {
    pending p;
    {
      const std::lock_guard lock(mutex_);
      if (pending_.empty() || pending_.front().number != batch) {
        throw failure(1, "test device: batches waited for out of order");
      }
      p = std::move(pending_.front());
      pending_.pop_front();
    }
    if (p.number == fail_at) throw failure(1, "cpu test device (test platform): device lost");
    std::vector<std::uint8_t> hit(p.k.size());
    std::vector<std::uint64_t> low(p.k.size());
    scan_on_cpu(p.n, p.k.data(), p.k.size(), hit.data(), low.data());
    device_batch_result result;
    for (std::uint32_t i = 0; i < p.k.size(); ++i) {
      if (hit[i] != 0) result.hits.push_back(i);
      if (reference_is_witness(low[i], p.bits, p.key)) result.witnesses.push_back({i, low[i]});
    }
    return result;
  }

  void scan(std::uint32_t n, std::span<const std::uint64_t> k, std::uint8_t* hit,
            std::uint64_t* low_words) override {
    scan_on_cpu(n, k.data(), k.size(), hit, low_words);
    if (wrong_scans) {
      for (std::size_t i = 0; i < k.size(); ++i) low_words[i] ^= 1;
    }
  }

  // The size of every batch submitted, in order.
  std::vector<std::size_t> batch_sizes() const {
    const std::lock_guard lock(mutex_);
    return sizes_;
  }

 private:
  struct pending {
    ticket number = 0;
    std::uint32_t n = 0;
    std::vector<std::uint64_t> k;
    unsigned bits = 0;
    std::uint64_t key = 0;
  };

  // k = 0 is q = 1, no modulus for the kernel: x = 0.
  static void scan_on_cpu(std::uint32_t n, const std::uint64_t* k, std::size_t count,
                          std::uint8_t* hit, std::uint64_t* low) {
    for (std::size_t i = 0; i < count; ++i) {
      if (k[i] == 0) {
        hit[i] = 0;
        low[i] = 0;
      } else {
        scalar_kernel().scan(n, k + i, 1, hit + i, low + i);
      }
    }
  }

  const std::size_t max_batch_;
  mutable std::mutex mutex_;
  std::deque<pending> pending_;
  std::vector<std::size_t> sizes_;
  ticket next_ = 1;
};

}  // namespace dmcheck::testing
