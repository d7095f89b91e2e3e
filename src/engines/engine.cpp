#include "engines/engine.hpp"

#include <algorithm>

#include "engines/batch_device.hpp"
#include "engines/divisor_test.hpp"
#include "engines/engine_table.hpp"

namespace dmcheck {

// The scalar engine's first variant this CPU runs: the mulx one where it has BMI2 and ADX.
const montgomery_kernel& scalar_kernel() {
  return kernel_accessor_with(isa_here(), engine_name::scalar)();
}

bool engine_runs_here(engine_name engine) {
  return engine_runs_with(isa_here(), engine);
}

std::vector<engine_name> engines_runnable_here() {
  std::vector<engine_name> engines;
  for (const engine_entry& entry : engine_table()) {
    if (entry.name != engine_name::automatic && !entry.on_device && engine_runs_here(entry.name)) {
      engines.push_back(entry.name);
    }
  }
  return engines;
}

const montgomery_kernel* select_kernel(engine_name requested, std::uint32_t n) {
  const kernel_accessor kernel = kernel_accessor_with(isa_here(), engine_serving(requested, n));
  return kernel != nullptr ? &kernel() : nullptr;
}

engine_name engine_serving(engine_name requested, std::uint32_t n) {
  return engine_serving_with(isa_here(), requested, n);
}

std::optional<unsigned> record_montgomery_bits(engine_name engine, std::uint32_t n) {
  const engine_entry& entry = entry_of(engine);
  if (entry.record_bits == nullptr || n < entry.min_exponent || n > entry.max_exponent) {
    return std::nullopt;
  }
  return entry.record_bits(n);
}

std::optional<std::uint64_t> device_residue_mismatch(batch_device& device, std::uint32_t n,
                                                     unsigned bits) {
  const std::uint64_t k[] = {1, ~std::uint64_t{0}};
  std::uint8_t hit[2];
  std::uint64_t low[2];
  device.scan(n, k, hit, low);
  for (std::size_t i = 0; i < 2; ++i) {
    if (low[i] != montgomery_residue_low_word(n, k[i], bits)) return k[i];
  }
  return std::nullopt;
}

batch_tester::batch_tester(engine_name requested, std::uint32_t n, batch_device* device)
    : n_(n),
      kernel_(select_kernel(requested, n)),
      engine_(engine_serving(requested, n)),
      bits_(montgomery_bits_of(requested, n)) {
  if (!entry_of(engine_).on_device) return;
  // A device engine without its device, or one whose device does not serve n, leaves the
  // terms to the reference engine, at the reference engine's width.
  if (device == nullptr || n > device->max_exponent()) {
    engine_ = engine_name::reference;
    bits_ = record_montgomery_bits(engine_, n).value_or(0);
    return;
  }
  device_ = device;
}

batch_tester::~batch_tester() = default;

// Set up at first use: at n = 2^32 - 1, M alone takes 512 MiB, which workers that never
// meet a term, or a fast engine that never hits, need not hold.
divisor_test& batch_tester::reference() {
  if (!reference_) {
    auto made = std::make_unique<divisor_test>();
    made->setup(n_);
    reference_ = std::move(made);
  }
  return *reference_;
}

engine_name batch_tester::engine() const {
  return engine_;
}

unsigned montgomery_bits_of(engine_name requested, std::uint32_t n) {
  return record_montgomery_bits(engine_serving(requested, n), n).value_or(0);
}

unsigned batch_tester::montgomery_bits() const {
  return bits_;
}

std::optional<bool> batch_tester::reference_divides(std::uint64_t k, const std::atomic<int>* stop,
                                                    std::uint64_t* low_word) {
  if (stop == nullptr) return reference().divides(k, low_word);
  const divisor_test::verdict verdict = reference().decide(k, *stop, low_word);
  if (verdict == divisor_test::verdict::interrupted) return std::nullopt;
  return verdict == divisor_test::verdict::factor;
}

namespace {

// For odd M a divisor q of 2^M-1 makes 2 a square mod q, so q = +-1 (mod 8). With n >= 2,
// M = 3 (mod 4) and q mod 8 = 2*(3k mod 4)+1: only k = 0 or 1 (mod 4) can divide, and
// k = 0 gives q = 1, never a divisor. Exact, and it spares half of an unsieved list.
bool may_divide(std::uint64_t k) {
  const std::uint64_t q_mod_8 = (6 * k + 1) & 7;
  return k != 0 && (q_mod_8 == 1 || q_mod_8 == 7);
}

}  // namespace

bool batch_tester::test(const std::uint64_t* k, std::size_t count, std::uint8_t* divides,
                        const std::atomic<int>* stop, std::uint64_t* low_words) {
  if (kernel_ == nullptr && device_ == nullptr) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::optional<bool> found =
          reference_divides(k[i], stop, low_words == nullptr ? nullptr : low_words + i);
      if (!found) return false;
      divides[i] = *found ? 1 : 0;
      // Below n = 7 the witnesses are of a Montgomery width: n squarings more, little there.
      if (low_words != nullptr && bits_ != 0) {
        low_words[i] = montgomery_residue_low_word(n_, k[i], bits_);
      }
    }
    return true;
  }
  // Terms that cannot divide are skipped unless their residue is wanted; k = 0 has x = 0.
  survivors_.clear();
  survivor_index_.clear();
  for (std::size_t i = 0; i < count; ++i) {
    divides[i] = 0;
    if (low_words != nullptr && k[i] == 0) low_words[i] = 0;
    if (may_divide(k[i]) || (low_words != nullptr && k[i] != 0)) {
      survivors_.push_back(k[i]);
      survivor_index_.push_back(i);
    }
  }
  hits_.resize(survivors_.size());
  if (low_words != nullptr) low_words_.resize(survivors_.size());
  scan(survivors_.data(), survivors_.size(), hits_.data(),
       low_words == nullptr ? nullptr : low_words_.data());
  for (std::size_t j = 0; j < survivors_.size(); ++j) {
    if (low_words != nullptr) low_words[survivor_index_[j]] = low_words_[j];
    // A kernel hit can be a coincidence (R^M != 1 mod q); the reference decides. A term the
    // filter rules out is no divisor whatever the kernel says.
    if (hits_[j] == 0 || !may_divide(survivors_[j])) continue;
    const std::optional<bool> found = reference_divides(survivors_[j], stop);
    if (!found) return false;
    if (*found) divides[survivor_index_[j]] = 1;
  }
  return true;
}

bool batch_tester::test_candidates(const std::uint64_t* k, std::size_t count, std::uint8_t* divides,
                                   std::uint64_t* low_words, const std::atomic<int>& stop) {
  // k = 0 (q = 1, a survivor of the sieve at the start of a range from 0) is no modulus for a
  // kernel: that one batch goes through test()'s filter, which gives it x = 0.
  if ((kernel_ == nullptr && device_ == nullptr) ||
      std::find(k, k + count, std::uint64_t{0}) != k + count) {
    return test(k, count, divides, &stop, low_words);
  }
  // All of them go to the kernel as they are. The copies of test()'s filter would cost a
  // search 29 instructions a candidate (callgrind, n = 61, scalar kernel: the witnesses added
  // 36.7 a candidate to the program before them through the filter, 7.2 here).
  scan(k, count, divides, low_words);
  for (std::size_t i = 0; i < count; ++i) {
    if (divides[i] == 0) continue;
    divides[i] = 0;
    const std::optional<bool> found = confirm(k[i], stop);
    if (!found) return false;
    if (*found) divides[i] = 1;
  }
  return true;
}

std::optional<bool> batch_tester::confirm(std::uint64_t k, const std::atomic<int>& stop) {
  if (!may_divide(k)) return false;
  return reference_divides(k, &stop);
}

// The device's scan takes a list of any length up to its largest batch.
void batch_tester::scan(const std::uint64_t* k, std::size_t count, std::uint8_t* hit,
                        std::uint64_t* low_words) {
  if (device_ == nullptr) {
    kernel_->candidates(n_, k, count, hit, low_words);
    return;
  }
  if (low_words == nullptr) {
    low_words_.resize(count);
    low_words = low_words_.data();
  }
  const std::size_t step = std::max<std::size_t>(1, device_->max_batch());
  for (std::size_t done = 0; done < count; done += step) {
    const std::size_t part = std::min(step, count - done);
    device_->scan(n_, {k + done, part}, hit + done, low_words + done);
  }
}

}  // namespace dmcheck
