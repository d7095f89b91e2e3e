#include "engines/divisor_test.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace dmcheck {

namespace {

// q = 2*k*(2^n-1)+1, computed as k*2^(n+1) - 2k + 1 so that M itself is not needed. k is
// built from 32-bit halves so all 64 bits survive where GMP's word is 32 bits wide.
void set_modulus(mpz_t q, mpz_t multiplier, std::uint64_t k, std::uint32_t n) {
  mpz_set_ui(multiplier, static_cast<unsigned long>(k >> 32));
  mpz_mul_2exp(multiplier, multiplier, 32);
  mpz_add_ui(multiplier, multiplier, static_cast<unsigned long>(k & 0xffffffffu));
  mpz_mul_2exp(q, multiplier, n);
  mpz_mul_2exp(q, q, 1);  // apart from the shift by n: n + 1 wraps in 32 bits
  mpz_submul_ui(q, multiplier, 2);
  mpz_add_ui(q, q, 1);
}

// How often the stop request is looked at: mpz_powm calls of about 5 ms each (a squaring
// mod q took 6 us at n = 4000 and 120 us at n = 30000 here). Each call converts to and from
// Montgomery form, so calls of 4 squarings at n = 30000 took 1.6 times one whole mpz_powm,
// calls of 64 about as long. One call covers the exponents where a term takes a few ms.
std::uint32_t squarings_between_stop_looks(std::uint32_t n) {
  const double n_bits = std::max(1.0, static_cast<double>(n));
  const double squarings = std::floor(268435456.0 / (n_bits * std::sqrt(n_bits)));
  return static_cast<std::uint32_t>(std::clamp(squarings, 1.0, n_bits));
}

// The low 64 bits of a non-negative value, also where GMP's word is 32 bits wide.
std::uint64_t low_64_bits(const mpz_t value) {
  std::uint64_t low = mpz_getlimbn(value, 0);
  if (GMP_NUMB_BITS == 32) low |= static_cast<std::uint64_t>(mpz_getlimbn(value, 1)) << 32;
  return low;
}

}  // namespace

struct divisor_test::squaring_chain {
  mpz_t result;
  mpz_t modulus;
  mpz_t multiplier;
  std::atomic<bool> abandoned{false};
  std::mutex mutex;
  std::condition_variable ended;
  bool finished = false;
  verdict outcome = verdict::interrupted;
  std::uint64_t low_word = 0;  // of 2^(2^n) mod q, once run has decided

  squaring_chain() { mpz_inits(result, modulus, multiplier, nullptr); }
  ~squaring_chain() { mpz_clears(result, modulus, multiplier, nullptr); }

  // 2^(2^n) mod q == 2, looking at abandoned and *stop (if given) between squarings.
  verdict run(std::uint64_t k, std::uint32_t n, const std::atomic<int>* stop) {
    set_modulus(modulus, multiplier, k, n);
    low_word = 0;
    if (mpz_cmp_ui(modulus, 1) == 0) return verdict::not_a_factor;  // q = 1 divides nothing
    mpz_set_ui(result, 2);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (abandoned.load(std::memory_order_relaxed) ||
          (stop != nullptr && stop->load(std::memory_order_relaxed) != 0)) {
        return verdict::interrupted;
      }
      mpz_mul(result, result, result);
      mpz_tdiv_r(result, result, modulus);
    }
    low_word = low_64_bits(result);
    return mpz_cmp_ui(result, 2) == 0 ? verdict::factor : verdict::not_a_factor;
  }
};

divisor_test::divisor_test() {
  mpz_inits(result_, base_, mersenne_, multiplier_, modulus_, chunk_exponent_, last_exponent_,
            nullptr);
}

divisor_test::~divisor_test() {
  mpz_clears(result_, base_, mersenne_, multiplier_, modulus_, chunk_exponent_, last_exponent_,
             nullptr);
}

void divisor_test::setup(std::uint32_t n, method how) {
  n_ = n;
  by_squarings_ =
      how == method::squarings || (how == method::automatic && n >= squarings_from_exponent);
  mpz_set_ui(mersenne_, 0);
  if (by_squarings_) return;  // M is not needed: at n = 2^32 - 1 it would take 512 MiB
  mpz_setbit(mersenne_, n);
  mpz_sub_ui(mersenne_, mersenne_, 1);
  mpz_set_ui(base_, 2);
  chunk_squarings_ = squarings_between_stop_looks(n);
  mpz_set_ui(chunk_exponent_, 0);
  mpz_setbit(chunk_exponent_, chunk_squarings_);
  mpz_set_ui(last_exponent_, 0);
  mpz_setbit(last_exponent_, n % chunk_squarings_);
}

bool divisor_test::divides(std::uint64_t k, std::uint64_t* low_word) {
  const verdict v =
      by_squarings_ ? squarings_verdict(k, nullptr, low_word) : powm_verdict(k, nullptr, low_word);
  return v == verdict::factor;
}

divisor_test::verdict divisor_test::decide(std::uint64_t k, const std::atomic<int>& stop,
                                           std::uint64_t* low_word) {
  if (stop.load(std::memory_order_relaxed) != 0) return verdict::interrupted;
  return by_squarings_ ? squarings_verdict(k, &stop, low_word) : powm_verdict(k, &stop, low_word);
}

// One mpz_powm where that is a few ms of work; otherwise 2^(2^n) in calls of
// chunk_squarings_ squarings each, with a look at the stop request between them.
divisor_test::verdict divisor_test::powm_verdict(std::uint64_t k, const std::atomic<int>* stop,
                                                 std::uint64_t* low_word) {
  set_modulus(modulus_, multiplier_, k, n_);
  if (stop == nullptr || chunk_squarings_ >= n_) {
    mpz_powm(result_, base_, mersenne_, modulus_);
    const verdict v = mpz_cmp_ui(result_, 1) == 0 ? verdict::factor : verdict::not_a_factor;
    if (low_word != nullptr) {
      // 2^(2^n) = 2 * 2^M, and 2 * (2^M mod q) < 2q.
      mpz_mul_2exp(result_, result_, 1);
      if (mpz_cmp(result_, modulus_) >= 0) mpz_sub(result_, result_, modulus_);
      *low_word = low_64_bits(result_);
    }
    return v;
  }
  mpz_set_ui(result_, 2);
  for (std::uint32_t left = n_; left > 0;) {
    if (stop->load(std::memory_order_relaxed) != 0) return verdict::interrupted;
    const bool whole_chunk = left >= chunk_squarings_;
    mpz_powm(result_, result_, whole_chunk ? chunk_exponent_ : last_exponent_, modulus_);
    left -= whole_chunk ? chunk_squarings_ : left;
  }
  if (low_word != nullptr) *low_word = low_64_bits(result_);
  return mpz_cmp_ui(result_, 2) == 0 ? verdict::factor : verdict::not_a_factor;
}

// A single squaring takes seconds at the largest n (over two minutes with its reduction at
// n = 2^32 - 1), so with a stop request to watch the chain runs on a thread of its own while
// this one looks at the request every few ms. On a stop the chain is left to end by itself
// after its current squaring; its memory goes with it.
divisor_test::verdict divisor_test::squarings_verdict(std::uint64_t k, const std::atomic<int>* stop,
                                                      std::uint64_t* low_word) {
  if (!chain_) chain_ = std::make_shared<squaring_chain>();
  const auto decided = [&](verdict v) {
    if (low_word != nullptr && v != verdict::interrupted) *low_word = chain_->low_word;
    return v;
  };
  if (stop == nullptr) return decided(chain_->run(k, n_, nullptr));
  chain_->finished = false;
  std::thread worker;
  try {
    worker = std::thread([chain = chain_, k, n = n_] {
      const verdict outcome = chain->run(k, n, nullptr);
      std::lock_guard lock(chain->mutex);
      chain->outcome = outcome;
      chain->finished = true;
      chain->ended.notify_all();
    });
  } catch (const std::system_error&) {
    return decided(chain_->run(k, n_, stop));  // no thread to be had: a look between squarings
  }
  std::unique_lock lock(chain_->mutex);
  while (!chain_->finished) {
    if (stop->load(std::memory_order_relaxed) != 0) {
      chain_->abandoned = true;
      lock.unlock();
      worker.detach();
      chain_.reset();
      return verdict::interrupted;
    }
    chain_->ended.wait_for(lock, std::chrono::milliseconds(2));
  }
  lock.unlock();
  worker.join();
  return decided(chain_->outcome);
}

// R^-(2^n-1) = 2^(-b*(2^n-1)) = 2^b * y^-b with y = 2^(2^n), so x = 2^b * y^(1-b): one chain of n
// squarings, then y's inverse raised to b-1 (a few dozen squarings for any width a kernel
// has), where computing R^(2^n) by a second chain doubled the time.
std::uint64_t montgomery_residue_low_word(std::uint32_t n, std::uint64_t k,
                                          unsigned montgomery_bits) {
  mpz_t q, multiplier, y;
  mpz_inits(q, multiplier, y, nullptr);
  set_modulus(q, multiplier, k, n);
  std::uint64_t low = 0;
  if (mpz_cmp_ui(q, 1) != 0) {
    mpz_set_ui(y, 2);
    for (std::uint32_t i = 0; i < n; ++i) {
      mpz_mul(y, y, y);
      mpz_tdiv_r(y, y, q);
    }
    if (montgomery_bits > 0) {
      // q is odd, so every power of 2 has an inverse mod q.
      mpz_invert(y, y, q);
      mpz_powm_ui(y, y, montgomery_bits - 1, q);
      mpz_mul_2exp(y, y, montgomery_bits);
      mpz_tdiv_r(y, y, q);
    }
    low = low_64_bits(y);
  }
  mpz_clears(q, multiplier, y, nullptr);
  return low;
}

}  // namespace dmcheck
