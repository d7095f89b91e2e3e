// An engine that runs on a device apart from the CPU (an OpenCL GPU, or PoCL on the CPU): the
// host sieves, the device tests candidates in large batches, several in flight, and sends back
// only what the host needs, the hits and the witnesses, not a word per candidate.
//
// The device's contract is the kernels' (kernel.hpp): for q = 2*k*(2^n-1)+1 it computes
// x = 2^(2^n) * R^-(2^n-1) mod q fully reduced, R = 2^montgomery_bits(n); a hit is x = 2 and
// is only a candidate until the reference engine confirms it on the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace dmcheck {

// What a finished batch gives back, by index into the batch's k, ascending.
struct device_batch_result {
  std::vector<std::uint32_t> hits;  // x == 2
  struct witness_word {
    std::uint32_t index = 0;
    std::uint64_t x64 = 0;  // the low 64 bits of x
  };
  // The candidates whose x64 the witness rule selects at the batch's bits and key: the hash of
  // x64 ^ key below 2^(64 - bits) (records/witness.hpp spells the rule; every candidate at
  // bits 0).
  std::vector<witness_word> witnesses;
};

class batch_device {
 public:
  virtual ~batch_device() = default;

  // For the search header and the record, as "NAME (PLATFORM, driver VERSION)".
  virtual std::string description() const = 0;
  // Every n from 2 to this one is served.
  virtual std::uint32_t max_exponent() const = 0;
  virtual unsigned montgomery_bits(std::uint32_t n) const = 0;
  // Candidates a batch should have to keep the device busy; submit takes any count up to
  // max_batch().
  virtual std::size_t preferred_batch() const = 0;
  virtual std::size_t max_batch() const = 0;
  // Builds what exponent n needs (on a device, its kernels for n's width) now, so that a
  // failure there comes before any work; submit and scan otherwise do it on first use.
  virtual void prepare(std::uint32_t n) { static_cast<void>(n); }

  // Starts testing the candidates (copied before submit returns; 2 <= n <= max_exponent();
  // k = 0 has q = 1 and x = 0) and returns at once. Batches finish in the order they were
  // submitted.
  using ticket = std::uint64_t;
  virtual ticket submit(std::uint32_t n, std::span<const std::uint64_t> k, unsigned witness_bits,
                        std::uint64_t witness_key) = 0;
  // Waits for that batch. A device that failed or was lost throws a failure naming the
  // device and its error; the batch, and every one in flight after it, is then not done.
  virtual device_batch_result wait(ticket batch) = 0;

  // For tests and list mode: the low 64 bits of x of every candidate, and the hits, at once.
  virtual void scan(std::uint32_t n, std::span<const std::uint64_t> k, std::uint8_t* hit,
                    std::uint64_t* low_words) = 0;
};

}  // namespace dmcheck
