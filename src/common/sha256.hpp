// SHA-256 (FIPS 180-4) of a byte string, for the key that binds a record's witnesses to the
// user it names: small and plain, as only a few names are hashed per run.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace dmcheck {

std::array<std::uint8_t, 32> sha256(std::string_view message);

}  // namespace dmcheck
