// The two small answers that checks and stoppable work give, each in one form throughout.
#pragma once

#include <optional>
#include <string>

namespace dmcheck {

// What is wrong with something checked, as words for a message ("is empty", "lies outside
// the part done"), or nothing when it passes. An optional rather than an empty string, so
// that a check that passes can never be mistaken for a problem without words, nor read as one.
using problem = std::optional<std::string>;

// How work that a stop request (SIGINT, SIGTERM, SIGHUP) may cut short ended: completed, or
// stopped first with nothing of it to be taken as done. Returned, never thrown: a mode whose
// run was stopped says so once, by the failure of status 128 + the signal's number, which names
// how to go on. Ends with more kinds than these two (a list's batch, a read) have a stopped of
// their own among them, and functions that return errno values give ECANCELED for a stop.
enum class [[nodiscard]] run_end{completed, stopped};

}  // namespace dmcheck
