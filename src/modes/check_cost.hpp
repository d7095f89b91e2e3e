// What checking a record will take, estimated before anything expensive is done: dmcheck
// verify and coverage read strangers' files, and one record at a large exponent could
// otherwise hold them for days or fill the memory. The model and its measurements are in
// common/tuning.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/k_bound.hpp"
#include "common/outcome.hpp"

namespace dmcheck {

struct check_cost {
  double seconds = 0;
  double bytes = 0;  // at the peak, beside the tools kept from earlier records
};

// One chain of n squarings mod q of n + 65 bits with GMP, and its memory.
double chain_seconds(std::uint32_t n);
double chain_bytes(std::uint32_t n);

// What verify does for a record: the product of the primes up to the sieve limit and the
// sieve plan unless kept from an earlier record, the survivor check of the witnesses and
// factors, the exact count of a range up to exact_length k, and a chain for each witness and
// factor.
struct verify_work {
  std::uint32_t n = 0;
  std::uint64_t sieve_limit = 0;
  k_bound length = 0;  // of the range
  std::uint64_t exact_length = 0;
  std::size_t witnesses = 0;
  std::size_t factors = 0;
  bool product_kept = false;
  bool plan_kept = false;
};
check_cost verify_cost(const verify_work& work);

// The reference engine's confirmation of factors factors at exponent n.
check_cost factor_cost(std::uint32_t n, std::size_t factors);

// Why a check of that cost is refused, for "too costly to " + what + ": ...": its memory
// beyond tuning::check_max_bytes, or its time beyond max_seconds; nullopt within both.
problem refusal(const check_cost& cost, double max_seconds, const char* what);

}  // namespace dmcheck
