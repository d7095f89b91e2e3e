#include "modes/coverage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

#include "common/failure.hpp"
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
  std::optional<std::string> refusal_for(const std::vector<std::uint64_t>& factors) const {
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
      const auto get = [](const located_record* r) -> const located_record& { return *r; };
      rep.line("duplicate: k in " + range_text(kept[a].record.k_begin, kept[a].record.k_end) +
               " is recorded " + std::to_string(copies.size()) +
               " times with the same result: " + rep.where_all(copies.begin(), copies.end(), get) +
               " (harmless)" + rep.names_of_all(copies.begin(), copies.end(), get));
    }
    kept[a].copies = copies.size();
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

// A longest run of k that the same records cover (their indices, ascending).
struct span {
  k_bound begin;
  k_bound end;
  std::vector<std::size_t> covering;
};

std::vector<span> spans_of(const std::vector<located_record>& records, std::uint64_t k_min,
                           k_bound k_max) {
  std::vector<span> spans;
  sweep(records, k_min, k_max,
        [&](k_bound begin, k_bound end, const std::vector<std::size_t>& covering) {
          spans.push_back({begin, end, covering});
        });
  return spans;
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

// A span covered by no record is a gap, one covered by several an overlap: reported and
// counted. A gap's neighbours are the records at its ends (none at the range's ends).
void report_spans(const std::vector<located_record>& records, const std::vector<span>& spans,
                  report& rep, tally& counts) {
  const std::vector<std::size_t> none;
  for (std::size_t s = 0; s < spans.size(); ++s) {
    const auto& [begin, end, covering] = spans[s];
    if (covering.empty()) {
      ++counts.gaps;
      const auto& below = s > 0 ? spans[s - 1].covering : none;
      const auto& above = s + 1 < spans.size() ? spans[s + 1].covering : none;
      rep.line("gap: k in " + range_text(begin, end) + " has no record" +
               gap_ends(records, below, above, rep));
      continue;
    }
    if (covering.size() == 1) continue;
    ++counts.overlaps;
    std::vector<std::size_t> in_file_order = covering;
    std::sort(in_file_order.begin(), in_file_order.end(), [&](std::size_t a, std::size_t b) {
      return std::pair(records[a].file, records[a].line) <
             std::pair(records[b].file, records[b].line);
    });
    const auto get = [&](std::size_t i) -> const located_record& { return records[i]; };
    rep.line("overlap: k in " + range_text(begin, end) + " is covered by " +
             std::to_string(covering.size()) +
             " records: " + rep.where_all(in_file_order.begin(), in_file_order.end(), get) +
             rep.names_of_all(in_file_order.begin(), in_file_order.end(), get));
    report_differences(records, begin, end, in_file_order, rep);
  }
}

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

// What the map shows: the records (with their copies) clipped to the range, the gaps and
// overlaps, the factors and the verdict.
coverage_picture picture_of(std::uint32_t n, std::uint64_t k_min, k_bound k_max,
                            const std::vector<located_record>& records,
                            const std::vector<span>& spans, const report& rep) {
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
  for (const span& s : spans) {
    if (s.covering.empty()) picture.gaps.push_back({s.begin, s.end});
    if (s.covering.size() > 1) picture.overlaps.push_back({s.begin, s.end});
  }
  return picture;
}

// The map must not take the place of a file it is made from.
void refuse_map_over_records(const std::string& map_path, const std::vector<std::string>& files) {
  struct stat map {};
  if (::stat(map_path.c_str(), &map) != 0) return;
  for (const std::string& file : files) {
    struct stat records {};
    const int got = file == "-" ? ::fstat(STDIN_FILENO, &records) : ::stat(file.c_str(), &records);
    if (got == 0 && records.st_dev == map.st_dev && records.st_ino == map.st_ino) {
      throw failure(exit_usage, "the coverage map '" + map_path +
                                    "' would replace the records in '" + file + "'");
    }
  }
}

}  // namespace

int check_coverage(std::uint32_t n, std::uint64_t k_min, k_bound k_max,
                   const std::vector<std::string>& files, std::FILE* out,
                   const std::string& map_path, double max_seconds) {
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
  const std::vector<span> spans = spans_of(distinct, k_min, k_max);
  report_spans(distinct, spans, rep, counts);
  const std::vector<std::uint64_t> factors = report_finds(n, k_min, k_max, distinct, rep);
  report_users(distinct, rep);
  const verdict result = verdict_of(counts, k_min, k_max, factors.size());
  rep.line(result.text);
  if (std::fflush(out) != 0 || std::ferror(out) != 0) {
    throw failure(exit_failure, "cannot write the coverage report: " + system_reason(errno));
  }
  if (!map_path.empty()) {
    coverage_picture picture = picture_of(n, k_min, k_max, distinct, spans, rep);
    picture.factors = factors;
    picture.verdict = result.text;
    write_coverage_map(map_path, picture);
  }
  return result.status;
}

}  // namespace dmcheck
