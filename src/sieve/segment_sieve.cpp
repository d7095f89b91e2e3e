// The segment sieve: one thread's sieve of a range of k, class by class in cache-sized
// segments, with the loops of sieve_kernels.hpp that this CPU runs best.
#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "common/contract.hpp"
#include "common/cpu_features.hpp"
#include "sieve/sieve.hpp"
#include "sieve/sieve_kernels.hpp"

namespace dmcheck {

namespace {

using sieve_detail::clear_bit;
using tuning::pattern_limit;
static_assert(tuning::grouped_classes <= sieve_detail::max_group_classes);

}  // namespace

const sieve_detail::kernels& sieve_detail::fastest_kernels() {
#if defined(__x86_64__)
  if (cpu_supports_avx512_f_dq_bw_vl()) return avx512_kernels();
  if (cpu_supports_avx2()) return avx2_kernels();
#endif
  return portable_kernels();
}

segment_sieve::segment_sieve(const sieve_plan& plan, std::uint32_t segment_bits,
                             const sieve_detail::kernels* loops, unsigned side_by_side)
    : max_scattered_(std::clamp(tuning::scattered_budget_shared / std::max(side_by_side, 1u),
                                tuning::scattered_budget_least, tuning::scattered_budget_alone)),
      plan_(plan),
      kernels_(loops != nullptr ? loops : &sieve_detail::fastest_kernels()),
      segment_bits_(segment_bits),
      bits_(segment_bits / 64 + 1),
      out_(chunk_size + 64) {
  if (segment_bits == 0 || segment_bits % 64 != 0) {
    throw std::invalid_argument("sieve: the segment length must be a multiple of 64 bits");
  }
}

bool segment_sieve::flush() {
  if (out_count_ == 0) return true;
  const bool go_on = (*emit_)(out_.data(), out_count_);
  out_count_ = 0;
  return go_on;
}

bool segment_sieve::sieve(
    std::uint64_t k_begin, k_bound k_end,
    const std::function<bool(const std::uint64_t* k, std::size_t count)>& emit) {
  // A reversed range would be searched as an empty one, without a word.
  DMCHECK_EXPECTS(k_begin <= k_end && k_end <= two_to_64);
  const std::uint64_t first_k = std::max<std::uint64_t>(k_begin, 1);  // k = 0 gives q = 1
  if (first_k >= k_end) return true;
  emit_ = &emit;
  out_count_ = 0;
  for (std::uint64_t k : plan_.wheel_prime_terms_) {
    if (k >= first_k && k < k_end) out_[out_count_++] = k;
  }
  place_class_roots(first_k, k_end);
  const std::uint64_t base = first_k / wheel_modulus;
  const std::uint64_t rem = first_k % wheel_modulus;
  const std::size_t classes = plan_.classes_.size();
  for (std::size_t group_first = 0; group_first < classes; group_first += tuning::grouped_classes) {
    const std::size_t group_end = std::min(classes, group_first + tuning::grouped_classes);
    if (group_first == 0 || group_first == piece_end_) {
      piece_first_ = group_first;
      piece_end_ = std::min(classes, group_first + piece_classes_);
      group_by_class(scatter_multiples(first_k, k_end));
    }
    group_residue_.clear();
    group_adjust_.clear();
    group_length_.clear();
    for (std::size_t j = group_first; j < group_end; ++j) {
      const std::uint32_t c = plan_.classes_[j];
      const std::uint32_t adjust = c < rem ? 1 : 0;
      const k_bound first = c + k_bound{wheel_modulus} * (base + adjust);
      // An empty class has length 0 and is skipped below.
      const std::uint64_t length =
          first >= k_end ? 0 : static_cast<std::uint64_t>((k_end - first - 1) / wheel_modulus + 1);
      group_residue_.push_back(c);
      group_adjust_.push_back(adjust);
      // Grouped primes exist only when every class is shorter than 2^32 (see
      // place_class_roots), and only then are these lengths read.
      group_length_.push_back(
          static_cast<std::uint32_t>(std::min<std::uint64_t>(length, UINT32_MAX)));
    }
    collect_group_hits();
    for (std::size_t j = group_first; j < group_end; ++j) {
      const std::size_t g = j - group_first;
      const std::uint32_t adjust = group_adjust_[g];
      const k_bound first = plan_.classes_[j] + k_bound{wheel_modulus} * (base + adjust);
      if (first >= k_end) continue;
      const auto length = static_cast<std::uint64_t>((k_end - first - 1) / wheel_modulus + 1);
      if (!sieve_class(j, base + adjust, length, adjust, g)) return false;
    }
  }
  return flush();
}

// The grouped primes' multiples in each class of the group, one pass over the primes for
// all of the group's classes.
void segment_sieve::collect_group_hits() {
  const std::size_t count = group_residue_.size();
  if (group_hits_.size() < count) group_hits_.resize(count);
  group_count_.assign(count, 0);
  if (grouped_begin_ >= scattered_begin_) return;
  const sieve_detail::prime_table table{plan_.prime_.data(), plan_.inverse_.data(),
                                        plan_.inverse_shoup_.data(), base_root_.data()};
  const sieve_detail::class_group group{count, group_residue_.data(), group_adjust_.data(),
                                        group_length_.data()};
  std::vector<std::uint32_t*> hits(count);
  // A block of primes at a time, so that the lists grow with what they hold, not with the
  // number of primes.
  constexpr std::size_t block = 16384;
  for (std::size_t begin = grouped_begin_; begin < scattered_begin_; begin += block) {
    const std::size_t end = std::min(scattered_begin_, begin + block);
    for (std::size_t g = 0; g < count; ++g) {
      auto& list = group_hits_[g];
      const std::size_t room = group_count_[g] + (end - begin) + 32;
      if (list.size() < room) list.resize(std::max(room, list.size() + list.size() / 2));
      hits[g] = list.data();
    }
    kernels_->collect_hits(table, begin, end, group, hits.data(), group_count_.data());
  }
}

void segment_sieve::place_class_roots(std::uint64_t first_k, k_bound k_end) {
  const std::size_t primes = plan_.prime_.size();
  scattered_begin_ = primes;
  std::size_t pieces = 1;
  if (primes != 0) {
    const scatter_choice choice = choose_scatter(k_end - first_k);
    pieces = choice.pieces;
    scattered_begin_ = static_cast<std::size_t>(
        std::lower_bound(plan_.prime_.begin(), plan_.prime_.end(), choice.threshold) -
        plan_.prime_.begin());
  }
  // Whole groups to a piece.
  const std::size_t groups =
      (plan_.classes_.size() + tuning::grouped_classes - 1) / tuning::grouped_classes;
  piece_classes_ = (groups + pieces - 1) / pieces * tuning::grouped_classes;
  piece_first_ = piece_end_ = 0;
  // Primes longer than the longest class have at most one multiple in each class: they are
  // placed for a group of classes at once. Only when the classes are shorter than 2^32.
  const k_bound longest = (k_end - first_k) / wheel_modulus + 2;
  grouped_begin_ = scattered_begin_;
  if (longest < (k_bound{1} << 32)) {
    const auto bound =
        std::max<std::uint64_t>(static_cast<std::uint64_t>(longest), tuning::pattern_limit);
    grouped_begin_ = std::min(
        scattered_begin_,
        static_cast<std::size_t>(std::upper_bound(plan_.prime_.begin(), plan_.prime_.end(), bound) -
                                 plan_.prime_.begin()));
  }
  // Only the primes placed class by class or by group need these (the vectors only ever
  // grow); offsets are kept for the first only.
  if (base_root_.size() < scattered_begin_) base_root_.resize(scattered_begin_);
  if (offset_.size() < grouped_begin_) offset_.resize(grouped_begin_);
  const std::uint64_t base = first_k / wheel_modulus;
  for (std::size_t i = 0; i < scattered_begin_; ++i) {
    const std::uint32_t p = plan_.prime_[i];
    const auto b = static_cast<std::uint32_t>(base % p);
    // The index of the root in class 0: k_root / 4620 (mod p).
    const std::uint32_t t = sieve_detail::shoup_product(plan_.k_root_[i], plan_.inverse_[i],
                                                        plan_.inverse_shoup_[i], p);
    base_root_[i] = t >= b ? t - b : t + p - b;
  }
}

// The primes far longer than a class is: each visits its own few multiples in the range.
// Every multiple is written as (class in the piece, class-local index), and counted only
// when its class is one of the piece's [piece_first_, piece_end_) (the wheel keeps about one
// in five, a piece holds 1/pieces of those), so no branch depends on the class. Each piece
// visits every multiple again: the pieces bound the buckets' memory at the cost of that walk.
// Scattering happens only for widths below 4620 * 2^32 (see choose_scatter).
std::size_t segment_sieve::scatter_multiples(std::uint64_t first_k, k_bound k_end) {
  const std::uint64_t base = first_k / wheel_modulus;
  const std::uint64_t rem = first_k % wheel_modulus;
  const auto width = static_cast<std::uint64_t>(std::min<k_bound>(k_end - first_k, UINT64_MAX));
  const std::size_t primes = plan_.prime_.size();
  std::size_t count = 0;
  const auto piece_first = static_cast<std::uint32_t>(piece_first_);
  const auto piece_classes = static_cast<std::uint32_t>(piece_end_ - piece_first_);
  for (std::size_t i = scattered_begin_; i < primes; ++i) {
    const std::uint64_t p = plan_.prime_[i];
    const std::uint64_t m = first_k % p;
    const std::uint64_t r = plan_.k_root_[i];
    const std::uint64_t first = r >= m ? r - m : r + p - m;
    if (first >= width) continue;
    const std::size_t most = (width - first - 1) / p + 1;
    if (count + most > scattered_.size()) {
      // A quarter more, not double: the budget bounds the count, and this is per thread.
      scattered_.reserve(std::max(count + most, scattered_.size() + scattered_.size() / 4));
      scattered_.resize(scattered_.capacity());
    }
    std::uint64_t* out = scattered_.data();
    // k's residue c and quotient by 4620 stepped from one multiple to the next, instead of
    // a division of each k, as the pieces walk each multiple again (not measured apart).
    const std::uint64_t k = first_k + first;
    std::uint64_t c = k % wheel_modulus, quotient = k / wheel_modulus - base;
    const std::uint64_t step_c = p % wheel_modulus, step_quotient = p / wheel_modulus;
    for (std::size_t t = 0; t < most; ++t) {
      // The class within the piece: a class the wheel drops (-1) or one outside the piece
      // wraps to at least piece_classes.
      const std::uint32_t j = static_cast<std::uint32_t>(plan_.class_of_[c]) - piece_first;
      out[count] = std::uint64_t{j} << 32 | (quotient - (c < rem ? 1 : 0));
      count += j < piece_classes ? 1 : 0;
      c += step_c;
      quotient += step_quotient;
      const bool carry = c >= wheel_modulus;
      c -= carry ? wheel_modulus : 0;
      quotient += carry ? 1 : 0;
    }
  }
  return count;
}

// A counting sort of the scattered multiples' indices into one bucket per class of the piece.
void segment_sieve::group_by_class(std::size_t count) {
  const std::size_t classes = piece_end_ - piece_first_;
  bucket_begin_.assign(classes + 1, 0);
  for (std::size_t e = 0; e < count; ++e) ++bucket_begin_[(scattered_[e] >> 32) + 1];
  for (std::size_t j = 0; j < classes; ++j) bucket_begin_[j + 1] += bucket_begin_[j];
  bucket_.resize(count);
  fill_.assign(bucket_begin_.begin(), bucket_begin_.end() - 1);
  for (std::size_t e = 0; e < count; ++e) {
    bucket_[fill_[scattered_[e] >> 32]++] = static_cast<std::uint32_t>(scattered_[e]);
  }
}

segment_sieve::scatter_choice segment_sieve::choose_scatter(k_bound width) const {
  // Primes from the threshold on visit their multiples in the range, once for each piece of
  // the classes, instead of being placed in every class. In pieces p, a prime q is worth
  // scattering when p * width / q multiples cost less than its 960 placements, which cost
  // as much as tuning::scatter_width_divisor multiples visited: the threshold is
  // p * width / divisor, raised until the expected multiples of a piece, about
  // width * (classes/4620) * ln(ln P / ln threshold) / p, fit max_scattered_. Of 1 to
  // tuning::most_scatter_pieces pieces, the one with the least estimated cost: divisor times
  // the primes placed (about T / ln T below the threshold T) plus the multiples walked
  // (p * width * ln(ln P / ln T)). Bucket entries are 32-bit class-local indices.
  if (width / wheel_modulus >= (k_bound{1} << 32)) return {UINT64_MAX, 1};
  const double w = static_cast<double>(width);
  const double share = static_cast<double>(plan_.classes_.size()) / wheel_modulus;
  const double limit = static_cast<double>(plan_.limit_);
  const double log_limit = std::log(limit);
  // The pattern primes are never scattered: their offsets feed the patterns.
  const double least =
      std::max(static_cast<double>(segment_bits_), static_cast<double>(pattern_limit));
  scatter_choice best{UINT64_MAX, 1};
  double best_cost = 0;
  for (std::size_t pieces = 1; pieces <= tuning::most_scatter_pieces; ++pieces) {
    const double p = static_cast<double>(pieces);
    double threshold = std::max(w * p / tuning::scatter_width_divisor, least);
    const double budget = max_scattered_ * p;
    if (threshold < limit && w * share * std::log(log_limit / std::log(threshold)) > budget) {
      threshold = std::max(threshold, std::exp(log_limit * std::exp(-budget / (w * share))));
    }
    const double placed_to = std::min(threshold, limit);
    const double cost = tuning::scatter_width_divisor * placed_to / std::log(placed_to) +
                        p * w * std::log(log_limit / std::log(placed_to));
    if (pieces == 1 || cost < best_cost) {
      best_cost = cost;
      best = {threshold >= 0x1p63 ? UINT64_MAX : static_cast<std::uint64_t>(threshold), pieces};
    }
  }
  return best;
}

void segment_sieve::set_bounds(std::uint32_t len) {
  if (len == bounds_len_) return;
  bounds_len_ = len;
  const auto& prime = plan_.prime_;
  const auto primes_up_to = [&](std::uint32_t bound) {
    const auto at = std::upper_bound(prime.begin(), prime.end(), bound) - prime.begin();
    return std::max(static_cast<std::size_t>(at), plan_.pattern_primes_);
  };
  dense_end_ = primes_up_to(len / tuning::dense_multiples);
  within_end_ = primes_up_to(len);
}

bool segment_sieve::sieve_class(std::size_t class_index, std::uint64_t first_index,
                                std::uint64_t length, std::uint32_t adjust, std::size_t in_group) {
  const std::uint32_t c = plan_.classes_[class_index];
  const std::size_t primes = grouped_begin_;  // the primes placed class by class
  const std::uint32_t* prime = plan_.prime_.data();
  const sieve_detail::prime_table table{prime, plan_.inverse_.data(), plan_.inverse_shoup_.data(),
                                        base_root_.data()};
  std::uint32_t* offset = offset_.data();
  // A class that fits one segment (units up to 4620 * 2^18 k) needs the offsets of the primes
  // above its length only once: they are computed and used in one pass, never stored.
  const bool one_segment = length <= segment_bits_;
  if (one_segment) set_bounds(static_cast<std::uint32_t>(length));
  kernels_->offsets(table, 0, one_segment ? within_end_ : primes, c, adjust, offset);

  const std::uint64_t first_k = c + std::uint64_t{wheel_modulus} * first_index;
  std::uint64_t* bits = bits_.data();
  const std::uint64_t* terms = plan_.prime_term_k_.data() + plan_.prime_term_begin_[class_index];
  const std::uint64_t* terms_end =
      plan_.prime_term_k_.data() + plan_.prime_term_begin_[class_index + 1];
  for (std::uint64_t start = 0; start < length; start += segment_bits_) {
    const auto len =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(segment_bits_, length - start));
    set_bounds(len);
    const std::uint32_t words = (len + 63) / 64;
    std::fill(bits, bits + words, ~std::uint64_t{0});
    if (len % 64 != 0) bits[words - 1] = (std::uint64_t{1} << (len % 64)) - 1;

    clear_patterns(len, words);
    strike_dense(len);
    // The rest of the primes placed class by class; in a class of one segment, those beyond
    // its length have at most one multiple there, and their offsets were never stored.
    kernels_->strike_stored(prime, dense_end_, one_segment ? within_end_ : primes, len, offset,
                            bits);
    if (one_segment) kernels_->strike_once(table, within_end_, primes, c, adjust, len, bits);
    const std::size_t in_piece = class_index - piece_first_;
    for (std::size_t e = bucket_begin_[in_piece]; e < bucket_begin_[in_piece + 1]; ++e) {
      const std::uint64_t index = bucket_[e] - start;
      if (index < len) clear_bit(bits, static_cast<std::uint32_t>(index));
    }
    // Without a branch: in a class of two segments half the hits lie in the other one, and
    // a branch on it was mispredicted (one outside clears bit len, never a candidate).
    const std::uint32_t* hits = group_hits_[in_group].data();
    for (std::size_t e = 0, hit_count = group_count_[in_group]; e < hit_count; ++e) {
      const std::uint64_t index = hits[e] - start;
      clear_bit(bits, static_cast<std::uint32_t>(std::min<std::uint64_t>(index, len)));
    }

    const std::uint64_t segment_k = first_k + std::uint64_t{wheel_modulus} * start;
    // A term that is a sieving prime was crossed off by itself only: put it back.
    while (terms != terms_end && *terms < segment_k) ++terms;
    for (const std::uint64_t* t = terms; t != terms_end; ++t) {
      const std::uint64_t index = (*t - segment_k) / wheel_modulus;
      if (index >= len) break;
      bits[index / 64] |= std::uint64_t{1} << (index % 64);
    }
    if (!emit_survivors(words, segment_k)) return false;
  }
  return true;
}

// Clears the pattern primes' multiples from the segment of len bits, and moves their offsets
// on to the next segment.
void segment_sieve::clear_patterns(std::uint32_t len, std::uint32_t words) {
  const std::uint32_t* prime = plan_.prime_.data();
  std::uint32_t* offset = offset_.data();
  std::size_t basis = 0;
  for (const auto& group : plan_.pattern_groups_) {
    // The start s in the pattern with s = -offset (mod p) for each prime p of the group.
    std::uint64_t pattern_start = 0;
    for (std::size_t i = group.first_prime; i < group.end_prime; ++i, ++basis) {
      const std::uint32_t p = prime[i];
      pattern_start += std::uint64_t{(p - offset[i]) % p} * plan_.pattern_basis_[basis];
      offset[i] = (offset[i] + p - len % p) % p;
    }
    kernels_->clear_pattern(plan_.pattern_words_.data() + group.first_word, group.period,
                            static_cast<std::uint32_t>(pattern_start % group.period), words,
                            bits_.data());
  }
}

// Primes with at least tuning::dense_multiples multiples in the segment: a loop per prime,
// whose one mispredicted exit is shared by many crossings.
void segment_sieve::strike_dense(std::uint32_t len) {
  const std::uint32_t* prime = plan_.prime_.data();
  std::uint32_t* offset = offset_.data();
  std::uint64_t* bits = bits_.data();
  const std::size_t dense_end = dense_end_;
  for (std::size_t i = plan_.pattern_primes_; i < dense_end; ++i) {
    const std::uint32_t p = prime[i];
    std::uint32_t o = offset[i];
    // At least tuning::dense_multiples multiples: four at a time, then the rest.
    for (const std::uint32_t p4 = 4 * p; o + 3 * p < len; o += p4) {
      clear_bit(bits, o);
      clear_bit(bits, o + p);
      clear_bit(bits, o + 2 * p);
      clear_bit(bits, o + 3 * p);
    }
    for (; o < len; o += p) clear_bit(bits, o);
    offset[i] = o - len;
  }
}

// Hands the segment's survivors on in batches of words whose survivors fit the chunk, or one
// word that may run past it into the spare room: chunks stay full, as the engines' vector
// lanes like them. Returns false when emit asked to stop.
bool segment_sieve::emit_survivors(std::uint32_t words, std::uint64_t segment_k) {
  const std::uint64_t* bits = bits_.data();
  std::size_t count = out_count_;
  for (std::uint32_t w = 0; w < words;) {
    const std::uint32_t batch =
        std::min(std::max<std::uint32_t>(static_cast<std::uint32_t>((chunk_size - count) / 64), 1),
                 words - w);
    count += kernels_->extract(bits + w, batch, segment_k + std::uint64_t{wheel_modulus} * 64 * w,
                               out_.data() + count);
    w += batch;
    if (count >= chunk_size) {
      out_count_ = chunk_size;
      if (!flush()) return false;
      count -= chunk_size;
      std::copy_n(out_.data() + chunk_size, count, out_.data());
    }
  }
  out_count_ = count;
  return true;
}

}  // namespace dmcheck
