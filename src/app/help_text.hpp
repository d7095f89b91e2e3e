// What the program says about its own use: the --help texts and the usage lines that follow
// a usage error, of each mode.
#pragma once

#include "app/mode.hpp"

namespace dmcheck {

// The --help text of each mode.
const char* help_text();
const char* search_help_text();
const char* coverage_help_text();
const char* verify_help_text();
const char* work_help_text();
const char* devices_help_text();
// That of command c.
const char* help_text_of(command c);

// The usage lines printed after a usage error in each mode.
const char* list_usage();
const char* search_usage();
const char* coverage_usage();
const char* verify_usage();
const char* work_usage();
const char* devices_usage();
// Those of command c.
const char* usage_of(command c);
// Every mode's usage lines, for a command line that has chosen no mode.
const char* every_usage();

}  // namespace dmcheck
