// The result record's equality, and the search's look for its own record in the result log:
// which fields make a result, and the log read in chunks, with a cut last line.
#include "records/result_record.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "run_binary.hpp"

namespace dmcheck {
namespace {

result_record sample() {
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
  return r;
}

struct field_change {
  const char* what;
  std::function<void(result_record&)> change;
};

// Every field that says what was searched and found tells results apart.
const std::vector<field_change> result_changes = {
    {"exponent", [](result_record& r) { r.n = 61; }},
    {"k_min", [](result_record& r) { r.k_begin = 101; }},
    {"k_max", [](result_record& r) { r.k_end = 201; }},
    {"sieve limit", [](result_record& r) { r.sieve_limit = 65536; }},
    {"candidates", [](result_record& r) { r.candidates = 43; }},
    {"a factor fewer", [](result_record& r) { r.factors.pop_back(); }},
    {"another factor", [](result_record& r) { r.factors.back() = 161; }},
};

// Who ran it, how and when do not.
const std::vector<field_change> run_changes = {
    {"program", [](result_record& r) { r.program = "dmcheck 0.2.0"; }},
    {"engine", [](result_record& r) { r.engine = "reference"; }},
    {"threads", [](result_record& r) { r.threads = 1; }},
    {"seconds", [](result_record& r) { r.seconds = 120.5; }},
    {"finished", [](result_record& r) { r.finished_unix_seconds += 86400; }},
};

TEST(ResultRecordEquality, TheSearchAndItsFindsMakeTheResult) {
  EXPECT_TRUE(same_result(sample(), sample()));
  for (const field_change& c : result_changes) {
    result_record other = sample();
    c.change(other);
    EXPECT_FALSE(same_result(sample(), other)) << c.what;
    EXPECT_FALSE(same_result(other, sample())) << c.what;
  }
  for (const field_change& c : run_changes) {
    result_record other = sample();
    c.change(other);
    EXPECT_TRUE(same_result(sample(), other)) << c.what;
  }
}

// Records of other results, of about 200 bytes each.
std::string other_records(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    result_record r = sample();
    r.k_begin = 1000 + 100 * static_cast<std::uint64_t>(i);
    r.k_end = r.k_begin + 100;
    r.factors.clear();
    text += record_line(r);
  }
  return text;
}

// Records of other results and a line that is none before line, so that line straddles the
// log's first 64 KiB: the log is read in reads of that size.
std::string across_the_first_read(const std::string& line) {
  constexpr std::size_t line_start = 65536 - 100;
  int count = 0;
  while (other_records(count + 1).size() + 2 <= line_start) ++count;
  std::string log = other_records(count);
  log += std::string(line_start - log.size() - 1, 'x') + "\n";
  EXPECT_EQ(log.size(), line_start);
  EXPECT_GT(line.size(), 100u);
  return log + line;
}

TEST(AlreadyRecorded, FindsTheSameResultAnywhereInTheLog) {
  result_record again = sample();
  again.seconds = 0.5;  // a later run of the same search
  again.finished_unix_seconds += 3600;
  const std::string same = record_line(again);
  std::string cut = same;
  cut.pop_back();
  const std::vector<std::pair<const char*, std::string>> logs = {
      {"alone", same},
      {"after a malformed line", "not a record\n" + same},
      // The append ends a cut line before it writes.
      {"after a line cut by a crash", same.substr(0, 40) + "\n" + same},
      {"across a read", across_the_first_read(same) + other_records(3)},
      {"last, without its line feed", other_records(300) + cut},
  };
  for (const auto& [what, log] : logs) {
    testing::in_scratch_dir dir;
    testing::write_file(result_log_name, log);
    EXPECT_TRUE(already_recorded(sample())) << what;
  }
}

TEST(AlreadyRecorded, AnotherResultIsNotTheRecord) {
  testing::in_scratch_dir dir;
  EXPECT_FALSE(already_recorded(sample())) << "no log";
  for (const field_change& c : result_changes) {
    result_record other = sample();
    c.change(other);
    std::string line = record_line(sample());
    line.pop_back();
    // The record, but for the change; and the record itself cut short of a whole line.
    testing::write_file(result_log_name, other_records(300) + record_line(other) +
                                             line.substr(0, line.size() - 1) + "\n");
    EXPECT_FALSE(already_recorded(sample())) << c.what;
  }
}

}  // namespace
}  // namespace dmcheck
