// The lasting record of finds: "dm_factors.txt" in the working directory, appended per find.
#pragma once

#include <cstdint>
#include <string>

namespace dmcheck {

inline constexpr const char* factor_log_name = "dm_factors.txt";

// The factor line, also the log's record: "Found factor 2*k*(2^n-1)+1 of 2^(2^n-1)-1\n".
std::string factor_line(std::uint64_t k, std::uint32_t n);

// An open log for one record. Opening creates the file when it is missing.
struct factor_log_handle {
  int fd = -1;
  int open_error = 0;  // errno of a failed open
};

factor_log_handle factor_log_open();

// Writes one record in a single append-mode write, flushes it to stable storage and closes
// the log. Returns 0 on success, else the errno of the first step that failed (including a
// failed open recorded in the handle).
int factor_log_append(factor_log_handle log, std::uint64_t k, std::uint32_t n);

}  // namespace dmcheck
