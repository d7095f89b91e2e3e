#include "modes/coverage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <utility>

#include "common/failure.hpp"
#include "common/same_file.hpp"
#include "common/utf8.hpp"
#include "engines/divisor_test.hpp"
#include "modes/check_cost.hpp"
#include "modes/coverage_map.hpp"
#include "records/record_reader.hpp"
#include "records/result_record.hpp"

namespace dmcheck {
namespace {

// ---- The check ----

struct located_record {
  result_record record;
  std::size_t file;        // index into the file names
  std::size_t line;        // from 1
  std::size_t copies = 1;  // with its duplicates, once they are found
  bool witnessed = false;  // it or a copy carries witnesses, once the copies are found
};

// A name as the report writes it: in double quotes, with quotes and backslashes escaped (a
// name has no control characters).
std::string quoted(const std::string& name) {
  std::string text = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') text += '\\';
    text += c;
  }
  return text + "\"";
}

// 'user "U", computer "C"', either part left out when it is not recorded; "" for neither.
std::string names_text(const searcher_names& names) {
  std::string text;
  if (!names.user.empty()) text = "user " + quoted(names.user);
  if (!names.computer.empty()) {
    text += (text.empty() ? "computer " : ", computer ") + quoted(names.computer);
  }
  return text;
}

bool has_names(const located_record& r) {
  return !r.record.names.user.empty() || !r.record.names.computer.empty();
}

std::string plural(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// The characters of UTF-8 text (a byte that starts none counts as one), for lining up a table.
std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) {
    at += std::max<std::size_t>(utf8_at(text, at).length, 1);
  }
  return count;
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

  // FILE:LINE, and who searched it in brackets when the record says.
  std::string named(const located_record& r) const {
    return has_names(r) ? where(r) + " (" + names_text(r.record.names) + ")" : where(r);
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

  // "; names: " and the named ones of the records, for a line that lists them; "" when none
  // has names, so that the line of records without them reads as it always did.
  template <typename Iterator, typename Get>
  std::string names_of_all(Iterator first, Iterator last, Get get) const {
    std::string text;
    for (Iterator i = first; i != last; ++i) {
      if (!has_names(get(*i))) continue;
      text += (text.empty() ? "; names: " : ", ") + named(get(*i));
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
// of a record hold the same ones); a record's confirmation estimated beyond max_seconds or
// the memory bound is refused (modes/check_cost.hpp).
class factor_confirmation {
 public:
  factor_confirmation(std::uint32_t n, double max_seconds) : n_(n), max_seconds_(max_seconds) {}

  // Why confirming the factors not yet confirmed is too costly, or nullopt.
  problem refusal_for(const std::vector<std::uint64_t>& factors) const {
    const auto unknown = std::count_if(factors.begin(), factors.end(),
                                       [this](std::uint64_t k) { return !confirmed_.contains(k); });
    return refusal(factor_cost(n_, static_cast<std::size_t>(unknown)), max_seconds_,
                   "confirm its factors");
  }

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
  double max_seconds_;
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
                                               std::size_t& malformed, double max_seconds) {
  std::vector<located_record> kept;
  std::size_t other_exponent = 0;
  std::size_t outside = 0;
  factor_confirmation confirmation(n, max_seconds);
  for (located_record& r : all) {
    if (r.record.n != n) {
      ++other_exponent;
    } else if (r.record.k_end <= k_min || r.record.k_begin >= k_max) {
      ++outside;
    } else if (const auto too_costly = confirmation.refusal_for(r.record.factors)) {
      ++malformed;
      rep.line(rep.where(r) + ": " + *too_costly);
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

// Whether a's result sorts before b's, of two records of the same exponent and range: by the
// other fields that same_result compares, so that the copies of a result stand together.
bool result_before(const result_record& a, const result_record& b) {
  return std::tie(a.sieve_limit, a.candidates, a.factors) <
         std::tie(b.sieve_limit, b.candidates, b.factors);
}

// Of the records of one range, kept[first, end) in file order: the records with the same result
// form a group, whose first alone goes to distinct, in the order of the groups' first records; a
// group of more than one is reported. Sorted by result, the groups are found in g log g steps:
// 10^5 records of one range, each compared with those after it, took 12.7 s.
void take_distinct(std::vector<located_record>& kept, std::size_t first, std::size_t end,
                   report& rep, std::vector<located_record>& distinct) {
  std::vector<std::size_t> by_result(end - first);
  for (std::size_t i = 0; i < by_result.size(); ++i) by_result[i] = first + i;
  std::stable_sort(by_result.begin(), by_result.end(), [&](std::size_t a, std::size_t b) {
    return result_before(kept[a].record, kept[b].record);
  });
  std::vector<std::vector<std::size_t>> groups;  // each in file order
  for (std::size_t i = 0; i < by_result.size(); ++i) {
    if (i == 0 || !same_result(kept[by_result[i - 1]].record, kept[by_result[i]].record)) {
      groups.emplace_back();
    }
    groups.back().push_back(by_result[i]);
  }
  std::sort(groups.begin(), groups.end(),
            [](const auto& a, const auto& b) { return a.front() < b.front(); });
  const auto get = [&](std::size_t i) -> const located_record& { return kept[i]; };
  for (const std::vector<std::size_t>& copies : groups) {
    located_record& r = kept[copies.front()];
    if (copies.size() > 1) {
      rep.line("duplicate: k in " + range_text(r.record.k_begin, r.record.k_end) + " is recorded " +
               std::to_string(copies.size()) +
               " times with the same result: " + rep.where_all(copies.begin(), copies.end(), get) +
               " (harmless)" + rep.names_of_all(copies.begin(), copies.end(), get));
    }
    r.copies = copies.size();
    r.witnessed = std::any_of(copies.begin(), copies.end(),
                              [&](std::size_t i) { return kept[i].record.has_witnesses; });
    distinct.push_back(std::move(r));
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

// The most records a line names; the others are counted ("and N more"). Each line of records
// stacked deep over a stretch stays short, and the report linear in the records: 2000
// staggered records, each line naming every record over its span, printed 70 MB (20000 of
// them now print 6.4 MB).
constexpr std::size_t named_records = 5;

// FILE:LINE of the first named_records of the records (indices, in file order), and
// " and N more" when there are more of them than that, total in all.
std::string where_first(const std::vector<located_record>& records,
                        const std::vector<std::size_t>& first, std::size_t total,
                        const report& rep) {
  const auto get = [&](std::size_t i) -> const located_record& { return records[i]; };
  std::string text = rep.where_all(first.begin(), first.end(), get);
  if (total > first.size()) text += " and " + std::to_string(total - first.size()) + " more";
  return text;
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

// The records, as indices into them, in the order of their files and lines.
std::vector<std::size_t> in_file_order(const std::vector<located_record>& records) {
  std::vector<std::size_t> order(records.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::pair(records[a].file, records[a].line) <
           std::pair(records[b].file, records[b].line);
  });
  return order;
}

// A longest run of k that the same records cover. covering holds their places in file order
// (indices into in_file_order), as the sweep holds them: it is valid during the call alone.
// For a gap, below and above are the records at its ends (indices, ascending).
struct span {
  k_bound begin;
  k_bound end;
  const std::set<std::size_t>& covering;
  std::vector<std::size_t> below;
  std::vector<std::size_t> above;
};

// The records whose boundaries[first, last) open (or close), ascending.
std::vector<std::size_t> records_at(const std::vector<boundary>& boundaries, std::size_t first,
                                    std::size_t last, bool opens) {
  std::vector<std::size_t> records;
  for (std::size_t i = first; i < last; ++i) {
    if (boundaries[i].opens == opens) records.push_back(boundaries[i].record);
  }
  std::sort(records.begin(), records.end());
  return records;
}

// Calls on_span(const span&) for the spans of [k_min, k_max) in ascending k. A sweep over the
// boundaries: between two neighbouring ones the same records cover every k, and at each one
// some record opens or closes, so that the records covering k change there. Each boundary
// costs a logarithmic step, whatever the depth of the records over it.
template <typename OnSpan>
void sweep(const std::vector<located_record>& records, std::uint64_t k_min, k_bound k_max,
           const std::vector<std::size_t>& file_place, OnSpan on_span) {
  const std::vector<boundary> boundaries = boundaries_of(records, k_min, k_max);
  std::set<std::size_t> covering;
  k_bound at = k_min;
  std::size_t at_first = 0, at_last = 0;  // the boundaries at `at`
  for (std::size_t i = 0;;) {
    const k_bound next = i < boundaries.size() ? boundaries[i].at : k_max;
    std::size_t last = i;
    while (last < boundaries.size() && boundaries[last].at == next) ++last;
    if (next > at) {
      span s{at, next, covering, {}, {}};
      if (covering.empty()) {
        s.below = records_at(boundaries, at_first, at_last, false);
        s.above = records_at(boundaries, i, last, true);
      }
      on_span(s);
      at = next;
    }
    if (i == boundaries.size()) break;
    at_first = i;
    at_last = last;
    for (; i < last; ++i) {
      const std::size_t place = file_place[boundaries[i].record];
      if (boundaries[i].opens) {
        covering.insert(place);
      } else {
        covering.erase(place);
      }
    }
  }
}

// The records at a gap's two ends, with who searched them, when any of them names someone:
// "; between F:L (user "U") and F:L", "; after ...", "; before ..."; else "".
std::string gap_ends(const std::vector<located_record>& records,
                     const std::vector<std::size_t>& below, const std::vector<std::size_t>& above,
                     const report& rep) {
  const auto named = [&](std::size_t i) { return has_names(records[i]); };
  if (std::none_of(below.begin(), below.end(), named) &&
      std::none_of(above.begin(), above.end(), named)) {
    return "";
  }
  const auto list = [&](const std::vector<std::size_t>& ends) {
    std::string text;
    for (std::size_t i : ends) text += (text.empty() ? "" : ", ") + rep.named(records[i]);
    return text;
  };
  if (below.empty()) return "; before " + list(above);
  if (above.empty()) return "; after " + list(below);
  return "; between " + list(below) + " and " + list(above);
}

// The factors of the records in [k_min, k_max), each with the record that holds it, in
// ascending k: the sweep takes those of each span from the front.
struct factor_of_record {
  std::uint64_t k;
  std::size_t record;
};

std::vector<factor_of_record> factors_by_k(const std::vector<located_record>& records,
                                           std::uint64_t k_min, k_bound k_max) {
  std::vector<factor_of_record> factors;
  for (std::size_t i = 0; i < records.size(); ++i) {
    for (std::uint64_t k : factors_in(records[i].record, k_min, k_max)) factors.push_back({k, i});
  }
  std::sort(factors.begin(), factors.end(),
            [](const factor_of_record& a, const factor_of_record& b) {
              return std::pair(a.k, a.record) < std::pair(b.k, b.record);
            });
  return factors;
}

// What the sweep reports, and keeps for the map.
class span_report {
 public:
  span_report(const std::vector<located_record>& records, std::uint64_t k_min, k_bound k_max,
              report& rep, tally& counts)
      : records_(records),
        file_order_(in_file_order(records)),
        factors_(factors_by_k(records, k_min, k_max)),
        rep_(rep),
        counts_(counts) {}

  const std::vector<std::size_t>& file_order() const { return file_order_; }

  // A span covered by no record is a gap, one covered by several an overlap: reported and
  // counted. A gap's neighbours are the records at its ends (none at the range's ends).
  void add(const span& s) {
    const std::size_t factors_begin = next_factor_;
    while (next_factor_ < factors_.size() && factors_[next_factor_].k < s.end) ++next_factor_;
    if (s.covering.empty()) {
      ++counts_.gaps;
      gaps.push_back({s.begin, s.end});
      rep_.line("gap: k in " + range_text(s.begin, s.end) + " has no record" +
                gap_ends(records_, s.below, s.above, rep_));
      return;
    }
    if (s.covering.size() == 1) return;
    ++counts_.overlaps;
    overlaps.push_back({s.begin, s.end});
    const std::vector<std::size_t> first = first_of(s.covering, [](std::size_t) { return true; });
    const auto get = [&](std::size_t i) -> const located_record& { return records_[i]; };
    rep_.line("overlap: k in " + range_text(s.begin, s.end) + " is covered by " +
              std::to_string(s.covering.size()) +
              " records: " + where_first(records_, first, s.covering.size(), rep_) +
              rep_.names_of_all(first.begin(), first.end(), get));
    report_differences(s, factors_begin, next_factor_);
  }

  std::vector<map_span> gaps;
  std::vector<map_span> overlaps;

 private:
  // The first named_records of the covering records (by place in file order) that keep
  // accepts, as indices into the records.
  template <typename Keep>
  std::vector<std::size_t> first_of(const std::set<std::size_t>& covering, Keep keep) const {
    std::vector<std::size_t> first;
    for (auto place = covering.begin(); place != covering.end() && first.size() < named_records;
         ++place) {
      if (keep(file_order_[*place])) first.push_back(file_order_[*place]);
    }
    return first;
  }

  // Records that searched the same k of an overlap and disagree on its factors: one of them
  // is wrong, or a composite factor fell to one sieve limit and not to another. The span's
  // factors are factors_[first, last). A covering record that holds k is passed over on the
  // way to the first that do not; each such step is one of the records' factors.
  void report_differences(const span& s, std::size_t first, std::size_t last) {
    for (std::size_t at = first; at < last;) {
      const std::uint64_t k = factors_[at].k;
      std::vector<std::size_t> with;
      for (; at < last && factors_[at].k == k; ++at) with.push_back(factors_[at].record);
      if (with.size() == s.covering.size()) continue;
      std::sort(with.begin(), with.end(), [&](std::size_t a, std::size_t b) {
        return std::pair(records_[a].file, records_[a].line) <
               std::pair(records_[b].file, records_[b].line);
      });
      const std::size_t with_count = with.size();
      if (with.size() > named_records) with.resize(named_records);
      const std::vector<std::size_t> without = first_of(s.covering, [&](std::size_t i) {
        const auto& f = records_[i].record.factors;
        return !std::binary_search(f.begin(), f.end(), k);
      });
      rep_.line("  the records differ: k = " + std::to_string(k) + " is a factor in " +
                where_first(records_, with, with_count, rep_) + " but not in " +
                where_first(records_, without, s.covering.size() - with_count, rep_));
    }
  }

  const std::vector<located_record>& records_;
  std::vector<std::size_t> file_order_;  // indices into records_
  std::vector<factor_of_record> factors_;
  std::size_t next_factor_ = 0;
  report& rep_;
  tally& counts_;
};

// The factors in [k_min, k_max), each once, and the candidates of the records (a record that
// reaches outside the range counts whole). Returns the factors.
std::vector<std::uint64_t> report_finds(std::uint32_t n, std::uint64_t k_min, k_bound k_max,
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
  return factors;
}

// The candidates of each user, when some record names one: a short table, users in byte order
// and the records without one last; the records counted as the candidates line counts them.
void report_users(const std::vector<located_record>& records, report& rep) {
  struct share {
    k_bound candidates = 0;
    std::size_t records = 0;
  };
  std::map<std::string, share> by_user;
  share without_user;
  for (const located_record& r : records) {
    share& s = r.record.names.user.empty() ? without_user : by_user[r.record.names.user];
    s.candidates += r.record.candidates;
    ++s.records;
  }
  if (by_user.empty()) return;
  std::vector<std::pair<std::string, share>> rows;
  for (const auto& [user, s] : by_user) rows.emplace_back(quoted(user), s);
  if (without_user.records > 0) rows.emplace_back("(no user)", without_user);
  std::size_t name_width = 0, count_width = 0;
  for (const auto& [label, s] : rows) {
    name_width = std::max(name_width, characters(label));
    count_width = std::max(count_width, to_decimal(s.candidates).size());
  }
  rep.line("candidates by user:");
  for (const auto& [label, s] : rows) {
    const std::string count = to_decimal(s.candidates);
    rep.line("  " + label + std::string(name_width - characters(label) + 2, ' ') +
             std::string(count_width - count.size(), ' ') + count + " in " +
             plural(s.records, "record", "records"));
  }
}

// A note for the records that carry no witnesses (those of earlier versions, or written by
// hand): what they cover counts, but nothing shows that their work was done (dmcheck verify).
void note_unwitnessed(const std::vector<located_record>& records, report& rep) {
  const auto without = static_cast<std::size_t>(std::count_if(
      records.begin(), records.end(), [](const located_record& r) { return !r.witnessed; }));
  if (without == 0) return;
  rep.line("note: " + plural(without, "record carries", "records carry") +
           " no witnesses and cannot be verified");
}

// The last line, and the exit status it stands for.
struct verdict {
  std::string text;
  int status;
};

verdict verdict_of(const tally& counts, std::uint64_t k_min, k_bound k_max,
                   std::size_t factor_count) {
  if (counts.malformed == 0 && counts.gaps == 0 && counts.overlaps == 0) {
    return {"covered: " + range_text(k_min, k_max) + " exactly once, " +
                plural(factor_count, "factor", "factors"),
            exit_complete};
  }
  std::string text = "NOT covered: " + plural(counts.gaps, "gap", "gaps") + ", " +
                     plural(counts.overlaps, "overlap", "overlaps");
  if (counts.malformed > 0) {
    text += ", " + plural(counts.malformed, "malformed line", "malformed lines");
  }
  return {text, counts.malformed > 0 ? exit_bad_input : exit_failure};
}

// The gaps and overlaps of the records, as the report found them, for the map.
struct stretches {
  std::vector<map_span> gaps;
  std::vector<map_span> overlaps;
};

// Every gap and overlap, reported and counted in ascending k.
stretches report_spans(const std::vector<located_record>& records, std::uint64_t k_min,
                       k_bound k_max, report& rep, tally& counts) {
  span_report spans(records, k_min, k_max, rep, counts);
  std::vector<std::size_t> file_place(records.size());
  for (std::size_t place = 0; place < records.size(); ++place) {
    file_place[spans.file_order()[place]] = place;
  }
  sweep(records, k_min, k_max, file_place, [&spans](const span& s) { spans.add(s); });
  return {std::move(spans.gaps), std::move(spans.overlaps)};
}

// What the map shows: the records (with their copies) clipped to the range, the gaps and
// overlaps, the factors and the verdict.
coverage_picture picture_of(std::uint32_t n, std::uint64_t k_min, k_bound k_max,
                            const std::vector<located_record>& records, stretches&& found,
                            const report& rep) {
  coverage_picture picture;
  picture.n = n;
  picture.k_min = k_min;
  picture.k_max = k_max;
  for (const located_record& r : records) {
    std::string description = rep.where(r) + ": k in " +
                              range_text(r.record.k_begin, r.record.k_end) + ", " +
                              std::to_string(r.record.candidates) + " candidates";
    if (r.copies > 1) description += ", recorded " + std::to_string(r.copies) + " times";
    if (has_names(r)) description += ", " + names_text(r.record.names);
    picture.records.push_back({std::max<k_bound>(r.record.k_begin, k_min),
                               std::min(r.record.k_end, k_max), r.copies, rep.where(r),
                               std::move(description)});
  }
  picture.gaps = std::move(found.gaps);
  picture.overlaps = std::move(found.overlaps);
  return picture;
}

// The map must not take the place of a file it is made from.
void refuse_map_over_records(const std::string& map_path, const std::vector<std::string>& files) {
  struct stat map {};
  if (::stat(map_path.c_str(), &map) != 0) return;
  for (const std::string& file : files) {
    struct stat records {};
    const int got = file == "-" ? ::fstat(STDIN_FILENO, &records) : ::stat(file.c_str(), &records);
    if (got == 0 && same_file(records, map)) {
      throw failure(exit_usage, "the coverage map '" + map_path +
                                    "' would replace the records in '" + file + "'");
    }
  }
}

}  // namespace

int check_coverage(std::uint32_t n, std::uint64_t k_min, k_bound k_max,
                   const std::vector<std::string>& files, std::FILE* out,
                   const std::string& map_path, map_scale scale, double max_seconds) {
  if (k_min >= k_max || k_max > two_to_64) {
    throw failure(exit_usage, "empty range " + range_text(k_min, k_max));
  }
  if (!map_path.empty()) refuse_map_over_records(map_path, files);
  report rep(out, files);
  tally counts;
  std::vector<located_record> all = read_all_records(files, rep, counts.malformed);
  const std::vector<located_record> distinct = without_duplicates(
      records_that_count(n, k_min, k_max, all, rep, counts.malformed, max_seconds), rep);
  note_sieve_limits(distinct, rep);
  stretches found = report_spans(distinct, k_min, k_max, rep, counts);
  const std::vector<std::uint64_t> factors = report_finds(n, k_min, k_max, distinct, rep);
  report_users(distinct, rep);
  note_unwitnessed(distinct, rep);
  const verdict result = verdict_of(counts, k_min, k_max, factors.size());
  rep.line(result.text);
  if (std::fflush(out) != 0 || std::ferror(out) != 0) {
    throw failure(exit_failure, "cannot write the coverage report: " + system_reason(errno));
  }
  if (!map_path.empty()) {
    coverage_picture picture = picture_of(n, k_min, k_max, distinct, std::move(found), rep);
    picture.scale = scale;
    picture.factors = factors;
    picture.verdict = result.text;
    write_coverage_map(map_path, picture);
  }
  return result.status;
}

}  // namespace dmcheck
