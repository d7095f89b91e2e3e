// SHA-256 against the FIPS 180-2 examples and digests of messages at the padding's edges
// (from another implementation, written in here), and the witness key it gives a user name.
#include "common/sha256.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "records/witness.hpp"

namespace dmcheck {
namespace {

std::string hex(std::string_view message) {
  std::string out;
  char digits[3];
  for (std::uint8_t byte : sha256(message)) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    out += digits;
  }
  return out;
}

TEST(Sha256, FipsExamplesAndPaddingEdges) {
  struct digest_case {
    std::string message;
    const char* digest;
  };
  const digest_case cases[] = {
      // FIPS 180-2, appendix B: one block, two blocks, and a million a's.
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      // The length fits the first block at 55 bytes, needs a second at 56 and at 64.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {"Zo\xc3\xab", "c6a12698582fc1104ea24107a2d7268145ff06ef859707729d01fd060897f067"},
  };
  for (const digest_case& c : cases) {
    EXPECT_EQ(hex(c.message), c.digest) << c.message.size() << " bytes";
  }
}

// The first 8 bytes of the digest, big-endian; no user, no key.
TEST(Sha256, WitnessKeyOfAUserName) {
  EXPECT_EQ(witness_key(""), 0u);
  EXPECT_EQ(witness_key("alice"), 0x2bd806c97f0e00afu);
  EXPECT_EQ(witness_key("mallory"), 0xc0a497761b175379u);
}

}  // namespace
}  // namespace dmcheck
