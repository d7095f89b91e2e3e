// The lasting record of finds: "dm_factors.txt" in the working directory, appended per find.
#pragma once

#include <cstdint>
#include <string>

namespace dmcheck {

inline constexpr const char* factor_log_name = "dm_factors.txt";

// The factor line, also the log's record: "Found factor 2*k*(2^n-1)+1 of 2^(2^n-1)-1\n".
std::string factor_line(std::uint64_t k, std::uint32_t n);

// Appends the find's record to the log (creating it when missing) and flushes it to stable
// storage. Returns 0 on success, else the errno of the step that failed.
int factor_log_append(std::uint64_t k, std::uint32_t n);

}  // namespace dmcheck
