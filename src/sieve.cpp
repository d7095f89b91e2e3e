/*
 * Finds the k in a range for which q = 2kM+1, with M = 2^n - 1, has no prime factor up to a limit
 * except possibly q itself. sieve_plan holds what depends only on n and the limit: the residue
 * classes of k worth testing and constants for each sieving prime. segment_sieve combines a plan
 * with scratch buffers: sieve() moves the roots to the start of the range, sieve_class() crosses
 * off one class in bitmap segments, and flush() passes full chunks to the callback. Survivors thus
 * arrive class by class, not in ascending k, and one object can run only one sieve() at a time.
 */
#include "sieve.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <stdexcept>
#include <string>

namespace dmcheck {

// Keeps p below 2^28, so sums of two residues fit 32 bits, and u << 32 and the products of two
// residues in the plan fit 64.
const std::uint64_t max_sieve_limit = std::uint64_t{1} << 28;

std::uint64_t default_sieve_limit(std::uint32_t n) {
  (void)n;
  return std::uint64_t{1} << 20;
}

namespace {

// A prime below 64 has a multiple in every 64-bit word, so these primes are cleared by whole-word
// masks instead of bit by bit.
constexpr std::uint32_t pattern_limit = 64;

// 2^n mod p for an odd prime p < 2^32.
std::uint64_t pow2_mod(std::uint32_t n, std::uint64_t p) {
  // Example: n = 13, p = 11 gives e = 3, and x runs 1, 2, 4, 8; indeed 8192 = 744*11 + 8.
  const std::uint64_t e = n % (p - 1);  // 2^(p-1) = 1 (mod p)
  std::uint64_t x = 1;
  // Left-to-right binary powering. e | 1 keeps the top-bit position valid when e is 0.
  for (int bit = 63 - std::countl_zero(e | 1); bit >= 0; --bit) {
    x = x * x % p;
    if ((e >> bit) & 1) {
      // x < p < 2^32 here, so the doubled value is below 2p and one subtraction reduces it.
      x <<= 1;
      if (x >= p) x -= p;
    }
  }
  return e == 0 ? 1 : x;
}

// a^-1 mod p for 0 < a < p, p prime.
std::uint64_t inverse_mod(std::uint64_t a, std::uint64_t p) {
  std::int64_t r0 = static_cast<std::int64_t>(p), r1 = static_cast<std::int64_t>(a);
  std::int64_t s0 = 0, s1 = 1;
  // Extended Euclid, keeping s*a = r (mod p) for both pairs. For a = 3, p = 11 the remainders 11,
  // 3, 2, 1, 0 end with s0 = 4, and 3*4 = 12 = 1 (mod 11). A negative s0 needs just one p added.
  while (r1 != 0) {
    const std::int64_t q = r0 / r1;
    const std::int64_t r2 = r0 - q * r1;
    r0 = r1;
    r1 = r2;
    const std::int64_t s2 = s0 - q * s1;
    s0 = s1;
    s1 = s2;
  }
  return static_cast<std::uint64_t>(s0 < 0 ? s0 + static_cast<std::int64_t>(p) : s0);
}

// The odd primes up to limit, ascending, by a segmented sieve of Eratosthenes.
std::vector<std::uint32_t> odd_primes_up_to(std::uint64_t limit) {
  std::vector<std::uint32_t> primes;
  if (limit < 3) return primes;
  std::uint64_t root = 1;
  while ((root + 1) * (root + 1) <= limit) ++root;
  std::vector<std::uint8_t> small(root + 1, 1);
  std::vector<std::uint32_t> base;
  for (std::uint64_t i = 3; i <= root; i += 2) {
    if (!small[i]) continue;
    base.push_back(static_cast<std::uint32_t>(i));
    for (std::uint64_t j = i * i; j <= root; j += 2 * i) small[j] = 0;
  }
  // Segments of odd numbers: entry j stands for low + 2j.
  constexpr std::uint64_t span = std::uint64_t{1} << 18;
  std::vector<std::uint8_t> composite(span);
  for (std::uint64_t low = 3; low <= limit; low += 2 * span) {
    // The last segment is cut at limit: for limit 10, low 3 the count is 4, standing for 3, 5, 7,
    // 9.
    const std::uint64_t count = std::min(span, (limit - low) / 2 + 1);
    std::fill(composite.begin(), composite.begin() + count, 0);
    for (std::uint32_t p : base) {
      const std::uint64_t square = std::uint64_t{p} * p;
      // base ascends, so once a square lies past the segment's last number, the later primes have
      // nothing to cross off either.
      if (square > low + 2 * (count - 1)) break;
      // Starting no lower than p*p leaves p itself unmarked. An even first multiple is moved on by
      // p to an odd one, and a step of p entries is 2p in value.
      std::uint64_t first = square >= low ? square : (low + p - 1) / p * p;
      if (first % 2 == 0) first += p;
      for (std::uint64_t j = (first - low) / 2; j < count; j += p) composite[j] = 1;
    }
    for (std::uint64_t j = 0; j < count; ++j) {
      if (!composite[j]) primes.push_back(static_cast<std::uint32_t>(low + 2 * j));
    }
  }
  return primes;
}

}  // namespace

sieve_plan::sieve_plan(std::uint32_t n, std::uint64_t sieve_limit) : n_(n), limit_(sieve_limit) {
  // From n = 2 on, M = 3 (mod 4), which the test of c % 4 below relies on.
  if (n < 2) throw std::invalid_argument("sieve: the exponent must be at least 2");
  if (sieve_limit < min_sieve_limit || sieve_limit > max_sieve_limit) {
    throw std::invalid_argument("sieve: limit " + std::to_string(sieve_limit) + " out of range");
  }
  // M itself where it is small enough to matter for q = p (2M+1 <= P needs n < 32).
  const std::uint64_t small_m = n < 32 ? (std::uint64_t{1} << n) - 1 : 0;

  // The wheel. q mod p = 2*k*(M mod p) + 1.
  constexpr std::array<std::uint32_t, 4> wheel_primes{3, 5, 7, 11};
  std::array<std::uint32_t, 4> m_mod{};
  for (std::size_t i = 0; i < wheel_primes.size(); ++i) {
    m_mod[i] = static_cast<std::uint32_t>((pow2_mod(n, wheel_primes[i]) + wheel_primes[i] - 1) %
                                          wheel_primes[i]);
  }
  std::vector<std::int32_t> class_of(wheel_modulus, -1);
  for (std::uint32_t c = 0; c < wheel_modulus; ++c) {
    // With M = 3 (mod 4), k mod 4 = 0, 1, 2, 3 gives q mod 8 = 1, 7, 5, 3; only 1 and 7, where 2
    // is a quadratic residue modulo a prime q, are kept.
    if (c % 4 > 1) continue;
    bool keep = true;
    for (std::size_t i = 0; i < wheel_primes.size(); ++i) {
      // If p divides M, then q = 1 (mod p) and p rules out no class. Example: n = 3, p = 3 has M
      // mod p = 1, so 2c+1 is divisible by 3 for c = 1 (mod 3).
      if (m_mod[i] != 0 && (2 * c * m_mod[i] + 1) % wheel_primes[i] == 0) keep = false;
    }
    if (keep) {
      class_of[c] = static_cast<std::int32_t>(classes_.size());
      classes_.push_back(static_cast<std::uint16_t>(c));
    }
  }
  // The wheel also drops a q that equals 3, 5, 7 or 11. Such k are remembered here and emitted
  // separately by sieve(): for n = 2, M = 3, the prime 7 gives k = 1.
  for (std::size_t i = 0; i < wheel_primes.size(); ++i) {
    const std::uint64_t p = wheel_primes[i];
    // small_m == 0 has to be tested first, since it would otherwise be a divisor.
    if (small_m == 0 || m_mod[i] == 0 || (p - 1) % (2 * small_m) != 0) continue;
    const std::uint64_t k = (p - 1) / (2 * small_m);
    if (k % 4 <= 1) wheel_prime_terms_.push_back(k);
  }

  // The sieving primes. With w = (9240*M)^-1: 4620^-1 = 2*M*w and -(2M)^-1 = 4620*(-w), so
  // the root index is -w.
  std::vector<std::vector<std::uint64_t>> prime_terms(classes_.size());
  for (std::uint32_t p : odd_primes_up_to(sieve_limit)) {
    if (p < min_sieve_limit) continue;
    const std::uint64_t m = (pow2_mod(n, p) + p - 1) % p;
    if (m == 0) continue;  // q = 1 (mod p)
    const std::uint64_t w = inverse_mod(9240 * m % p, p);
    const std::uint64_t u = 2 * m % p * w % p;
    prime_.push_back(p);
    inverse_.push_back(static_cast<std::uint32_t>(u));
    // floor(u * 2^32 / p), which lets sieve_class() reduce c*u without a division.
    inverse_shoup_.push_back(static_cast<std::uint32_t>((u << 32) / p));
    root_.push_back(static_cast<std::uint32_t>((p - w) % p));
    // Here q is p itself, which p would cross off. For n = 3, M = 7, the prime 71 gives k = 5.
    // Primes ascend, so each class's list does too, as the forward scan in sieve_class() requires.
    if (small_m != 0 && (p - 1) % (2 * small_m) == 0) {
      const std::uint64_t k = (p - 1) / (2 * small_m);
      if (class_of[k % wheel_modulus] >= 0) prime_terms[class_of[k % wheel_modulus]].push_back(k);
    }
  }
  // Class j owns the terms from prime_term_begin_[j] up to prime_term_begin_[j + 1]; the leading 0
  // and one entry per class make that hold for the last class too.
  prime_term_begin_.push_back(0);
  for (const auto& terms : prime_terms) {
    prime_term_k_.insert(prime_term_k_.end(), terms.begin(), terms.end());
    prime_term_begin_.push_back(static_cast<std::uint32_t>(prime_term_k_.size()));
  }

  while (pattern_primes_ < prime_.size() && prime_[pattern_primes_] < pattern_limit) {
    const std::uint32_t p = prime_[pattern_primes_++];
    pattern_start_.push_back(static_cast<std::uint32_t>(patterns_.size()));
    // One word for each phase j, the distance of bit 0 from the multiple of p at or before it. For
    // p = 13, j = 3 the set bits are 10, 23, 36, 49 and 62.
    for (std::uint32_t j = 0; j < p; ++j) {
      std::uint64_t word = 0;
      for (std::uint32_t b = 0; b < 64; ++b) {
        if ((b + j) % p == 0) word |= std::uint64_t{1} << b;
      }
      patterns_.push_back(word);
    }
  }
}

segment_sieve::segment_sieve(const sieve_plan& plan, std::uint32_t segment_bits)
    : plan_(plan),
      segment_bits_(segment_bits),
      base_root_(plan.prime_.size()),
      offset_(plan.prime_.size()),
      bits_(segment_bits / 64),
      out_(chunk_size) {
  if (segment_bits == 0 || segment_bits % 64 != 0) {
    throw std::invalid_argument("sieve: the segment length must be a multiple of 64 bits");
  }
  // Primes from medium_end_ on are at least a segment long, so they hit a segment at most once.
  medium_end_ = static_cast<std::size_t>(
      std::lower_bound(plan.prime_.begin(), plan.prime_.end(), segment_bits) -
      plan.prime_.begin());
  medium_end_ = std::max(medium_end_, plan.pattern_primes_);
}

// Returns the callback's wish to go on. The buffer is emptied even when the answer is to stop, and
// an empty buffer makes no call.
bool segment_sieve::flush() {
  if (out_count_ == 0) return true;
  const bool go_on = (*emit_)(out_.data(), out_count_);
  out_count_ = 0;
  return go_on;
}

bool segment_sieve::sieve(
    std::uint64_t k_begin, k_bound k_end,
    const std::function<bool(const std::uint64_t* k, std::size_t count)>& emit) {
  const std::uint64_t first_k = std::max<std::uint64_t>(k_begin, 1);  // k = 0 gives q = 1
  if (first_k >= k_end) return true;
  // Points at the caller's function, so flush() may use it only while this call runs.
  emit_ = &emit;
  out_count_ = 0;
  for (std::uint64_t k : plan_.wheel_prime_terms_) {
    if (k >= first_k && k < k_end) out_[out_count_++] = k;
  }
  const std::uint64_t base = first_k / wheel_modulus;
  const std::uint64_t rem = first_k % wheel_modulus;
  const std::size_t primes = plan_.prime_.size();
  for (std::size_t i = 0; i < primes; ++i) {
    const std::uint32_t p = plan_.prime_[i];
    const auto b = static_cast<std::uint32_t>(base % p);
    const std::uint32_t t = plan_.root_[i];
    base_root_[i] = t >= b ? t - b : t + p - b;
  }
  for (std::size_t j = 0; j < plan_.classes_.size(); ++j) {
    const std::uint32_t c = plan_.classes_[j];
    // Classes below first_k's own residue start one index later. With first_k = 5000 (base 1, rem
    // 380), c = 100 starts at 9340 and c = 400 at 5020.
    const std::uint32_t adjust = c < rem ? 1 : 0;
    const std::uint64_t first_index = base + adjust;
    const k_bound first = c + k_bound{wheel_modulus} * first_index;
    if (first >= k_end) continue;
    // k_end is exclusive: first = 5020, k_end = 10000 gives length 2, for 5020 and 9640.
    const auto length = static_cast<std::uint64_t>((k_end - first - 1) / wheel_modulus + 1);
    if (!sieve_class(j, first_index, length, adjust)) return false;
  }
  return flush();
}

bool segment_sieve::sieve_class(std::size_t class_index, std::uint64_t first_index,
                                std::uint64_t length, std::uint32_t adjust) {
  const std::uint32_t c = plan_.classes_[class_index];
  const std::size_t primes = plan_.prime_.size();
  const std::uint32_t* prime = plan_.prime_.data();
  const std::uint32_t* inverse = plan_.inverse_.data();
  const std::uint32_t* inverse_shoup = plan_.inverse_shoup_.data();
  const std::uint32_t* base_root = base_root_.data();
  std::uint32_t* offset = offset_.data();
  // The first multiple of p at or after index first_index: t - c*u - first_index (mod p),
  // c*u by Shoup's multiplication (exact in [0, 2p) for p < 2^31).
  for (std::size_t i = 0; i < primes; ++i) {
    const std::uint32_t p = prime[i];
    const auto q = static_cast<std::uint32_t>((std::uint64_t{c} * inverse_shoup[i]) >> 32);
    // Both products may wrap in 32 bits, but their difference is still right because the true
    // value is below 2p.
    std::uint32_t cu = c * inverse[i] - q * p;
    cu = cu >= p ? cu - p : cu;
    // Ranges from 0 to 2p - 1, as cu is at most p - 1 and adjust at most 1, so one subtraction
    // reduces it.
    const std::uint32_t x = base_root[i] + p - cu - adjust;
    offset[i] = x >= p ? x - p : x;
  }

  const std::uint64_t first_k = c + std::uint64_t{wheel_modulus} * first_index;
  std::uint64_t* bits = bits_.data();
  const std::uint64_t* terms = plan_.prime_term_k_.data() + plan_.prime_term_begin_[class_index];
  const std::uint64_t* terms_end =
      plan_.prime_term_k_.data() + plan_.prime_term_begin_[class_index + 1];
  for (std::uint64_t start = 0; start < length; start += segment_bits_) {
    const auto len =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(segment_bits_, length - start));
    const std::uint32_t words = (len + 63) / 64;
    std::fill(bits, bits + words, ~std::uint64_t{0});
    // Zeroes the bits past the end so that they are never emitted: len = 100 keeps 36 bits of the
    // second word.
    if (len % 64 != 0) bits[words - 1] = (std::uint64_t{1} << (len % 64)) - 1;

    for (std::size_t i = 0; i < plan_.pattern_primes_; ++i) {
      const std::uint32_t p = prime[i];
      const std::uint64_t* pattern = plan_.patterns_.data() + plan_.pattern_start_[i];
      const std::uint32_t step = 64 % p;
      // Turns the offset into a phase: p = 13, offset 5 gives j = 8, clearing bits 5, 18 and so
      // on. The next word's phase is 8 + 12 - 13 = 7, whose first bit 6 is index 70 = 5 + 5*13.
      std::uint32_t j = offset[i] == 0 ? 0 : p - offset[i];
      for (std::uint32_t w = 0; w < words; ++w) {
        bits[w] &= ~pattern[j];
        j += step;
        j = j >= p ? j - p : j;
      }
      // Offsets are relative to the segment's start, so each of the three loops must rebase them
      // by len for the next segment.
      offset[i] = (offset[i] + p - len % p) % p;
    }
    for (std::size_t i = plan_.pattern_primes_; i < medium_end_; ++i) {
      const std::uint32_t p = prime[i];
      std::uint32_t o = offset[i];
      for (; o < len; o += p) bits[o / 64] &= ~(std::uint64_t{1} << (o % 64));
      offset[i] = o - len;
    }
    // After a hit, o + p is at least len because p is no shorter than a segment, so the
    // subtraction below cannot go negative.
    for (std::size_t i = medium_end_; i < primes; ++i) {
      std::uint32_t o = offset[i];
      if (o < len) {
        bits[o / 64] &= ~(std::uint64_t{1} << (o % 64));
        o += prime[i];
      }
      offset[i] = o - len;
    }

    const std::uint64_t segment_k = first_k + std::uint64_t{wheel_modulus} * start;
    // A term that is a sieving prime was crossed off by itself only: put it back.
    while (terms != terms_end && *terms < segment_k) ++terms;
    for (const std::uint64_t* t = terms; t != terms_end; ++t) {
      // Exact, since both values lie in the same residue class.
      const std::uint64_t index = (*t - segment_k) / wheel_modulus;
      if (index >= len) break;
      bits[index / 64] |= std::uint64_t{1} << (index % 64);
    }

    for (std::uint32_t w = 0; w < words; ++w) {
      std::uint64_t word = bits[w];
      const std::uint64_t word_k = segment_k + std::uint64_t{wheel_modulus} * 64 * w;
      while (word != 0) {
        out_[out_count_++] =
            word_k + std::uint64_t{wheel_modulus} * static_cast<unsigned>(std::countr_zero(word));
        word &= word - 1;
        // out_ holds chunk_size entries, so it must be emptied before the next store. A partly
        // filled chunk is carried over to the next class, and sieve() flushes the last one.
        if (out_count_ == chunk_size && !flush()) return false;
      }
    }
  }
  return true;
}

}  // namespace dmcheck
