// dmcheck verify: checks result records (records/result_record.hpp) without searching again,
// trusting nothing in them: the Montgomery width is the one the record's engine uses at its
// exponent; every witness is a survivor of the record's sieve inside its range whose x,
// recomputed from the definition, is the one recorded and selects it under the key of the
// record's user, and one whose x is 2 that divides is among the factors; every factor is a
// survivor that divides MM(n); the candidate count is the one the range holds; and the number
// of witnesses is what that many candidates give at 1/2^w each.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/tuning.hpp"
#include "records/result_record.hpp"

namespace dmcheck {

// The probability threshold of the witness count, two-sided, per record: an honest record
// fails with at most this probability (see verify.cpp for its measurement and power).
inline constexpr double witness_count_threshold = 1e-4;

// Ranges up to this length have their survivors counted exactly by running the sieve; longer
// ones are held to the estimate and tolerance of candidate_count_tolerance. A whole verify of
// a record of 2^28 k at n = 127 and P = 2^24 took 0.67 s on a quiet machine, most of it that
// count, so 2^27 leaves a loaded machine room within the second a record may take.
inline constexpr std::uint64_t exact_count_length = std::uint64_t{1} << 27;

// The two-sided tail probability of seeing witnesses witnesses among candidates candidates
// each a witness with probability 2^-w (binomial): min(1, 2 * min(P(X <= W), P(X >= W))).
// For w = 0 every candidate is a witness: 1 when witnesses == candidates, else 0.
double witness_count_probability(std::uint64_t candidates, unsigned w, std::uint64_t witnesses);

// How far a candidate count C may lie from the expected E of a long range: |C - E| <=
// tolerance(E).
double candidate_count_tolerance(double expected);

struct record_verdict {
  bool verified = false;
  std::string failure;      // what failed, when not verified
  double expected = 0;      // witnesses expected from the candidates: C / 2^w
  double probability = 1;   // of the witness count (witness_count_probability), once reached
  bool too_costly = false;  // refused before the expensive checks (modes/check_cost.hpp)
};

// Checks one record after another; keeps the sieve plans and prime products of the last two
// exponents and sieve limits, and the reference engine of the last exponent, between records.
// A record whose check is estimated to take more than max_seconds, or more memory than
// tuning::check_max_bytes, is refused unchecked (too_costly).
class record_verifier {
 public:
  explicit record_verifier(double max_seconds = tuning::check_default_max_seconds);
  ~record_verifier();
  record_verifier(const record_verifier&) = delete;
  record_verifier& operator=(const record_verifier&) = delete;

  record_verdict check(const result_record& r);

 private:
  struct tools;
  std::unique_ptr<tools> tools_;
  double max_seconds_;
};

// Reads the records of files as dmcheck coverage does ("-" is standard input, a file given
// twice is read once) and writes to out a line per record, "verified: ..." or "FAILED: ...",
// every line that is not a record, and a verdict as the last line. Returns exit_complete (0)
// when every record verifies, exit_failure (1) when any fails, exit_bad_input (4) when a line
// is not a record or a record was refused as too costly (over max_seconds). Throws failure
// (exit_failure) for a file that cannot be read.
int verify_records(const std::vector<std::string>& files, std::FILE* out,
                   double max_seconds = tuning::check_default_max_seconds);

}  // namespace dmcheck
