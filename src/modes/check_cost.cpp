#include "modes/check_cost.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/tuning.hpp"
#include "engines/divisor_test.hpp"

namespace dmcheck {

namespace {

constexpr double group_limbs = 16384;  // survivor_check's group of q, in 64-bit limbs
constexpr double largest_limit = 67108864;

double q_bits(std::uint32_t n) {
  return static_cast<double>(n) + 65;
}

double squaring_seconds(double bits) {
  using namespace tuning;
  const double at_2_16 = check_squaring_seconds_at_2_16_bits;
  double t = 0;
  if (bits <= 0x1p16) {
    t = at_2_16 * std::pow(bits / 0x1p16, check_squaring_growth_to_2_16_bits);
  } else if (bits <= 0x1p20) {
    t = at_2_16 * std::pow(bits / 0x1p16, check_squaring_growth_to_2_20_bits);
  } else {
    t = at_2_16 * std::pow(16.0, check_squaring_growth_to_2_20_bits) *
        std::pow(bits / 0x1p20, check_squaring_growth_beyond);
  }
  return std::max(t, check_squaring_floor_seconds);
}

// P# reduced modulo each group of the witnesses' and factors' q, and each q's residue taken.
double survivor_seconds(std::uint32_t n, double limit, double count) {
  using namespace tuning;
  if (count == 0) return 0;
  const double limbs = std::ceil(q_bits(n) / 64);
  const double scale = limit / largest_limit;
  if (limbs >= group_limbs) {
    // Each q a group of its own: a multiplication and a reduction per piece of P#, pieces of
    // 2^14 limbs holding about 1.44 bits of P# a unit of P.
    const double pieces = std::ceil(1.4427 * limit / (group_limbs * 64));
    return count * pieces * 2 * squaring_seconds(q_bits(n));
  }
  const double per_group = std::ceil(group_limbs / limbs);
  const double full_groups = std::floor(count / per_group);
  const double rest = count - full_groups * per_group;
  const auto group = [&](double g) {
    return scale * (check_group_seconds_least +
                    check_group_seconds_full *
                        std::pow(std::min(1.0, g / group_limbs), check_group_growth));
  };
  // Each q's reduction of its group's residue, which is as long as the group's product.
  const double per_q =
      check_q_seconds_at_10_limbs * std::pow(limbs / 10, check_q_growth) / group_limbs;
  const double rest_limbs = std::min(rest * limbs, group_limbs);
  return full_groups * group(group_limbs) + (rest > 0 ? group(rest_limbs) : 0) +
         per_q * (full_groups * per_group * group_limbs + rest * rest_limbs);
}

double count_seconds(double limit, double length) {
  using namespace tuning;
  const double per_k =
      check_count_seconds_per_k * std::pow(limit / largest_limit, check_count_growth);
  return check_count_seconds_per_p * limit +
         length * std::max(per_k, check_count_least_seconds_per_k);
}

// Below 2^20 the reference engine is one mpz_powm, with its table of powers; from there on
// it squares as a chain does.
double powm_table_bytes(std::uint32_t n) {
  return n < divisor_test::squarings_from_exponent
             ? tuning::check_powm_bytes_per_q_byte * q_bits(n) / 8
             : 0;
}

// "2.5" below 10, "14" up to 10^9, "5.2e+11" beyond.
std::string number_text(double s) {
  char text[64];
  std::snprintf(text, sizeof text, s < 10 ? "%.1f" : s < 1e9 ? "%.0f" : "%.2g", s);
  return text;
}

std::string whole_text(double s) {
  char text[64];
  std::snprintf(text, sizeof text, "%.0f", s);
  return text;
}

}  // namespace

double chain_seconds(std::uint32_t n) {
  // The n squarings and the short exponentiation by the Montgomery width after them.
  return (static_cast<double>(n) + 64) * squaring_seconds(q_bits(n));
}

double chain_bytes(std::uint32_t n) {
  return tuning::check_chain_bytes_per_q_byte * q_bits(n) / 8;
}

check_cost verify_cost(const verify_work& work) {
  using namespace tuning;
  const auto limit = static_cast<double>(work.sieve_limit);
  const auto terms = static_cast<double>(work.witnesses + work.factors);
  check_cost cost{0, check_process_bytes};
  if (!work.product_kept) {
    cost.seconds += check_product_seconds_per_p * limit;
    cost.bytes += check_product_bytes_per_p * limit;
  }
  if (!work.plan_kept) {
    cost.seconds += check_plan_seconds_per_p * limit;
    cost.bytes += check_plan_bytes_per_p * limit;
  }
  cost.seconds += survivor_seconds(work.n, limit, terms);
  if (work.length <= work.exact_length) {
    cost.seconds += count_seconds(limit, static_cast<double>(work.length));
    cost.bytes += check_count_bytes;
  }
  cost.seconds += terms * chain_seconds(work.n);
  cost.bytes += std::max(terms > 0 ? chain_bytes(work.n) : 0.0,
                         work.factors > 0 ? powm_table_bytes(work.n) : 0.0);
  return cost;
}

check_cost factor_cost(std::uint32_t n, std::size_t factors) {
  if (factors == 0) return {};
  return {static_cast<double>(factors) * chain_seconds(n),
          tuning::check_process_bytes + std::max(chain_bytes(n), powm_table_bytes(n))};
}

problem refusal(const check_cost& cost, double max_seconds, const char* what) {
  constexpr double mib = 1 << 20;
  if (cost.bytes > tuning::check_max_bytes) {
    return std::string("too costly to ") + what + ": about " +
           whole_text(std::ceil(cost.bytes / mib)) + " MiB of memory (bound " +
           whole_text(tuning::check_max_bytes / mib) + " MiB)";
  }
  if (cost.seconds > max_seconds) {
    return std::string("too costly to ") + what + ": about " + number_text(cost.seconds) +
           " s (budget " + whole_text(max_seconds) + " s; --max-seconds raises it)";
  }
  return std::nullopt;
}

}  // namespace dmcheck
