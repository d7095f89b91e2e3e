// Witnesses: the sample of a search's own results that its result record carries, so that
// anyone can check in a moment that the work was done without doing it again.
//
// Each candidate's kernel ends with x = 2^(2^n) * R^-(2^n-1) mod q, R = 2^b for the engine's
// Montgomery width b; q divides 2^(2^n-1)-1 exactly when x = 2, and nothing short of the n
// squarings tells x. A candidate is a witness when the hash of the low 64 bits of x falls
// below 2^(64-w): the hash makes the choice uniform whatever the size of q, and w grows with
// the range so that a record of any length holds between 2^13 and 2^14 times the survival
// fraction of witnesses, every candidate when the range is shorter than 2^14.
//
// The selection is keyed by the user a record names: the hash is of x64 ^ key, key the first
// 8 bytes (big-endian) of SHA-256 of the user name, so that another user's record selects
// other witnesses and cannot be copied under a new name without the work. Without a user the
// key is 0, the selection of records written before the key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/k_bound.hpp"

namespace dmcheck {

struct witness {
  std::uint64_t k = 0;
  std::uint64_t x64 = 0;  // the low 64 bits of x, not of its hash
  bool operator==(const witness&) const = default;
};

// w for a range of length k: max(0, floor(log2(length)) - 13). Requires length >= 1.
unsigned witness_bits_for(k_bound length);

// The splitmix64 finaliser: a bijection of 64-bit words that spreads every input bit.
constexpr std::uint64_t witness_hash(std::uint64_t z) {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9u;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebu;
  z ^= z >> 31;
  return z;
}

// The key of the selection for a user name: 0 for "" (no user).
std::uint64_t witness_key(std::string_view user);

// The record field that says its witnesses are selected under the user's key.
inline constexpr const char* witness_key_scheme = "sha256-user";

// Whether a candidate whose x has these low 64 bits is a witness at witness bits w (<= 64)
// under key.
constexpr bool is_witness(std::uint64_t x64, unsigned w, std::uint64_t key) {
  const std::uint64_t hash = witness_hash(x64 ^ key);
  return w == 0 || (w < 64 ? hash >> (64 - w) == 0 : hash == 0);
}

// x64 as files keep it: exactly 16 lower-case hexadecimal digits, and back (nullopt for
// anything else).
std::string x64_text(std::uint64_t x64);
std::optional<std::uint64_t> parse_x64(std::string_view text);

// Keeps those of the witnesses (selected at fewer bits) that are witnesses at w bits.
void keep_witnesses(std::vector<witness>& witnesses, unsigned w, std::uint64_t key);

}  // namespace dmcheck
