// Whether text read back from a file may go into a message or a line of its own as it is.
#pragma once

#include <string_view>

namespace dmcheck {

// No ASCII control character in text: no byte below 0x20 (tab and line feed among them) and
// no DEL. Bytes from 0x80 pass, whatever they encode: what is UTF-8 is the reader's concern.
inline bool printable(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace dmcheck
