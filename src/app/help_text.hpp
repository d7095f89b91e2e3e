// What the program says about its own use: the --help texts and the usage lines that follow
// a usage error, of each command.
#pragma once

#include "app/mode.hpp"

namespace dmcheck {

// The --help text of command c.
const char* help_text_of(command c);

// The usage lines printed after a usage error in command c.
const char* usage_of(command c);

// Every command's usage lines, for a command line that has chosen no command.
const char* every_usage();

}  // namespace dmcheck
