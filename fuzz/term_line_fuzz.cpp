// libFuzzer target: classify_line on arbitrary bytes (one read) against glibc's
// sscanf(line, "2*%llu*(2^%u-1)+1", ...), allowing only the deliberate difference that digits
// past a field (k >= 2^64, n >= 2^32) are malformed. Aborts on any other disagreement.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "term_line.hpp"

namespace {

using dmcheck::line_kind;

struct outcome {
  line_kind kind = line_kind::malformed;
  std::uint64_t k = 0;
  std::uint32_t n = 0;
};

[[noreturn]] void fail(std::string_view read, const char* why) {
  std::fprintf(stderr, "%s on the read \"", why);
  for (const unsigned char c : read) {
    if (c >= 32 && c < 127 && c != '"' && c != '\\') {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02x", c);
    }
  }
  std::fprintf(stderr, "\" (%zu bytes)\n", read.size());
  std::abort();
}

// Skips white space and a sign as a numeric conversion does and tells whether the digits
// there, without leading zeros, are at most limit: a comparison of decimal strings that shares
// no arithmetic with the code under test.
bool digits_fit(const std::string& line, std::size_t& pos, std::string_view limit) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(line.c_str()[i]); };
  while (std::isspace(at(pos))) ++pos;
  if (at(pos) == '+' || at(pos) == '-') ++pos;
  const std::size_t begin = pos;
  while (std::isdigit(at(pos))) ++pos;
  if (pos == begin) fail(line, "the re-scan found no digits where sscanf converted a number");
  std::size_t first = begin;
  while (first < pos && line[first] == '0') ++first;
  const std::string_view digits(line.data() + first, pos - first);
  return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
}

outcome scanf_oracle(std::string_view read) {
  if (read[0] == '\n' || read[0] == '\r' || read[0] == '\0') return {line_kind::blank};
  const std::string line(read.substr(0, read.find('\0')));  // sscanf stops at the first NUL
  unsigned long long k = 0;
  unsigned n = 0;
  if (std::sscanf(line.c_str(), "2*%llu*(2^%u-1)+1", &k, &n) != 2) return {line_kind::malformed};
  std::size_t pos = 2;  // past "2*"
  const bool k_fits = digits_fit(line, pos, "18446744073709551615");
  if (line.compare(pos, 4, "*(2^") != 0) fail(line, "the re-scan lost the literal");
  pos += 4;
  const bool n_fits = digits_fit(line, pos, "4294967295");
  if (!k_fits || !n_fits) return {line_kind::malformed};
  return {line_kind::term, k, n};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;  // never a read: a read holds at least one byte
  // Exactly the input's bytes, so that a read past the end is caught by the address sanitizer.
  const std::string_view read(reinterpret_cast<const char*>(data), size);
  const outcome want = scanf_oracle(read);
  const dmcheck::classified_line got = dmcheck::classify_line(read);
  if (got.kind != want.kind) fail(read, "classify_line and sscanf disagree on the kind");
  if (want.kind == line_kind::term && (got.value.k != want.k || got.value.n != want.n)) {
    fail(read, "classify_line and sscanf disagree on k or n");
  }
  return 0;
}
