#include "factor_log.hpp"

#include <charconv>

#include "record_file.hpp"

namespace dmcheck {

std::string factor_line(std::uint64_t k, std::uint32_t n) {
  char buffer[128];
  char* out = buffer;
  auto put = [&out](std::string_view text) {
    for (char c : text) *out++ = c;
  };
  auto put_number = [&out, &buffer](std::uint64_t value) {
    out = std::to_chars(out, buffer + sizeof buffer, value).ptr;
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
