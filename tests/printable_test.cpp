// The one test of text fit for a message: every byte against the C library's own class of
// control characters in the "C" locale (0x00-0x1f and 0x7f, as ASCII defines them).
#include "common/printable.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace dmcheck {
namespace {

TEST(Printable, RefusesExactlyTheAsciiControlCharacters) {
  for (int byte = 0; byte < 256; ++byte) {
    const std::string alone(1, static_cast<char>(byte));
    const bool control = byte < 0x80 && std::iscntrl(byte) != 0;
    EXPECT_EQ(printable(alone), !control) << byte;
    // Anywhere in the text, not only at its start.
    EXPECT_EQ(printable("host-" + alone + "-name"), !control) << byte;
  }
  EXPECT_TRUE(printable(""));
  EXPECT_TRUE(printable("caf\xc3\xa9 12:00"));
}

}  // namespace
}  // namespace dmcheck
