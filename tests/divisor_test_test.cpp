#include "engines/divisor_test.hpp"

#include <gtest/gtest.h>

namespace dmcheck {
namespace {

struct divisibility_case {
  std::uint32_t n;
  std::uint64_t k;
  bool divides;
};

void PrintTo(const divisibility_case& c, std::ostream* os) {
  *os << "n=" << c.n << " k=" << c.k << (c.divides ? " divides" : " does not divide");
}

class ReferenceEngine : public ::testing::TestWithParam<divisibility_case> {};

TEST_P(ReferenceEngine, DecidesDivisibility) {
  const auto& c = GetParam();
  // Both ways of computing 2^M mod q; the squarings serve huge exponents, where mpz_powm's
  // tables would not fit in memory, and must decide exactly as mpz_powm does.
  for (auto how : {divisor_test::method::powm, divisor_test::method::squarings}) {
    divisor_test test;
    test.setup(c.n, how);
    EXPECT_EQ(test.divides(c.k), c.divides)
        << (how == divisor_test::method::powm ? "powm" : "squarings");
  }
}

INSTANTIATE_TEST_SUITE_P(
    KnownFactorsAndNeighbours, ReferenceEngine,
    ::testing::Values(
        // Published factors of double Mersenne numbers, and neighbours that do not divide.
        divisibility_case{13, 20644229, true}, divisibility_case{13, 20644228, false},
        divisibility_case{13, 20644230, false}, divisibility_case{17, 884, true},
        divisibility_case{17, 885, false}, divisibility_case{17, 245273, true},
        divisibility_case{17, 245272, false}, divisibility_case{19, 60, true},
        divisibility_case{19, 61, false}, divisibility_case{19, 5480769, true},
        divisibility_case{19, 5480768, false}, divisibility_case{31, 68745, true},
        divisibility_case{31, 68744, false}, divisibility_case{31, 20269004, true},
        divisibility_case{31, 20269005, false}, divisibility_case{31, 56474845800, true},
        divisibility_case{31, 56474845801, false}, divisibility_case{31, 41448832329225, true},
        divisibility_case{31, 41448832329224, false},
        // Small cases worked by hand: 7 | 2^3-1, 13 does not; 127 = 2^7-1.
        divisibility_case{2, 1, true}, divisibility_case{2, 2, false},
        divisibility_case{3, 9, true},
        // q = 1 never counts; n = 0 makes q = 1 for every k; n = 1 makes the number 1.
        divisibility_case{5, 0, false}, divisibility_case{0, 0, false},
        divisibility_case{0, 7, false}, divisibility_case{1, 0, false},
        divisibility_case{1, 1, false}, divisibility_case{1, UINT64_MAX, false},
        // A multiplier cut to its low 32 bits would turn 2^32+1 into k = 1 and a false find.
        divisibility_case{2, (std::uint64_t{1} << 32) + 1, false},
        divisibility_case{2, UINT64_MAX, false}, divisibility_case{61, UINT64_MAX, false}));

}  // namespace
}  // namespace dmcheck
