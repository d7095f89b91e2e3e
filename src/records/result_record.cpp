#include "records/result_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "records/json_line.hpp"
#include "records/record_reader.hpp"
#include "sieve/sieve.hpp"

namespace dmcheck {
namespace {

struct bad_record {
  std::string reason;
};

// ---- The record's fields ----

// A k or a count as every record writes it: one text for each value.
std::optional<k_bound> canonical_decimal(std::string_view text, k_bound limit) {
  return parse_decimal(text, limit, leading_zeros::refused);
}

// The POSIX time of "YYYY-MM-DDTHH:MM:SSZ" naming a real moment, as the writer's strftime
// makes it from a POSIX time: Gregorian dates, and no leap second (POSIX time has none, so
// second 60 never appears). Anything else gives nullopt.
std::optional<std::int64_t> utc_timestamp(std::string_view text) {
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != shape.size()) return std::nullopt;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? text[i] < '0' || text[i] > '9' : text[i] != shape[i]) {
      return std::nullopt;
    }
  }
  const auto number = [&](std::size_t at, std::size_t digits) {
    unsigned value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
  };
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(number(0, 4))),
                                         std::chrono::month(number(5, 2)),
                                         std::chrono::day(number(8, 2))};
  if (!date.ok()) return std::nullopt;
  const unsigned hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (hour >= 24 || minute >= 60 || second >= 60) return std::nullopt;
  const std::chrono::sys_seconds moment = std::chrono::sys_days(date) + std::chrono::hours(hour) +
                                          std::chrono::minutes(minute) +
                                          std::chrono::seconds(second);
  return moment.time_since_epoch().count();
}

// The fields of a record, in the order the writer puts them.
enum field : std::size_t {
  f_exponent,
  f_k_min,
  f_k_max,
  f_sieve_limit,
  f_candidates,
  f_factors,
  f_program,
  f_engine,
  f_threads,
  f_seconds,
  f_finished,
  f_user,
  f_computer,
  f_montgomery_bits,
  f_witness_bits,
  f_witnesses,
  f_witness_key,
  f_device,
  field_count
};
constexpr const char* field_names[field_count] = {
    "exponent", "k_min",           "k_max",        "sieve_limit", "candidates",  "factors",
    "program",  "engine",          "threads",      "seconds",     "finished",    "user",
    "computer", "montgomery_bits", "witness_bits", "witnesses",   "witness_key", "device"};

// Whether a record must have a field: every record has those up to "finished"; each name is
// there only when it was given, and so are the witnesses' key and the device; the witness fields
// are there all together or not at all (records of earlier versions).
enum class presence { required, alone, witness_group };
constexpr presence presence_of(std::size_t f) {
  return f < f_user                                    ? presence::required
         : f < f_montgomery_bits || f >= f_witness_key ? presence::alone
                                                       : presence::witness_group;
}

// The object's fields by name, each there once; typed reads that throw bad_record naming the
// field.
class record_fields {
 public:
  explicit record_fields(const json_object& fields) {
    for (const auto& [key, value] : fields) {
      const auto known = std::find(std::begin(field_names), std::end(field_names), key);
      if (known == std::end(field_names)) throw bad_record{"unknown field \"" + key + "\""};
      const auto index = static_cast<std::size_t>(known - std::begin(field_names));
      if (found_[index] != nullptr) throw bad_record{"field \"" + key + "\" appears twice"};
      found_[index] = &value;
    }
    const bool no_witnesses = std::all_of(found_ + f_montgomery_bits, found_ + f_witness_key,
                                          [](const json_value* v) { return v == nullptr; });
    for (std::size_t i = 0; i < field_count; ++i) {
      const bool may_lack = presence_of(i) == presence::alone ||
                            (presence_of(i) == presence::witness_group && no_witnesses);
      if (found_[i] == nullptr && !may_lack) {
        throw bad_record{"missing field \"" + std::string(field_names[i]) + "\""};
      }
    }
  }

  const json_value& operator[](field f) const { return *found_[f]; }
  bool has(field f) const { return found_[f] != nullptr; }

  // A JSON number, canonical decimal, in [low, high].
  k_bound whole_number(field f, k_bound low, k_bound high) const {
    const json_value& v = *found_[f];
    const auto value =
        v.type == json_value::kind::number ? canonical_decimal(v.text, high) : std::nullopt;
    if (!value || *value < low) {
      throw bad_record{name(f) + " is not a whole number from " + to_decimal(low) + " to " +
                       to_decimal(high)};
    }
    return *value;
  }

  // A string of a canonical decimal up to high.
  k_bound k_value(field f, k_bound high) const {
    const json_value& v = *found_[f];
    const auto value =
        v.type == json_value::kind::string ? canonical_decimal(v.text, high) : std::nullopt;
    if (!value) throw bad_record{name(f) + " is not a decimal string up to " + to_decimal(high)};
    return *value;
  }

  const std::string& string_field(field f) const {
    if (found_[f]->type != json_value::kind::string) throw bad_record{name(f) + " is not a string"};
    return found_[f]->text;
  }

 private:
  static std::string name(field f) { return "\"" + std::string(field_names[f]) + "\""; }

  const json_value* found_[field_count] = {};
};

// The search: exponent, range, sieve limit and candidates.
void read_search(const record_fields& fields, result_record& r) {
  r.n = static_cast<std::uint32_t>(fields.whole_number(f_exponent, 2, UINT32_MAX));
  r.k_begin = static_cast<std::uint64_t>(fields.k_value(f_k_min, two_to_64 - 1));
  r.k_end = fields.k_value(f_k_max, two_to_64);
  if (r.k_begin >= r.k_end) {
    throw bad_record{"k_min " + std::to_string(r.k_begin) + " is not below k_max " +
                     to_decimal(r.k_end)};
  }
  r.sieve_limit = static_cast<std::uint64_t>(
      fields.whole_number(f_sieve_limit, min_sieve_limit, max_sieve_limit));
  r.candidates = static_cast<std::uint64_t>(fields.whole_number(f_candidates, 0, UINT64_MAX));
}

// The finds, ascending within the range, each a k that can give a factor.
void read_factors(const record_fields& fields, result_record& r) {
  const json_value& factors = fields[f_factors];
  if (factors.type != json_value::kind::string_array) {
    throw bad_record{"\"factors\" is not an array of strings"};
  }
  for (const std::string& text : factors.items) {
    const auto k = canonical_decimal(text, two_to_64 - 1);
    if (!k) throw bad_record{"factor \"" + text + "\" is not a decimal k below 2^64"};
    if (*k < r.k_begin || *k >= r.k_end) {
      throw bad_record{"factor " + text + " is outside the record's range " +
                       range_text(r.k_begin, r.k_end)};
    }
    if (!r.factors.empty() && *k <= r.factors.back()) {
      throw bad_record{"factor " + text + " is not above the one before it"};
    }
    // q = 2kM+1 divides 2^M-1 only if 2 is a square mod q, so q is 1 or 7 mod 8; with M 3 or
    // 7 mod 8 (n >= 2), that leaves k 0 or 1 mod 4.
    if (*k % 4 > 1) {
      throw bad_record{"factor " + text + " is " + std::to_string(static_cast<unsigned>(*k % 4)) +
                       " mod 4: the k of a factor is 0 or 1 mod 4"};
    }
    r.factors.push_back(static_cast<std::uint64_t>(*k));
  }
}

// How and when: program, engine, threads, seconds and the time it finished.
void read_run(const record_fields& fields, result_record& r) {
  r.program = fields.string_field(f_program);
  r.engine = fields.string_field(f_engine);
  if (fields.has(f_device)) {
    r.device = fields.string_field(f_device);
    if (const problem why = name_problem(r.device)) throw bad_record{"\"device\" " + *why};
  }
  r.threads = static_cast<unsigned>(fields.whole_number(f_threads, 1, UINT32_MAX));
  const json_value& seconds = fields[f_seconds];
  if (seconds.type != json_value::kind::number || seconds.text[0] == '-') {
    throw bad_record{"\"seconds\" is not a number of seconds"};
  }
  // JSON's number syntax is strtod's in the "C" locale, the only one the program runs in;
  // a number past the double's range reads as infinity or 0, as strtod gives it.
  r.seconds = std::strtod(seconds.text.c_str(), nullptr);
  const auto finished = utc_timestamp(fields.string_field(f_finished));
  if (!finished) throw bad_record{"\"finished\" is not a UTC time YYYY-MM-DDTHH:MM:SSZ"};
  r.finished_unix_seconds = *finished;
}

// Who searched: each name, when the record has it.
void read_names(const record_fields& fields, result_record& r) {
  for (const auto& [f, name] :
       {std::pair{f_user, &r.names.user}, {f_computer, &r.names.computer}}) {
    if (!fields.has(f)) continue;
    *name = fields.string_field(f);
    if (const problem why = name_problem(*name)) {
      throw bad_record{"\"" + std::string(field_names[f]) + "\" " + *why};
    }
  }
}

// The witnesses, when the record has them: [k, x64] pairs in strictly ascending k.
void read_witnesses(const record_fields& fields, result_record& r) {
  if (!fields.has(f_witnesses)) return;
  r.has_witnesses = true;
  r.montgomery_bits = static_cast<unsigned>(fields.whole_number(f_montgomery_bits, 0, UINT32_MAX));
  r.witness_bits = static_cast<unsigned>(fields.whole_number(f_witness_bits, 0, 64));
  const json_value& list = fields[f_witnesses];
  const bool empty = list.type == json_value::kind::string_array && list.items.empty();
  if (list.type != json_value::kind::array_array && !empty) {
    throw bad_record{"\"witnesses\" is not an array of [\"k\", \"x64\"] pairs"};
  }
  r.witnesses.reserve(list.rows.size());
  for (const std::vector<std::string>& pair : list.rows) {
    const auto k = pair.size() == 2 ? canonical_decimal(pair[0], two_to_64 - 1) : std::nullopt;
    const auto x64 = pair.size() == 2 ? parse_x64(pair[1]) : std::nullopt;
    if (!k || !x64) {
      throw bad_record{"witness " + std::to_string(r.witnesses.size() + 1) +
                       " is not a pair of a decimal k below 2^64 and 16 lower-case hex digits"};
    }
    if (!r.witnesses.empty() && *k <= r.witnesses.back().k) {
      throw bad_record{"witness " + pair[0] + " is not above the one before it"};
    }
    r.witnesses.push_back({static_cast<std::uint64_t>(*k), *x64});
  }
}

// The key of the witnesses' selection: named only by a record with witnesses and a user.
void read_witness_key(const record_fields& fields, result_record& r) {
  if (!fields.has(f_witness_key)) return;
  if (!r.has_witnesses) throw bad_record{"\"witness_key\" in a record without witnesses"};
  if (r.names.user.empty()) throw bad_record{"\"witness_key\" in a record without a user"};
  if (fields.string_field(f_witness_key) != witness_key_scheme) {
    throw bad_record{std::string("\"witness_key\" is not \"") + witness_key_scheme + "\""};
  }
  r.user_keyed = true;
}

// Whether a record that matches accepts is among the complete lines of text (a last line may
// be cut).
bool holds_record(std::string_view text, const record_match& matches) {
  std::string reason;
  for (std::size_t end; (end = text.find('\n')) != std::string_view::npos;
       text.remove_prefix(end + 1)) {
    const auto record = parse_result_record(text.substr(0, end), reason);
    if (record && matches(*record)) return true;
  }
  return false;
}

}  // namespace

std::string record_line(const result_record& r) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", r.seconds);
  char finished[32];
  const std::time_t when = static_cast<std::time_t>(r.finished_unix_seconds);
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  std::strftime(finished, sizeof finished, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string out = "{\"exponent\":";
  out += std::to_string(r.n);
  out += ",\"k_min\":\"";
  out += std::to_string(r.k_begin);
  out += "\",\"k_max\":\"";
  out += to_decimal(r.k_end);
  out += "\",\"sieve_limit\":";
  out += std::to_string(r.sieve_limit);
  out += ",\"candidates\":";
  out += std::to_string(r.candidates);
  out += ",\"factors\":[";
  for (std::size_t i = 0; i < r.factors.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    out += std::to_string(r.factors[i]);
    out += '"';
  }
  out += "],\"program\":";
  append_json_string(out, r.program);
  out += ",\"engine\":";
  append_json_string(out, r.engine);
  if (!r.device.empty()) {
    out += ",\"device\":";
    append_json_string(out, r.device);
  }
  out += ",\"threads\":";
  out += std::to_string(r.threads);
  out += ",\"seconds\":";
  out += seconds;
  out += ",\"finished\":\"";
  out += finished;
  out += '"';
  if (!r.names.user.empty()) {
    out += ",\"user\":";
    append_json_string(out, r.names.user);
  }
  if (!r.names.computer.empty()) {
    out += ",\"computer\":";
    append_json_string(out, r.names.computer);
  }
  if (r.has_witnesses) {
    out += ",\"montgomery_bits\":";
    out += std::to_string(r.montgomery_bits);
    out += ",\"witness_bits\":";
    out += std::to_string(r.witness_bits);
    if (r.user_keyed && !r.names.user.empty()) {
      out += ",\"witness_key\":\"";
      out += witness_key_scheme;
      out += '"';
    }
    out += ",\"witnesses\":[";
    for (std::size_t i = 0; i < r.witnesses.size(); ++i) {
      if (i > 0) out += ',';
      out += "[\"";
      out += std::to_string(r.witnesses[i].k);
      out += "\",\"";
      out += x64_text(r.witnesses[i].x64);
      out += "\"]";
    }
    out += ']';
  }
  out += "}\n";
  return out;
}

std::uint64_t selection_key(const result_record& r) {
  return r.user_keyed ? witness_key(r.names.user) : 0;
}

problem record_length_problem(std::string_view line) {
  const std::size_t length = line.ends_with('\n') ? line.size() - 1 : line.size();
  if (length <= max_record_line) return std::nullopt;
  return "its record would be " + std::to_string(length) + " bytes long, and the readers of " +
         "records take lines of up to " + std::to_string(max_record_line) + " bytes";
}

problem name_problem(std::string_view name) {
  if (name.empty()) return "is empty";
  if (name.size() > max_name_bytes) {
    return "is longer than " + std::to_string(max_name_bytes) + " bytes";
  }
  for (std::size_t at = 0; at < name.size();) {
    const auto [code, length] = utf8_at(name, at);
    if (length == 0) return "is not UTF-8 text";
    if (code < 0x20 || (code >= 0x7f && code < 0xa0)) return "holds a control character";
    at += length;
  }
  return std::nullopt;
}

std::optional<result_record> parse_result_record(std::string_view line, std::string& reason) {
  try {
    const auto object = read_json_object(line, reason);
    if (!object) return std::nullopt;
    const record_fields fields(*object);
    result_record r;
    read_search(fields, r);
    read_factors(fields, r);
    read_run(fields, r);
    read_names(fields, r);
    read_witnesses(fields, r);
    read_witness_key(fields, r);
    return r;
  } catch (const bad_record& bad) {
    reason = bad.reason;
    return std::nullopt;
  }
}

bool same_result(const result_record& a, const result_record& b) {
  return a.n == b.n && a.k_begin == b.k_begin && a.k_end == b.k_end &&
         a.sieve_limit == b.sieve_limit && a.candidates == b.candidates && a.factors == b.factors;
}

std::optional<bool> result_log_holds(const record_match& matches) {
  const unique_fd fd(::open(result_log_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return false;  // none, or unreadable: the append that follows says why
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    // Whole lines are checked as they come, so the log is never held in memory whole.
    const std::size_t last_line_end = text.rfind('\n');
    if (last_line_end == std::string::npos) continue;
    if (holds_record(std::string_view(text).substr(0, last_line_end + 1), matches)) return true;
    text.erase(0, last_line_end + 1);
  }
  // A last line without its line feed, as std::getline read it.
  return holds_record(text + "\n", matches);
}

bool already_recorded(const result_record& r) {
  const auto held =
      result_log_holds([&r](const result_record& logged) { return same_result(logged, r); });
  if (!held) {
    std::fprintf(stderr,
                 "dmcheck: '%s' is not a regular file: not read for an earlier record of %s\n",
                 result_log_name, range_text(r.k_begin, r.k_end).c_str());
    return false;
  }
  return *held;
}

}  // namespace dmcheck
