// The names a run is given to record (--user, --computer, DMCHECK_USER, DMCHECK_COMPUTER):
// stricter than the names a stored record may hold, which must all still read.
#pragma once

#include <string_view>

#include "common/outcome.hpp"

namespace dmcheck {

// What makes text unfit to be a name given to a run (nothing when it is fit): what name_problem
// refuses, and what would make two names that look the same differ, or make a report line
// read in another order than its bytes: white space at either end or alone, invisible
// characters (zero-width ones, U+FEFF, the soft hyphen: Unicode's default-ignorable code
// points but for the variation selectors and tags emoji are made with), bidirectional
// controls, the line and paragraph separators, and non-characters. The reason names the
// character as U+XXXX.
problem given_name_problem(std::string_view name);

}  // namespace dmcheck
