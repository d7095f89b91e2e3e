// Words of a command line that the program prints for the user to paste into a shell.
#pragma once

#include <string>
#include <string_view>

namespace dmcheck {

// word as a POSIX shell reads it back: as it is when it is made of characters that are safe
// there, else in single quotes (a ' inside written '\'').
std::string shell_quoted(std::string_view word);

}  // namespace dmcheck
