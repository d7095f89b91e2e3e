// Files that other people keep, as this program wrote them, read by the built binary forever:
// result records of every engine, with a user and without, with witnesses and in the oldest
// layout without them, whose verify and coverage output must stay byte for byte the text
// committed beside them; and checkpoints of every format, each of which must resume to the
// record of the uninterrupted search.
//
// The files in tests/data were made once with the binary: the records by searches with
// --computer lab-1 (records_keyed.jsonl: reference, scalar and ifma, each with and without
// --user); records_without_witnesses.jsonl is the record of a search resumed from the format
// 1 checkpoint with its "computer" field taken out, the layout of the first records, which had
// no names. The checkpoints are of `search 31 1 1000000000 --engine scalar`, stopped by
// SIGTERM at k = 605552640: format3.ckp without a user, format3_alice.ckp with --user alice,
// and format2.ckp and format1.ckp written from format3.ckp as the writers of those formats
// wrote them (format 2 without the witness_user= line, format 1 without the montgomery_bits=
// and witnesses= lines either), each with its CRC-32 from python3's zlib.crc32.
// checkpoints/uninterrupted.jsonl holds the records of that search run to its end without a
// stop, with --user alice and without.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_binary.hpp"

namespace dmcheck::testing {
namespace {

namespace fs = std::filesystem;

const fs::path data = DMCHECK_TEST_DATA;

struct golden_run {
  std::vector<std::string> args;
  const char* expected;  // the name of the file in data/expected of the whole standard output
  int status;
};

TEST(GoldenRecords, VerifyAndCoveragePrintTheCommittedText) {
  scratch_dir dir;
  for (const char* file :
       {"records_keyed.jsonl", "records_without_witnesses.jsonl", "records_without_key.jsonl"}) {
    fs::copy_file(data / file, dir / file);
  }
  const std::string keyed = "records_keyed.jsonl";
  const std::vector<golden_run> runs{
      {{"verify", keyed}, "verify_keyed.txt", 0},
      {{"verify", "records_without_witnesses.jsonl"}, "verify_without_witnesses.txt", 1},
      {{"coverage", "13", "20600000", "20700000", keyed}, "coverage_13.txt", 1},
      {{"coverage", "31", "1", "1000000000", keyed, "records_without_witnesses.jsonl"},
       "coverage_31.txt",
       1},
      {{"coverage", "61", "1000000000000", "1000000100000", keyed}, "coverage_61.txt", 0},
      {{"coverage", "89", "0", "200000", keyed}, "coverage_89.txt", 1},
      {{"coverage", "127", "1099511627776", "1099511727776", keyed}, "coverage_127.txt", 0},
      {{"coverage", "61", "1000000000000", "1000000100000", "records_without_key.jsonl"},
       "coverage_without_key.txt",
       0},
      {{"coverage", "31", "1", "120000", "records_without_key.jsonl"},
       "coverage_without_key_31.txt",
       0},
  };
  for (const golden_run& run : runs) {
    SCOPED_TRACE(run.expected);
    const run_result result = run_in(dir.path(), DMCHECK_BINARY, run.args);
    EXPECT_EQ(result.status, run.status) << result.err;
    EXPECT_EQ(result.out, read_file(data / "expected" / run.expected));
    EXPECT_EQ(result.err, "");
  }
}

// A record without the fields that vary from run to run: its time, its end and its threads.
std::string lasting_fields(std::string line) {
  struct varying {
    std::string_view key;
    bool quoted;  // a string's value, else one of one or more characters in chars
    std::string_view chars;
  };
  constexpr varying fields[] = {{"\"threads\":", false, "0123456789"},
                                {"\"seconds\":", false, "0123456789."},
                                {"\"finished\":", true, ""}};
  // From left to right, each time one of the fields stands with its value and a comma after
  // it, all three go; the search goes on after them.
  for (std::size_t at = 0;;) {
    const varying* field = nullptr;
    std::size_t found = std::string::npos;
    for (const varying& f : fields) {
      if (const std::size_t where = line.find(f.key, at); where < found) {
        found = where;
        field = &f;
      }
    }
    if (field == nullptr) return line;
    const std::size_t value = found + field->key.size();
    std::size_t end = value;
    if (field->quoted) {
      end =
          line.size() > value && line[value] == '"' ? line.find('"', value + 1) : std::string::npos;
      end = end == std::string::npos ? value : end + 1;
    } else {
      end = std::min(line.find_first_not_of(field->chars, value), line.size());
    }
    if (end > value && end < line.size() && line[end] == ',') {
      line.erase(found, end + 1 - found);
      at = found;
    } else {
      at = found + 1;
    }
  }
}

// The record without its witnesses: what a search resumed from a format 1 checkpoint writes.
std::string without_witnesses(const std::string& line) {
  const std::size_t from = line.find(",\"montgomery_bits\"");
  return from == std::string::npos ? line : line.substr(0, from) + "}\n";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at + 1));
  }
  return lines;
}

struct golden_checkpoint {
  const char* file;
  bool alice;      // resumed with --user alice (the checkpoint's user)
  bool witnesses;  // the resumed record has the uninterrupted one's witnesses
};

TEST(GoldenCheckpoints, EveryFormatResumesToTheUninterruptedRecord) {
  const std::vector<std::string> uninterrupted =
      lines_of(read_file(data / "checkpoints" / "uninterrupted.jsonl"));
  ASSERT_EQ(uninterrupted.size(), 2u);
  const std::vector<golden_checkpoint> cases{
      {"format3_alice.ckp", true, true},
      {"format3.ckp", false, true},
      {"format2.ckp", false, true},
      {"format1.ckp", false, false},
  };
  const std::string checkpoint = "dm_search_31_1_1000000000.ckp";
  for (const golden_checkpoint& c : cases) {
    SCOPED_TRACE(c.file);
    scratch_dir dir;
    fs::copy_file(data / "checkpoints" / c.file, dir / checkpoint);
    std::vector<std::string> args{"search",        "31",         "1",    "1000000000",
                                  "--engine",      "scalar",     "-t",   "2",
                                  "--no-progress", "--computer", "lab-1"};
    // An empty --user is none, whatever DMCHECK_USER holds.
    args.push_back(c.alice ? "--user=alice" : "--user=");
    const run_result result = run_in(dir.path(), DMCHECK_BINARY, args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.err.starts_with(
        "dmcheck: resuming search of 2^(2^31-1)-1 for k in [1, 1000000000) from k = 605552640, "
        "60.6% done, 2 factors so far\n"))
        << result.err;
    EXPECT_FALSE(fs::exists(dir / checkpoint));
    const std::string whole = uninterrupted[c.alice ? 0 : 1];
    const std::string expected = c.witnesses ? whole : without_witnesses(whole);
    EXPECT_EQ(lasting_fields(read_file(dir / "dm_results.jsonl")), lasting_fields(expected));
  }
}

}  // namespace
}  // namespace dmcheck::testing
