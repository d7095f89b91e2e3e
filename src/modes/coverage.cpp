#include "modes/coverage.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <utility>

#include "common/failure.hpp"
#include "engines/divisor_test.hpp"
#include "modes/search_mode.hpp"

namespace dmcheck {
namespace {

const k_bound two_to_64 = k_bound{1} << 64;

// ---- The record's JSON: one flat object of strings, numbers and arrays of strings ----

struct bad_record {
  std::string reason;
};

struct json_value {
  enum class kind { string, number, string_array } type;
  std::string text;                // a string's contents, or a number as written
  std::vector<std::string> items;  // an array's strings
};

class json_line {
 public:
  explicit json_line(std::string_view text) : text_(text) {}

  // The object's fields in the order written; throws bad_record for anything but one object.
  std::vector<std::pair<std::string, json_value>> object() {
    skip_space();
    if (at_ == text_.size()) throw bad_record{"empty line"};
    if (text_[at_] != '{') throw bad_record{"not a JSON object"};
    ++at_;
    std::vector<std::pair<std::string, json_value>> fields;
    skip_space();
    if (peek() == '}') {
      ++at_;
    } else {
      for (;;) {
        skip_space();
        if (peek() != '"') fail("expected a field name");
        std::string key = string();
        skip_space();
        if (peek() != ':') fail("expected ':'");
        ++at_;
        skip_space();
        fields.emplace_back(std::move(key), value());
        if (!another('}')) break;
      }
    }
    skip_space();
    if (at_ != text_.size()) fail("text after the object");
    return fields;
  }

 private:
  // The next byte, or 0 at the end (a NUL in the line is no token either).
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

  [[noreturn]] void fail(const std::string& what) const {
    throw bad_record{"column " + std::to_string(at_ + 1) + ": " + what};
  }

  // After an item: true past a ',' (another item follows), false past the closing bracket.
  bool another(char close) {
    skip_space();
    if (peek() == ',') {
      ++at_;
      return true;
    }
    if (peek() != close) fail(std::string("expected ',' or '") + close + "'");
    ++at_;
    return false;
  }

  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  json_value value() {
    json_value v;
    const char c = peek();
    if (c == '"') {
      v.type = json_value::kind::string;
      v.text = string();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      v.type = json_value::kind::number;
      v.text = number();
    } else if (c == '[') {
      v.type = json_value::kind::string_array;
      ++at_;
      skip_space();
      if (peek() == ']') {
        ++at_;
        return v;
      }
      for (;;) {
        skip_space();
        if (peek() != '"') fail("expected a string in the array");
        v.items.push_back(string());
        if (!another(']')) break;
      }
    } else {
      fail("expected a string, a number or an array of strings");
    }
    return v;
  }

  // A JSON number as written: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  std::string number() {
    const std::size_t start = at_;
    const auto digits = [&] {
      const std::size_t first = at_;
      while (peek() >= '0' && peek() <= '9') ++at_;
      if (at_ == first) fail("expected a digit");
    };
    if (peek() == '-') ++at_;
    if (peek() == '0') {
      ++at_;
    } else {
      digits();
    }
    if (peek() == '.') {
      ++at_;
      digits();
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      digits();
    }
    return std::string(text_.substr(start, at_ - start));
  }

  unsigned hex4() {
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = peek();
      unsigned digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        fail("expected four hexadecimal digits after \\u");
      }
      code = code * 16 + digit;
      ++at_;
    }
    return code;
  }

  static void append_utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xc0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xe0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    }
  }

  // A string from its opening quote; its escapes decoded.
  std::string string() {
    ++at_;
    std::string out;
    for (;;) {
      if (at_ == text_.size()) fail("unterminated string");
      const char c = text_[at_];
      if (c == '"') {
        ++at_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) fail("control character in a string");
      if (c != '\\') {
        out += c;
        ++at_;
        continue;
      }
      ++at_;
      const char e = peek();
      ++at_;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned code = hex4();
          if (code >= 0xdc00 && code <= 0xdfff) fail("unpaired surrogate in \\u escape");
          if (code >= 0xd800 && code <= 0xdbff) {
            if (peek() != '\\' || at_ + 1 >= text_.size() || text_[at_ + 1] != 'u') {
              fail("unpaired surrogate in \\u escape");
            }
            at_ += 2;
            const unsigned low = hex4();
            if (low < 0xdc00 || low > 0xdfff) fail("unpaired surrogate in \\u escape");
            code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
          }
          append_utf8(out, code);
          break;
        }
        default:
          at_ -= 2;  // back to the backslash
          fail("bad escape in a string");
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// A canonical decimal ("0" or no leading zero) up to limit, else nullopt.
std::optional<k_bound> canonical_decimal(std::string_view text, k_bound limit) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) {
    return std::nullopt;
  }
  k_bound value = 0;  // 20 digits stay below 10^20 < 2^67
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > limit) return std::nullopt;
  return value;
}

bool leap_year(unsigned year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned days_in_month(unsigned month, unsigned year) {
  constexpr unsigned days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : days[month - 1];
}

// "YYYY-MM-DDTHH:MM:SSZ" naming a real moment, as the writer's strftime makes it from a POSIX
// time: Gregorian dates, and no leap second (POSIX time has none, so second 60 never appears).
bool utc_timestamp(std::string_view text) {
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? text[i] < '0' || text[i] > '9' : text[i] != shape[i]) return false;
  }
  const auto number = [&](std::size_t at, std::size_t digits) {
    unsigned value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
  };
  const unsigned year = number(0, 4), month = number(5, 2), day = number(8, 2);
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(month, year)) return false;
  return number(11, 2) < 24 && number(14, 2) < 60 && number(17, 2) < 60;
}

// The fields of a record, all required, in the order the writer puts them.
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
  field_count
};
constexpr const char* field_names[field_count] = {"exponent",   "k_min",   "k_max",   "sieve_limit",
                                                  "candidates", "factors", "program", "engine",
                                                  "threads",    "seconds", "finished"};

range_record read_fields(const std::vector<std::pair<std::string, json_value>>& fields) {
  const json_value* found[field_count] = {};
  for (const auto& [key, value] : fields) {
    const auto known = std::find(std::begin(field_names), std::end(field_names), key);
    if (known == std::end(field_names)) throw bad_record{"unknown field \"" + key + "\""};
    const auto index = static_cast<std::size_t>(known - std::begin(field_names));
    if (found[index] != nullptr) throw bad_record{"field \"" + key + "\" appears twice"};
    found[index] = &value;
  }
  for (std::size_t i = 0; i < field_count; ++i) {
    if (found[i] == nullptr) {
      throw bad_record{"missing field \"" + std::string(field_names[i]) + "\""};
    }
  }
  const auto name = [](field f) { return "\"" + std::string(field_names[f]) + "\""; };
  const auto whole_number = [&](field f, k_bound low, k_bound high) {
    const json_value& v = *found[f];
    const auto value =
        v.type == json_value::kind::number ? canonical_decimal(v.text, high) : std::nullopt;
    if (!value || *value < low) {
      throw bad_record{name(f) + " is not a whole number from " + to_decimal(low) + " to " +
                       to_decimal(high)};
    }
    return *value;
  };
  const auto k_value = [&](field f, k_bound high) {
    const json_value& v = *found[f];
    const auto value =
        v.type == json_value::kind::string ? canonical_decimal(v.text, high) : std::nullopt;
    if (!value) throw bad_record{name(f) + " is not a decimal string up to " + to_decimal(high)};
    return *value;
  };
  const auto string_field = [&](field f) -> const std::string& {
    if (found[f]->type != json_value::kind::string) throw bad_record{name(f) + " is not a string"};
    return found[f]->text;
  };

  range_record r;
  r.n = static_cast<std::uint32_t>(whole_number(f_exponent, 2, UINT32_MAX));
  r.k_begin = static_cast<std::uint64_t>(k_value(f_k_min, two_to_64 - 1));
  r.k_end = k_value(f_k_max, two_to_64);
  if (r.k_begin >= r.k_end) {
    throw bad_record{"k_min " + std::to_string(r.k_begin) + " is not below k_max " +
                     to_decimal(r.k_end)};
  }
  r.sieve_limit =
      static_cast<std::uint64_t>(whole_number(f_sieve_limit, min_sieve_limit, max_sieve_limit));
  r.candidates = static_cast<std::uint64_t>(whole_number(f_candidates, 0, UINT64_MAX));
  const json_value& factors = *found[f_factors];
  if (factors.type != json_value::kind::string_array) {
    throw bad_record{"\"factors\" is not an array of strings"};
  }
  for (const std::string& text : factors.items) {
    const auto k = canonical_decimal(text, two_to_64 - 1);
    if (!k) throw bad_record{"factor \"" + text + "\" is not a decimal k below 2^64"};
    if (*k < r.k_begin || *k >= r.k_end) {
      throw bad_record{"factor " + text + " is outside the record's range [" +
                       std::to_string(r.k_begin) + ", " + to_decimal(r.k_end) + ")"};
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
  string_field(f_program);
  string_field(f_engine);
  whole_number(f_threads, 1, UINT32_MAX);
  const json_value& seconds = *found[f_seconds];
  if (seconds.type != json_value::kind::number || seconds.text[0] == '-') {
    throw bad_record{"\"seconds\" is not a number of seconds"};
  }
  if (!utc_timestamp(string_field(f_finished))) {
    throw bad_record{"\"finished\" is not a UTC time YYYY-MM-DDTHH:MM:SSZ"};
  }
  return r;
}

// ---- The check ----

struct located_record {
  range_record record;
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

// Built by appending: GCC 12 warns (-Wrestrict, a false positive) about "[" + a std::string.
std::string range_text(k_bound begin, k_bound end) {
  std::string text = "[";
  text += to_decimal(begin);
  text += ", ";
  text += to_decimal(end);
  text += ")";
  return text;
}

// The lines of one stream, read in chunks: a line longer than max_record_line is skipped to
// its line feed without being held, and one that does not end within max_skipped_line ends
// the stream.
class record_lines {
 public:
  record_lines(std::FILE* in, const std::string& name) : in_(in), name_(name) {
    text_.reserve(max_record_line);  // all a line ever takes
  }

  struct line {
    std::string_view text;  // the line without its line feed, when it fits
    std::uint64_t length;
    bool fits;   // length <= max_record_line
    bool ended;  // false: no line feed within max_skipped_line, the stream is left unread
  };

  // The next line, or nullopt at the end of the stream. Throws failure for a read error.
  std::optional<line> next() {
    if (given_up_) return std::nullopt;
    text_.clear();
    std::uint64_t length = 0;
    bool any = false;
    for (;;) {
      if (at_ == end_ && !fill()) {
        if (!any) return std::nullopt;
        return line{text_, length, length <= max_record_line, true};
      }
      any = true;
      const char* begin = chunk_.data() + at_;
      const auto* feed = static_cast<const char*>(std::memchr(begin, '\n', end_ - at_));
      const std::size_t take =
          feed != nullptr ? static_cast<std::size_t>(feed - begin) : end_ - at_;
      if (length + take <= max_record_line) {
        text_.append(begin, take);
      } else {
        text_.clear();
      }
      length += take;
      at_ += take;
      if (feed != nullptr) {
        ++at_;
        return line{text_, length, length <= max_record_line, true};
      }
      if (length > max_skipped_line) {
        given_up_ = true;
        return line{{}, length, false, false};
      }
    }
  }

 private:
  bool fill() {
    if (at_end_) return false;
    errno = 0;
    const std::size_t got = std::fread(chunk_.data(), 1, chunk_.size(), in_);
    if (got < chunk_.size()) {
      if (std::ferror(in_) != 0) {
        throw failure(exit_failure,
                      "cannot read '" + name_ + "': " + system_reason(errno != 0 ? errno : EIO));
      }
      at_end_ = true;
    }
    at_ = 0;
    end_ = got;
    return got > 0;
  }

  std::FILE* in_;
  const std::string& name_;
  std::vector<char> chunk_ = std::vector<char>(std::size_t{64} << 10);
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  bool at_end_ = false;
  bool given_up_ = false;
  std::string text_;
};

// The files already read, known by device and inode: a file given twice, under any name, or
// standard input given twice or fed from one of the files, is read once.
class files_read {
 public:
  // The name under which the file open as in was read before, or nullptr.
  const std::string* earlier(const std::string& name, std::FILE* in) {
    struct stat status {};
    if (::fstat(::fileno(in), &status) != 0) {
      throw failure(exit_failure, "cannot read '" + name + "': " + system_reason(errno));
    }
    for (const auto& [device, inode, first] : read_) {
      if ((device == status.st_dev && inode == status.st_ino) || (name == "-" && first == "-")) {
        return &first;
      }
    }
    read_.push_back({status.st_dev, status.st_ino, name});
    return nullptr;
  }

 private:
  struct identity {
    dev_t device;
    ino_t inode;
    std::string name;
  };
  std::vector<identity> read_;
};

// Every line of one file; malformed lines are reported and counted.
void read_records(const std::string& name, std::size_t file_index, files_read& seen, report& rep,
                  std::vector<located_record>& records, std::size_t& malformed) {
  std::FILE* in = name == "-" ? stdin : std::fopen(name.c_str(), "r");
  if (in == nullptr) {
    throw failure(exit_failure, "cannot read '" + name + "': " + system_reason(errno));
  }
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(
      in, [](std::FILE* f) { return f == stdin ? 0 : std::fclose(f); });
  if (const std::string* first = seen.earlier(name, in)) {
    rep.line(*first == name
                 ? "note: '" + name + "' is given twice; read once"
                 : "note: '" + name + "' is the same file as '" + *first + "'; read once");
    return;
  }
  try {
    record_lines lines(in, name);
    std::size_t line_number = 0;
    while (const auto line = lines.next()) {
      ++line_number;
      const std::string where = name + ":" + std::to_string(line_number);
      if (!line->ended) {
        ++malformed;
        rep.line(where + ": not a result record: no line feed in the first " +
                 std::to_string(max_skipped_line) + " bytes; the rest of '" + name +
                 "' is not read");
        break;
      }
      std::string reason;
      if (!line->fits) {
        reason = "longer than " + std::to_string(max_record_line) + " bytes";
      } else if (auto record = parse_result_record(line->text, reason)) {
        records.push_back({std::move(*record), file_index, line_number});
        continue;
      }
      ++malformed;
      rep.line(where + ": not a result record: " + reason);
    }
  } catch (const std::bad_alloc&) {
    throw failure(exit_failure, "cannot read '" + name + "': " + system_reason(ENOMEM));
  }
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

bool same_result(const range_record& a, const range_record& b) {
  return a.k_begin == b.k_begin && a.k_end == b.k_end && a.sieve_limit == b.sieve_limit &&
         a.candidates == b.candidates && a.factors == b.factors;
}

// The factors of r in [begin, end).
std::vector<std::uint64_t> factors_in(const range_record& r, k_bound begin, k_bound end) {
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

}  // namespace

std::optional<range_record> parse_result_record(std::string_view line, std::string& reason) {
  try {
    return read_fields(json_line(line).object());
  } catch (const bad_record& bad) {
    reason = bad.reason;
    return std::nullopt;
  }
}

int check_coverage(std::uint32_t n, std::uint64_t k_min, k_bound k_max,
                   const std::vector<std::string>& files, std::FILE* out) {
  if (k_min >= k_max || k_max > two_to_64) {
    throw failure(exit_usage, "empty range " + range_text(k_min, k_max));
  }
  report rep(out, files);
  std::vector<located_record> all;
  std::size_t malformed = 0;
  files_read seen;
  for (std::size_t i = 0; i < files.size(); ++i) {
    read_records(files[i], i, seen, rep, all, malformed);
  }

  std::vector<located_record> kept = records_that_count(n, k_min, k_max, all, rep, malformed);

  // Duplicates: the same range with the same result, left by a search recorded twice (a
  // crash after the record and before the checkpoint's removal). Only the first counts.
  std::stable_sort(kept.begin(), kept.end(), [](const located_record& a, const located_record& b) {
    if (a.record.k_begin != b.record.k_begin) return a.record.k_begin < b.record.k_begin;
    return a.record.k_end < b.record.k_end;
  });
  std::vector<located_record> distinct;
  for (std::size_t i = 0; i < kept.size();) {
    // Records of one range, in file order; each one not yet matched starts a group.
    std::size_t end = i;
    while (end < kept.size() && kept[end].record.k_begin == kept[i].record.k_begin &&
           kept[end].record.k_end == kept[i].record.k_end) {
      ++end;
    }
    std::vector<bool> taken(end - i);
    for (std::size_t a = i; a < end; ++a) {
      if (taken[a - i]) continue;
      std::vector<const located_record*> copies{&kept[a]};
      for (std::size_t b = a + 1; b < end; ++b) {
        if (!taken[b - i] && same_result(kept[a].record, kept[b].record)) {
          taken[b - i] = true;
          copies.push_back(&kept[b]);
        }
      }
      if (copies.size() > 1) {
        rep.line(
            "duplicate: k in " + range_text(kept[a].record.k_begin, kept[a].record.k_end) +
            " is recorded " + std::to_string(copies.size()) + " times with the same result: " +
            rep.where_all(copies.begin(), copies.end(),
                          [](const located_record* r) -> const located_record& { return *r; }) +
            " (harmless)");
      }
      distinct.push_back(std::move(kept[a]));
    }
    i = end;
  }

  std::map<std::uint64_t, std::vector<const located_record*>> by_limit;
  for (const located_record& r : distinct) by_limit[r.record.sieve_limit].push_back(&r);
  if (by_limit.size() > 1) {
    std::string text = "note: the records use different sieve limits:";
    bool first = true;
    for (const auto& [limit, records] : by_limit) {
      text += first ? " " : ", ";
      first = false;
      text += std::to_string(limit) + " (" + plural(records.size(), "record", "records") +
              ", first " + rep.where(*records.front()) + ")";
    }
    rep.line(text);
  }

  // A sweep over the range's boundaries, each record clipped to the range: between two
  // neighbouring boundaries the same records cover every k.
  struct boundary {
    k_bound at;
    std::size_t record;
    bool opens;
  };
  std::vector<boundary> boundaries;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    boundaries.push_back({std::max<k_bound>(distinct[i].record.k_begin, k_min), i, true});
    boundaries.push_back({std::min(distinct[i].record.k_end, k_max), i, false});
  }
  std::sort(boundaries.begin(), boundaries.end(),
            [](const boundary& a, const boundary& b) { return a.at < b.at; });
  std::size_t gaps = 0;
  std::size_t overlaps = 0;
  const auto report_span = [&](k_bound begin, k_bound end,
                               const std::vector<std::size_t>& covering) {
    if (covering.empty()) {
      ++gaps;
      rep.line("gap: k in " + range_text(begin, end) + " has no record");
      return;
    }
    if (covering.size() == 1) return;
    ++overlaps;
    std::vector<std::size_t> in_file_order = covering;
    std::sort(in_file_order.begin(), in_file_order.end(), [&](std::size_t a, std::size_t b) {
      return std::pair(distinct[a].file, distinct[a].line) <
             std::pair(distinct[b].file, distinct[b].line);
    });
    rep.line("overlap: k in " + range_text(begin, end) + " is covered by " +
             std::to_string(covering.size()) + " records: " +
             rep.where_all(in_file_order.begin(), in_file_order.end(),
                           [&](std::size_t i) -> const located_record& { return distinct[i]; }));
    // Records that searched the same k and disagree on its factors: one of them is wrong, or
    // a composite factor fell to one sieve limit and not to another.
    std::vector<std::uint64_t> any;
    for (std::size_t i : covering) {
      const auto f = factors_in(distinct[i].record, begin, end);
      any.insert(any.end(), f.begin(), f.end());
    }
    std::sort(any.begin(), any.end());
    any.erase(std::unique(any.begin(), any.end()), any.end());
    for (std::uint64_t k : any) {
      std::vector<std::size_t> with, without;
      for (std::size_t i : in_file_order) {
        const auto& f = distinct[i].record.factors;
        (std::binary_search(f.begin(), f.end(), k) ? with : without).push_back(i);
      }
      if (without.empty()) continue;
      const auto get = [&](std::size_t i) -> const located_record& { return distinct[i]; };
      rep.line("  the records differ: k = " + std::to_string(k) + " is a factor in " +
               rep.where_all(with.begin(), with.end(), get) + " but not in " +
               rep.where_all(without.begin(), without.end(), get));
    }
  };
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
        report_span(span_begin, at, span_covering);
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
  if (span_open) report_span(span_begin, k_max, span_covering);

  std::vector<std::uint64_t> factors;
  k_bound candidates = 0;
  std::size_t reaching_out = 0;
  for (const located_record& r : distinct) {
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
                       plural(distinct.size(), "record", "records");
  if (reaching_out > 0) {
    tested += " (" + std::to_string(reaching_out) + (reaching_out == 1 ? " reaches" : " reach") +
              " outside " + range_text(k_min, k_max) +
              (reaching_out == 1 ? " and counts whole)" : " and count whole)");
  }
  rep.line(tested);

  int status = exit_complete;
  if (malformed > 0 || gaps > 0 || overlaps > 0) {
    std::string verdict = "NOT covered: " + plural(gaps, "gap", "gaps") + ", " +
                          plural(overlaps, "overlap", "overlaps");
    if (malformed > 0) verdict += ", " + plural(malformed, "malformed line", "malformed lines");
    rep.line(verdict);
    status = malformed > 0 ? exit_bad_input : exit_failure;
  } else {
    rep.line("covered: " + range_text(k_min, k_max) + " exactly once, " +
             plural(factors.size(), "factor", "factors"));
  }
  if (std::fflush(out) != 0 || std::ferror(out) != 0) {
    throw failure(exit_failure, "cannot write the coverage report: " + system_reason(errno));
  }
  return status;
}

}  // namespace dmcheck
