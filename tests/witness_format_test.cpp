// The witness selection that every stored record depends on, pinned to fixed values: a change
// to a constant of the hash, the key or the bit count would leave every record written before
// it unverifiable, while every test that compares the program with itself still passed. The
// values were computed once outside the program, by python3:
//
//   M = 2**64 - 1
//   def h(z):
//       z ^= z >> 30; z = z * 0xbf58476d1ce4e5b9 & M
//       z ^= z >> 27; z = z * 0x94d049bb133111eb & M
//       return z ^ z >> 31
//   key = lambda u: int.from_bytes(hashlib.sha256(u.encode()).digest()[:8], 'big')
//
// and the x64 of the selection table found as the smallest x >= 1 whose h(x ^ key) has the
// given number of leading zero bits.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "records/witness.hpp"
#include "witness_reference.hpp"

namespace dmcheck {
namespace {

struct hash_case {
  std::uint64_t in;
  std::uint64_t out;
};

const std::vector<hash_case> hash_cases{
    {0, 0},
    {1, 0x5692161d100b05e5u},
    {2, 0xdbd238973a2b148au},
    {0x8000000000000000u, 0x25c26ea579cea98au},
    {0xffffffffffffffffu, 0xb4d055fcf2cbbd7bu},
    {0x0123456789abcdefu, 0xb2c058e4ebb5112cu},
    {0x0000002b8cf4bd9cu, 0x03c118b58e96bcf5u},
};

TEST(WitnessFormat, HashIsTheFixedFinaliser) {
  for (const hash_case& c : hash_cases) {
    EXPECT_EQ(witness_hash(c.in), c.out) << std::hex << c.in;
    // The tests' own reference must agree, or the tests that use it prove nothing.
    EXPECT_EQ(testing::reference_witness_hash(c.in), c.out) << std::hex << c.in;
  }
}

struct key_case {
  std::string user;
  std::uint64_t key;
};

TEST(WitnessFormat, KeyIsTheStartOfTheNamesSha256) {
  const std::vector<key_case> cases{
      {"", 0},
      {"alice", testing::key_of_alice},
      {"Zo\xc3\xab", testing::key_of_zoe},
      {"bob", 0x81b637d8fcd2c6dau},
      {"a", 0xca978112ca1bbdcau},
      {"lab-1 user", 0x247f0f0f9b94db5eu},
  };
  for (const key_case& c : cases) EXPECT_EQ(witness_key(c.user), c.key) << c.user;
}

// x64 whose hash (of x64 ^ key) has exactly `zeros` leading zero bits: a witness at every w up
// to zeros, at none above.
struct selection_case {
  std::uint64_t x64;
  std::uint64_t key;
  unsigned zeros;
};

TEST(WitnessFormat, SelectionAtEveryWidthWithAndWithoutKey) {
  const std::uint64_t alice = testing::key_of_alice;
  const std::vector<selection_case> cases{
      {0x2, 0, 0},     {0x1, 0, 1},        {0x3, 0, 3},        {0x1fe, 0, 7},
      {0x9a8, 0, 13},  {0x11f01, 0, 20},   {0x2, alice, 0},    {0x1, alice, 1},
      {0x3, alice, 3}, {0x27e, alice, 7},  {0xec3, alice, 13}, {0x4da90, alice, 20},
      {0, 0, 64},      {alice, alice, 64},  // the one x of hash 0 under each key
  };
  for (const selection_case& c : cases) {
    for (unsigned w = 0; w <= 64; ++w) {
      EXPECT_EQ(is_witness(c.x64, w, c.key), w <= c.zeros)
          << std::hex << c.x64 << " key " << c.key << std::dec << " w " << w;
      EXPECT_EQ(testing::reference_is_witness(c.x64, w, c.key), w <= c.zeros)
          << std::hex << c.x64 << " key " << c.key << std::dec << " w " << w;
    }
  }
  // The key changes the selection: the same x under the other key.
  EXPECT_FALSE(is_witness(0x11f01, 8, alice));
  EXPECT_FALSE(is_witness(0x4da90, 8, 0));
}

struct bits_case {
  k_bound length;
  unsigned bits;
};

TEST(WitnessFormat, BitsAtTheBoundaries) {
  const k_bound one = 1;
  const std::vector<bits_case> cases{
      {1, 0},         {2, 0},       {(one << 14) - 1, 0},  {one << 14, 1},  {(one << 15) - 1, 1},
      {one << 15, 2}, {1000000, 6}, {(one << 64) - 1, 50}, {one << 64, 51},
  };
  for (const bits_case& c : cases) {
    EXPECT_EQ(witness_bits_for(c.length), c.bits) << to_decimal(c.length);
    EXPECT_EQ(testing::reference_witness_bits(c.length), c.bits) << to_decimal(c.length);
  }
}

}  // namespace
}  // namespace dmcheck
