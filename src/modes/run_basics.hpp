// What every run that tests terms is told alike, filled in one place by the command line: a
// list's, a search's and a work file's settings each start with it.
#pragma once

#include "engines/engine_name.hpp"
#include "records/result_record.hpp"
#include "run/run_progress.hpp"

namespace dmcheck {

class batch_device;

struct run_basics {
  engine_name engine = engine_name::automatic;
  unsigned threads = 1;                     // 1: everything on the calling thread
  bool quiet = false;                       // no progress lines (a list), no header (a search)
  const terminal_status* status = nullptr;  // the live status, when one is drawn
  // Who searched, for the result records: a list's finds record no names, and it has none.
  searcher_names names;
  // The device of a device engine (engine_table's on_device), opened by the command line
  // before any work; not owned. Without one such an engine's terms go to the reference engine.
  batch_device* device = nullptr;
};

}  // namespace dmcheck
