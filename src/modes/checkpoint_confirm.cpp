/*
 * Weighs a checkpoint's counts against each other first, by arithmetic alone, then has one
 * divisor_test decide the recorded factors in turn, ending at the first that is false or
 * interrupted.
 */
#include "modes/checkpoint_confirm.hpp"

#include "engines/divisor_test.hpp"
#include "records/result_record.hpp"

namespace dmcheck {

run_end confirm_checkpoint(const checkpoint& c, const std::string& path,
                           const std::atomic<int>& stop) {
  // With k_begin = 0 and done_below = 10, done is 10 and possible is 9; with nothing done both are
  // 0.
  const k_bound done = c.done_below - c.search.k_begin;
  // Every candidate is a k done, never k = 0 (q = 1); every find is a candidate.
  const k_bound possible = done - (c.search.k_begin == 0 && done > 0 ? 1 : 0);
  // Together the two bounds also refuse more factors than possible candidates.
  if (c.candidates < c.factors.size() || c.candidates > possible) {
    throw corrupt_checkpoint(path, "candidates=" + std::to_string(c.candidates) +
                                       " is impossible with " + std::to_string(c.factors.size()) +
                                       " factors among the " + to_decimal(done) + " k done");
  }
  // Returns before setup, which needs memory for the n bits of 2^n-1.
  if (c.factors.empty()) return run_end::completed;
  divisor_test reference;
  reference.setup(c.search.n);
  for (const std::uint64_t k : c.factors) {
    const divisor_test::verdict verdict = reference.decide(k, stop);
    // Kept apart from not_a_factor, so that a stop request is never reported as corruption;
    // factors already confirmed are not remembered for the next call.
    if (verdict == divisor_test::verdict::interrupted) return run_end::stopped;
    if (verdict == divisor_test::verdict::not_a_factor) {
      throw corrupt_checkpoint(path, "factor k = " + std::to_string(k) + " does not divide 2^(2^" +
                                         std::to_string(c.search.n) + "-1)-1");
    }
  }
  return run_end::completed;
}

}  // namespace dmcheck
