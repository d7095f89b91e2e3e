// What the program says about its own use: the --help texts and the usage lines that follow
// a usage error, of each mode.
#pragma once

namespace dmcheck {

// The --help text of each mode.
const char* help_text();
const char* search_help_text();
const char* coverage_help_text();
const char* verify_help_text();
const char* work_help_text();

// The usage lines printed after a usage error in each mode.
const char* list_usage();
const char* search_usage();
const char* coverage_usage();
const char* verify_usage();
const char* work_usage();
// Every mode's usage lines, for a command line that has chosen no mode.
const char* every_usage();

}  // namespace dmcheck
