#include "records/factor_log.hpp"

#include <charconv>

#include "records/record_file.hpp"

namespace dmcheck {

std::string factor_line(std::uint64_t k, std::uint32_t n) {
  char buffer[128];
  char* out = buffer;
  auto put = [&out](std::string_view text) {
    for (char c : text) *out++ = c;
  };
  // Digits go through a buffer of their own (2^64-1 has 20): after a to_chars into the line's
  // buffer GCC 12 for AArch64 cannot bound out and warns (-Wstringop-overflow) about the puts.
  auto put_number = [&put](std::uint64_t value) {
    char digits[20];
    put({digits, std::to_chars(digits, digits + sizeof digits, value).ptr});
  };
  put("Found factor 2*");
  put_number(k);
  put("*(2^");
  put_number(n);
  put("-1)+1 of 2^(2^");
  put_number(n);
  put("-1)-1\n");
  return std::string(buffer, out);
}

int factor_log_append(std::uint64_t k, std::uint32_t n) {
  return append_record(factor_log_name, factor_line(k, n));
}

}  // namespace dmcheck
