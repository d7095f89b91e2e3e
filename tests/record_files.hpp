// What the tests of runs read back of what a run leaves: the records of a result log, the
// files a run leaves only when it did not finish, and a record of every kind of field to
// write and read again.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "records/result_record.hpp"
#include "run_binary.hpp"

namespace dmcheck::testing {

// Every record of the result log at file, in order; a line that is no record fails the test
// and is left out.
inline std::vector<result_record> records_in(const std::filesystem::path& file) {
  std::vector<result_record> records;
  const std::string text = read_file(file);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    std::string reason;
    const auto record = parse_result_record(line, reason);
    EXPECT_TRUE(record) << reason << ": " << line;
    if (record) records.push_back(*record);
    at = end + 1;
  }
  return records;
}

// The files a search leaves while it runs or when stopped: checkpoints, locks, temporaries.
inline std::vector<std::string> leftovers(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".ckp") || name.ends_with(".lock") || name.ends_with(".tmp")) {
      names.push_back(name);
    }
  }
  return names;
}

// A record with every field set (factors, user-less witnesses among them), as a search of
// k in [100, 200) at n = 31 could have written it.
inline result_record sample_record() {
  result_record r;
  r.n = 31;
  r.k_begin = 100;
  r.k_end = 200;
  r.sieve_limit = 1048576;
  r.candidates = 42;
  r.factors = {153, 160};
  r.program = "dmcheck 0.1.0";
  r.engine = "ifma";
  r.threads = 16;
  r.seconds = 9.36;
  r.finished_unix_seconds = 1797625611;
  r.has_witnesses = true;
  r.montgomery_bits = 192;
  r.witness_bits = 0;
  r.witnesses = {{101, 0x0123456789abcdef}, {153, 2}, {199, 0}};
  return r;
}

}  // namespace dmcheck::testing
