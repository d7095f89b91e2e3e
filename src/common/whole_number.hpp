// Whole numbers as the command line and a work file write them: decimal, AeB, 2^B, A*2^B.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/k_bound.hpp"

namespace dmcheck {

// A whole number as the command line writes one: decimal, AeB (A*10^B), 2^B or A*2^B, up
// to 2^64; nullopt for anything else or anything larger.
std::optional<k_bound> parse_whole_number(std::string_view text);

// An exponent N from 2 to 2^32 - 1, written as a whole number; nullopt for anything else.
std::optional<std::uint32_t> parse_exponent(std::string_view text);
// What a message says of text that parse_exponent refuses.
std::string invalid_exponent_reason(std::string_view text);

// A bit level: decimal digits (leading zeros too) of a number below 2^64; nullopt otherwise.
std::optional<std::uint64_t> parse_bit_level(std::string_view text);
// What a message says of text that parse_bit_level refuses.
std::string invalid_bit_level_reason(std::string_view text);

}  // namespace dmcheck
