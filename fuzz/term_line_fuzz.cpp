// libFuzzer target: the term line parsers on arbitrary bytes against glibc's
// sscanf(line, "2*%llu*(2^%u-1)+1", ...), allowing only the deliberate difference that digits
// past a field (k >= 2^64, n >= 2^32) are malformed. The input is taken both as one read and
// as a chunk of reads; classify_line, the remembering parser (fresh, primed with a line of a
// list's shape, and carried from read to read) and the parser cutting the chunk's reads
// itself must all give sscanf's answer, and the cuts must be for_each_read's. Aborts on any
// disagreement.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "input/read_cut.hpp"
#include "input/term_line.hpp"
#include "scanf_oracle.hpp"

namespace {

using dmcheck::classified_line;
using dmcheck::line_kind;
using dmcheck::term_line_parser;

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

dmcheck::testing::scanf_outcome oracle(std::string_view read) {
  try {
    return dmcheck::testing::scanf_oracle(read);
  } catch (const std::logic_error& error) {
    fail(read, error.what());
  }
}

void expect(std::string_view read, const dmcheck::testing::scanf_outcome& want,
            const classified_line& got, const char* who) {
  if (got.kind != want.kind) fail(read, who);
  if (want.kind == line_kind::term && (got.value.k != want.k || got.value.n != want.n)) {
    fail(read, who);
  }
}

// A parser that remembers the rest of a list line at n = 61 (with its line feed, or
// without, as a list's last line may stand), so that the input meets its fast path.
term_line_parser primed(const char* line) {
  term_line_parser parser;
  if (parser.classify(line).kind != line_kind::term) std::abort();
  return parser;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;  // never a read: a read holds at least one byte
  // Exactly the input's bytes, so that a read past the end is caught by the address sanitizer.
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The whole input as one read.
  const auto want = oracle(input);
  expect(input, want, dmcheck::classify_line(input), "classify_line and sscanf disagree");
  term_line_parser fresh;
  expect(input, want, fresh.classify(input), "a fresh parser and sscanf disagree");
  for (const char* primer : {"2*3*(2^61-1)+1\n", "2*3*(2^61-1)+1"}) {
    term_line_parser parser = primed(primer);
    expect(input, want, parser.classify(input), "a primed parser and sscanf disagree");
  }

  // The input as a chunk of reads, read by one parser from first to last, and cut by another.
  std::vector<std::string_view> reads;
  dmcheck::for_each_read(input, [&](std::string_view read) {
    reads.push_back(read);
    return true;
  });
  term_line_parser carried;
  term_line_parser cutting = primed("2*3*(2^61-1)+1\n");
  std::string_view rest = input;
  for (const std::string_view read : reads) {
    const auto read_want = oracle(read);
    expect(read, read_want, carried.classify(read), "a carried parser and sscanf disagree");
    std::size_t length = 0;
    const classified_line cut = cutting.classify_next(rest, length);
    if (length != read.size()) fail(rest, "classify_next and for_each_read cut differently");
    expect(read, read_want, cut, "classify_next and sscanf disagree");
    rest.remove_prefix(length);
  }
  return 0;
}
