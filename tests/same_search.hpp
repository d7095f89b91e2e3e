// For the tests that run one search by two engines: the comparison of the two records' work.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "records/result_record.hpp"

namespace dmcheck::testing {

// The same candidates, factors and witnesses, at the same width: whichever engine ran each.
inline void expect_same_work(const result_record& a, const result_record& b) {
  EXPECT_EQ(a.candidates, b.candidates);
  EXPECT_EQ(a.factors, b.factors);
  EXPECT_EQ(a.montgomery_bits, b.montgomery_bits);
  EXPECT_EQ(a.witness_bits, b.witness_bits);
  EXPECT_EQ(a.witnesses, b.witnesses);
  EXPECT_TRUE(a.has_witnesses);
  EXPECT_TRUE(same_result(a, b));
}

}  // namespace dmcheck::testing
