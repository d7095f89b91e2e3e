// What a command line asks for: the command its first word names, and what the run does.
#pragma once

namespace dmcheck {

// The command the first positional argument names ("search", ...; anything else is a list):
// whose options, usage lines and --help text apply.
enum class command { list, search, coverage, verify, work, devices };

// What the run does, chosen once by parse_options: --help (the command's text), else
// --version, else --self-test, else the command itself.
enum class mode { list, search, coverage, verify, work, devices, self_test, help, version };

}  // namespace dmcheck
