// Engine choice and batch testing: one dispatch decides, once per run, which kernel tests a
// list; every hit of a fast kernel is confirmed by the reference engine before it counts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "engines/engine_name.hpp"
#include "engines/kernel.hpp"

namespace dmcheck {

class batch_device;
class divisor_test;

// What engine_table.hpp decides for the machine this process runs on.

// Whether this CPU can run the engine at all (automatic and reference: always).
bool engine_runs_here(engine_name engine);

// The CPU engines this CPU can run, in the table's order (fastest last): no device engine.
std::vector<engine_name> engines_runnable_here();

// The kernel that serves exponent n for the requested engine, or nullptr when the reference
// engine must test every term (requested, or n beyond every fast kernel's width). The
// requested engine must run here.
const montgomery_kernel* select_kernel(engine_name requested, std::uint32_t n);

// The engine that tests the terms of exponent n when requested is asked for: the one whose
// kernel select_kernel gives, or the reference engine. The requested engine must run here.
engine_name engine_serving(engine_name requested, std::uint32_t n);

// The Montgomery width b that the witnesses of a record of engine (the engine that tested the
// terms, as engine_serving names it) carry at exponent n, on any computer, whether or not it
// runs the engine: the table's width, the kernel's montgomery_bits(n) for a fast engine; for
// the reference engine 0 (x = 2^(2^n) mod q) from n = 7 on, and below that the scalar
// engine's width, since there 2^(2^n) can be below q and x would not depend on q. Nothing for
// automatic, or for a fast engine beyond its exponents (its terms then go to the reference
// engine).
std::optional<unsigned> record_montgomery_bits(engine_name engine, std::uint32_t n);

// The width of the witnesses of a search with the requested engine (which must run here):
// record_montgomery_bits of the engine that serves n. Witnesses of one width only go together.
unsigned montgomery_bits_of(engine_name requested, std::uint32_t n);

// The start-up check of a device engine before it tests a list or a range at exponent n: the
// first of k = 1 and 2^64 - 1 whose low word of x at width bits the device does not give as
// the reference engine does, or nothing. A device whose arithmetic is wrong would otherwise
// miss every factor without a sign.
std::optional<std::uint64_t> device_residue_mismatch(batch_device& device, std::uint32_t n,
                                                     unsigned bits);

// Tests batches of multipliers for one exponent. Holds the reference engine for the
// confirmation of hits and scratch space reused from batch to batch.
class batch_tester {
 public:
  // A device engine tests on device (not owned, outliving the tester; its scan called from
  // one thread at a time); without one, or where the device does not serve n, the reference
  // engine tests the terms.
  batch_tester(engine_name requested, std::uint32_t n, batch_device* device = nullptr);
  ~batch_tester();
  batch_tester(const batch_tester&) = delete;
  batch_tester& operator=(const batch_tester&) = delete;

  // The engine that actually tests this list.
  engine_name engine() const;

  // The b of the residues x = 2^(2^n) * 2^(-b*(2^n-1)) mod q whose low words test() gives:
  // montgomery_bits_of(requested, n), or the reference engine's where the device does not
  // serve n.
  unsigned montgomery_bits() const;

  // The terms of a list: divides[i] = 1 exactly when 2*k[i]*(2^n-1)+1 divides 2^(2^n-1)-1,
  // and when low_words is given low_words[i] = the low 64 bits of x for k[i] at
  // b = montgomery_bits() (0 for k = 0). Without low words only the terms that can divide go
  // to the kernel. Returns false when a non-zero *stop (if given) ended the test before every
  // term was decided: divides[] and low_words[] then hold nothing that counts, and none of
  // these terms is done.
  bool test(const std::uint64_t* k, std::size_t count, std::uint8_t* divides,
            const std::atomic<int>* stop = nullptr, std::uint64_t* low_words = nullptr);

  // The candidates of a search, whose every residue is wanted: divides[] and low_words[] as
  // test() gives them, and false as it does when a non-zero stop ended the test first.
  bool test_candidates(const std::uint64_t* k, std::size_t count, std::uint8_t* divides,
                       std::uint64_t* low_words, const std::atomic<int>& stop);

  // Whether the kernel's or the device's hit k divides, by the reference engine (k that no
  // divisor has are refused at once); nullopt when a non-zero stop came first.
  std::optional<bool> confirm(std::uint64_t k, const std::atomic<int>& stop);

 private:
  void scan(const std::uint64_t* k, std::size_t count, std::uint8_t* hit, std::uint64_t* low_words);
  divisor_test& reference();
  // Whether q = 2*k*(2^n-1)+1 divides, by the reference engine; nullopt when stopped first.
  // low_word (if given) receives the low word of 2^(2^n) mod q once decided.
  std::optional<bool> reference_divides(std::uint64_t k, const std::atomic<int>* stop,
                                        std::uint64_t* low_word = nullptr);

  std::uint32_t n_;
  const montgomery_kernel* kernel_;
  batch_device* device_ = nullptr;  // instead of kernel_, for a device engine
  engine_name engine_;              // the engine kernel_ or device_ belongs to
  unsigned bits_;                   // of the low words
  // Made at first use (the header then needs no GMP).
  std::unique_ptr<divisor_test> reference_;
  std::vector<std::uint64_t> survivors_;
  std::vector<std::size_t> survivor_index_;
  std::vector<std::uint8_t> hits_;
  std::vector<std::uint64_t> low_words_;
};

}  // namespace dmcheck
