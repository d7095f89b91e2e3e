#include "records/checkpoint_format.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "common/outcome.hpp"
#include "common/printable.hpp"
#include "records/result_record.hpp"

namespace dmcheck {
namespace {

constexpr std::string_view magic = "dmcheck checkpoint ";
constexpr std::string_view checksum_key = "crc32=";

// CRC-32 (IEEE 802.3, reflected, as zlib and PNG compute it). Its polynomial has a factor
// x+1 and degree 32, so every burst of 32 bits or fewer changes it: any one damaged byte,
// whatever it became, is caught with certainty, not just with probability 1 - 2^-32. A
// truncation is caught by the layout instead: the checksum line must be the last line.
constexpr std::array<std::uint32_t, 256> crc_table = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}();

std::uint32_t crc32(std::string_view data) {
  std::uint32_t c = 0xffffffffu;
  for (unsigned char byte : data) c = crc_table[(c ^ byte) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

std::string seconds_text(double seconds) {
  char buffer[400];  // %.3f of the largest double: 309 digits and the fraction
  std::snprintf(buffer, sizeof buffer, "%.3f", seconds);
  return buffer;
}

// Why the witnesses could not be those of the part done, or nothing when they can.
problem witnesses_invalid(const checkpoint& c) {
  if (!c.has_witnesses) {
    if (c.witnesses.empty() && c.montgomery_bits == 0 && c.witness_user.empty()) {
      return std::nullopt;
    }
    return "witnesses of a format 1 text";
  }
  if (!c.witness_user.empty()) {
    if (const problem why = name_problem(c.witness_user)) {
      return "the witnesses' user " + *why;
    }
  }
  const std::uint64_t key = witness_key(c.witness_user);
  const k_bound done = c.done_below - c.search.k_begin;
  const unsigned bits = done == 0 ? 0 : witness_bits_for(done);
  for (std::size_t i = 0; i < c.witnesses.size(); ++i) {
    const witness& w = c.witnesses[i];
    if (w.k < c.search.k_begin || w.k >= c.done_below) {
      return "witness k = " + std::to_string(w.k) + " lies outside the part done, " +
             range_text(c.search.k_begin, c.done_below);
    }
    if (i > 0 && w.k <= c.witnesses[i - 1].k) {
      return "witness k = " + std::to_string(w.k) + " is not above the one before it";
    }
    if (!is_witness(w.x64, bits, key)) {
      return "witness k = " + std::to_string(w.k) + " is no witness at " + std::to_string(bits) +
             " bits" + (c.witness_user.empty() ? "" : " for its user");
    }
  }
  return std::nullopt;
}

// Why a checkpoint could not be read back, or nothing when it can.
problem invalid_reason(const checkpoint& c) {
  const checkpoint_search& s = c.search;
  if (s.k_end > two_to_64 || s.k_begin >= s.k_end) {
    return "the range " + range_text(s.k_begin, s.k_end) + " is empty or ends past 2^64";
  }
  if (c.done_below < s.k_begin || c.done_below > s.k_end) {
    return "done_below " + to_decimal(c.done_below) + " lies outside [" +
           std::to_string(s.k_begin) + ", " + to_decimal(s.k_end) + "]";
  }
  for (std::size_t i = 0; i < c.factors.size(); ++i) {
    const std::uint64_t k = c.factors[i];
    if (k < s.k_begin || k >= c.done_below) {
      return "factor k = " + std::to_string(k) + " lies outside the part done, " +
             range_text(s.k_begin, c.done_below);
    }
    if (i > 0 && k <= c.factors[i - 1]) {
      return "factor k = " + std::to_string(k) + " is not above the one before it";
    }
  }
  if (problem why = witnesses_invalid(c)) return why;
  if (!std::isfinite(c.seconds) || std::signbit(c.seconds)) {
    return "the time spent is not a number of seconds";
  }
  if (!printable(c.version)) return "the version holds a control character";
  return std::nullopt;
}

// The lines of a checkpoint's body, each read in its turn against its key.
class line_reader {
 public:
  line_reader(std::string_view body, const std::string& path) : rest_(body), path_(path) {}

  std::string_view value(std::string_view key) {
    ++line_;
    const std::size_t end = rest_.find('\n');
    const std::string_view line = rest_.substr(0, end);
    rest_ = end == std::string_view::npos ? std::string_view{} : rest_.substr(end + 1);
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != '=') {
      throw malformed(std::string(key) + "=...");
    }
    return line.substr(key.size() + 1);
  }

  // Nothing may follow the last line but the checksum.
  void expect_end() {
    ++line_;
    if (!rest_.empty()) throw malformed("crc32=CHECKSUM");
  }

  template <typename Unsigned>
  Unsigned number(std::string_view key) {
    return static_cast<Unsigned>(decimal(key, std::numeric_limits<Unsigned>::max()));
  }

  // Up to 2^64 inclusive.
  k_bound bound(std::string_view key) { return decimal(key, two_to_64); }

  // Seconds to the millisecond, as seconds_text() writes them.
  double seconds(std::string_view key) {
    const std::string_view text = value(key);
    const char* end = text.data() + text.size();
    double seconds = 0;
    const auto parsed = std::from_chars(text.data(), end, seconds, std::chars_format::fixed);
    if (parsed.ec != std::errc{} || parsed.ptr != end || seconds_text(seconds) != text) {
      throw malformed(std::string(key) + "=SECONDS.MILLISECONDS");
    }
    return seconds;
  }

  // K values separated by commas; none is an empty value.
  std::vector<std::uint64_t> factors(std::string_view key) {
    std::vector<std::uint64_t> factors;
    std::string_view rest = value(key);
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const auto k = canonical_number(rest.substr(0, comma), UINT64_MAX);
      if (!k || comma + 1 == rest.size()) throw malformed(std::string(key) + "=K,K,...");
      factors.push_back(static_cast<std::uint64_t>(*k));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return factors;
  }

  // K:X64 pairs (X64 as 16 lower-case hex digits) separated by commas; none is an empty value.
  std::vector<witness> witnesses(std::string_view key) {
    std::vector<witness> witnesses;
    std::string_view rest = value(key);
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view item = rest.substr(0, comma);
      const std::size_t colon = item.find(':');
      const auto k = colon == std::string_view::npos
                         ? std::nullopt
                         : canonical_number(item.substr(0, colon), UINT64_MAX);
      const auto x64 =
          colon == std::string_view::npos ? std::nullopt : parse_x64(item.substr(colon + 1));
      if (!k || !x64 || comma + 1 == rest.size()) {
        throw malformed(std::string(key) + "=K:X64,K:X64,...");
      }
      witnesses.push_back({static_cast<std::uint64_t>(*k), *x64});
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return witnesses;
  }

  failure malformed(const std::string& expected) const {
    return corrupt_checkpoint(path_,
                              "line " + std::to_string(line_) + " is not '" + expected + "'");
  }

  // Decimal without sign, spaces or leading zeros: one text for each value.
  static std::optional<k_bound> canonical_number(std::string_view text, k_bound limit) {
    return parse_decimal(text, limit, leading_zeros::refused);
  }

 private:
  k_bound decimal(std::string_view key, k_bound limit) {
    const auto result = canonical_number(value(key), limit);
    if (!result) throw malformed(std::string(key) + "=NUMBER");
    return *result;
  }

  std::string_view rest_;
  const std::string& path_;
  unsigned line_ = 1;  // the format line comes first
};
// The text before the checksum line, once the checksum vouches for it. Throws failure for a
// file that does not end in a checksum line (truncated, or no checkpoint) or fails it.
std::string_view checked_body(std::string_view text, const std::string& path) {
  // The checksum line: "crc32=" and 8 lower-case hex digits, the last line of the file.
  constexpr std::size_t checksum_line_size = 6 + 8 + 1;
  const std::size_t body_size = text.size() - std::min(text.size(), checksum_line_size);
  const std::string_view checksum_line = text.substr(body_size);
  std::uint32_t stored = 0;
  bool has_checksum = checksum_line.size() == checksum_line_size &&
                      (body_size == 0 || text[body_size - 1] == '\n') &&
                      checksum_line.starts_with(checksum_key) && checksum_line.back() == '\n';
  for (std::size_t i = checksum_key.size(); has_checksum && i + 1 < checksum_line_size; ++i) {
    const char c = checksum_line[i];
    const bool digit = c >= '0' && c <= '9';
    if (!digit && !(c >= 'a' && c <= 'f')) has_checksum = false;
    stored = stored << 4 | static_cast<std::uint32_t>(digit ? c - '0' : c - 'a' + 10);
  }
  if (!has_checksum) {
    // Everything a truncation leaves starts as a checkpoint does.
    if (!starts_as_checkpoint(text)) throw not_a_checkpoint(path);
    throw corrupt_checkpoint(path, "it does not end in its checksum line: truncated or damaged");
  }
  const std::string_view body = text.substr(0, body_size);
  if (crc32(body) != stored) throw corrupt_checkpoint(path, "checksum mismatch");
  return body;
}

// The lines after the first, which must name a format this program reads; format is set to it.
std::string_view after_format_line(std::string_view body, const std::string& path,
                                   unsigned& format) {
  const std::size_t first_end = body.find('\n');
  const std::string_view first = body.substr(0, first_end);
  if (!first.starts_with(magic)) throw not_a_checkpoint(path);
  const std::string_view named = first.substr(magic.size());
  format = 0;
  for (unsigned known = 1; known <= checkpoint_format; ++known) {
    if (named == std::to_string(known)) format = known;
  }
  if (format == 0) {
    throw failure(exit_failure, "checkpoint '" + path + "' is in format '" + std::string(named) +
                                    "'; this dmcheck reads formats 1 to " +
                                    std::to_string(checkpoint_format) +
                                    " only: resume with the dmcheck that wrote it, or remove it "
                                    "to start the range afresh");
  }
  return body.substr(first_end + 1);
}

}  // namespace
bool starts_as_checkpoint(std::string_view text) {
  return magic.starts_with(text.substr(0, std::min(text.size(), magic.size())));
}

failure not_a_checkpoint(const std::string& path) {
  return failure(exit_failure, "'" + path +
                                   "' is not a dmcheck checkpoint; name another file with "
                                   "--checkpoint");
}

failure corrupt_checkpoint(const std::string& path, const std::string& what) {
  return failure(exit_failure,
                 "checkpoint '" + path + "' is corrupt (" + what + ")" + checkpoint_start_afresh);
}

std::string checkpoint_text(const checkpoint& c) {
  if (const problem why = invalid_reason(c)) {
    throw failure(exit_failure, "checkpoint not written: " + *why);
  }
  std::string text(magic);
  text += c.has_witnesses ? std::to_string(checkpoint_format) : "1";
  text += "\nversion=";
  text += c.version;
  text += "\nexponent=";
  text += std::to_string(c.search.n);
  text += "\nk_min=";
  text += std::to_string(c.search.k_begin);
  text += "\nk_max=";
  text += to_decimal(c.search.k_end);
  text += "\nsieve_limit=";
  text += std::to_string(c.search.sieve_limit);
  text += "\ndone_below=";
  text += to_decimal(c.done_below);
  text += "\ncandidates=";
  text += std::to_string(c.candidates);
  text += "\nseconds=";
  text += seconds_text(c.seconds);
  text += "\nfactors=";
  for (std::size_t i = 0; i < c.factors.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(c.factors[i]);
  }
  if (c.has_witnesses) {
    text += "\nmontgomery_bits=";
    text += std::to_string(c.montgomery_bits);
    text += "\nwitnesses=";
    for (std::size_t i = 0; i < c.witnesses.size(); ++i) {
      if (i > 0) text += ',';
      text += std::to_string(c.witnesses[i].k);
      text += ':';
      text += x64_text(c.witnesses[i].x64);
    }
    text += "\nwitness_user=";
    text += c.witness_user;
  }
  text += '\n';
  char checksum[16];
  std::snprintf(checksum, sizeof checksum, "%08x", static_cast<unsigned>(crc32(text)));
  text += checksum_key;
  text += checksum;
  text += '\n';
  return text;
}

checkpoint parse_checkpoint(std::string_view text, const std::string& path) {
  unsigned format = 0;
  line_reader lines(after_format_line(checked_body(text, path), path, format), path);
  checkpoint c;
  c.version = std::string(lines.value("version"));
  c.search.n = lines.number<std::uint32_t>("exponent");
  c.search.k_begin = lines.number<std::uint64_t>("k_min");
  c.search.k_end = lines.bound("k_max");
  c.search.sieve_limit = lines.number<std::uint64_t>("sieve_limit");
  c.done_below = lines.bound("done_below");
  c.candidates = lines.number<std::uint64_t>("candidates");
  c.seconds = lines.seconds("seconds");
  c.factors = lines.factors("factors");
  if (format >= 2) {
    c.has_witnesses = true;
    c.montgomery_bits = lines.number<unsigned>("montgomery_bits");
    c.witnesses = lines.witnesses("witnesses");
  }
  if (format >= 3) c.witness_user = std::string(lines.value("witness_user"));
  lines.expect_end();
  if (const problem why = invalid_reason(c)) throw corrupt_checkpoint(path, *why);
  return c;
}

}  // namespace dmcheck
