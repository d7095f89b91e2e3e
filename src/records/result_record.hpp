// The result record of a search: one line of JSON in dm_results.jsonl for each range searched
// to its end, which whoever coordinates the ranges reads back (dmcheck coverage). The writer,
// the strict reader of the fields (their JSON read by records/json_line) and the equality of
// records are here together, so that a record written is always one that reads back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/k_bound.hpp"
#include "common/outcome.hpp"
#include "records/witness.hpp"

namespace dmcheck {

// In the working directory; appended to by every search, shared by the runs there.
inline constexpr const char* result_log_name = "dm_results.jsonl";

// Who searched a range, for the coordinator's report: each name empty when not recorded.
struct searcher_names {
  std::string user;
  std::string computer;
  bool operator==(const searcher_names&) const = default;
};

// The longest name a record holds: a host name takes at most 64 bytes, and the bound keeps
// every record of a million lines printable.
inline constexpr std::size_t max_name_bytes = 256;

// What makes text unfit to be a name (nothing when it is fit): a name is UTF-8 of 1 to
// max_name_bytes bytes without control characters (C0, DEL, C1), so that it reads the same in
// a record, a report line and an XML picture.
problem name_problem(std::string_view name);

struct result_record {
  std::uint32_t n = 0;
  std::uint64_t k_begin = 0;  // the range [k_begin, k_end) searched
  k_bound k_end = 0;          // up to 2^64
  std::uint64_t sieve_limit = 0;
  std::uint64_t candidates = 0;
  std::vector<std::uint64_t> factors;  // the k of each find, strictly ascending
  // How and when it was searched: written for people, read back but never compared.
  std::string program;  // "dmcheck VERSION"
  std::string engine;
  // The device a device engine ran on ("" for the CPU engines, whose records have none).
  std::string device;
  unsigned threads = 1;
  double seconds = 0;  // written to the millisecond
  std::int64_t finished_unix_seconds = 0;
  searcher_names names;  // records of earlier versions, and runs without names, have none
  // The sample of the work (records/witness.hpp). Records of earlier versions have none.
  bool has_witnesses = false;
  unsigned montgomery_bits = 0;  // b of the engine: R = 2^b (0 for the reference engine)
  unsigned witness_bits = 0;     // w
  // Selected under the key of the user (witness_key of names.user): only with a user. A
  // record with a user and without it was written before the key, and selects with key 0.
  bool user_keyed = false;
  std::vector<witness> witnesses;  // strictly ascending k
};

// The key the record's witnesses are selected under.
std::uint64_t selection_key(const result_record& r);

// The record as one line of JSON with its line feed: the fields "exponent", "k_min", "k_max"
// (k values as decimal strings: 2^64 does not fit a double), "sieve_limit", "candidates",
// "factors" (an array of k strings), "program", "engine", "device" (a JSON string, only when
// not empty), "threads", "seconds" and "finished" (UTC, YYYY-MM-DDTHH:MM:SSZ), in that order;
// then "user" and "computer" (JSON strings), each
// only when it is not empty; then, for a record with witnesses,
// "montgomery_bits", "witness_bits", "witness_key" ("sha256-user", only for a record with a
// user whose witnesses are keyed) and "witnesses" (an array of ["k", "x64"] pairs, x64 as 16
// lower-case hexadecimal digits).
std::string record_line(const result_record& r);

// Why the readers would refuse line (a record_line) for its length, or nothing when they read
// it.
problem record_length_problem(std::string_view line);

// One line (without its line feed) read as a result record: a JSON object holding exactly the
// fields that record_line() writes, each once, in any order, with JSON whitespace allowed
// between tokens. k values must be canonical decimal strings, k_min < k_max <= 2^64, and the
// factors ascending inside [k_min, k_max), each 0 or 1 mod 4 (no other k gives a factor of any
// MM(n)), and "finished" a real UTC date and time. "user" and "computer" may each be left out;
// when there, each must be a name (name_problem). Anything else gives nullopt and, in reason,
// what is wrong (with the byte column for a syntax error). "device" may be left out; when
// there, it must be a name too. The three witness fields are there
// all or none; "witness_key" only with them and a user, and only as "sha256-user"; witnesses
// must be in strictly ascending k. Whether the factors divide MM(n), and
// whether the witnesses lie in the range and are true, is left to the reader.
std::optional<result_record> parse_result_record(std::string_view line, std::string& reason);

// Whether a and b record the same result: the same search (exponent, range, sieve limit) with
// the same candidates and factors, whoever ran it, when, how fast and with which engine (whose
// Montgomery width picks other witnesses among the same candidates).
bool same_result(const result_record& a, const result_record& b);

// Whether the result log in the working directory holds a record that matches accepts. Opened
// without blocking, as the append opens it: a FIFO in its place must not hold the run; only a
// regular file is read, and anything else gives nullopt.
using record_match = std::function<bool(const result_record&)>;
std::optional<bool> result_log_holds(const record_match& matches);

// Whether the result log in the working directory holds the same result as r already
// (written by a run that was stopped before it removed its checkpoint). Opened without
// blocking, as the append opens it: a FIFO in its place must not hold the run; only a regular
// file is read, and anything else is noted on standard error.
bool already_recorded(const result_record& r);

}  // namespace dmcheck
