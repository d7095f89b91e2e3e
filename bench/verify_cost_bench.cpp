// The measurements behind verify's cost model (common/tuning.hpp): run pinned to one quiet
// CPU. "chain N": seconds of one squaring mod q at exponent N (k = 2^64-1, so q has N+65 bits)
// and of montgomery_residue_low_word and divisor_test::divides, with the peak resident memory
// of the process; "tools P N": the prime product, the sieve plan, one survivor group and the
// exact count of 2^24 k at sieve limit P and exponent N; "survivors P N COUNT": the survivor
// check of COUNT k; "count P N LENGTH": the exact count of LENGTH k. Each in a process of its own,
// so that the peak memory is that of the one measurement.
#include <gmp.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engines/divisor_test.hpp"
#include "sieve/sieve.hpp"
#include "sieve/survivor_check.hpp"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void chain(std::uint32_t n, bool whole) {
  mpz_t q, y;
  mpz_inits(q, y, nullptr);
  mpz_set_ui(q, 1);
  mpz_mul_2exp(q, q, 64);
  mpz_sub_ui(q, q, 1);
  mpz_mul_2exp(q, q, n + 1);
  mpz_sub_ui(q, q, 1);  // about 2(2^64-1)(2^n-1)+1 in size; odd
  mpz_set_ui(y, 3);
  mpz_mul_2exp(y, y, n + 60);
  const long before = peak_kib();
  std::uint32_t squarings = 0;
  const double start = now();
  while (squarings < 3 || (now() - start < 2 && squarings < n)) {
    mpz_mul(y, y, y);
    mpz_tdiv_r(y, y, q);
    ++squarings;
  }
  const double per = (now() - start) / squarings;
  std::printf("n %u bits %u squaring %.4g s (%u), chain %.4g s, peak %ld KiB (before %ld)\n", n,
              n + 65, per, squarings, per * n, peak_kib(), before);
  if (whole) {
    double t = now();
    volatile std::uint64_t x = dmcheck::montgomery_residue_low_word(n, ~std::uint64_t{0}, 64);
    const double residue = now() - t;
    dmcheck::divisor_test test;
    test.setup(n);
    t = now();
    volatile bool d = test.divides(~std::uint64_t{0});
    std::printf("  residue %.4g s, divides %.4g s, peak %ld KiB\n", residue, now() - t, peak_kib());
    (void)x;
    (void)d;
  }
  mpz_clears(q, y, nullptr);
}

void tools(std::uint64_t limit, std::uint32_t n) {
  double t = now();
  dmcheck::survivor_check check(limit);
  const double product = now() - t;
  const long after_product = peak_kib();
  t = now();
  dmcheck::sieve_plan plan(n, limit);
  const double plan_s = now() - t;
  const long after_plan = peak_kib();
  std::vector<std::uint64_t> ks;
  for (std::uint64_t k = 1; ks.size() < 20000; k += 4) ks.push_back(k);
  t = now();
  const auto s1 = check.survivors(n, std::vector<std::uint64_t>(ks.begin(), ks.begin() + 1));
  const double one = now() - t;
  t = now();
  const auto s2 = check.survivors(n, ks);
  const double many = now() - t;
  t = now();
  const std::uint64_t count = dmcheck::count_survivors(plan, 1000000, 1000000 + (1u << 24));
  const double count_s = now() - t;
  std::printf(
      "P %llu n %u product %.4g s (peak %ld KiB) plan %.4g s (peak %ld KiB) survivors of 1 %.4g "
      "s, of 20000 %.4g s, count of 2^24 k %.4g s (%llu)\n",
      static_cast<unsigned long long>(limit), n, product, after_product, plan_s, after_plan, one,
      many, count_s, static_cast<unsigned long long>(count));
  (void)s1;
  (void)s2;
}

// The survivor check of count k at exponent n (a product made before the clock starts).
void survivors(std::uint64_t limit, std::uint32_t n, std::size_t count) {
  dmcheck::survivor_check check(limit);
  std::vector<std::uint64_t> ks;
  for (std::uint64_t k = 1; ks.size() < count; k += 4) ks.push_back(k);
  const double t = now();
  const auto s = check.survivors(n, ks);
  std::printf("P %llu n %u survivors of %zu: %.4g s, peak %ld KiB\n",
              static_cast<unsigned long long>(limit), n, count, now() - t, peak_kib());
  (void)s;
}

// The exact count of length k from 10^6 at exponent n (the plan made before the clock starts).
void count(std::uint64_t limit, std::uint32_t n, std::uint64_t length) {
  dmcheck::sieve_plan plan(n, limit);
  const double t = now();
  const std::uint64_t c = dmcheck::count_survivors(plan, 1000000, 1000000 + length);
  std::printf("P %llu n %u count of %llu k: %.4g s (%llu), peak %ld KiB\n",
              static_cast<unsigned long long>(limit), n, static_cast<unsigned long long>(length),
              now() - t, static_cast<unsigned long long>(c), peak_kib());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "chain") == 0) {
    chain(static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 0)), argv[3][0] == '1');
  } else if (argc == 4 && std::strcmp(argv[1], "tools") == 0) {
    tools(std::strtoull(argv[2], nullptr, 0),
          static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 0)));
  } else if (argc == 5 && std::strcmp(argv[1], "survivors") == 0) {
    survivors(std::strtoull(argv[2], nullptr, 0),
              static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 0)),
              std::strtoull(argv[4], nullptr, 0));
  } else if (argc == 5 && std::strcmp(argv[1], "count") == 0) {
    count(std::strtoull(argv[2], nullptr, 0),
          static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 0)),
          std::strtoull(argv[4], nullptr, 0));
  } else {
    std::fprintf(stderr,
                 "usage: verify_cost_bench chain N WHOLE | tools P N | survivors P N COUNT | count "
                 "P N LENGTH\n");
    return 2;
  }
}
