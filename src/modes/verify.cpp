#include "modes/verify.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <utility>

#include "common/failure.hpp"
#include "common/k_bound.hpp"
#include "common/outcome.hpp"
#include "engines/divisor_test.hpp"
#include "engines/engine.hpp"
#include "engines/engine_table.hpp"
#include "modes/check_cost.hpp"
#include "records/record_reader.hpp"
#include "records/witness.hpp"
#include "sieve/sieve.hpp"
#include "sieve/survivor_check.hpp"

namespace dmcheck {

namespace {

// log P(X = j) for X binomial(c, p), j <= c, with log(c!/(c-j)!) summed term by term: lgamma
// of c near 2^64 would lose the few units in the last place that matter here.
double log_binomial_pmf(std::uint64_t c, double p, std::uint64_t j) {
  double log_falling = 0;
  for (std::uint64_t i = 0; i < j; ++i) log_falling += std::log(static_cast<double>(c - i));
  return log_falling - std::lgamma(static_cast<double>(j) + 1) +
         static_cast<double>(j) * std::log(p) + static_cast<double>(c - j) * std::log1p(-p);
}

// The sum of P(X = i) over i from j on in the direction step (+1 or -1), relative to
// P(X = j), until the terms no longer count (they fall steadily once past the mode).
double tail_relative(std::uint64_t c, double p, std::uint64_t j, int step) {
  const double odds = p / (1 - p);
  double term = 1;
  double sum = 1;
  std::uint64_t i = j;
  while (step > 0 ? i < c : i > 0) {
    term *= step > 0 ? static_cast<double>(c - i) / static_cast<double>(i + 1) * odds
                     : static_cast<double>(i) / static_cast<double>(c - i + 1) / odds;
    i = step > 0 ? i + 1 : i - 1;
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

}  // namespace

double witness_count_probability(std::uint64_t candidates, unsigned w, std::uint64_t witnesses) {
  if (witnesses > candidates) return 0;
  if (w == 0) return witnesses == candidates ? 1 : 0;
  const double p = std::ldexp(1.0, -static_cast<int>(w));
  const double at = std::exp(log_binomial_pmf(candidates, p, witnesses));
  // The tail on the far side of the mode is summed; the other is its complement.
  const double mode = static_cast<double>(candidates) * p;
  double lower = 0;
  double upper = 0;
  if (static_cast<double>(witnesses) <= mode) {
    lower = at * tail_relative(candidates, p, witnesses, -1);
    upper = 1 - lower + at;
  } else {
    upper = at * tail_relative(candidates, p, witnesses, +1);
    lower = 1 - upper + at;
  }
  return std::min(1.0, 2 * std::min(lower, upper));
}

// Measured (survivor_check's expected_survivors against the sieve's count, see the README):
// over 360 ranges of 2^16..2^28 k (starts 0, below 2^20, 2^40, 2^62) at n = 13, 17, 31, 61,
// 127, 521 and P = 2^14, 2^17, 2^21, 2^24, 2^26 the count lay within 2.5 standard deviations
// (sqrt(E)) of the estimate, and over ranges of 2^32 and 2^34 k within 1 (relative 5e-5). The
// tolerance leaves room for ten times that systematic part and 6 standard deviations; a
// run that claims 70% of its candidates is off by 30%.
double candidate_count_tolerance(double expected) {
  return 0.002 * expected + 6 * std::sqrt(expected) + 3;
}

// The tools of the last two sieve limits (and exponents, for the plan), so that records of
// two limits in turn build each once: the product at 2^26 takes 0.52 s and 12 MiB, the plan
// 0.47 s and 63 MiB.
template <typename Tool>
class last_two {
 public:
  template <typename Matches>
  Tool* find(Matches matches) {
    for (std::size_t i = 0; i < kept_.size(); ++i) {
      if (!matches(*kept_[i])) continue;
      if (i == 1) std::swap(kept_[0], kept_[1]);  // the most recent first
      return kept_[0].get();
    }
    return nullptr;
  }

  template <typename Make, typename Matches>
  Tool& get(Make make, Matches matches) {
    if (Tool* kept = find(matches)) return *kept;
    if (kept_.size() == 2) kept_.pop_back();  // before the new one is made: two at most
    kept_.insert(kept_.begin(), make());
    return *kept_[0];
  }

 private:
  std::vector<std::unique_ptr<Tool>> kept_;
};

struct record_verifier::tools {
  last_two<sieve_plan> plans;
  last_two<survivor_check> products;
  sieve_plan* plan = nullptr;
  survivor_check* survivors = nullptr;
  std::unique_ptr<divisor_test> reference;
  std::uint32_t reference_n = 0;

  static auto plan_of(std::uint32_t n, std::uint64_t limit) {
    return [=](const sieve_plan& p) { return p.exponent() == n && p.sieve_limit() == limit; };
  }
  static auto product_of(std::uint64_t limit) {
    return [=](const survivor_check& c) { return c.sieve_limit() == limit; };
  }

  // What checking r costs, with the tools kept from earlier records.
  check_cost cost(const result_record& r) {
    return verify_cost({r.n, r.sieve_limit, r.k_end - r.k_begin, exact_count_length,
                        r.witnesses.size(), r.factors.size(),
                        products.find(product_of(r.sieve_limit)) != nullptr,
                        plans.find(plan_of(r.n, r.sieve_limit)) != nullptr});
  }

  void prepare(std::uint32_t n, std::uint64_t limit) {
    plan = &plans.get([&] { return std::make_unique<sieve_plan>(n, limit); }, plan_of(n, limit));
    survivors =
        &products.get([&] { return std::make_unique<survivor_check>(limit); }, product_of(limit));
  }

  divisor_test& engine(std::uint32_t n) {
    if (!reference || reference_n != n) {
      reference = std::make_unique<divisor_test>();
      reference->setup(n);
      reference_n = n;
    }
    return *reference;
  }
};

namespace {

std::string one_decimal(double x) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", x);
  return text;
}

std::string probability_text(double p) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2g", p);
  return text;
}

problem witness_outside(const result_record& r) {
  for (const witness& s : r.witnesses) {
    if (s.k < r.k_begin || s.k >= r.k_end) {
      return "witness k = " + std::to_string(s.k) + " is outside the range";
    }
  }
  return std::nullopt;
}

problem first_non_survivor(std::uint32_t n, const std::vector<std::uint64_t>& ks,
                           survivor_check& check, const char* what) {
  const std::vector<bool> survives = check.survivors(n, ks);
  for (std::size_t i = 0; i < ks.size(); ++i) {
    if (!survives[i]) {
      return std::string(what) + " k = " + std::to_string(ks[i]) +
             " is not a candidate: the sieve to " + std::to_string(check.sieve_limit()) +
             " removes it";
    }
  }
  return std::nullopt;
}

// The width must be the one the named engine uses at n: were it free, x at any width b is
// 2^b * y^(1-b) mod q from y = 2^(2^n) mod q, and the b of each record could be picked among
// many for the selection that passes; and at b = 1 x is 2 for every q.
problem other_width(const result_record& r) {
  const std::optional<engine_name> engine = parse_engine_name(r.engine);
  // Named only where it is a name: the text is the record's, and goes into the report.
  const std::string named =
      !name_problem(r.engine) ? "engine \"" + r.engine + "\"" : "the record's engine";
  if (!engine || *engine == engine_name::automatic) {
    return named + " is none of " + engines_with_widths() + ", whose Montgomery widths are known";
  }
  const std::optional<unsigned> bits = record_montgomery_bits(*engine, r.n);
  if (!bits.has_value()) return named + " tests no exponent " + std::to_string(r.n);
  const unsigned width = bits.value();
  if (width == r.montgomery_bits) return std::nullopt;
  return std::to_string(r.montgomery_bits) + " Montgomery bits, and " + named + " has " +
         std::to_string(width) + " at exponent " + std::to_string(r.n);
}

// Each witness's x recomputed, and the selection under the record's key. x = 2 at every width
// for a factor: a witness whose x is 2 is settled by the reference engine, and one that
// divides must be among the factors.
problem false_residue(const result_record& r, divisor_test& engine) {
  const std::uint64_t key = selection_key(r);
  for (const witness& s : r.witnesses) {
    const std::uint64_t x = montgomery_residue_low_word(r.n, s.k, r.montgomery_bits);
    if (x != s.x64) {
      return "x of witness k = " + std::to_string(s.k) + " is not " + x64_text(s.x64) +
             ", recomputed " + x64_text(x);
    }
    if (!is_witness(x, r.witness_bits, key)) {
      return "witness k = " + std::to_string(s.k) + " is not selected by its x at " +
             std::to_string(r.witness_bits) + " witness bits" +
             (r.user_keyed ? " under its user's key" : "");
    }
    if (x == 2 && !std::binary_search(r.factors.begin(), r.factors.end(), s.k) &&
        engine.divides(s.k)) {
      return "witness k = " + std::to_string(s.k) + " has x = 2: 2*" + std::to_string(s.k) +
             "*(2^" + std::to_string(r.n) + "-1)+1 divides 2^(2^" + std::to_string(r.n) +
             "-1)-1, and the factors leave it out";
    }
  }
  return std::nullopt;
}

problem false_factor(const result_record& r, divisor_test& engine) {
  for (std::uint64_t k : r.factors) {
    if (k < r.k_begin || k >= r.k_end) {
      return "factor k = " + std::to_string(k) + " is outside the range";
    }
    if (!engine.divides(k)) {
      return "factor k = " + std::to_string(k) + ": 2*" + std::to_string(k) + "*(2^" +
             std::to_string(r.n) + "-1)+1 does not divide 2^(2^" + std::to_string(r.n) + "-1)-1";
    }
  }
  return std::nullopt;
}

problem false_candidate_count(const result_record& r, const sieve_plan& plan) {
  const k_bound length = r.k_end - r.k_begin;
  if (length <= exact_count_length) {
    const std::uint64_t count = count_survivors(plan, r.k_begin, r.k_end);
    if (count == r.candidates) return std::nullopt;
    return std::to_string(r.candidates) + " candidates, the sieve leaves " + std::to_string(count);
  }
  const double expected = expected_survivors(plan, r.k_begin, r.k_end);
  const double off = std::fabs(static_cast<double>(r.candidates) - expected);
  if (off <= candidate_count_tolerance(expected)) return std::nullopt;
  return std::to_string(r.candidates) + " candidates, expected " + one_decimal(expected) +
         " (tolerance " + one_decimal(candidate_count_tolerance(expected)) + ")";
}

}  // namespace

record_verifier::record_verifier(double max_seconds)
    : tools_(std::make_unique<tools>()), max_seconds_(max_seconds) {}
record_verifier::~record_verifier() = default;

record_verdict record_verifier::check(const result_record& r) {
  record_verdict verdict;
  const auto failed = [&verdict](std::string why) {
    verdict.failure = std::move(why);
    return verdict;
  };
  if (!r.has_witnesses) return failed("unverifiable: the record has no witnesses");
  const unsigned w = witness_bits_for(r.k_end - r.k_begin);
  if (r.witness_bits != w) {
    return failed("witness bits " + std::to_string(r.witness_bits) + ", the range's are " +
                  std::to_string(w));
  }
  if (auto why = other_width(r)) return failed(*why);
  if (auto why = witness_outside(r)) return failed(*why);
  if (r.sieve_limit < min_sieve_limit || r.sieve_limit > max_sieve_limit) {
    return failed("sieve limit " + std::to_string(r.sieve_limit) + " is not from " +
                  std::to_string(min_sieve_limit) + " to " + std::to_string(max_sieve_limit));
  }
  if (auto why = refusal(tools_->cost(r), max_seconds_, "verify")) {
    verdict.too_costly = true;
    return failed(*why);
  }
  tools_->prepare(r.n, r.sieve_limit);
  std::vector<std::uint64_t> ks;
  for (const witness& s : r.witnesses) ks.push_back(s.k);
  if (auto why = first_non_survivor(r.n, ks, *tools_->survivors, "witness")) return failed(*why);
  if (auto why = first_non_survivor(r.n, r.factors, *tools_->survivors, "factor")) {
    return failed(*why);
  }
  // The counts before the exponentiations: at a large exponent each witness's x and each
  // factor cost as much as the search spent on them, and a record whose counts are wrong
  // fails without that.
  if (auto why = false_candidate_count(r, *tools_->plan)) return failed(*why);
  verdict.expected = std::ldexp(static_cast<double>(r.candidates), -static_cast<int>(w));
  verdict.probability = witness_count_probability(r.candidates, w, r.witnesses.size());
  if (verdict.probability < witness_count_threshold) {
    return failed(std::string(r.witnesses.size() < verdict.expected ? "only " : "") +
                  std::to_string(r.witnesses.size()) + " witnesses, expected " +
                  one_decimal(verdict.expected) + " (probability " +
                  probability_text(verdict.probability) + ")");
  }
  if (auto why = false_residue(r, tools_->engine(r.n))) return failed(*why);
  if (!r.factors.empty()) {
    if (auto why = false_factor(r, tools_->engine(r.n))) return failed(*why);
  }
  verdict.verified = true;
  return verdict;
}

namespace {

std::string record_title(const result_record& r) {
  return "exponent " + std::to_string(r.n) + ", k in " + range_text(r.k_begin, r.k_end);
}

struct verify_tally {
  std::size_t records = 0;
  std::size_t failed = 0;      // with those refused as too costly
  std::size_t too_costly = 0;  // refused without being checked
  std::size_t malformed = 0;
};

void say(std::FILE* out, const std::string& text) {
  std::fputs(text.c_str(), out);
  std::fputc('\n', out);
}

void report_verdict(const verify_tally& counts, std::FILE* out) {
  const std::string records =
      std::to_string(counts.records) + (counts.records == 1 ? " record" : " records");
  std::string line = counts.failed == 0 && counts.malformed == 0
                         ? "verified: all " + records
                         : "FAILED: " + std::to_string(counts.failed) + " of " + records;
  if (counts.too_costly > 0) {
    line += ", " + std::to_string(counts.too_costly) + " too costly to verify";
  }
  if (counts.malformed > 0) {
    line += ", " + std::to_string(counts.malformed) +
            (counts.malformed == 1 ? " line that is not a record" : " lines that are not records");
  }
  say(out, line);
}

}  // namespace

int verify_records(const std::vector<std::string>& files, std::FILE* out, double max_seconds) {
  verify_tally counts;
  files_read seen;
  record_verifier verifier(max_seconds);
  for (const std::string& name : files) {
    counts.malformed += read_record_file(
        name, seen, [out](const std::string& text) { say(out, text); },
        [&](result_record&& r, std::size_t line) {
          ++counts.records;
          const record_verdict verdict = verifier.check(r);
          if (verdict.verified) {
            say(out, "verified: " + record_title(r) + ", " + std::to_string(r.witnesses.size()) +
                         " witnesses (expected " + one_decimal(verdict.expected) + "), " +
                         std::to_string(r.candidates) + " candidates" +
                         (!r.names.user.empty() && !r.user_keyed
                              ? "; the user is not bound to its witnesses"
                              : ""));
          } else {
            ++counts.failed;
            if (verdict.too_costly) ++counts.too_costly;
            say(out, "FAILED: " + record_title(r) + ": " + name + ":" + std::to_string(line) +
                         ": " + verdict.failure);
          }
          std::fflush(out);
        });
  }
  report_verdict(counts, out);
  if (std::fflush(out) != 0 || std::ferror(out) != 0) {
    throw failure(exit_failure, "cannot write the verification report: " + system_reason(errno));
  }
  // A record refused as too costly was not checked: like a line that is not a record, the
  // input cannot be judged whole, whatever the other records showed.
  return counts.malformed > 0 || counts.too_costly > 0 ? exit_bad_input
         : counts.failed > 0                           ? exit_failure
                                                       : exit_complete;
}

}  // namespace dmcheck
