#include "sieve/survivor_check.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>

#include "common/contract.hpp"

namespace dmcheck {

namespace {

// The q of a group are multiplied up to this many limbs before P# is reduced modulo their
// product: at n = 61 and P = 2^26 (P# of 1.5 million limbs) 600 q in one group take 0.05 s,
// against 2 s one by one (measured), and the product stays small beside P#.
constexpr std::size_t group_limbs = std::size_t{1} << 14;

// P# is made and kept in pieces of about this many limbs, each a product tree of its primes,
// and a group's residue is the product of the pieces modulo the group: GMP's one primorial
// multiplies ever longer halves (0.45 s at P = 2^24, 2.4 s at 2^26 with one reduction, on a
// quiet machine) where pieces of a group's size took 0.23 and 0.91 s (measured side by side).
constexpr std::size_t piece_limbs = group_limbs;

// The primes up to limit, by Eratosthenes over the odd numbers.
std::vector<std::uint32_t> primes_up_to(std::uint64_t limit) {
  std::vector<std::uint32_t> primes;
  if (limit >= 2) primes.push_back(2);
  std::vector<bool> composite(static_cast<std::size_t>(limit / 2 + 1));
  for (std::uint64_t i = 3; i <= limit; i += 2) {
    if (composite[i / 2]) continue;
    primes.push_back(static_cast<std::uint32_t>(i));
    for (std::uint64_t j = i * i; j <= limit; j += 2 * i) composite[j / 2] = true;
  }
  return primes;
}

// The product of primes[begin, end) into out, as a balanced tree.
void product_tree(mpz_t out, const std::vector<std::uint32_t>& primes, std::size_t begin,
                  std::size_t end) {
  if (end - begin <= 16) {
    mpz_set_ui(out, 1);
    for (std::size_t i = begin; i < end; ++i) mpz_mul_ui(out, out, primes[i]);
    return;
  }
  mpz_t right;
  mpz_init(right);
  const std::size_t middle = begin + (end - begin) / 2;
  product_tree(out, primes, begin, middle);
  product_tree(right, primes, middle, end);
  mpz_mul(out, out, right);
  mpz_clear(right);
}

bool is_prime(std::uint64_t q) {
  if (q < 2) return false;
  for (std::uint64_t d = 2; d * d <= q; ++d) {
    if (q % d == 0) return false;
  }
  return true;
}

}  // namespace

struct survivor_check::number {
  mpz_t value;
  number() { mpz_init(value); }
  ~number() { mpz_clear(value); }
  number(const number&) = delete;
  number& operator=(const number&) = delete;
};

survivor_check::survivor_check(std::uint64_t sieve_limit) : limit_(sieve_limit) {
  DMCHECK_EXPECTS(sieve_limit >= 2);
  const std::vector<std::uint32_t> primes = primes_up_to(sieve_limit);
  // Primes of up to 32 bits: a piece's bits over a prime's is its number of primes.
  const std::size_t per_piece = piece_limbs * GMP_NUMB_BITS / 32 + 1;
  for (std::size_t first = 0; first < primes.size(); first += per_piece) {
    prime_products_.push_back(std::make_unique<number>());
    product_tree(prime_products_.back()->value, primes, first,
                 std::min(primes.size(), first + per_piece));
  }
  mpz_init(m_);
}

survivor_check::~survivor_check() {
  mpz_clear(m_);
}

void survivor_check::set_term(mpz_t q, std::uint64_t k) const {
  mpz_import(q, 1, 1, sizeof k, 0, 0, &k);
  mpz_mul(q, q, m_);
  mpz_mul_2exp(q, q, 1);
  mpz_add_ui(q, q, 1);
}

// With residue = P# mod q: q has no prime factor up to P, or is itself a prime up to P (it
// then has no smaller factor, and the sieve keeps it).
bool survivor_check::survives_alone(std::uint64_t k, const mpz_t residue) {
  if (k == 0 || k % 4 > 1) return false;
  mpz_t q, g;
  mpz_inits(q, g, nullptr);
  set_term(q, k);
  mpz_gcd(g, residue, q);
  bool survives = mpz_cmp_ui(g, 1) == 0;
  if (!survives && mpz_cmp_ui(q, static_cast<unsigned long>(limit_)) <= 0) {
    survives = is_prime(mpz_get_ui(q));
  }
  mpz_clears(q, g, nullptr);
  return survives;
}

std::vector<bool> survivor_check::survivors(std::uint32_t n, const std::vector<std::uint64_t>& ks) {
  DMCHECK_EXPECTS(n >= 2);
  if (n != n_) {
    mpz_set_ui(m_, 0);
    mpz_setbit(m_, n);
    mpz_sub_ui(m_, m_, 1);
    n_ = n;
  }
  std::vector<bool> result(ks.size());
  mpz_t product, residue, q, r;
  mpz_inits(product, residue, q, r, nullptr);
  for (std::size_t first = 0; first < ks.size();) {
    std::size_t end = first;
    mpz_set_ui(product, 1);
    while (end < ks.size() && mpz_size(product) < group_limbs) {
      set_term(q, ks[end++]);
      mpz_mul(product, product, q);
    }
    mpz_set_ui(residue, 1);
    for (const auto& piece : prime_products_) {
      mpz_mul(residue, residue, piece->value);
      mpz_mod(residue, residue, product);
    }
    for (std::size_t i = first; i < end; ++i) {
      set_term(q, ks[i]);
      mpz_mod(r, residue, q);
      result[i] = survives_alone(ks[i], r);
    }
    first = end;
  }
  mpz_clears(product, residue, q, r, nullptr);
  return result;
}

namespace {

constexpr double euler_gamma = 0.57721566490153286061;
constexpr int omega_steps_per_unit = 1024;
constexpr int omega_top = 8;  // past u = 8, omega differs from e^-gamma by less than 1e-9

// u*omega(u) at u = 1 + i/omega_steps_per_unit: 1 up to u = 2, then (u*omega(u))' =
// omega(u-1), integrated by the trapezoid rule.
std::array<double, (omega_top - 1) * omega_steps_per_unit + 1> omega_table() {
  std::array<double, (omega_top - 1) * omega_steps_per_unit + 1> f{};
  const double h = 1.0 / omega_steps_per_unit;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (i <= static_cast<std::size_t>(omega_steps_per_unit)) {
      f[i] = 1;
      continue;
    }
    const auto omega_before = [&](std::size_t j) {  // omega(u_j - 1)
      const std::size_t back = j - omega_steps_per_unit;
      return f[back] / (1 + static_cast<double>(back) * h);
    };
    f[i] = f[i - 1] + h * (omega_before(i - 1) + omega_before(i)) / 2;
  }
  return f;
}

}  // namespace

double buchstab_omega(double u) {
  if (u <= 2) return 1 / u;
  if (u >= omega_top) return std::exp(-euler_gamma);
  static const auto table = omega_table();
  const double at = (u - 1) * omega_steps_per_unit;
  const auto i = static_cast<std::size_t>(at);
  const double f = table[i] + (at - static_cast<double>(i)) * (table[i + 1] - table[i]);
  return f / u;
}

double expected_survivors(const sieve_plan& plan, std::uint64_t k_begin, k_bound k_end) {
  DMCHECK_EXPECTS(k_begin <= k_end && k_end <= two_to_64);
  double density = static_cast<double>(plan.class_count()) / wheel_modulus;
  for (std::uint32_t p : plan.primes()) density *= 1 - 1.0 / p;
  density *= std::exp(euler_gamma);
  const double log_p = std::log(static_cast<double>(plan.sieve_limit()));
  const double log_2m =
      std::numbers::ln2 * (plan.exponent() + 1) +
      (plan.exponent() < 60 ? std::log1p(-std::ldexp(1.0, -static_cast<int>(plan.exponent())))
                            : 0.0);
  const auto share = [&](double k) {  // of the product's density, at k
    return buchstab_omega((log_2m + std::log(k)) / log_p);
  };
  // Pieces in which u grows by at most 1/256: Simpson's rule is then exact to far below the
  // statistical spread of any count.
  const double ratio = std::exp(log_p / 256);
  double a = static_cast<double>(k_begin < 1 ? 1 : k_begin);
  const double end = static_cast<double>(k_end);
  double sum = 0;
  while (a < end) {
    const double b = std::min(end, std::max(a * ratio, a + 1));
    sum += (b - a) * (share(a) + 4 * share((a + b) / 2) + share(b)) / 6;
    a = b;
  }
  return density * sum;
}

std::uint64_t count_survivors(const sieve_plan& plan, std::uint64_t k_begin, k_bound k_end) {
  segment_sieve sieve(plan);
  std::uint64_t count = 0;
  sieve.sieve(k_begin, k_end, [&count](const std::uint64_t*, std::size_t chunk) {
    count += chunk;
    return true;
  });
  return count;
}

}  // namespace dmcheck
