// The finds of a checkpoint read back, confirmed before a search resumes from it.
#pragma once

#include <atomic>
#include <string>

#include "common/outcome.hpp"
#include "records/checkpoint_format.hpp"

namespace dmcheck {

// What no checksum can vouch for in a checkpoint read back: every find is confirmed by the
// reference engine, and the count of candidates must be possible (no fewer than the finds,
// no more than the k done). Throws failure (exit_failure), as for a corrupt checkpoint.
// Stopped, with the checkpoint neither confirmed nor refused, when a stop request (non-zero
// stop) came first: at a large exponent one find takes the reference engine hours.
run_end confirm_checkpoint(const checkpoint& c, const std::string& path,
                           const std::atomic<int>& stop);

}  // namespace dmcheck
