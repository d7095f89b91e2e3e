// Whole numbers as the command line and a work file write them: decimal, AeB, 2^B, A*2^B.
#pragma once

#include <optional>
#include <string_view>

#include "common/k_bound.hpp"

namespace dmcheck {

// A whole number as the command line writes one: decimal, AeB (A*10^B), 2^B or A*2^B, up
// to 2^64; nullopt for anything else or anything larger.
std::optional<k_bound> parse_whole_number(std::string_view text);

}  // namespace dmcheck
