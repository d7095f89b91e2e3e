#include "modes/coverage.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

#include "common/failure.hpp"
#include "engines/divisor_test.hpp"
#include "records/record_reader.hpp"
#include "records/result_record.hpp"

namespace dmcheck {
namespace {

// ---- The check ----

struct located_record {
  result_record record;
  std::size_t file;  // index into the file names
  std::size_t line;  // from 1
};

std::string plural(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

class report {
 public:
  report(std::FILE* out, const std::vector<std::string>& files) : out_(out), files_(files) {}

  void line(const std::string& text) {
    std::fputs(text.c_str(), out_);
    std::fputc('\n', out_);
  }

  std::string where(const located_record& r) const {
    return files_[r.file] + ":" + std::to_string(r.line);
  }

  template <typename Iterator, typename Get>
  std::string where_all(Iterator first, Iterator last, Get get) const {
    std::string text;
    for (Iterator i = first; i != last; ++i) {
      if (!text.empty()) text += ", ";
      text += where(get(*i));
    }
    return text;
  }

 private:
  std::FILE* out_;
  const std::vector<std::string>& files_;
};

// Every line of one file; malformed lines are reported and counted.
void read_records(const std::string& name, std::size_t file_index, files_read& seen, report& rep,
                  std::vector<located_record>& records, std::size_t& malformed) {
  malformed += read_record_file(
      name, seen, [&rep](const std::string& text) { rep.line(text); },
      [&](result_record&& record, std::size_t line_number) {
        records.push_back({std::move(record), file_index, line_number});
      });
}

// The factors that records claim, confirmed by the reference engine, each k once (the copies
// of a record hold the same ones).
class factor_confirmation {
 public:
  explicit factor_confirmation(std::uint32_t n) : n_(n) {}

  // The first of factors whose q does not divide MM(n), or nullopt when all of them do.
  std::optional<std::uint64_t> first_false(const std::vector<std::uint64_t>& factors) {
    for (std::uint64_t k : factors) {
      if (!divides(k)) return k;
    }
    return std::nullopt;
  }

 private:
  bool divides(std::uint64_t k) {
    const auto known = confirmed_.find(k);
    if (known != confirmed_.end()) return known->second;
    // Set up only once a factor needs it: 2^n-1 takes n bits, 512 MiB at the largest n.
    if (!engine_) {
      engine_ = std::make_unique<divisor_test>();
      engine_->setup(n_);
    }
    return confirmed_[k] = engine_->divides(k);
  }

  std::uint32_t n_;
  std::unique_ptr<divisor_test> engine_;
  std::map<std::uint64_t, bool> confirmed_;
};

// The factors of r in [begin, end).
std::vector<std::uint64_t> factors_in(const result_record& r, k_bound begin, k_bound end) {
  std::vector<std::uint64_t> in;
  for (std::uint64_t k : r.factors) {
    if (k >= begin && k < end) in.push_back(k);
  }
  return in;
}

// The records that count: exponent n, reaching into [k_min, k_max), with true factors only.
// The others are noted, and those with a false factor reported and counted as malformed.
std::vector<located_record> records_that_count(std::uint32_t n, std::uint64_t k_min, k_bound k_max,
                                               std::vector<located_record>& all, report& rep,
                                               std::size_t& malformed) {
  std::vector<located_record> kept;
  std::size_t other_exponent = 0;
  std::size_t outside = 0;
  factor_confirmation confirmation(n);
  for (located_record& r : all) {
    if (r.record.n != n) {
      ++other_exponent;
    } else if (r.record.k_end <= k_min || r.record.k_begin >= k_max) {
      ++outside;
    } else if (const auto false_factor = confirmation.first_false(r.record.factors)) {
      ++malformed;
      rep.line(rep.where(r) + ": not a result record: 2*" + std::to_string(*false_factor) + "*(2^" +
               std::to_string(n) + "-1)+1 does not divide 2^(2^" + std::to_string(n) + "-1)-1");
    } else {
      kept.push_back(std::move(r));
    }
  }
  if (other_exponent > 0) {
    rep.line("note: " + plural(other_exponent, "record", "records") +
             " of other exponents ignored");
  }
  if (outside > 0) {
    rep.line("note: " + plural(outside, "record", "records") + " of exponent " + std::to_string(n) +
             " outside " + range_text(k_min, k_max) + " ignored");
  }
  return kept;
}

// What the verdict counts.
struct tally {
  std::size_t malformed = 0;  // lines that are not a record, records with a false factor
  std::size_t gaps = 0;
  std::size_t overlaps = 0;
};

// The records of every file, in the order given; malformed lines reported and counted.
std::vector<located_record> read_all_records(const std::vector<std::string>& files, report& rep,
                                             std::size_t& malformed) {
  std::vector<located_record> all;
  files_read seen;
  for (std::size_t i = 0; i < files.size(); ++i) {
    read_records(files[i], i, seen, rep, all, malformed);
  }
  return all;
}

// Of the records of one range, kept[first, end) in file order: each one not yet matched starts
// a group of the records with the same result, whose first alone goes to distinct; a group of
// more than one is reported.
void take_distinct(std::vector<located_record>& kept, std::size_t first, std::size_t end,
                   report& rep, std::vector<located_record>& distinct) {
  std::vector<bool> taken(end - first);
  for (std::size_t a = first; a < end; ++a) {
    if (taken[a - first]) continue;
    std::vector<const located_record*> copies{&kept[a]};
    for (std::size_t b = a + 1; b < end; ++b) {
      if (!taken[b - first] && same_result(kept[a].record, kept[b].record)) {
        taken[b - first] = true;
        copies.push_back(&kept[b]);
      }
    }
    if (copies.size() > 1) {
      rep.line("duplicate: k in " + range_text(kept[a].record.k_begin, kept[a].record.k_end) +
               " is recorded " + std::to_string(copies.size()) + " times with the same result: " +
               rep.where_all(copies.begin(), copies.end(),
                             [](const located_record* r) -> const located_record& { return *r; }) +
               " (harmless)");
    }
    distinct.push_back(std::move(kept[a]));
  }
}

// The records without their duplicates, in ascending range. A duplicate, the same range with
// the same result, is left by a search recorded twice (a crash after the record and before
// the checkpoint's removal): only the first counts, and the copies are reported.
std::vector<located_record> without_duplicates(std::vector<located_record> kept, report& rep) {
  std::stable_sort(kept.begin(), kept.end(), [](const located_record& a, const located_record& b) {
    if (a.record.k_begin != b.record.k_begin) return a.record.k_begin < b.record.k_begin;
    return a.record.k_end < b.record.k_end;
  });
  std::vector<located_record> distinct;
  for (std::size_t i = 0; i < kept.size();) {
    std::size_t end = i;
    while (end < kept.size() && kept[end].record.k_begin == kept[i].record.k_begin &&
           kept[end].record.k_end == kept[i].record.k_end) {
      ++end;
    }
    take_distinct(kept, i, end, rep, distinct);
    i = end;
  }
  return distinct;
}

// A note when the records were sieved to different limits: how many used each, and where
// the first of them is.
void note_sieve_limits(const std::vector<located_record>& records, report& rep) {
  std::map<std::uint64_t, std::vector<const located_record*>> by_limit;
  for (const located_record& r : records) by_limit[r.record.sieve_limit].push_back(&r);
  if (by_limit.size() <= 1) return;
  std::string text = "note: the records use different sieve limits:";
  bool first = true;
  for (const auto& [limit, with_limit] : by_limit) {
    text += first ? " " : ", ";
    first = false;
    text += std::to_string(limit) + " (" + plural(with_limit.size(), "record", "records") +
            ", first " + rep.where(*with_limit.front()) + ")";
  }
  rep.line(text);
}

// Where a record's coverage, clipped to the range, opens or closes.
struct boundary {
  k_bound at;
  std::size_t record;
  bool opens;
};

// The boundaries of the records clipped to [k_min, k_max), ascending.
std::vector<boundary> boundaries_of(const std::vector<located_record>& records, std::uint64_t k_min,
                                    k_bound k_max) {
  std::vector<boundary> boundaries;
  for (std::size_t i = 0; i < records.size(); ++i) {
    boundaries.push_back({std::max<k_bound>(records[i].record.k_begin, k_min), i, true});
    boundaries.push_back({std::min(records[i].record.k_end, k_max), i, false});
  }
  std::sort(boundaries.begin(), boundaries.end(),
            [](const boundary& a, const boundary& b) { return a.at < b.at; });
  return boundaries;
}

// Calls on_span(begin, end, covering) for the spans of [k_min, k_max) in ascending k, each a
// longest run of k that the same records cover (covering: their indices, ascending). A sweep
// over the boundaries: between two neighbouring ones the same records cover every k.
template <typename OnSpan>
void sweep(const std::vector<located_record>& records, std::uint64_t k_min, k_bound k_max,
           OnSpan on_span) {
  const std::vector<boundary> boundaries = boundaries_of(records, k_min, k_max);
  std::vector<std::size_t> covering;  // ascending record index, which is ascending k_begin
  k_bound span_begin = k_min;
  std::vector<std::size_t> span_covering;
  bool span_open = false;
  k_bound at = k_min;
  for (std::size_t i = 0; i <= boundaries.size();) {
    const k_bound next = i < boundaries.size() ? boundaries[i].at : k_max;
    if (next > at) {
      // [at, next) is covered by covering: extend the current span or start another.
      if (span_open && covering != span_covering) {
        on_span(span_begin, at, span_covering);
        span_open = false;
      }
      if (!span_open) {
        span_begin = at;
        span_covering = covering;
        span_open = true;
      }
      at = next;
    }
    if (i == boundaries.size()) break;
    for (; i < boundaries.size() && boundaries[i].at == next; ++i) {
      const auto place = std::lower_bound(covering.begin(), covering.end(), boundaries[i].record);
      if (boundaries[i].opens) {
        covering.insert(place, boundaries[i].record);
      } else {
        covering.erase(place);
      }
    }
  }
  if (span_open) on_span(span_begin, k_max, span_covering);
}

// Records that searched the same k in [begin, end) and disagree on its factors: one of them
// is wrong, or a composite factor fell to one sieve limit and not to another. in_file_order
// holds the covering records' indices in the order of their files and lines.
void report_differences(const std::vector<located_record>& records, k_bound begin, k_bound end,
                        const std::vector<std::size_t>& in_file_order, report& rep) {
  std::vector<std::uint64_t> any;
  for (std::size_t i : in_file_order) {
    const auto f = factors_in(records[i].record, begin, end);
    any.insert(any.end(), f.begin(), f.end());
  }
  std::sort(any.begin(), any.end());
  any.erase(std::unique(any.begin(), any.end()), any.end());
  const auto get = [&](std::size_t i) -> const located_record& { return records[i]; };
  for (std::uint64_t k : any) {
    std::vector<std::size_t> with, without;
    for (std::size_t i : in_file_order) {
      const auto& f = records[i].record.factors;
      (std::binary_search(f.begin(), f.end(), k) ? with : without).push_back(i);
    }
    if (without.empty()) continue;
    rep.line("  the records differ: k = " + std::to_string(k) + " is a factor in " +
             rep.where_all(with.begin(), with.end(), get) + " but not in " +
             rep.where_all(without.begin(), without.end(), get));
  }
}

// A span covered by no record is a gap, one covered by several an overlap: reported and
// counted.
void report_span(const std::vector<located_record>& records, k_bound begin, k_bound end,
                 const std::vector<std::size_t>& covering, report& rep, tally& counts) {
  if (covering.empty()) {
    ++counts.gaps;
    rep.line("gap: k in " + range_text(begin, end) + " has no record");
    return;
  }
  if (covering.size() == 1) return;
  ++counts.overlaps;
  std::vector<std::size_t> in_file_order = covering;
  std::sort(in_file_order.begin(), in_file_order.end(), [&](std::size_t a, std::size_t b) {
    return std::pair(records[a].file, records[a].line) <
           std::pair(records[b].file, records[b].line);
  });
  rep.line("overlap: k in " + range_text(begin, end) + " is covered by " +
           std::to_string(covering.size()) + " records: " +
           rep.where_all(in_file_order.begin(), in_file_order.end(),
                         [&](std::size_t i) -> const located_record& { return records[i]; }));
  report_differences(records, begin, end, in_file_order, rep);
}

// The factors in [k_min, k_max), each once, and the candidates of the records (a record that
// reaches outside the range counts whole). Returns the number of factors.
std::size_t report_finds(std::uint32_t n, std::uint64_t k_min, k_bound k_max,
                         const std::vector<located_record>& records, report& rep) {
  std::vector<std::uint64_t> factors;
  k_bound candidates = 0;
  std::size_t reaching_out = 0;
  for (const located_record& r : records) {
    const auto f = factors_in(r.record, k_min, k_max);
    factors.insert(factors.end(), f.begin(), f.end());
    candidates += r.record.candidates;
    if (r.record.k_begin < k_min || r.record.k_end > k_max) ++reaching_out;
  }
  std::sort(factors.begin(), factors.end());
  factors.erase(std::unique(factors.begin(), factors.end()), factors.end());
  for (std::uint64_t k : factors) {
    rep.line("factor: 2*" + std::to_string(k) + "*(2^" + std::to_string(n) + "-1)+1");
  }
  std::string tested = "candidates: " + to_decimal(candidates) + " tested in " +
                       plural(records.size(), "record", "records");
  if (reaching_out > 0) {
    tested += " (" + std::to_string(reaching_out) + (reaching_out == 1 ? " reaches" : " reach") +
              " outside " + range_text(k_min, k_max) +
              (reaching_out == 1 ? " and counts whole)" : " and count whole)");
  }
  rep.line(tested);
  return factors.size();
}

// The last line, and the exit status it stands for.
int report_verdict(const tally& counts, std::uint64_t k_min, k_bound k_max,
                   std::size_t factor_count, report& rep) {
  if (counts.malformed == 0 && counts.gaps == 0 && counts.overlaps == 0) {
    rep.line("covered: " + range_text(k_min, k_max) + " exactly once, " +
             plural(factor_count, "factor", "factors"));
    return exit_complete;
  }
  std::string verdict = "NOT covered: " + plural(counts.gaps, "gap", "gaps") + ", " +
                        plural(counts.overlaps, "overlap", "overlaps");
  if (counts.malformed > 0) {
    verdict += ", " + plural(counts.malformed, "malformed line", "malformed lines");
  }
  rep.line(verdict);
  return counts.malformed > 0 ? exit_bad_input : exit_failure;
}

}  // namespace

int check_coverage(std::uint32_t n, std::uint64_t k_min, k_bound k_max,
                   const std::vector<std::string>& files, std::FILE* out) {
  if (k_min >= k_max || k_max > two_to_64) {
    throw failure(exit_usage, "empty range " + range_text(k_min, k_max));
  }
  report rep(out, files);
  tally counts;
  std::vector<located_record> all = read_all_records(files, rep, counts.malformed);
  const std::vector<located_record> distinct =
      without_duplicates(records_that_count(n, k_min, k_max, all, rep, counts.malformed), rep);
  note_sieve_limits(distinct, rep);
  sweep(distinct, k_min, k_max,
        [&](k_bound begin, k_bound end, const std::vector<std::size_t>& covering) {
          report_span(distinct, begin, end, covering, rep, counts);
        });
  const std::size_t factor_count = report_finds(n, k_min, k_max, distinct, rep);
  const int status = report_verdict(counts, k_min, k_max, factor_count, rep);
  if (std::fflush(out) != 0 || std::ferror(out) != 0) {
    throw failure(exit_failure, "cannot write the coverage report: " + system_reason(errno));
  }
  return status;
}

}  // namespace dmcheck
