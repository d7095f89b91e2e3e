// libFuzzer target: classify_line on arbitrary bytes (one read) against glibc's
// sscanf(line, "2*%llu*(2^%u-1)+1", ...), allowing only the deliberate difference that digits
// past a field (k >= 2^64, n >= 2^32) are malformed. Aborts on any other disagreement.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "scanf_oracle.hpp"
#include "term_line.hpp"

namespace {

using dmcheck::line_kind;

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;  // never a read: a read holds at least one byte
  // Exactly the input's bytes, so that a read past the end is caught by the address sanitizer.
  const std::string_view read(reinterpret_cast<const char*>(data), size);
  dmcheck::testing::scanf_outcome want;
  try {
    want = dmcheck::testing::scanf_oracle(read);
  } catch (const std::logic_error& error) {
    fail(read, error.what());
  }
  const dmcheck::classified_line got = dmcheck::classify_line(read);
  if (got.kind != want.kind) fail(read, "classify_line and sscanf disagree on the kind");
  if (want.kind == line_kind::term && (got.value.k != want.k || got.value.n != want.n)) {
    fail(read, "classify_line and sscanf disagree on k or n");
  }
  return 0;
}
