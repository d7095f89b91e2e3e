// The exact sieve of a search: which multipliers k in a range leave a term q = 2*k*M+1,
// M = 2^n-1, that has no prime factor smaller than itself up to the sieve limit P.
//
// A wheel of k modulo 4620 = 4*3*5*7*11 keeps the classes with k = 0 or 1 (mod 4) (every
// divisor of 2^M-1 is +-1 mod 8) whose q is not a multiple of 3, 5, 7 or 11; each remaining
// class is a bitmap over k = c + 4620*i, sieved in cache-sized segments by the primes
// 13 <= p <= P that do not divide M (p | q exactly when k = -(2M)^-1 mod p). A term q that is
// itself a prime up to P is kept: it has no smaller factor, and it may divide 2^M-1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "common/contract.hpp"
#include "common/k_bound.hpp"
#include "common/tuning.hpp"

namespace dmcheck {

namespace sieve_detail {
struct kernels;
}

inline constexpr std::uint64_t min_sieve_limit = 13;
// The largest sieve limit the plan accepts.
extern const std::uint64_t max_sieve_limit;

// The measured best sieve limit for exponent n (the measurements are in tuning.hpp).
std::uint64_t default_sieve_limit(std::uint32_t n);

inline constexpr std::uint32_t wheel_modulus = 4620;

// Everything about (n, P) that does not depend on the range: the wheel classes, the sieving
// primes and per prime the constants that place its multiples. Immutable after construction;
// one plan serves every thread.
class sieve_plan {
 public:
  // What a plan throws when stop_requested returned true: no plan was made.
  struct stopped : std::exception {
    const char* what() const noexcept override { return "sieve: plan stopped"; }
  };

  // Requires n >= 2 and min_sieve_limit <= sieve_limit <= max_sieve_limit. A large limit takes
  // a while (0.6 s at 2^26): stop_requested, when given, is asked about every half millisecond
  // of the work, and the constructor throws stopped as soon as it returns true.
  sieve_plan(std::uint32_t n, std::uint64_t sieve_limit,
             const std::function<bool()>& stop_requested = {});

  std::uint32_t exponent() const { return n_; }
  std::uint64_t sieve_limit() const { return limit_; }
  // Classes of k mod 4620 that the wheel keeps (960 when n is prime).
  std::size_t class_count() const { return classes_.size(); }
  // The place of residue c of k mod 4620 among those classes, which the sieve goes through in
  // ascending residue; -1 when the wheel drops it.
  std::int32_t class_index(std::uint32_t c) const {
    DMCHECK_EXPECTS(c < wheel_modulus);
    return class_of_[c];
  }
  // Primes 13 <= p <= P with p not dividing M.
  std::size_t prime_count() const { return prime_.size(); }
  // Those primes, ascending.
  const std::vector<std::uint32_t>& primes() const { return prime_; }

 private:
  friend class segment_sieve;

  void add_sieving_primes(std::uint64_t small_m, const std::function<bool()>& stop_requested);
  void build_patterns();

  std::uint32_t n_;
  std::uint64_t limit_;
  std::vector<std::uint16_t> classes_;  // ascending residues c of k mod 4620
  // Terms the wheel drops although q is the wheel prime itself (only q = 7 at n = 2).
  std::vector<std::uint64_t> wheel_prime_terms_;

  // Per sieving prime, ascending (16 bytes: 62.5 MiB at the largest limit): p,
  // u = 4620^-1 mod p, its Shoup companion floor(u*2^32/p), and k_root = -(2M)^-1 mod p: p
  // divides q exactly when k = k_root (mod p). With t = k_root*u mod p, the multiples of p in
  // class c (k = c + 4620*i) sit at i = t - c*u (mod p).
  std::vector<std::uint32_t> prime_;
  std::vector<std::uint32_t> inverse_;
  std::vector<std::uint32_t> inverse_shoup_;
  std::vector<std::uint32_t> k_root_;
  std::vector<std::int32_t> class_of_;  // per residue mod 4620: its class, or -1
  // The leading primes (below 74) are cleared from precomputed patterns, a few primes to a
  // pattern: bit i of a group's pattern is set when a prime of the group divides i, for i up
  // to the period and some words past it.
  struct pattern_group {
    std::size_t first_prime, end_prime;  // the group's primes, as indices into prime_
    std::uint32_t period;                // a multiple of its primes' product, at least 512 bits
    std::size_t first_word;              // its pattern in pattern_words_
  };
  std::size_t pattern_primes_ = 0;
  std::vector<pattern_group> pattern_groups_;
  std::vector<std::uint64_t> pattern_words_;
  // Per pattern prime p: (period/p) * ((period/p)^-1 mod p), the Chinese-remainder basis that
  // turns the primes' offsets into one start in the group's pattern.
  std::vector<std::uint32_t> pattern_basis_;

  // Terms q that are sieving primes themselves, which their own prime must not remove:
  // k ascending per class, class j's in [prime_term_begin_[j], prime_term_begin_[j+1]).
  std::vector<std::uint64_t> prime_term_k_;
  std::vector<std::uint32_t> prime_term_begin_;
};

// The sieve of one thread; its buffers live from call to call. Not shareable between threads.
class segment_sieve {
 public:
  // Survivors are handed over in chunks of at most this many.
  static constexpr std::size_t chunk_size = tuning::sieve_chunk_size;
  // Bits per class segment (32 KiB: see tuning.hpp).
  static constexpr std::uint32_t default_segment_bits = tuning::segment_bits;

  // Only tests change segment_bits (a multiple of 64) to reach many segments per class in a
  // short range, and loops (a set of sieve_kernels.hpp) to run loops other than the fastest
  // this CPU runs, which null takes. side_by_side is the number of sieves a process runs at
  // once: they share one budget for scattered multiples.
  explicit segment_sieve(const sieve_plan& plan, std::uint32_t segment_bits = default_segment_bits,
                         const sieve_detail::kernels* loops = nullptr, unsigned side_by_side = 1);

  // Calls emit(k, count) with every survivor k in [k_begin, k_end) (k_end <= 2^64), in chunks
  // of chunk_size, the last one shorter. Order: first the wheel-prime terms, then class by
  // class in ascending residue mod 4620, ascending k within a class; a chunk can hold the end
  // of one class and the start of the next. When emit returns false the sieve stops at once
  // and returns false; otherwise it returns true after the last survivor.
  //
  // Cost on one thread (AVX-512): a call first places each prime up to about
  // max(width*pieces/60, 2^18) in every class (960 offsets per prime) and visits the multiples
  // of the larger primes in the range once for each piece of the classes that their budget
  // needs (a few ns each, and one division per prime and piece; see tuning.hpp); then each k
  // costs about 0.16-0.2 ns at P = 2^20. The primes longer than every class are placed for 16
  // classes at a time, at most 0.29 ns a prime and class at P = 2^26 (sieve alone: a 6.1e8-k
  // unit at n = 127, 3.7e9 placements, took 1.07 s in all), where one class at a time streamed
  // the tables from memory (0.5-0.7 ns each). Measured per call at P = 2^20 (one run):
  //   n = 61:  6.25e7 k 37 ms, 2.5e8 k 73 ms, 1e9 k 193 ms, 2e9 k 412 ms, 4e9 k 876 ms
  //   n = 127: 1.56e7 k 17 ms, 6.25e7 k 36 ms, 2.5e8 k 70 ms, 1e9 k 219 ms
  // so the fixed part is 15-30 ms at P = 2^20. With the AVX2 loops (AVX-512 masked on the same
  // CPU, best of three): n = 61, P = 2^21: 7.5e7 k 37 ms, 1.5e8 k 55 ms, 3e8 k 78 ms, 6e8 k
  // 123 ms, 2.4e9 k 447 ms; n = 127, P = 2^24: 3.75e7 k 42 ms, 1.5e8 k 136 ms, 6e8 k 286 ms
  // (the portable loops: n = 61 7.5e7 k 144 ms, 1.5e8 k 227 ms, 3e8 k 259 ms, 1.2e9 k 439 ms,
  // 2.4e9 k 817 ms; n = 127 3.75e7 k 99 ms, 1.5e8 k 555 ms, 6e8 k 1208 ms). Units need not be
  // aligned to 4620 (the class lengths then differ by one, which costs nothing measurable). Memory
  // per sieve: 8 bytes per prime placed class by class, 4 per prime placed by group, 4 per multiple
  // of the grouped primes in 16 classes (about 10 MiB at P = 2^26 and classes of 2^19 bits), up to
  // about 24 MiB of scattered multiples (those of one piece of the classes), 64 KiB more.
  bool sieve(std::uint64_t k_begin, k_bound k_end,
             const std::function<bool(const std::uint64_t* k, std::size_t count)>& emit);

 private:
  // The steps of a call: which primes are placed class by class and where their roots sit,
  // the other primes' multiples in the range grouped by class, then class by class.
  void place_class_roots(std::uint64_t first_k, k_bound k_end);
  std::size_t scatter_multiples(std::uint64_t first_k, k_bound k_end);
  void group_by_class(std::size_t count);
  void collect_group_hits();
  bool sieve_class(std::size_t class_index, std::uint64_t first_index, std::uint64_t length,
                   std::uint32_t adjust, std::size_t in_group);
  // The steps of a class segment of len bits.
  void clear_patterns(std::uint32_t len, std::uint32_t words);
  void strike_dense(std::uint32_t len);
  bool emit_survivors(std::uint32_t words, std::uint64_t segment_k);
  bool flush();
  void set_bounds(std::uint32_t len);
  // The primes from threshold on are scattered, in pieces of the classes.
  struct scatter_choice {
    std::uint64_t threshold;
    std::size_t pieces;
  };
  scatter_choice choose_scatter(k_bound width) const;

  // Multiples of the scattered primes one call may hold (the budgets in tuning.hpp).
  double max_scattered_;

  const sieve_plan& plan_;
  const sieve_detail::kernels* kernels_;
  std::uint32_t segment_bits_;
  std::uint32_t bounds_len_ = 0;  // the segment length the two bounds were worked out for
  std::size_t dense_end_ = 0;  // primes up to len/tuning::dense_multiples: a loop of their own each
  std::size_t within_end_ = 0;            // primes up to len: at least one multiple in a segment
  std::vector<std::uint32_t> base_root_;  // per call: k_root/4620 - (k_begin / 4620) mod p
  std::vector<std::uint32_t> offset_;     // per prime: its next multiple in the segment
  // Per call: the primes in [grouped_begin_, scattered_begin_) are longer than every class
  // and are placed for a group of classes at once (see collect_group_hits).
  std::size_t grouped_begin_ = 0;
  std::size_t scattered_begin_ = 0;  // per call: the primes from here on are scattered
  // Per call: the scattered multiples are collected for one piece of the classes at a time,
  // [piece_first_, piece_end_), piece_classes_ classes (whole groups) to a piece.
  std::size_t piece_classes_ = 0, piece_first_ = 0, piece_end_ = 0;
  std::vector<std::uint64_t> scattered_;   // per piece: (class in piece << 32 | index) of each
  std::vector<std::uint32_t> bucket_;      // the same indices grouped by class,
  std::vector<std::size_t> bucket_begin_;  //   the piece's class j's in [bucket_begin_[j], [j+1])
  std::vector<std::size_t> fill_;
  // The group of classes being sieved: residue, adjust and length per class, and per class
  // the indices of the grouped primes' multiples in it (group_count_[g] of them).
  std::vector<std::uint32_t> group_residue_, group_adjust_, group_length_;
  std::vector<std::vector<std::uint32_t>> group_hits_;
  std::vector<std::size_t> group_count_;
  std::vector<std::uint64_t> bits_;  // one segment of a class, 1 = still a candidate
  std::vector<std::uint64_t> out_;   // the chunk being filled, and a word's survivors more
  std::size_t out_count_ = 0;
  const std::function<bool(const std::uint64_t*, std::size_t)>* emit_ = nullptr;
};

}  // namespace dmcheck
