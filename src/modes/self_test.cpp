#include "modes/self_test.hpp"

#include <gmp.h>

#include <algorithm>
#include <ctime>
#include <random>

#include "engines/divisor_test.hpp"
#include "sieve/sieve.hpp"

namespace dmcheck {
namespace {

struct known_factor {
  std::uint32_t n;
  std::uint64_t k;
};

// Published factors of double Mersenne numbers, and the two smallest worked by hand.
constexpr known_factor known_factors[] = {
    {2, 1},        {3, 9},      {13, 20644229}, {17, 884},         {17, 245273},         {19, 60},
    {19, 5480769}, {31, 68745}, {31, 20269004}, {31, 56474845800}, {31, 41448832329225},
};

class big_integer {
 public:
  big_integer() { mpz_init(value_); }
  ~big_integer() { mpz_clear(value_); }
  big_integer(const big_integer&) = delete;
  big_integer& operator=(const big_integer&) = delete;
  mpz_ptr get() { return value_; }

 private:
  mpz_t value_;
};

// Exponents at and around every width boundary of both kernel kinds (52- and 64-bit limbs,
// q < 2^(n+65)), and the exponents of the published factors.
std::vector<std::uint32_t> exponents_to_check(std::uint32_t max_exponent, bool quick) {
  std::vector<std::uint32_t> exponents;
  auto add = [&](long n) {
    if (n >= 2 && n <= static_cast<long>(max_exponent)) {
      for (auto seen : exponents) {
        if (seen == n) return;
      }
      exponents.push_back(static_cast<std::uint32_t>(n));
    }
  };
  if (quick) {
    for (long n : {2L, 31L, 61L, 89L, 127L}) add(n);
    return exponents;
  }
  for (long n : {2L, 3L, 5L, 13L, 17L, 19L, 31L, 61L, 89L, 127L, 521L, 607L}) add(n);
  for (long limbs = 2; limbs * 52 <= static_cast<long>(max_exponent) + 130; ++limbs) {
    for (long bits : {limbs * 52, limbs * 64}) {
      for (long delta = -2; delta <= 1; ++delta) add(bits - 65 + delta);
    }
  }
  return exponents;
}

std::vector<std::uint64_t> multipliers_to_check(std::mt19937_64& random, unsigned count) {
  std::vector<std::uint64_t> k{0,
                               1,
                               2,
                               3,
                               4,
                               5,
                               (std::uint64_t{1} << 32) - 1,
                               std::uint64_t{1} << 32,
                               (std::uint64_t{1} << 32) + 1,
                               UINT64_MAX,
                               UINT64_MAX - 3};
  while (k.size() < count) k.push_back(random() >> (random() % 64));
  return k;
}

// A kernel reports a hit exactly when the residue is 2.
bool is_two(const std::vector<std::uint64_t>& residue) {
  return residue[0] == 2 &&
         std::all_of(residue.begin() + 1, residue.end(), [](std::uint64_t w) { return w == 0; });
}

}  // namespace

std::vector<std::uint64_t> montgomery_residue(std::uint32_t n, std::uint64_t k, unsigned r_bits) {
  big_integer q, m, x, r_inverse, e;
  mpz_set_ui(m.get(), 1);
  mpz_mul_2exp(m.get(), m.get(), n);
  mpz_sub_ui(m.get(), m.get(), 1);
  mpz_import(q.get(), 1, -1, sizeof k, 0, 0, &k);
  mpz_mul(q.get(), q.get(), m.get());
  mpz_mul_2exp(q.get(), q.get(), 1);
  mpz_add_ui(q.get(), q.get(), 1);
  std::vector<std::uint64_t> words(residue_words(n), 0);
  if (mpz_cmp_ui(q.get(), 1) > 0) {
    mpz_set_ui(e.get(), 1);
    mpz_mul_2exp(e.get(), e.get(), n);
    mpz_set_ui(x.get(), 2);
    mpz_powm(x.get(), x.get(), e.get(), q.get());
    mpz_set_ui(r_inverse.get(), 1);
    mpz_mul_2exp(r_inverse.get(), r_inverse.get(), r_bits);
    mpz_invert(r_inverse.get(), r_inverse.get(), q.get());
    mpz_powm(r_inverse.get(), r_inverse.get(), m.get(), q.get());
    mpz_mul(x.get(), x.get(), r_inverse.get());
    mpz_mod(x.get(), x.get(), q.get());
    mpz_export(words.data(), nullptr, -1, sizeof(std::uint64_t), 0, 0, x.get());
  }
  return words;
}

engine_check check_engine(const char* name, const montgomery_kernel* kernel, bool quick) {
  engine_check check;
  check.engine = name;
  auto fail = [&check](const std::string& what) {
    if (!check.first_failure) check.first_failure = what;
  };
  auto term_text = [](std::uint32_t n, std::uint64_t k) {
    return "2*" + std::to_string(k) + "*(2^" + std::to_string(n) + "-1)+1";
  };

  // The published factors must be found and their neighbours must not.
  divisor_test reference;
  for (const known_factor& factor : known_factors) {
    if (kernel != nullptr && factor.n > kernel->max_exponent) continue;
    for (std::uint64_t k : {factor.k, factor.k + 4, factor.k - 3}) {
      const bool is_factor = k == factor.k;
      ++check.known_total;
      bool passed = false;
      if (kernel == nullptr) {
        reference.setup(factor.n);
        passed = reference.divides(k) == is_factor;
        if (!passed)
          fail((is_factor ? "missed the factor " : "false find ") + term_text(factor.n, k));
      } else {
        // A kernel's hit is x == 2, which a non-factor may reach by chance (the reference
        // then rejects it); a factor must always reach it.
        const auto expected = montgomery_residue(factor.n, k, kernel->montgomery_bits(factor.n));
        std::vector<std::uint64_t> got(residue_words(factor.n));
        kernel->residues(factor.n, &k, 1, got.data());
        std::uint8_t hit = 0;
        kernel->candidates(factor.n, &k, 1, &hit);
        passed = got == expected && (hit != 0) == is_two(expected) && (!is_factor || hit != 0);
        if (got != expected) {
          fail("wrong residue for " + term_text(factor.n, k));
        } else if (!passed) {
          fail((is_factor ? "missed the factor " : "wrong verdict for ") + term_text(factor.n, k));
        }
      }
      if (passed) ++check.known_passed;
    }
  }
  if (kernel == nullptr) return check;

  // Residue by residue against GMP, in batches that put every kind of term in every lane.
  std::mt19937_64 random(20261218);
  for (std::uint32_t n : exponents_to_check(kernel->max_exponent, quick)) {
    const auto k = multipliers_to_check(random, quick ? 16 : 40);
    const std::size_t words = residue_words(n);
    std::vector<std::uint64_t> got(k.size() * words);
    kernel->residues(n, k.data(), k.size(), got.data());
    std::vector<std::uint8_t> hits(k.size());
    kernel->candidates(n, k.data(), k.size(), hits.data());
    for (std::size_t i = 0; i < k.size(); ++i) {
      ++check.random_total;
      const auto expected = montgomery_residue(n, k[i], kernel->montgomery_bits(n));
      const bool residue_right =
          std::equal(expected.begin(), expected.end(), got.begin() + static_cast<long>(i * words));
      const bool hit_right = (hits[i] != 0) == is_two(expected);
      if (residue_right && hit_right) {
        ++check.random_passed;
      } else {
        fail("wrong " + std::string(residue_right ? "verdict" : "residue") + " for " +
             term_text(n, k[i]));
      }
    }
  }
  return check;
}

search_check check_search(std::uint64_t seed) {
  search_check check;
  const auto fail = [&](const std::string& what) {
    if (!check.first_failure) check.first_failure = what;
  };
  // Published factors, each in a range of its own: the sieve must keep them and the engine
  // must find them, and nothing else.
  struct known_range {
    std::uint32_t n;
    std::uint64_t k_begin, k_end;
    std::vector<std::uint64_t> factors;
  };
  const std::vector<known_range> ranges{{13, 20640000, 20650000, {20644229}},
                                        {17, 1, 300000, {884, 245273}},
                                        {19, 5400000, 5500000, {5480769}},
                                        {31, 60000, 70000, {68745}},
                                        {31, 56474800000, 56474900000, {56474845800}}};
  for (const auto& range : ranges) {
    ++check.ranges_total;
    const sieve_plan plan(range.n, default_sieve_limit(range.n));
    segment_sieve sieve(plan);
    batch_tester tester(engine_name::automatic, range.n);
    std::vector<std::uint64_t> found;
    std::vector<std::uint8_t> divides;
    sieve.sieve(range.k_begin, range.k_end, [&](const std::uint64_t* k, std::size_t count) {
      divides.resize(count);
      tester.test(k, count, divides.data());
      for (std::size_t i = 0; i < count; ++i) {
        if (divides[i] != 0) found.push_back(k[i]);
      }
      return true;
    });
    std::sort(found.begin(), found.end());
    if (found == range.factors) {
      ++check.ranges_passed;
    } else {
      fail("the search of n = " + std::to_string(range.n) + ", k in [" +
           std::to_string(range.k_begin) + ", " + std::to_string(range.k_end) + ") found " +
           std::to_string(found.size()) + " factors, not " + std::to_string(range.factors.size()));
    }
  }
  // The sieve's survivors on a random range against trial division of each q by every prime
  // up to the limit.
  std::mt19937_64 random(seed);
  constexpr std::uint32_t n = 61;
  constexpr std::uint64_t limit = 1 << 14;
  const std::uint64_t k_begin = random() >> 8;
  const std::uint64_t k_end = k_begin + 4000 + random() % 1000;
  std::vector<std::uint32_t> primes;
  for (std::uint32_t p = 2; p <= limit; ++p) {
    bool prime = true;
    for (std::uint32_t d = 2; d * d <= p && prime; ++d) prime = p % d != 0;
    if (prime) primes.push_back(p);
  }
  std::vector<std::uint64_t> expected;
  mpz_t q, mersenne;
  mpz_inits(q, mersenne, nullptr);
  mpz_ui_pow_ui(mersenne, 2, n);
  mpz_sub_ui(mersenne, mersenne, 1);
  for (std::uint64_t k = k_begin; k < k_end; ++k) {
    if (k % 4 > 1) continue;
    // From 32-bit halves, so that all 64 bits survive where GMP's word is 32 bits wide.
    mpz_set_ui(q, static_cast<unsigned long>(k >> 32));
    mpz_mul_2exp(q, q, 32);
    mpz_add_ui(q, q, static_cast<unsigned long>(k & 0xffffffffu));
    mpz_mul(q, q, mersenne);
    mpz_mul_2exp(q, q, 1);
    mpz_add_ui(q, q, 1);
    bool survives = true;
    for (std::uint32_t p : primes) {
      if (mpz_divisible_ui_p(q, p) != 0) {
        survives = false;
        break;
      }
    }
    if (survives) expected.push_back(k);
  }
  mpz_clears(q, mersenne, nullptr);
  const sieve_plan plan(n, limit);
  segment_sieve sieve(plan);
  std::vector<std::uint64_t> got;
  sieve.sieve(k_begin, k_end, [&](const std::uint64_t* k, std::size_t count) {
    got.insert(got.end(), k, k + count);
    return true;
  });
  std::sort(got.begin(), got.end());
  check.sieve_k_begin = k_begin;
  check.sieve_k_checked = k_end - k_begin;
  if (got != expected) {
    fail("the sieve kept " + std::to_string(got.size()) + " of k in [" + std::to_string(k_begin) +
         ", " + std::to_string(k_end) + ") at n = 61, trial division " +
         std::to_string(expected.size()));
  }
  return check;
}

bool run_self_test(std::FILE* out, std::optional<std::uint64_t> seed) {
  std::fprintf(out, "%-10s %-16s %-18s %s\n", "engine", "known factors", "random residues",
               "exponents");
  bool all_passed = true;
  for (engine_name engine : engines_runnable_here()) {
    const montgomery_kernel* kernel =
        engine == engine_name::reference ? nullptr : select_kernel(engine, 2);
    const engine_check check = check_engine(to_string(engine), kernel, false);
    char known[32];
    char random_cases[32];
    std::snprintf(known, sizeof known, "%u/%u", check.known_passed, check.known_total);
    std::snprintf(random_cases, sizeof random_cases, "%u/%u", check.random_passed,
                  check.random_total);
    std::fprintf(
        out, "%-10s %-16s %-18s %s\n", check.engine.c_str(), known,
        kernel != nullptr ? random_cases : "-",
        kernel != nullptr ? ("2.." + std::to_string(kernel->max_exponent)).c_str() : "all");
    if (!check.passed()) {
      std::fprintf(out, "  %s: %s\n", check.engine.c_str(), check.first_failure->c_str());
      all_passed = false;
    }
  }
  const std::uint64_t sieve_seed = seed.value_or(static_cast<std::uint64_t>(std::time(nullptr)));
  const search_check search = check_search(sieve_seed);
  char ranges[32];
  char sieved[48];
  std::snprintf(ranges, sizeof ranges, "%u/%u", search.ranges_passed, search.ranges_total);
  std::snprintf(sieved, sizeof sieved, "sieve %llu k",
                static_cast<unsigned long long>(search.sieve_k_checked));
  std::fprintf(out, "%-10s %-16s %-18s %s\n", "search", ranges, sieved, "13..31, 61");
  if (!search.passed()) {
    std::fprintf(out, "  search: %s\n", search.first_failure->c_str());
    all_passed = false;
  }
  // The one part that differs from run to run, said so that a failure can be repeated.
  std::fprintf(
      out, "sieve range: k in [%llu, %llu) at n = 61, seed %llu (--seed %llu repeats it)\n",
      static_cast<unsigned long long>(search.sieve_k_begin),
      static_cast<unsigned long long>(search.sieve_k_begin + search.sieve_k_checked),
      static_cast<unsigned long long>(sieve_seed), static_cast<unsigned long long>(sieve_seed));
  std::fprintf(out, all_passed ? "self-test passed\n" : "self-test FAILED\n");
  return all_passed;
}

problem quick_engine_check(engine_name engine) {
  std::vector<engine_name> engines;
  if (engine == engine_name::automatic) {
    engines = engines_runnable_here();
  } else {
    engines.push_back(engine);
  }
  for (engine_name candidate : engines) {
    if (candidate == engine_name::reference) continue;
    const engine_check check =
        check_engine(to_string(candidate), select_kernel(candidate, 2), true);
    if (!check.passed()) {
      return "engine " + check.engine + " failed its start-up check: " + *check.first_failure;
    }
  }
  return std::nullopt;
}

}  // namespace dmcheck
