// The result record's equality, and the search's look for its own record in the result log:
// which fields make a result, and the log read in chunks, with a cut last line.
#include "records/result_record.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "record_files.hpp"
#include "records/record_reader.hpp"
#include "run_binary.hpp"
#include "witness_reference.hpp"

namespace dmcheck {
namespace {

using testing::sample_record;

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
    {"device", [](result_record& r) { r.device = "a GPU (its platform, driver 1)"; }},
    {"threads", [](result_record& r) { r.threads = 1; }},
    {"seconds", [](result_record& r) { r.seconds = 120.5; }},
    {"finished", [](result_record& r) { r.finished_unix_seconds += 86400; }},
    {"user", [](result_record& r) { r.names.user = "alice"; }},
    {"computer", [](result_record& r) { r.names.computer = "host1"; }},
    // Another engine's width picks other witnesses among the same candidates.
    {"no witnesses", [](result_record& r) { r.has_witnesses = false; }},
    {"another width and its witnesses",
     [](result_record& r) {
       r.montgomery_bits = 156;
       r.witnesses = {{153, 2}};
     }},
};

TEST(ResultRecordEquality, TheSearchAndItsFindsMakeTheResult) {
  EXPECT_TRUE(same_result(sample_record(), sample_record()));
  for (const field_change& c : result_changes) {
    result_record other = sample_record();
    c.change(other);
    EXPECT_FALSE(same_result(sample_record(), other)) << c.what;
    EXPECT_FALSE(same_result(other, sample_record())) << c.what;
  }
  for (const field_change& c : run_changes) {
    result_record other = sample_record();
    c.change(other);
    EXPECT_TRUE(same_result(sample_record(), other)) << c.what;
  }
}

// Records of other results, of about 200 bytes each.
std::string other_records(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    result_record r = sample_record();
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
  result_record again = sample_record();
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
    EXPECT_TRUE(already_recorded(sample_record())) << what;
  }
}

TEST(AlreadyRecorded, AnotherResultIsNotTheRecord) {
  testing::in_scratch_dir dir;
  EXPECT_FALSE(already_recorded(sample_record())) << "no log";
  for (const field_change& c : result_changes) {
    result_record other = sample_record();
    c.change(other);
    std::string line = record_line(sample_record());
    line.pop_back();
    // The record, but for the change; and the record itself cut short of a whole line.
    testing::write_file(result_log_name, other_records(300) + record_line(other) +
                                             line.substr(0, line.size() - 1) + "\n");
    EXPECT_FALSE(already_recorded(sample_record())) << c.what;
  }
}

// The witness fields come after the others, and records of earlier versions, without them,
// still read.
TEST(ResultRecordText, WitnessesReadBackAsWritten) {
  result_record extremes = sample_record();
  extremes.k_begin = 0;
  extremes.k_end = two_to_64;
  extremes.factors = {};
  extremes.montgomery_bits = UINT32_MAX;
  extremes.witness_bits = 64;
  extremes.witnesses = {{0, 0}, {UINT64_MAX, UINT64_MAX}};
  result_record none_selected = sample_record();
  none_selected.witnesses.clear();
  result_record earlier_version = sample_record();
  earlier_version.has_witnesses = false;
  earlier_version.montgomery_bits = 0;
  earlier_version.witnesses.clear();
  for (const result_record& r : {sample_record(), extremes, none_selected, earlier_version}) {
    const std::string line = record_line(r);
    SCOPED_TRACE(line);
    std::string reason;
    const auto read =
        parse_result_record(std::string_view(line).substr(0, line.size() - 1), reason);
    ASSERT_TRUE(read.has_value()) << reason;
    EXPECT_TRUE(same_result(*read, r));
    EXPECT_EQ(read->witnesses, r.witnesses);
    EXPECT_EQ(line.find("witness") == std::string::npos, !r.has_witnesses);
  }
  EXPECT_NE(
      record_line(sample_record())
          .find(R"(,"finished":"2026-12-18T20:26:51Z","montgomery_bits":192,"witness_bits":0,)"
                R"("witnesses":[["101","0123456789abcdef"],["153","0000000000000002"],)"
                R"(["199","0000000000000000"]]})"),
      std::string::npos)
      << record_line(sample_record());
}

// The names stand after "finished", each only when recorded, escaped where JSON needs it,
// and read back as they were; a record without them reads as before.
TEST(ResultRecordText, NamesReadBackAsWritten) {
  struct names_case {
    searcher_names names;
    std::string written;  // between "finished" and the witnesses
  };
  const names_case cases[] = {
      {{"", ""}, ""},
      {{"alice", ""}, R"(,"user":"alice")"},
      {{"", "node-17.cluster"}, R"(,"computer":"node-17.cluster")"},
      {{"Zoë \"the\" \\ 日本 😀", "box"}, R"(,"user":"Zoë \"the\" \\ 日本 😀","computer":"box")"},
      {{std::string(max_name_bytes, 'u'), std::string(max_name_bytes, 'c')},
       ",\"user\":\"" + std::string(max_name_bytes, 'u') + "\",\"computer\":\"" +
           std::string(max_name_bytes, 'c') + "\""},
  };
  for (const names_case& c : cases) {
    result_record r = sample_record();
    r.names = c.names;
    const std::string line = record_line(r);
    SCOPED_TRACE(line);
    EXPECT_NE(line.find(R"(,"finished":"2026-12-18T20:26:51Z")" + c.written +
                        R"(,"montgomery_bits":192,)"),
              std::string::npos);
    std::string reason;
    const auto read =
        parse_result_record(std::string_view(line).substr(0, line.size() - 1), reason);
    ASSERT_TRUE(read.has_value()) << reason;
    EXPECT_EQ(read->names, c.names);
  }
  // Written by hand in any order and with escapes, as JSON allows.
  std::string line = record_line(sample_record());
  line.insert(1, R"("computer":"h\u00e9\/1", "user" : "a\"b",)");
  std::string reason;
  const auto read = parse_result_record(std::string_view(line).substr(0, line.size() - 1), reason);
  ASSERT_TRUE(read.has_value()) << reason;
  EXPECT_EQ(read->names, (searcher_names{"a\"b", "h\xc3\xa9/1"}));
}

// The device stands after the engine, only for a record that has one: a CPU engine's record
// is written as before.
TEST(ResultRecordText, DeviceReadsBackAsWritten) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("engine":"ifma","threads":16,)"},
      {"gfx1100 (AMD Accelerated Parallel Processing, driver 3590.0 (HSA1.1,LC))",
       R"x("engine":"ifma","device":"gfx1100 (AMD Accelerated Parallel Processing, driver )x"
       R"x(3590.0 (HSA1.1,LC))","threads":16,)x"},
      {"Zoë \"GPU\"", R"("engine":"ifma","device":"Zoë \"GPU\"","threads":16,)"},
  };
  for (const auto& [device, written] : cases) {
    result_record r = sample_record();
    r.device = device;
    const std::string line = record_line(r);
    SCOPED_TRACE(line);
    EXPECT_NE(line.find(written), std::string::npos);
    std::string reason;
    const auto read =
        parse_result_record(std::string_view(line).substr(0, line.size() - 1), reason);
    ASSERT_TRUE(read.has_value()) << reason;
    EXPECT_EQ(read->device, device);
  }
  const std::string good =
      record_line(sample_record()).substr(0, record_line(sample_record()).size() - 1);
  const std::pair<std::string, std::string> refused[] = {
      {R"("device":"",)", R"("device" is empty)"},
      {R"("device":"a\u0001b",)", R"("device" holds a control character)"},
      {R"("device":3,)", R"("device" is not a string)"},
      {R"("device":"a","device":"b",)", R"(field "device" appears twice)"},
  };
  for (const auto& [fields, reason] : refused) {
    std::string line = good;
    line.insert(1, fields);
    std::string got;
    EXPECT_FALSE(parse_result_record(line, got).has_value()) << line;
    EXPECT_EQ(got, reason) << line;
  }
}

// What a name may be: UTF-8 text of 1 to 256 bytes without control characters.
TEST(ResultRecordText, NameProblems) {
  const std::pair<std::string, problem> cases[] = {
      {"a", std::nullopt},
      {std::string(max_name_bytes, 'x'), std::nullopt},
      {"Zoë 日本 😀 \xf4\x8f\xbf\xbf", std::nullopt},  // up to U+10FFFF
      {"\xc2\xa0", std::nullopt},                     // U+00A0, the first after the C1 controls
      {"", "is empty"},
      {std::string(max_name_bytes + 1, 'x'), "is longer than 256 bytes"},
      {"a\tb", "holds a control character"},
      {std::string("a\0b", 3), "holds a control character"},
      {"\x7f", "holds a control character"},
      {"\xc2\x85", "holds a control character"},  // U+0085, a C1 control
      {"\xc2\x9f", "holds a control character"},
      {"\xff", "is not UTF-8 text"},
      {"\xc0\xaf", "is not UTF-8 text"},          // an overlong '/'
      {"\xe0\x80\xaf", "is not UTF-8 text"},      // another
      {"\xed\xa0\x80", "is not UTF-8 text"},      // a surrogate
      {"\xf4\x90\x80\x80", "is not UTF-8 text"},  // past U+10FFFF
      {"ab\xe6\x97", "is not UTF-8 text"},        // cut short
      {"\x80", "is not UTF-8 text"},
  };
  for (const auto& [name, problem] : cases) EXPECT_EQ(name_problem(name), problem) << name;
}

TEST(ResultRecordText, MalformedNamesAreRefused) {
  const std::string good =
      record_line(sample_record()).substr(0, record_line(sample_record()).size() - 1);
  const auto with = [&good](const std::string& fields) {
    std::string line = good;
    return line.insert(1, fields);
  };
  const std::pair<std::string, std::string> cases[] = {
      {with(R"("user":"",)"), R"("user" is empty)"},
      {with(R"("computer":"a\u0007",)"), R"("computer" holds a control character)"},
      {with(R"("user":"\u0085",)"), R"("user" holds a control character)"},
      {with("\"user\":\"\xff\","), R"("user" is not UTF-8 text)"},
      {with(R"("user":")" + std::string(257, 'x') + R"(",)"), R"("user" is longer than 256 bytes)"},
      {with(R"("user":7,)"), R"("user" is not a string)"},
      {with(R"("computer":["a"],)"), R"("computer" is not a string)"},
      {with(R"("user":"a","user":"b",)"), R"(field "user" appears twice)"},
  };
  for (const auto& [line, reason] : cases) {
    std::string got;
    EXPECT_FALSE(parse_result_record(line, got).has_value()) << line;
    EXPECT_EQ(got, reason) << line;
  }
}

TEST(ResultRecordText, MalformedWitnessesAreRefused) {
  const std::string good =
      record_line(sample_record()).substr(0, record_line(sample_record()).size() - 1);
  const auto edited = [&good](const std::string& from, const std::string& to) {
    std::string line = good;
    line.replace(line.find(from), from.size(), to);
    return line;
  };
  struct bad_case {
    std::string line;
    std::string reason;
  };
  const bad_case cases[] = {
      {edited(R"(,"montgomery_bits":192)", ""), R"(missing field "montgomery_bits")"},
      {edited(R"(,"witness_bits":0)", ""), R"(missing field "witness_bits")"},
      {edited(R"("witness_bits":0)", R"("witness_bits":65)"),
       R"("witness_bits" is not a whole number from 0 to 64)"},
      {edited(R"("montgomery_bits":192)", R"("montgomery_bits":-1)"),
       R"("montgomery_bits" is not a whole number from 0 to 4294967295)"},
      {edited(R"("0123456789abcdef")", R"("0123456789ABCDEF")"),
       "witness 1 is not a pair of a decimal k below 2^64 and 16 lower-case hex digits"},
      {edited(R"("0000000000000002")", R"("2")"),
       "witness 2 is not a pair of a decimal k below 2^64 and 16 lower-case hex digits"},
      {edited(R"(["153","0000000000000002"])", R"(["153","0000000000000002","x"])"),
       "witness 2 is not a pair of a decimal k below 2^64 and 16 lower-case hex digits"},
      {edited(R"(["153","0000000000000002"])", R"(["0153","0000000000000002"])"),
       "witness 2 is not a pair of a decimal k below 2^64 and 16 lower-case hex digits"},
      {edited(R"(["153","0000000000000002"])", R"(["101","0000000000000002"])"),
       "witness 101 is not above the one before it"},
      {edited(R"("witnesses":[[)", R"("witnesses":["1",[)"),
       "column 267: expected a string in the array"},
      {edited(R"("factors":["153","160"])", R"("factors":[["153"]])"),
       R"("factors" is not an array of strings)"},
  };
  for (const bad_case& b : cases) {
    std::string reason;
    EXPECT_FALSE(parse_result_record(b.line, reason).has_value()) << b.line;
    EXPECT_EQ(reason, b.reason) << b.line;
  }
}

// The key field comes after "witness_bits", only in a record with a user and witnesses, and
// reads back; a record with a user and without it is an earlier one, of key 0.
TEST(ResultRecordText, WitnessKeyReadsBackOnlyWithAUser) {
  result_record keyed = sample_record();
  keyed.names.user = "alice";
  keyed.user_keyed = true;
  const std::string line = record_line(keyed);
  EXPECT_NE(line.find(R"("user":"alice","montgomery_bits":192,"witness_bits":0,)"
                      R"("witness_key":"sha256-user","witnesses":[[)"),
            std::string::npos)
      << line;
  std::string reason;
  auto read = parse_result_record(std::string_view(line).substr(0, line.size() - 1), reason);
  ASSERT_TRUE(read.has_value()) << reason;
  EXPECT_TRUE(read->user_keyed);
  EXPECT_EQ(selection_key(*read), testing::key_of_alice);
  result_record earlier = keyed;
  earlier.user_keyed = false;
  const std::string earlier_line = record_line(earlier);
  EXPECT_EQ(earlier_line.find("witness_key"), std::string::npos);
  read = parse_result_record(std::string_view(earlier_line).substr(0, earlier_line.size() - 1),
                             reason);
  ASSERT_TRUE(read.has_value()) << reason;
  EXPECT_FALSE(read->user_keyed);
  EXPECT_EQ(selection_key(*read), 0u);

  const std::string good = line.substr(0, line.size() - 1);
  const auto edited = [&good](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string key = R"(,"witness_key":"sha256-user")";
  const std::pair<std::string, std::string> cases[] = {
      {edited(R"(,"user":"alice")", ""), R"("witness_key" in a record without a user)"},
      {edited(R"("sha256-user")", R"("sha256")"), R"("witness_key" is not "sha256-user")"},
      {edited(R"("sha256-user")", R"("SHA256-USER")"), R"("witness_key" is not "sha256-user")"},
      {edited(R"("sha256-user")", "1"), R"("witness_key" is not a string)"},
      {edited(key, key + key), R"(field "witness_key" appears twice)"},
  };
  for (const auto& [text, why] : cases) {
    std::string got;
    EXPECT_FALSE(parse_result_record(text, got).has_value()) << text;
    EXPECT_EQ(got, why) << text;
  }
  // Without witnesses there is no selection to key.
  std::string bare = record_line(sample_record());
  bare = bare.substr(0, bare.find(R"(,"montgomery_bits")")) + R"(,"user":"alice")" + key + "}";
  std::string got;
  EXPECT_FALSE(parse_result_record(bare, got).has_value()) << bare;
  EXPECT_EQ(got, R"("witness_key" in a record without witnesses)");
}

// A search writes no record that the readers would refuse: the check before the write is
// held to the readers' own limit, at the longest line they take and one byte past it.
TEST(ResultRecordText, LengthProblemIsTheReadersLimit) {
  result_record r = sample_record();
  r.names.user = "u";
  // Witnesses of 16-digit k: 40 bytes each with their comma.
  r.witnesses = {{1000000000000000, 0}};
  const std::size_t base = record_line(r).size() - 1;
  const std::size_t more = (max_record_line - base) / 40;
  for (std::uint64_t i = 1; i <= more; ++i) r.witnesses.push_back({1000000000000000 + i, 0});
  ASSERT_LE(record_line(r).size() - 1, max_record_line);
  r.names.user.append(max_record_line - (record_line(r).size() - 1), 'u');
  ASSERT_LE(r.names.user.size(), max_name_bytes);
  std::string line;
  for (std::size_t extra : {0, 1}) {
    result_record tried = r;
    tried.names.user.append(extra, 'u');
    line = record_line(tried);
    ASSERT_EQ(line.size() - 1, max_record_line + extra);
    const problem why = record_length_problem(line);
    testing::scratch_dir dir;
    testing::write_file(dir / "records.jsonl", line);
    files_read seen;
    std::size_t read = 0;
    std::vector<std::string> said;
    const std::size_t not_records =
        read_record_file((dir / "records.jsonl").string(), seen,
                         [&said](const std::string& text) { said.push_back(text); },
                         [&read](result_record&&, std::size_t) { ++read; });
    EXPECT_EQ(read, extra == 0 ? 1u : 0u) << extra;
    EXPECT_EQ(not_records, extra) << extra;
    EXPECT_EQ(why.has_value(), extra == 1) << why.value_or("");
    if (extra == 1) {
      EXPECT_EQ(why,
                "its record would be 1048577 bytes long, and the readers of records "
                "take lines of up to 1048576 bytes");
    }
  }
}

// Every day of whole years around the calendar's rules (years 0 and 2000 leap, 1900 and 2100
// not, the epoch, the last year four digits hold) read as glibc's timegm counts it, and every
// date that timegm would carry into another day, such as Feb 29 of 2026 or Apr 31, refused.
TEST(ResultRecordText, FinishedDatesAgreeWithTimegm) {
  const std::string line = record_line(sample_record());
  const std::string written = "2026-12-18T20:26:51Z";
  const std::size_t at = line.find(written);
  ASSERT_NE(at, std::string::npos);
  for (const int year : {0, 1, 1600, 1900, 1969, 1970, 2000, 2024, 2026, 2100, 9999}) {
    for (int month = 1; month <= 12; ++month) {
      for (int day = 1; day <= 31; ++day) {
        char time[32];
        std::snprintf(time, sizeof time, "%04d-%02d-%02dT23:59:59Z", year, month, day);
        std::tm fields{};
        fields.tm_year = year - 1900;
        fields.tm_mon = month - 1;
        fields.tm_mday = day;
        fields.tm_hour = 23;
        fields.tm_min = 59;
        fields.tm_sec = 59;
        const std::time_t want = ::timegm(&fields);
        const bool real = fields.tm_mday == day && fields.tm_mon == month - 1;
        std::string edited = line.substr(0, line.size() - 1);
        edited.replace(at, written.size(), time);
        std::string reason;
        const auto r = parse_result_record(edited, reason);
        ASSERT_EQ(r.has_value(), real) << time << ": " << reason;
        if (real) {
          EXPECT_EQ(r->finished_unix_seconds, static_cast<std::int64_t>(want)) << time;
        }
      }
    }
  }
}

}  // namespace
}  // namespace dmcheck
