// The coverage check of result records: the exact report for tilings, gaps, overlaps,
// duplicates and foreign records, every kind of malformed line refused by name, unreadable
// files, the parser against the records the search writes, and gaps and overlaps of random
// record sets against a count of the records covering each k.
#include "modes/coverage.hpp"

#include <fcntl.h>
#include <gmp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/failure.hpp"
#include "records/result_record.hpp"
#include "run_binary.hpp"
#include "sieve/sieve.hpp"
#include "text_shape.hpp"

namespace dmcheck {
namespace {

const k_bound two_to_64 = k_bound{1} << 64;

// A record as a search writes it; the fields the check ignores vary with the arguments that
// tell the records apart.
std::string record(std::uint32_t n, std::uint64_t k_begin, k_bound k_end,
                   std::vector<std::uint64_t> factors = {}, std::uint64_t candidates = 1000,
                   std::uint64_t sieve_limit = 1048576, double seconds = 9.36) {
  result_record r{};
  r.n = n;
  r.k_begin = k_begin;
  r.k_end = k_end;
  r.sieve_limit = sieve_limit;
  r.candidates = candidates;
  r.factors = std::move(factors);
  r.program = "dmcheck 0.1.0";
  r.engine = "ifma";
  r.threads = 16;
  r.seconds = seconds;
  r.finished_unix_seconds = 1797625602 + static_cast<std::int64_t>(seconds);  // 20:26:42Z
  return record_line(r);
}

struct report_result {
  int status;
  std::string text;
};

report_result run_check(std::uint32_t n, std::uint64_t k_min, k_bound k_max,
                        const std::vector<std::string>& files) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&buffer, &size);
  if (out == nullptr) std::abort();
  report_result result{};
  try {
    result.status = check_coverage(n, k_min, k_max, files, out);
  } catch (...) {
    std::fclose(out);
    std::free(buffer);
    throw;
  }
  std::fclose(out);
  result.text.assign(buffer, size);
  std::free(buffer);
  return result;
}

struct coverage_case {
  const char* name;
  std::uint32_t n;
  std::uint64_t k_min;
  k_bound k_max;
  std::vector<std::pair<std::string, std::string>> files;  // name, content, in order given
  std::string report;
  int status;
};

void PrintTo(const coverage_case& c, std::ostream* os) {
  *os << c.name;
}

class Coverage : public ::testing::TestWithParam<coverage_case> {};

TEST_P(Coverage, ReportsExactly) {
  const auto& c = GetParam();
  testing::in_scratch_dir dir;
  std::vector<std::string> names;
  for (const auto& [name, content] : c.files) {
    testing::write_file(name, content);
    names.push_back(name);
  }
  const report_result result = run_check(c.n, c.k_min, c.k_max, names);
  EXPECT_EQ(result.text, c.report);
  EXPECT_EQ(result.status, c.status);
}

const std::string mm31_total_line = "candidates: 2428481228 tested in 4 records\n";

INSTANTIATE_TEST_SUITE_P(
    Records, Coverage,
    ::testing::Values(
        // Four parts of the README's search, out of order, over three files (one of them
        // without its last line feed) and an empty one.
        coverage_case{"TilingInAnyOrderOverSeveralFiles",
                      31,
                      1,
                      60000000000,
                      {{"a.jsonl", record(31, 40000000000, 60000000000, {56474845800}, 800000000) +
                                       record(31, 1, 1000000000, {68745, 20269004}, 40481228)},
                       {"b.jsonl", record(31, 20000000000, 40000000000, {}, 820000000)},
                       {"empty.jsonl", ""},
                       {"c.jsonl",
                        [] {
                          std::string r = record(31, 1000000000, 20000000000, {}, 768000000);
                          r.pop_back();
                          return r;
                        }()}},
                      "factor: 2*68745*(2^31-1)+1\n"
                      "factor: 2*20269004*(2^31-1)+1\n"
                      "factor: 2*56474845800*(2^31-1)+1\n" +
                          mm31_total_line +
                          "note: 4 records carry no witnesses and cannot be verified\n"
                          "covered: [1, 60000000000) exactly once, 3 factors\n",
                      exit_complete},
        coverage_case{"SingleRecord",
                      61,
                      0,
                      1000,
                      {{"r.jsonl", record(61, 0, 1000, {}, 210)}},
                      "candidates: 210 tested in 1 record\n"
                      "note: 1 record carries no witnesses and cannot be verified\n"
                      "covered: [0, 1000) exactly once, 0 factors\n",
                      exit_complete},
        coverage_case{"GapAtTheStart",
                      23,
                      0,
                      100,
                      {{"a.jsonl", record(23, 50, 100) + record(23, 10, 50, {17})}},
                      "gap: k in [0, 10) has no record\n"
                      "factor: 2*17*(2^23-1)+1\n"
                      "candidates: 2000 tested in 2 records\n"
                      "note: 2 records carry no witnesses and cannot be verified\n"
                      "NOT covered: 1 gap, 0 overlaps\n",
                      exit_failure},
        coverage_case{"GapAtTheEnd",
                      31,
                      0,
                      100,
                      {{"a.jsonl", record(31, 0, 50) + record(31, 50, 90)}},
                      "gap: k in [90, 100) has no record\n"
                      "candidates: 2000 tested in 2 records\n"
                      "note: 2 records carry no witnesses and cannot be verified\n"
                      "NOT covered: 1 gap, 0 overlaps\n",
                      exit_failure},
        coverage_case{
            "GapsInTheMiddle",
            31,
            0,
            100,
            {{"a.jsonl", record(31, 60, 70) + record(31, 0, 40)}, {"b.jsonl", record(31, 80, 100)}},
            "gap: k in [40, 60) has no record\n"
            "gap: k in [70, 80) has no record\n"
            "candidates: 3000 tested in 3 records\n"
            "note: 3 records carry no witnesses and cannot be verified\n"
            "NOT covered: 2 gaps, 0 overlaps\n",
            exit_failure},
        coverage_case{
            "OverlapOfRecordsThatAgree",
            60,
            0,
            100,
            {{"a.jsonl", record(60, 40, 100, {48})}, {"b.jsonl", record(60, 0, 60, {48})}},
            "overlap: k in [40, 60) is covered by 2 records: a.jsonl:1, b.jsonl:1\n"
            "factor: 2*48*(2^60-1)+1\n"
            "candidates: 2000 tested in 2 records\n"
            "note: 2 records carry no witnesses and cannot be verified\n"
            "NOT covered: 0 gaps, 1 overlap\n",
            exit_failure},
        // Three records over one stretch, and a find that only some of them made.
        coverage_case{
            "OverlapsOfRecordsThatDiffer",
            12,
            0,
            30000,
            {{"a.jsonl", record(12, 0, 12000, {1, 1796, 4941}) + record(12, 4000, 30000, {22269})},
             {"b.jsonl", record(12, 9000, 10000, {9852})}},
            "overlap: k in [4000, 9000) is covered by 2 records: a.jsonl:1, a.jsonl:2\n"
            "  the records differ: k = 4941 is a factor in a.jsonl:1 but not in a.jsonl:2\n"
            "overlap: k in [9000, 10000) is covered by 3 records: a.jsonl:1, a.jsonl:2, "
            "b.jsonl:1\n"
            "  the records differ: k = 9852 is a factor in b.jsonl:1 but not in "
            "a.jsonl:1, a.jsonl:2\n"
            "overlap: k in [10000, 12000) is covered by 2 records: a.jsonl:1, a.jsonl:2\n"
            "factor: 2*1*(2^12-1)+1\n"
            "factor: 2*1796*(2^12-1)+1\n"
            "factor: 2*4941*(2^12-1)+1\n"
            "factor: 2*9852*(2^12-1)+1\n"
            "factor: 2*22269*(2^12-1)+1\n"
            "candidates: 3000 tested in 3 records\n"
            "note: 3 records carry no witnesses and cannot be verified\n"
            "NOT covered: 0 gaps, 3 overlaps\n",
            exit_failure},
        // The same search recorded twice (and once more by another host, in another file):
        // other times and seconds, the same result.
        coverage_case{
            "DuplicateRecordIsHarmless",
            15,
            0,
            100,
            {{"a.jsonl", record(15, 0, 50, {29}, 900, 1048576, 1.5) + record(15, 50, 100) +
                             record(15, 0, 50, {29}, 900, 1048576, 2.25)},
             {"b.jsonl", record(15, 0, 50, {29}, 900, 1048576, 7)}},
            "duplicate: k in [0, 50) is recorded 3 times with the same result: a.jsonl:1, "
            "a.jsonl:3, b.jsonl:1 (harmless)\n"
            "factor: 2*29*(2^15-1)+1\n"
            "candidates: 1900 tested in 2 records\n"
            "note: 2 records carry no witnesses and cannot be verified\n"
            "covered: [0, 100) exactly once, 1 factor\n",
            exit_complete},
        // Same range, another count: two searches of it, not one recorded twice.
        coverage_case{"SameRangeWithAnotherResultIsAnOverlap",
                      31,
                      0,
                      100,
                      {{"a.jsonl", record(31, 0, 100, {}, 900) + record(31, 0, 100, {}, 901)}},
                      "overlap: k in [0, 100) is covered by 2 records: a.jsonl:1, a.jsonl:2\n"
                      "candidates: 1801 tested in 2 records\n"
                      "note: 2 records carry no witnesses and cannot be verified\n"
                      "NOT covered: 0 gaps, 1 overlap\n",
                      exit_failure},
        coverage_case{"OtherExponentsAndRangesAreIgnored",
                      31,
                      100,
                      200,
                      {{"a.jsonl", record(61, 0, 1000, {152}) + record(31, 100, 200, {}, 77) +
                                       record(31, 0, 100, {5}) + record(127, 100, 200)},
                       {"b.jsonl", record(31, 200, 300, {249})}},
                      "note: 2 records of other exponents ignored\n"
                      "note: 2 records of exponent 31 outside [100, 200) ignored\n"
                      "candidates: 77 tested in 1 record\n"
                      "note: 1 record carries no witnesses and cannot be verified\n"
                      "covered: [100, 200) exactly once, 0 factors\n",
                      exit_complete},
        // A record that reaches beyond the range: its finds outside are left out, its
        // candidates cannot be split.
        coverage_case{
            "RangesEndingAt2To64",
            36,
            2,
            two_to_64,
            {{"a.jsonl", record(36, 9223372036854775808u, two_to_64, {}, 18446744073709551615u) +
                             record(36, 0, 9223372036854775808u, {1, 100, 377, 8420}, 12)}},
            "factor: 2*100*(2^36-1)+1\n"
            "factor: 2*377*(2^36-1)+1\n"
            "factor: 2*8420*(2^36-1)+1\n"
            "candidates: 18446744073709551627 tested in 2 records (1 reaches outside "
            "[2, 18446744073709551616) and counts whole)\n"
            "note: 2 records carry no witnesses and cannot be verified\n"
            "covered: [2, 18446744073709551616) exactly once, 3 factors\n",
            exit_complete},
        coverage_case{"GapBelow2To64",
                      89,
                      0,
                      two_to_64,
                      {{"a.jsonl", record(89, 0, 18446744073709551615u)}},
                      "gap: k in [18446744073709551615, 18446744073709551616) has no record\n"
                      "candidates: 1000 tested in 1 record\n"
                      "note: 1 record carries no witnesses and cannot be verified\n"
                      "NOT covered: 1 gap, 0 overlaps\n",
                      exit_failure},
        coverage_case{
            "MixedSieveLimitsAreNoted",
            31,
            0,
            300,
            {{"a.jsonl", record(31, 0, 100, {}, 10, 1048576) + record(31, 100, 200, {}, 20, 65536)},
             {"b.jsonl", record(31, 200, 300, {}, 30, 1048576)}},
            "note: the records use different sieve limits: 65536 (1 record, first "
            "a.jsonl:2), 1048576 (2 records, first a.jsonl:1)\n"
            "candidates: 60 tested in 3 records\n"
            "note: 3 records carry no witnesses and cannot be verified\n"
            "covered: [0, 300) exactly once, 0 factors\n",
            exit_complete},
        // Every factor of a kept record is confirmed (17 gives one of MM(23), not of MM(19)):
        // a record with a false one is no search's, and its k are not covered.
        coverage_case{"FalseFactorIsABadRecord",
                      19,
                      0,
                      100,
                      {{"a.jsonl", record(19, 0, 50, {17}) + record(19, 50, 100, {60})}},
                      "a.jsonl:1: not a result record: 2*17*(2^19-1)+1 does not divide "
                      "2^(2^19-1)-1\n"
                      "gap: k in [0, 50) has no record\n"
                      "factor: 2*60*(2^19-1)+1\n"
                      "candidates: 1000 tested in 1 record\n"
                      "note: 1 record carries no witnesses and cannot be verified\n"
                      "NOT covered: 1 gap, 0 overlaps, 1 malformed line\n",
                      exit_bad_input},
        // One false factor among true ones, outside the range checked: the whole record goes,
        // and the record it overlapped covers alone.
        coverage_case{"FalseFactorOutsideTheRange",
                      31,
                      1,
                      90000,
                      {{"a.jsonl", record(31, 0, 100000, {68745, 99997}) +
                                       record(31, 0, 100000, {68745}, 999)}},
                      "a.jsonl:1: not a result record: 2*99997*(2^31-1)+1 does not divide "
                      "2^(2^31-1)-1\n"
                      "factor: 2*68745*(2^31-1)+1\n"
                      "candidates: 999 tested in 1 record (1 reaches outside [1, 90000) and "
                      "counts whole)\n"
                      "note: 1 record carries no witnesses and cannot be verified\n"
                      "NOT covered: 0 gaps, 0 overlaps, 1 malformed line\n",
                      exit_bad_input},
        // Each copy of a record recorded twice is refused, and nothing is a duplicate.
        coverage_case{"FalseFactorInEveryCopy",
                      89,
                      18446744073709551000u,
                      two_to_64,
                      {{"a.jsonl", record(89, 18446744073709551000u, two_to_64,
                                          {18446744073709551613u}, 7, 1048576, 1.5)},
                       {"b.jsonl", record(89, 18446744073709551000u, two_to_64,
                                          {18446744073709551613u}, 7, 1048576, 2.5)}},
                      "a.jsonl:1: not a result record: 2*18446744073709551613*(2^89-1)+1 does "
                      "not divide 2^(2^89-1)-1\n"
                      "b.jsonl:1: not a result record: 2*18446744073709551613*(2^89-1)+1 does "
                      "not divide 2^(2^89-1)-1\n"
                      "gap: k in [18446744073709551000, 18446744073709551616) has no record\n"
                      "candidates: 0 tested in 0 records\n"
                      "NOT covered: 1 gap, 0 overlaps, 2 malformed lines\n",
                      exit_bad_input},
        coverage_case{"NoFiles",
                      31,
                      1,
                      100,
                      {},
                      "gap: k in [1, 100) has no record\n"
                      "candidates: 0 tested in 0 records\n"
                      "NOT covered: 1 gap, 0 overlaps\n",
                      exit_failure},
        coverage_case{"OnlyAnEmptyFile",
                      31,
                      1,
                      100,
                      {{"empty.jsonl", ""}},
                      "gap: k in [1, 100) has no record\n"
                      "candidates: 0 tested in 0 records\n"
                      "NOT covered: 1 gap, 0 overlaps\n",
                      exit_failure}));

// A record as record() makes it, searched by the named user and computer.
std::string by(const searcher_names& names, std::uint32_t n, std::uint64_t k_begin, k_bound k_end,
               std::uint64_t candidates, double seconds = 9.36) {
  std::string line = record(n, k_begin, k_end, {}, candidates, 1048576, seconds);
  std::string reason;
  result_record r = parse_result_record(line.substr(0, line.size() - 1), reason).value();
  r.names = names;
  return record_line(r);
}

// Records that name who searched them: the records at a gap's ends, an overlap's and a
// duplicate's records are named after the line as it reads without names, and each user's
// candidates are summed (counted by hand here) before the verdict.
INSTANTIATE_TEST_SUITE_P(
    NamedRecords, Coverage,
    ::testing::Values(
        coverage_case{
            "GapsNameTheRecordsAtTheirEnds",
            31,
            0,
            100,
            {{"a.jsonl", by({"alice", "h1"}, 31, 10, 40, 300) + record(31, 60, 80, {}, 200) +
                             by({"", "h2"}, 31, 80, 90, 100)}},
            "gap: k in [0, 10) has no record; before a.jsonl:1 (user \"alice\", computer \"h1\")\n"
            "gap: k in [40, 60) has no record; between a.jsonl:1 (user \"alice\", computer "
            "\"h1\") and a.jsonl:2\n"
            "gap: k in [90, 100) has no record; after a.jsonl:3 (computer \"h2\")\n"
            "candidates: 600 tested in 3 records\n"
            "candidates by user:\n"
            "  \"alice\"    300 in 1 record\n"
            "  (no user)  300 in 2 records\n"
            "note: 3 records carry no witnesses and cannot be verified\n"
            "NOT covered: 3 gaps, 0 overlaps\n",
            exit_failure},
        // A gap between records without names reads as it always did.
        coverage_case{"GapBetweenUnnamedRecords",
                      31,
                      0,
                      100,
                      {{"a.jsonl", record(31, 0, 30, {}, 11) + record(31, 50, 70, {}, 22) +
                                       by({"bob", ""}, 31, 70, 100, 33)}},
                      "gap: k in [30, 50) has no record\n"
                      "candidates: 66 tested in 3 records\n"
                      "candidates by user:\n"
                      "  \"bob\"      33 in 1 record\n"
                      "  (no user)  33 in 2 records\n"
                      "note: 3 records carry no witnesses and cannot be verified\n"
                      "NOT covered: 1 gap, 0 overlaps\n",
                      exit_failure},
        // The copy counts as its first record, and for that record's user (none here).
        coverage_case{
            "OverlapAndDuplicateNameTheirRecords",
            31,
            0,
            100,
            {{"a.jsonl", by({"alice", "h1"}, 31, 0, 60, 500)},
             {"b.jsonl",
              by({"", "h2"}, 31, 40, 100, 400, 1.5) + by({"dave", "h3"}, 31, 40, 100, 400, 2.5)}},
            "duplicate: k in [40, 100) is recorded 2 times with the same result: b.jsonl:1, "
            "b.jsonl:2 (harmless); names: b.jsonl:1 (computer \"h2\"), b.jsonl:2 (user "
            "\"dave\", computer \"h3\")\n"
            "overlap: k in [40, 60) is covered by 2 records: a.jsonl:1, b.jsonl:1; names: "
            "a.jsonl:1 (user \"alice\", computer \"h1\"), b.jsonl:1 (computer \"h2\")\n"
            "candidates: 900 tested in 2 records\n"
            "candidates by user:\n"
            "  \"alice\"    500 in 1 record\n"
            "  (no user)  400 in 1 record\n"
            "note: 2 records carry no witnesses and cannot be verified\n"
            "NOT covered: 0 gaps, 1 overlap\n",
            exit_failure},
        // Users in byte order, quoted and escaped, lined up by characters (ë is two bytes).
        coverage_case{
            "EachUsersCandidatesSummed",
            31,
            0,
            100,
            {{"a.jsonl", by({"bob", "h1"}, 31, 0, 20, 5) + by({"Zoë", "h2"}, 31, 20, 50, 123456) +
                             by({"bob", "h3"}, 31, 50, 70, 7) +
                             by({"al\"ice\\", ""}, 31, 70, 100, 40)}},
            "candidates: 123508 tested in 4 records\n"
            "candidates by user:\n"
            "  \"Zoë\"        123456 in 1 record\n"
            "  \"al\\\"ice\\\\\"      40 in 1 record\n"
            "  \"bob\"            12 in 2 records\n"
            "note: 4 records carry no witnesses and cannot be verified\n"
            "covered: [0, 100) exactly once, 0 factors\n",
            exit_complete}));

// A record as record() makes it, carrying witnesses as a search of today writes them (the
// check counts them as there; dmcheck verify tells whether they are true).
std::string witnessed(std::uint32_t n, std::uint64_t k_begin, k_bound k_end,
                      std::uint64_t candidates, double seconds = 9.36) {
  std::string line = record(n, k_begin, k_end, {}, candidates, 1048576, seconds);
  std::string reason;
  result_record r = parse_result_record(line.substr(0, line.size() - 1), reason).value();
  r.has_witnesses = true;
  r.montgomery_bits = 64;
  r.witness_bits = 0;
  r.witnesses = {{k_begin, 0x2}};
  return record_line(r);
}

// The records that carry no witnesses are noted before the verdict, which they do not change;
// a duplicate is verifiable when one of its copies carries them.
INSTANTIATE_TEST_SUITE_P(
    Witnesses, Coverage,
    ::testing::Values(
        coverage_case{"EveryRecordWitnessed",
                      31,
                      0,
                      100,
                      {{"a.jsonl", witnessed(31, 0, 60, 5) + witnessed(31, 60, 100, 6)}},
                      "candidates: 11 tested in 2 records\n"
                      "covered: [0, 100) exactly once, 0 factors\n",
                      exit_complete},
        coverage_case{"OneRecordWithout",
                      31,
                      0,
                      100,
                      {{"a.jsonl", witnessed(31, 0, 30, 5) + record(31, 30, 60, {}, 6)},
                       {"b.jsonl", witnessed(31, 60, 100, 7)}},
                      "candidates: 18 tested in 3 records\n"
                      "note: 1 record carries no witnesses and cannot be verified\n"
                      "covered: [0, 100) exactly once, 0 factors\n",
                      exit_complete},
        // Records outside the range and of other exponents are not noted, as they do not count.
        coverage_case{"CopiesAndIgnoredRecords",
                      31,
                      0,
                      100,
                      {{"a.jsonl", record(31, 0, 50, {}, 5, 1048576, 1.5) +
                                       witnessed(31, 0, 50, 5, 2.5) + record(31, 50, 100, {}, 6) +
                                       record(31, 100, 200, {}, 7) + record(61, 0, 100, {}, 8)}},
                      "note: 1 record of other exponents ignored\n"
                      "note: 1 record of exponent 31 outside [0, 100) ignored\n"
                      "duplicate: k in [0, 50) is recorded 2 times with the same result: "
                      "a.jsonl:1, a.jsonl:2 (harmless)\n"
                      "candidates: 11 tested in 2 records\n"
                      "note: 1 record carries no witnesses and cannot be verified\n"
                      "covered: [0, 100) exactly once, 0 factors\n",
                      exit_complete},
        coverage_case{"GapsAndOverlapsStillCount",
                      31,
                      0,
                      100,
                      {{"a.jsonl", record(31, 0, 60, {}, 5) + record(31, 50, 90, {}, 6)}},
                      "overlap: k in [50, 60) is covered by 2 records: a.jsonl:1, a.jsonl:2\n"
                      "gap: k in [90, 100) has no record\n"
                      "candidates: 11 tested in 2 records\n"
                      "note: 2 records carry no witnesses and cannot be verified\n"
                      "NOT covered: 1 gap, 1 overlap\n",
                      exit_failure}));

// Records stacked deeper than a line names: the first five in file order, the rest counted,
// the names of those named alone, and in a difference of factors each side the same way.
INSTANTIATE_TEST_SUITE_P(
    DeepOverlaps, Coverage,
    ::testing::Values(coverage_case{
        "FirstFiveNamedTheRestCounted",
        60,
        0,
        100,
        {{"a.jsonl",
          [] {
            std::string text;
            for (std::uint64_t i = 0; i < 6; ++i) text += record(60, 0, 60, {48}, 10 + i);
            return text;
          }()},
         {"b.jsonl",
          [] {
            std::string text = by({"eve", ""}, 60, 40, 100, 20);
            for (std::uint64_t i = 1; i < 6; ++i) text += record(60, 40, 100, {}, 20 + i);
            return text + by({"zed", ""}, 60, 40, 100, 30);
          }()}},
        "overlap: k in [0, 40) is covered by 6 records: a.jsonl:1, a.jsonl:2, a.jsonl:3, "
        "a.jsonl:4, a.jsonl:5 and 1 more\n"
        "overlap: k in [40, 60) is covered by 13 records: a.jsonl:1, a.jsonl:2, a.jsonl:3, "
        "a.jsonl:4, a.jsonl:5 and 8 more\n"
        "  the records differ: k = 48 is a factor in a.jsonl:1, a.jsonl:2, a.jsonl:3, a.jsonl:4, "
        "a.jsonl:5 and 1 more but not in b.jsonl:1, b.jsonl:2, b.jsonl:3, b.jsonl:4, b.jsonl:5 "
        "and 2 more\n"
        "overlap: k in [60, 100) is covered by 7 records: b.jsonl:1, b.jsonl:2, b.jsonl:3, "
        "b.jsonl:4, b.jsonl:5 and 2 more; names: b.jsonl:1 (user \"eve\")\n"
        "factor: 2*48*(2^60-1)+1\n"
        "candidates: 240 tested in 13 records\n"
        "candidates by user:\n"
        "  \"eve\"       20 in 1 record\n"
        "  \"zed\"       30 in 1 record\n"
        "  (no user)  190 in 11 records\n"
        "note: 13 records carry no witnesses and cannot be verified\n"
        "NOT covered: 0 gaps, 3 overlaps\n",
        exit_failure}));

// A record with one piece of its text replaced (the piece must be there).
std::string edited(std::string line, const std::string& from, const std::string& to) {
  const std::size_t at = line.find(from);
  if (at == std::string::npos) std::abort();
  return line.replace(at, from.size(), to);
}

struct malformed_case {
  const char* name;
  std::string line;  // without its line feed
  std::string reason;
};

void PrintTo(const malformed_case& c, std::ostream* os) {
  *os << c.name;
}

class MalformedLine : public ::testing::TestWithParam<malformed_case> {};

// The line is named with its reason; the well-formed records around it are still checked,
// and the verdict cannot stand.
TEST_P(MalformedLine, IsReportedByFileAndLine) {
  const auto& c = GetParam();
  testing::in_scratch_dir dir;
  testing::write_file("a.jsonl", record(31, 0, 50, {}, 5));
  testing::write_file("b.jsonl", record(31, 50, 100, {}, 6) + c.line + "\n" + record(61, 0, 1));
  const report_result result = run_check(31, 0, 100, {"a.jsonl", "b.jsonl"});
  EXPECT_EQ(result.text, "b.jsonl:2: not a result record: " + c.reason +
                             "\n"
                             "note: 1 record of other exponents ignored\n"
                             "candidates: 11 tested in 2 records\n"
                             "note: 2 records carry no witnesses and cannot be verified\n"
                             "NOT covered: 0 gaps, 0 overlaps, 1 malformed line\n");
  EXPECT_EQ(result.status, exit_bad_input);
}

std::string good() {
  std::string line = record(31, 100, 200, {153, 160}, 42);
  line.pop_back();
  return line;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, MalformedLine,
    ::testing::Values(
        malformed_case{"NotJson", "Found factor 2*68745*(2^31-1)+1 of 2^(2^31-1)-1",
                       "not a JSON object"},
        malformed_case{"EmptyLine", "", "empty line"},
        malformed_case{"BlankLine", " \t", "empty line"},
        malformed_case{"AnArray", "[" + good() + "]", "not a JSON object"},
        malformed_case{"EmptyObject", "{}", "missing field \"exponent\""},
        malformed_case{"MissingField", edited(good(), ",\"k_max\":\"200\"", ""),
                       "missing field \"k_max\""},
        malformed_case{"MissingFinished",
                       edited(good(), ",\"finished\":\"2026-12-18T20:26:51Z\"", ""),
                       "missing field \"finished\""},
        malformed_case{"KAsANumber", edited(good(), "\"k_min\":\"100\"", "\"k_min\":100"),
                       "\"k_min\" is not a decimal string up to 18446744073709551615"},
        malformed_case{"FactorAsANumber", edited(good(), "[\"153\",", "[153,"),
                       "column 93: expected a string in the array"},
        malformed_case{"KMinEqualsKMax", edited(good(), "\"k_max\":\"200\"", "\"k_max\":\"100\""),
                       "k_min 100 is not below k_max 100"},
        malformed_case{"KMinAboveKMax", edited(good(), "\"k_max\":\"200\"", "\"k_max\":\"99\""),
                       "k_min 100 is not below k_max 99"},
        malformed_case{"TrailingGarbage", good() + "x", "column 211: text after the object"},
        malformed_case{"TwoRecordsOnALine", good() + good(), "column 211: text after the object"},
        malformed_case{"Truncated", good().substr(0, 100), "column 101: unterminated string"},
        malformed_case{"CutAfterAValue", good().substr(0, 57),
                       "column 58: expected a string, a number or an array of strings"},
        malformed_case{"LeadingZero", edited(good(), "\"k_min\":\"100\"", "\"k_min\":\"0100\""),
                       "\"k_min\" is not a decimal string up to 18446744073709551615"},
        malformed_case{"SignedK", edited(good(), "\"k_min\":\"100\"", "\"k_min\":\"+100\""),
                       "\"k_min\" is not a decimal string up to 18446744073709551615"},
        malformed_case{"KMaxAbove2To64",
                       edited(good(), "\"k_max\":\"200\"", "\"k_max\":\"18446744073709551617\""),
                       "\"k_max\" is not a decimal string up to 18446744073709551616"},
        malformed_case{"KMinAt2To64",
                       edited(good(), "\"k_min\":\"100\"", "\"k_min\":\"18446744073709551616\""),
                       "\"k_min\" is not a decimal string up to 18446744073709551615"},
        malformed_case{"ExponentOne", edited(good(), "\"exponent\":31", "\"exponent\":1"),
                       "\"exponent\" is not a whole number from 2 to 4294967295"},
        malformed_case{"ExponentAsAString",
                       edited(good(), "\"exponent\":31", "\"exponent\":\"31\""),
                       "\"exponent\" is not a whole number from 2 to 4294967295"},
        malformed_case{"FractionalCandidates",
                       edited(good(), "\"candidates\":42", "\"candidates\":4.2"),
                       "\"candidates\" is not a whole number from 0 to 18446744073709551615"},
        malformed_case{"NegativeCandidates",
                       edited(good(), "\"candidates\":42", "\"candidates\":-42"),
                       "\"candidates\" is not a whole number from 0 to 18446744073709551615"},
        malformed_case{
            "SieveLimitTooSmall", edited(good(), "\"sieve_limit\":1048576", "\"sieve_limit\":11"),
            "\"sieve_limit\" is not a whole number from 13 to " + std::to_string(max_sieve_limit)},
        malformed_case{"FactorOutsideItsRange", edited(good(), "\"160\"", "\"200\""),
                       "factor 200 is outside the record's range [100, 200)"},
        malformed_case{"FactorsOutOfOrder",
                       edited(good(), "[\"153\",\"160\"]", "[\"160\",\"153\"]"),
                       "factor 153 is not above the one before it"},
        malformed_case{"FactorTwice", edited(good(), "[\"153\",\"160\"]", "[\"153\",\"153\"]"),
                       "factor 153 is not above the one before it"},
        malformed_case{"FactorTwoModFour", edited(good(), "\"153\"", "\"154\""),
                       "factor 154 is 2 mod 4: the k of a factor is 0 or 1 mod 4"},
        malformed_case{"FactorThreeModFour", edited(good(), "\"160\"", "\"163\""),
                       "factor 163 is 3 mod 4: the k of a factor is 0 or 1 mod 4"},
        malformed_case{"FactorsNotAnArray", edited(good(), "[\"153\",\"160\"]", "\"153\""),
                       "\"factors\" is not an array of strings"},
        malformed_case{"FieldTwice",
                       edited(good(), "\"exponent\":31", "\"exponent\":31,\"exponent\":31"),
                       "field \"exponent\" appears twice"},
        malformed_case{"UnknownField",
                       edited(good(), "\"exponent\":31", "\"exponent\":31,\"part\":\"1/4\""),
                       "unknown field \"part\""},
        malformed_case{"KeyWithoutQuotes", edited(good(), "\"exponent\"", "exponent"),
                       "column 2: expected a field name"},
        malformed_case{"TrailingComma", edited(good(), "Z\"}", "Z\",}"),
                       "column 211: expected a field name"},
        malformed_case{"BadEscape", edited(good(), "\"ifma\"", "\"if\\ma\""),
                       "column 144: bad escape in a string"},
        malformed_case{"UnpairedSurrogate", edited(good(), "\"ifma\"", "\"\\ud800ifma\""),
                       "column 148: unpaired surrogate in \\u escape"},
        malformed_case{"ControlCharacter", edited(good(), "\"ifma\"", "\"if\tma\""),
                       "column 144: control character in a string"},
        malformed_case{"NulByte", edited(good(), "\"ifma\"", std::string("\"if\0ma\"", 7)),
                       "column 144: control character in a string"},
        malformed_case{"NotATime", edited(good(), "2026-12-18T20:26:51Z", "2026-12-18 20:26:51"),
                       "\"finished\" is not a UTC time YYYY-MM-DDTHH:MM:SSZ"},
        malformed_case{"NegativeSeconds", edited(good(), "\"seconds\":9.360", "\"seconds\":-9.360"),
                       "\"seconds\" is not a number of seconds"},
        malformed_case{"BadNumber", edited(good(), "\"seconds\":9.360", "\"seconds\":9."),
                       "column 173: expected a digit"},
        malformed_case{"BareWord", edited(good(), "\"seconds\":9.360", "\"seconds\":null"),
                       "column 171: expected a string, a number or an array of strings"}));

// The finished time must name a real moment: months of their length, leap years of the
// Gregorian calendar, no hour 24, and no leap second (the writer formats a POSIX time).
TEST(CoverageParser, FinishedIsARealUtcTime) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"2026-12-18T20:26:51Z", true},  {"1970-01-01T00:00:00Z", true},
      {"2026-12-31T23:59:59Z", true},  {"2024-02-29T12:00:00Z", true},
      {"2000-02-29T12:00:00Z", true},  {"2026-04-30T00:00:00Z", true},
      {"9999-99-99T99:99:99Z", false}, {"2026-00-10T00:00:00Z", false},
      {"2026-13-10T00:00:00Z", false}, {"2026-01-00T00:00:00Z", false},
      {"2026-01-32T00:00:00Z", false}, {"2026-04-31T00:00:00Z", false},
      {"2026-02-29T00:00:00Z", false}, {"1900-02-29T00:00:00Z", false},
      {"2024-02-30T00:00:00Z", false}, {"2026-12-18T24:00:00Z", false},
      {"2026-12-18T23:60:00Z", false}, {"2026-12-31T23:59:60Z", false},
  };
  for (const auto& [time, real] : cases) {
    std::string reason;
    const auto r = parse_result_record(edited(good(), "2026-12-18T20:26:51Z", time), reason);
    EXPECT_EQ(r.has_value(), real) << time;
    if (!real) {
      EXPECT_EQ(reason, "\"finished\" is not a UTC time YYYY-MM-DDTHH:MM:SSZ") << time;
    }
  }
}

// JSON that the writer does not make but that says the same thing: whitespace between the
// tokens, fields in another order, escapes, a CR before the line feed.
TEST(CoverageParser, ReadsAnyJsonSpellingOfARecord) {
  const std::string base = good();
  const std::vector<std::string> variants = {
      base,
      base + "\r",
      "  {\"exponent\" : 31 ,\t\"k_min\": \"100\", \"k_max\":\"200\", \"sieve_limit\":1048576, "
      "\"candidates\":42, \"factors\": [ \"153\" , \"160\" ], \"program\":\"dmcheck 0.1.0\", "
      "\"engine\":\"ifma\", \"threads\":16, \"seconds\":9.36e0, "
      "\"finished\":\"2026-12-18T20:26:51Z\" }  ",
      "{\"finished\":\"2026-12-18T20:26:51Z\",\"factors\":[\"153\",\"160\"],\"seconds\":0,"
      "\"threads\":1,\"engine\":\"\\u0069\\/fma \\ud83d\\ude00\",\"program\":\"\\\"x\\\\\","
      "\"candidates\":42,\"sieve_limit\":1048576,\"k_max\":\"200\",\"k_min\":\"100\","
      "\"exponent\":31}",
  };
  for (const std::string& line : variants) {
    std::string reason;
    const auto r = parse_result_record(line, reason);
    ASSERT_TRUE(r.has_value()) << line << ": " << reason;
    EXPECT_EQ(r->n, 31u);
    EXPECT_EQ(r->k_begin, 100u);
    EXPECT_TRUE(r->k_end == 200);
    EXPECT_EQ(r->sieve_limit, 1048576u);
    EXPECT_EQ(r->candidates, 42u);
    EXPECT_EQ(r->factors, (std::vector<std::uint64_t>{153, 160}));
  }
}

// Whatever the writer puts in a record reads back: random values up to the fields' limits,
// a version with quotes and backslashes in it.
TEST(CoverageParser, ReadsBackEveryRecordTheSearchWrites) {
  std::mt19937_64 random(20261218);
  for (int trial = 0; trial < 2000; ++trial) {
    result_record r{};
    r.n = trial % 3 == 0 ? 4294967295u : static_cast<std::uint32_t>(2 + random() % 100000);
    r.k_begin = trial % 5 == 0 ? 0 : random() >> (random() % 64);
    const k_bound room = two_to_64 - r.k_begin;
    r.k_end = trial % 7 == 0 ? two_to_64 : r.k_begin + 1 + (random() % room);
    std::set<std::uint64_t> factors;
    const int finds = static_cast<int>(random() % 4);
    for (int i = 0; i < finds; ++i) {
      const std::uint64_t k =
          r.k_begin + static_cast<std::uint64_t>(random() % (r.k_end - r.k_begin));
      if (k % 4 < 2) factors.insert(k);  // no other k can be a factor's
    }
    r.factors.assign(factors.begin(), factors.end());
    r.sieve_limit = min_sieve_limit + random() % (max_sieve_limit - min_sieve_limit + 1);
    r.candidates = trial % 11 == 0 ? UINT64_MAX : random();
    r.program = trial % 2 == 0 ? "dmcheck 0.1.0" : "dmcheck 0.1.0 \"dev\\build\"";
    r.engine = "reference";
    r.threads = static_cast<unsigned>(1 + random() % 1024);
    r.seconds = static_cast<double>(random() % 10000000) / 1000;
    r.finished_unix_seconds = static_cast<std::int64_t>(random() % 4102444800);
    std::string line = record_line(r);
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    std::string reason;
    const auto read = parse_result_record(line, reason);
    ASSERT_TRUE(read.has_value()) << line << ": " << reason;
    EXPECT_EQ(read->n, r.n);
    EXPECT_EQ(read->k_begin, r.k_begin);
    EXPECT_TRUE(read->k_end == r.k_end) << line;
    EXPECT_EQ(read->sieve_limit, r.sieve_limit);
    EXPECT_EQ(read->candidates, r.candidates);
    EXPECT_EQ(read->factors, r.factors);
    // The run's fields too: the time back from the writer's gmtime, the seconds (whole
    // milliseconds here) back from its three decimals.
    EXPECT_EQ(read->program, r.program);
    EXPECT_EQ(read->engine, r.engine);
    EXPECT_EQ(read->threads, r.threads);
    EXPECT_EQ(read->seconds, r.seconds) << line;
    EXPECT_EQ(read->finished_unix_seconds, r.finished_unix_seconds) << line;
  }
}

TEST(CoverageFiles, UnreadableFileIsAFailureNamingIt) {
  testing::in_scratch_dir dir;
  testing::write_file("a.jsonl", record(31, 0, 100));
  std::filesystem::create_directory("results");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing.jsonl", "cannot read 'missing.jsonl': No such file or directory"},
      {"results", "cannot read 'results': Is a directory"},
  };
  for (const auto& [name, message] : cases) {
    try {
      run_check(31, 0, 100, {"a.jsonl", name});
      ADD_FAILURE() << name << " was read";
    } catch (const failure& error) {
      EXPECT_EQ(error.status(), exit_failure);
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
}

TEST(CoverageFiles, DashIsStandardInput) {
  testing::in_scratch_dir dir;
  testing::write_file("a.jsonl", record(19, 0, 50));
  testing::write_file("piped", record(19, 50, 100, {60}) + "oops\n");
  ASSERT_NE(std::freopen("piped", "r", stdin), nullptr);
  const report_result result = run_check(19, 0, 100, {"a.jsonl", "-"});
  EXPECT_EQ(result.text,
            "-:2: not a result record: not a JSON object\n"
            "factor: 2*60*(2^19-1)+1\n"
            "candidates: 2000 tested in 2 records\n"
            "note: 2 records carry no witnesses and cannot be verified\n"
            "NOT covered: 0 gaps, 0 overlaps, 1 malformed line\n");
  EXPECT_EQ(result.status, exit_bad_input);
}

// A file given again under another name (a path, a hard link, a symbolic link) or the same
// one, and standard input given twice or fed from a file also given: each is read once.
TEST(CoverageFiles, SameFileGivenTwiceIsReadOnce) {
  testing::in_scratch_dir dir;
  testing::write_file("a.jsonl", record(31, 0, 50, {}, 5) + record(31, 50, 100, {}, 6));
  testing::write_file("b.jsonl", record(31, 100, 200, {}, 7));
  std::filesystem::create_hard_link("a.jsonl", "link.jsonl");
  std::filesystem::create_symlink("a.jsonl", "symlink.jsonl");
  const report_result files = run_check(
      31, 0, 200, {"a.jsonl", "./a.jsonl", "b.jsonl", "link.jsonl", "a.jsonl", "symlink.jsonl"});
  EXPECT_EQ(files.text,
            "note: './a.jsonl' is the same file as 'a.jsonl'; read once\n"
            "note: 'link.jsonl' is the same file as 'a.jsonl'; read once\n"
            "note: 'a.jsonl' is given twice; read once\n"
            "note: 'symlink.jsonl' is the same file as 'a.jsonl'; read once\n"
            "candidates: 18 tested in 3 records\n"
            "note: 3 records carry no witnesses and cannot be verified\n"
            "covered: [0, 200) exactly once, 0 factors\n");
  EXPECT_EQ(files.status, exit_complete);

  ASSERT_NE(std::freopen("b.jsonl", "r", stdin), nullptr);
  const report_result piped = run_check(31, 0, 200, {"-", "a.jsonl", "-", "b.jsonl"});
  EXPECT_EQ(piped.text,
            "note: '-' is given twice; read once\n"
            "note: 'b.jsonl' is the same file as '-'; read once\n"
            "candidates: 18 tested in 3 records\n"
            "note: 3 records carry no witnesses and cannot be verified\n"
            "covered: [0, 200) exactly once, 0 factors\n");
  EXPECT_EQ(piped.status, exit_complete);
}

// Writes content into a FIFO once a reader has it open, from a thread of its own; gives up
// when no reader comes before the object ends, so that a test never hangs on it.
class fifo_writer {
 public:
  fifo_writer(std::filesystem::path fifo, std::string content)
      : thread_([this, fifo = std::move(fifo), content = std::move(content)] {
          // Opening for writing without blocking fails (ENXIO) until a reader is there.
          int fd = -1;
          while (!stop_ && (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          if (fd < 0) return;
          ::fcntl(fd, F_SETFL, 0);
          for (std::size_t done = 0; done < content.size();) {
            const ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
            if (wrote <= 0) break;
            done += static_cast<std::size_t>(wrote);
          }
          ::close(fd);
        }) {}
  ~fifo_writer() {
    stop_ = true;
    thread_.join();
  }
  fifo_writer(const fifo_writer&) = delete;
  fifo_writer& operator=(const fifo_writer&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct fifo_case {
  const char* name;
  std::vector<std::string> files;
  bool stdin_from_fifo;
  std::string report;
};

void PrintTo(const fifo_case& c, std::ostream* os) {
  *os << c.name;
}

class CoverageOfAFifo : public ::testing::TestWithParam<fifo_case> {};

// A FIFO (a file that blocks on open until a writer comes) given once is read; given again,
// under any name, or as standard input and /dev/stdin, it is known before it is opened a
// second time, which would wait for a writer that never comes. The binary runs with a time
// limit, so that such a wait fails the test instead of hanging it.
TEST_P(CoverageOfAFifo, IsOpenedOnce) {
  const fifo_case& c = GetParam();
  testing::scratch_dir dir;
  ASSERT_EQ(::mkfifo((dir / "ff").c_str(), 0600), 0) << std::strerror(errno);
  std::filesystem::create_symlink("ff", dir / "link");
  fifo_writer writer(dir / "ff", record(31, 0, 40, {}, 5) + record(31, 40, 100, {}, 6));
  testing::child_io io;
  io.in = c.stdin_from_fifo ? (dir / "ff").string() : "/dev/null";
  io.out = "out.txt";
  io.err = "err.txt";
  std::vector<std::string> argv{DMCHECK_BINARY, "coverage", "31", "0", "100"};
  argv.insert(argv.end(), c.files.begin(), c.files.end());
  testing::process child(dir.path(), argv, io);
  const testing::outcome ended = child.wait(std::chrono::seconds(20));
  EXPECT_FALSE(ended.timed_out) << "blocked in a second open of the FIFO";
  EXPECT_EQ(testing::read_file(dir / "out.txt"),
            c.report +
                "candidates: 11 tested in 2 records\n"
                "note: 2 records carry no witnesses and cannot be verified\n"
                "covered: [0, 100) exactly once, 0 factors\n");
  EXPECT_EQ(testing::read_file(dir / "err.txt"), "");
  EXPECT_EQ(ended.status(), exit_complete);
}

INSTANTIATE_TEST_SUITE_P(
    Files, CoverageOfAFifo,
    ::testing::Values(fifo_case{"Once", {"ff"}, false, ""},
                      fifo_case{
                          "Twice", {"ff", "ff"}, false, "note: 'ff' is given twice; read once\n"},
                      fifo_case{"ThroughALink",
                                {"ff", "./ff", "link"},
                                false,
                                "note: './ff' is the same file as 'ff'; read once\n"
                                "note: 'link' is the same file as 'ff'; read once\n"},
                      fifo_case{"AsStandardInputAndDevStdin",
                                {"-", "/dev/stdin"},
                                true,
                                "note: '/dev/stdin' is the same file as '-'; read once\n"}),
    [](const ::testing::TestParamInfo<fifo_case>& info) { return info.param.name; });

// A line of max_record_line bytes is read as a record; one byte more, and it is a line too
// long to be one, reported without being held, and the lines after it are read.
TEST(CoverageFiles, LineLengthBound) {
  testing::in_scratch_dir dir;
  std::string padded = record(31, 0, 50, {}, 5);
  padded.pop_back();
  padded.append(max_record_line - padded.size(), ' ');
  ASSERT_EQ(padded.size(), max_record_line);
  testing::write_file("a.jsonl", padded + "\n" + record(31, 50, 100, {}, 6));
  const report_result fits = run_check(31, 0, 100, {"a.jsonl"});
  EXPECT_EQ(fits.text,
            "candidates: 11 tested in 2 records\n"
            "note: 2 records carry no witnesses and cannot be verified\n"
            "covered: [0, 100) exactly once, 0 factors\n");
  EXPECT_EQ(fits.status, exit_complete);

  testing::write_file("a.jsonl", padded + " \n" + record(31, 50, 100, {}, 6));
  const report_result too_long = run_check(31, 0, 100, {"a.jsonl"});
  EXPECT_EQ(too_long.text,
            "a.jsonl:1: not a result record: longer than 1048576 bytes\n"
            "gap: k in [0, 50) has no record\n"
            "candidates: 6 tested in 1 record\n"
            "note: 1 record carries no witnesses and cannot be verified\n"
            "NOT covered: 1 gap, 0 overlaps, 1 malformed line\n");
  EXPECT_EQ(too_long.status, exit_bad_input);
}

// k in [k_begin, k_end) with q = 2*k*M+1 dividing 2^M-1, M = 2^n-1, by GMP.
std::vector<std::uint64_t> reference_factors(std::uint32_t n, std::uint64_t k_begin,
                                             std::uint64_t k_end) {
  std::vector<std::uint64_t> found;
  mpz_t m, q, r, two;
  mpz_inits(m, q, r, two, nullptr);
  mpz_set_ui(two, 2);
  mpz_ui_pow_ui(m, 2, n);
  mpz_sub_ui(m, m, 1);
  for (std::uint64_t k = k_begin; k < k_end; ++k) {
    mpz_mul_ui(q, m, 2 * k);
    mpz_add_ui(q, q, 1);
    mpz_powm(r, two, m, q);
    if (mpz_cmp_ui(r, 1) == 0) found.push_back(k);
  }
  mpz_clears(m, q, r, two, nullptr);
  return found;
}

// Every k of a range that can be a factor's (0 or 1 mod 4) claimed as one, a record each, at
// exponents whose MM(n) has several small factors: exactly those that GMP finds are reported
// as factors, every other claim as a record that is none, its k left uncovered.
TEST(CoverageFactors, ConfirmedAsGmpFinds) {
  constexpr std::uint64_t k_end = 2500;
  for (const std::uint32_t n : {4u, 11u, 12u, 15u}) {
    testing::in_scratch_dir dir;
    std::string file;
    for (std::uint64_t k = 0; k < k_end; ++k) {
      file += k % 4 < 2 ? record(n, k, k + 1, {k}) : record(n, k, k + 1);
    }
    testing::write_file("a.jsonl", file);
    const auto factors = reference_factors(n, 0, k_end);
    ASSERT_GE(factors.size(), 2u) << n;
    std::string expected_false, expected_factors;
    std::size_t bad = 0, gaps = 0;
    bool after_bad = false;
    for (std::uint64_t k = 0; k < k_end; ++k) {
      const bool good_record = k % 4 > 1 || std::binary_search(factors.begin(), factors.end(), k);
      if (!good_record && !after_bad) ++gaps;
      after_bad = !good_record;
      if (good_record) continue;
      ++bad;
      expected_false += "a.jsonl:" + std::to_string(k + 1) + ": not a result record: 2*" +
                        std::to_string(k) + "*(2^" + std::to_string(n) +
                        "-1)+1 does not divide 2^(2^" + std::to_string(n) + "-1)-1\n";
    }
    for (std::uint64_t k : factors) {
      expected_factors += "factor: 2*" + std::to_string(k) + "*(2^" + std::to_string(n) + "-1)+1\n";
    }
    const report_result result = run_check(n, 0, k_end, {"a.jsonl"});
    std::string found_false, found_factors;
    std::size_t at = 0;
    while (at < result.text.size()) {
      const std::size_t end = result.text.find('\n', at) + 1;
      const std::string line = result.text.substr(at, end - at);
      if (line.find(": not a result record: ") != std::string::npos) found_false += line;
      if (line.starts_with("factor: ")) found_factors += line;
      at = end;
    }
    EXPECT_EQ(found_false, expected_false) << n;
    EXPECT_EQ(found_factors, expected_factors) << n;
    EXPECT_TRUE(result.text.ends_with("NOT covered: " + std::to_string(gaps) +
                                      " gaps, 0 overlaps, " + std::to_string(bad) +
                                      " malformed lines\n"))
        << result.text;
    EXPECT_EQ(result.status, exit_bad_input);
  }
}

// Records written by real searches: the parts of a range run on two hosts, one part run
// twice (the second time with the reference engine, whose witnesses differ, and by another
// user), are covered exactly once and hold the factors that GMP finds and the candidates of one
// whole run; without the second host's parts, exactly their ranges are gaps. The names go from
// the command line (host1) and the environment (host2) into the records and the report, which
// sums each user's candidates; a run told to record no names leaves none in its record.
TEST(CoverageOfSearches, PartsFromTwoHostsCoverTheRange) {
  const std::string binary = DMCHECK_BINARY;
  testing::in_scratch_dir dir;
  const auto search = [&](const std::string& host, const std::string& part,
                          const std::vector<std::string>& environment,
                          const std::vector<std::string>& names, const char* engine = "auto") {
    std::filesystem::create_directories(host);
    std::vector<std::string> args = {"-u", "DMCHECK_USER", "-u", "DMCHECK_COMPUTER"};
    args.insert(args.end(), environment.begin(), environment.end());
    args.insert(args.end(),
                {binary, "search", "17", "1", "300000", "-q", "-t", "2", "--engine", engine});
    args.insert(args.end(), names.begin(), names.end());
    if (!part.empty()) args.insert(args.end(), {"--part", part});
    const auto result = testing::run_in(std::filesystem::absolute(host), "/usr/bin/env", args);
    ASSERT_EQ(result.status, 0) << result.err;
  };
  const std::vector<std::string> alice = {"--user", "alice", "--computer", "host1"};
  for (const char* part : {"1/4", "3/4"}) search("host1", part, {}, alice);
  const std::vector<std::string> bob = {"DMCHECK_USER=bob", "DMCHECK_COMPUTER=host2"};
  for (const char* part : {"2/4", "4/4"}) search("host2", part, bob, {});
  search("host2", "2/4", bob, {"--user", "carol"}, "reference");
  search("whole", "", bob, {"--user", "", "--computer", ""});
  std::string whole_line = testing::read_file("whole/dm_results.jsonl");
  ASSERT_TRUE(whole_line.ends_with("\n"));
  whole_line.pop_back();
  EXPECT_EQ(whole_line.find("\"user\""), std::string::npos) << whole_line;
  EXPECT_EQ(whole_line.find("\"computer\""), std::string::npos) << whole_line;
  std::string reason;
  const auto whole = parse_result_record(whole_line, reason);
  ASSERT_TRUE(whole.has_value()) << reason;
  const auto factors = reference_factors(17, 1, 300000);
  ASSERT_EQ(factors, whole->factors);  // k = 884 and 245273
  const std::string host1 = "host1/dm_results.jsonl";
  const std::string host2 = "host2/dm_results.jsonl";
  const auto records_of = [&](const std::string& file) {
    std::vector<result_record> records;
    const std::string text = testing::read_file(file);
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      records.push_back(parse_result_record(text.substr(at, end - at), reason).value());
    }
    return records;
  };
  const std::vector<result_record> of_host1 = records_of(host1), of_host2 = records_of(host2);
  ASSERT_EQ(of_host1.size(), 2u);
  ASSERT_EQ(of_host2.size(), 3u);
  EXPECT_NE(of_host2[0].witnesses, of_host2[2].witnesses);
  EXPECT_EQ(of_host1[1].names, (searcher_names{"alice", "host1"}));
  EXPECT_EQ(of_host2[1].names, (searcher_names{"bob", "host2"}));
  EXPECT_EQ(of_host2[2].names, (searcher_names{"carol", "host2"}));
  // By hand: each user's own records, the copy counted once, as the first copy's user's.
  const std::uint64_t alice_candidates = of_host1[0].candidates + of_host1[1].candidates;
  const std::uint64_t bob_candidates = of_host2[0].candidates + of_host2[1].candidates;
  ASSERT_EQ(alice_candidates + bob_candidates, whole->candidates);
  const std::string alice_count = std::to_string(alice_candidates);
  const std::string bob_count = std::to_string(bob_candidates);
  const std::size_t width = std::max(alice_count.size(), bob_count.size());

  std::string expected =
      "duplicate: k in [75000, 150000) is recorded 2 times with the same "
      "result: host2/dm_results.jsonl:1, host2/dm_results.jsonl:3 (harmless); names: "
      "host2/dm_results.jsonl:1 (user \"bob\", computer \"host2\"), host2/dm_results.jsonl:3 "
      "(user \"carol\", computer \"host2\")\n";
  for (std::uint64_t k : factors) expected += "factor: 2*" + std::to_string(k) + "*(2^17-1)+1\n";
  expected += "candidates: " + std::to_string(whole->candidates) + " tested in 4 records\n" +
              "candidates by user:\n" + "  \"alice\"  " +
              std::string(width - alice_count.size(), ' ') + alice_count + " in 2 records\n" +
              "  \"bob\"    " + std::string(width - bob_count.size(), ' ') + bob_count +
              " in 2 records\n" + "covered: [1, 300000) exactly once, " +
              std::to_string(factors.size()) + " factors\n";
  const report_result both = run_check(17, 1, 300000, {host2, host1});
  EXPECT_EQ(both.text, expected);
  EXPECT_EQ(both.status, exit_complete);

  const report_result one = run_check(17, 1, 300000, {host1});
  const std::string named_1 = "host1/dm_results.jsonl:1 (user \"alice\", computer \"host1\")";
  const std::string named_2 = "host1/dm_results.jsonl:2 (user \"alice\", computer \"host1\")";
  EXPECT_TRUE(one.text.starts_with("gap: k in [75000, 150000) has no record; between " + named_1 +
                                   " and " + named_2 + "\ngap: k in [225000, 300000) has no " +
                                   "record; after " + named_2 + "\n"))
      << one.text;
  EXPECT_TRUE(one.text.ends_with("NOT covered: 2 gaps, 0 overlaps\n")) << one.text;
  EXPECT_EQ(one.status, exit_failure);
}

// Random sets of records over a short range, checked against the records covering each k
// one by one: a gap is a longest run of k covered by none, an overlap a longest run covered
// by the same two or more.
TEST(CoverageSweep, GapsAndOverlapsMatchACountAtEveryK) {
  std::mt19937_64 random(4620);
  for (int trial = 0; trial < 300; ++trial) {
    testing::in_scratch_dir dir;
    const std::uint64_t k_min = random() % 10;
    const std::uint64_t k_max = k_min + 1 + random() % 40;
    const int count = static_cast<int>(random() % 6);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    std::vector<std::string> where;
    std::string files[2];
    int lines[2] = {0, 0};
    for (int i = 0; i < count; ++i) {
      const std::uint64_t a = random() % 55;
      const std::uint64_t b = a + 1 + random() % 20;
      const int file = static_cast<int>(random() % 2);
      // Distinct candidate counts: no two records are duplicates.
      files[file] += record(31, a, b, {}, 100 + static_cast<std::uint64_t>(i));
      ranges.emplace_back(a, b);
      where.push_back((file == 0 ? "a.jsonl:" : "b.jsonl:") + std::to_string(++lines[file]));
    }
    testing::write_file("a.jsonl", files[0]);
    testing::write_file("b.jsonl", files[1]);

    std::string expected;
    int gaps = 0, overlaps = 0;
    std::vector<std::size_t> run_set;
    std::uint64_t run_begin = k_min;
    const auto close_run = [&](std::uint64_t end) {
      if (run_set.empty()) {
        ++gaps;
        expected += "gap: k in [" + std::to_string(run_begin) + ", " + std::to_string(end) +
                    ") has no record\n";
      } else if (run_set.size() > 1) {
        ++overlaps;
        std::vector<std::string> names;
        for (std::size_t i : run_set) names.push_back(where[i]);
        std::sort(names.begin(), names.end());
        expected += "overlap: k in [" + std::to_string(run_begin) + ", " + std::to_string(end) +
                    ") is covered by " + std::to_string(names.size()) + " records: ";
        for (std::size_t i = 0; i < names.size(); ++i) {
          expected += (i > 0 ? ", " : "") + names[i];
        }
        expected += "\n";
      }
    };
    for (std::uint64_t k = k_min; k < k_max; ++k) {
      std::vector<std::size_t> set;
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (ranges[i].first <= k && k < ranges[i].second) set.push_back(i);
      }
      if (k > k_min && set != run_set) {
        close_run(k);
        run_begin = k;
      }
      run_set = set;
    }
    close_run(k_max);

    const report_result result = run_check(31, k_min, k_max, {"a.jsonl", "b.jsonl"});
    // The lines of gaps and overlaps, in ascending k, are the reference's.
    std::string found;
    std::size_t at = 0;
    while (at < result.text.size()) {
      const std::size_t end = result.text.find('\n', at) + 1;
      const std::string line = result.text.substr(at, end - at);
      if (line.starts_with("gap: ") || line.starts_with("overlap: ")) found += line;
      at = end;
    }
    EXPECT_EQ(found, expected) << result.text;
    const bool exact = gaps == 0 && overlaps == 0;
    EXPECT_EQ(result.status, exact ? exit_complete : exit_failure);
    const std::string verdict =
        exact ? "covered: [" + std::to_string(k_min) + ", " + std::to_string(k_max) +
                    ") exactly once, 0 factors\n"
              : "NOT covered: " + std::to_string(gaps) + (gaps == 1 ? " gap, " : " gaps, ") +
                    std::to_string(overlaps) + (overlaps == 1 ? " overlap\n" : " overlaps\n");
    EXPECT_TRUE(result.text.ends_with(verdict)) << result.text;
  }
}

// Random records, up to 9 deep, over the factors of MM(12) below 30000 (from GMP), each
// claiming a random part of the true factors in its range: every overlap and every factor
// some of its records miss is reported as the records over each stretch, counted from their
// ranges, say, naming the first five of each list in file order and counting the others.
TEST(CoverageSweep, DeepOverlapsAndDifferencesMatchTheRecordsOverEachStretch) {
  const std::vector<std::uint64_t> factors = reference_factors(12, 0, 30000);
  ASSERT_EQ(factors.size(), 5u);  // 1, 1796, 4941, 9852, 22269
  std::vector<std::uint64_t> places = {0, 30000, 500, 12000};
  for (std::uint64_t k : factors) places.insert(places.end(), {k, k + 1});
  std::mt19937_64 random(20270104);
  for (int trial = 0; trial < 200; ++trial) {
    testing::in_scratch_dir dir;
    struct claim {
      std::uint64_t begin, end;
      std::vector<std::uint64_t> factors;
      std::string where;
    };
    std::vector<claim> claims;
    std::string files[2];
    int lines[2] = {0, 0};
    const int count = 2 + static_cast<int>(random() % 8);
    for (int i = 0; i < count; ++i) {
      std::uint64_t a = places[random() % places.size()], b = places[random() % places.size()];
      if (a == b) continue;
      if (a > b) std::swap(a, b);
      claim c{a, b, {}, ""};
      for (std::uint64_t k : factors) {
        if (k >= a && k < b && random() % 3 != 0) c.factors.push_back(k);
      }
      const int file = static_cast<int>(random() % 2);
      files[file] += record(12, a, b, c.factors, 100 + static_cast<std::uint64_t>(i));
      c.where = (file == 0 ? "a.jsonl:" : "b.jsonl:") + std::to_string(++lines[file]);
      claims.push_back(std::move(c));
    }
    testing::write_file("a.jsonl", files[0]);
    testing::write_file("b.jsonl", files[1]);
    // File order: a.jsonl's lines, then b.jsonl's.
    const auto in_file_order = [](std::vector<std::string> where) {
      std::sort(where.begin(), where.end(), [](const std::string& x, const std::string& y) {
        const auto line = [](const std::string& w) { return std::stoi(w.substr(8)); };
        return std::pair(x[0], line(x)) < std::pair(y[0], line(y));
      });
      return where;
    };
    const auto first_five = [](const std::vector<std::string>& where) {
      std::string text;
      for (std::size_t i = 0; i < where.size() && i < 5; ++i) text += (i ? ", " : "") + where[i];
      if (where.size() > 5) text += " and " + std::to_string(where.size() - 5) + " more";
      return text;
    };
    std::vector<std::uint64_t> cuts = places;
    std::sort(cuts.begin(), cuts.end());
    std::string expected;
    std::vector<std::size_t> run_set;
    std::uint64_t run_begin = 0;
    const auto close_run = [&](std::uint64_t end) {
      if (run_set.size() < 2) return;
      std::vector<std::string> where;
      for (std::size_t i : run_set) where.push_back(claims[i].where);
      expected += "overlap: k in [" + std::to_string(run_begin) + ", " + std::to_string(end) +
                  ") is covered by " + std::to_string(where.size()) +
                  " records: " + first_five(in_file_order(where)) + "\n";
      for (std::uint64_t k : factors) {
        if (k < run_begin || k >= end) continue;
        std::vector<std::string> with, without;
        for (std::size_t i : run_set) {
          const auto& f = claims[i].factors;
          (std::find(f.begin(), f.end(), k) != f.end() ? with : without).push_back(claims[i].where);
        }
        if (with.empty() || without.empty()) continue;
        expected += "  the records differ: k = " + std::to_string(k) + " is a factor in " +
                    first_five(in_file_order(with)) + " but not in " +
                    first_five(in_file_order(without)) + "\n";
      }
    };
    // The records over each stretch between two neighbouring places, stretches with the same
    // records joined.
    for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
      if (cuts[c] == cuts[c + 1]) continue;
      std::vector<std::size_t> set;
      for (std::size_t i = 0; i < claims.size(); ++i) {
        if (claims[i].begin <= cuts[c] && cuts[c] < claims[i].end) set.push_back(i);
      }
      if (c > 0 && set != run_set) {
        close_run(cuts[c]);
        run_begin = cuts[c];
      }
      run_set = set;
    }
    close_run(30000);

    const report_result result = run_check(12, 0, 30000, {"a.jsonl", "b.jsonl"});
    std::string found;
    std::size_t at = 0;
    while (at < result.text.size()) {
      const std::size_t end = result.text.find('\n', at) + 1;
      const std::string line = result.text.substr(at, end - at);
      if (line.starts_with("overlap: ") || line.starts_with("  the records differ: ")) {
        found += line;
      }
      at = end;
    }
    EXPECT_EQ(found, expected) << "trial " << trial << "\n" << result.text;
  }
}

// A sanitizer's shadow memory does not fit in a limit of the address space.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool address_space_is_limitable = false;
#else
constexpr bool address_space_is_limitable = true;
#endif

// dmcheck coverage run by bash under ulimit settings, in dir.
testing::run_result coverage_under(const std::string& limits, const std::filesystem::path& dir,
                                   const std::vector<std::string>& args) {
  std::vector<std::string> argv{"-c", limits + " && exec \"$0\" coverage \"$@\"", DMCHECK_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::run_in(dir, "/bin/bash", argv);
}

// A 300 MiB line (of NUL bytes, a sparse file) between two records, read under a limit of the
// address space that a whole line held in memory would not fit into: the line is reported,
// the record after it is read.
TEST(CoverageFiles, LongLineUnderAMemoryLimit) {
  testing::scratch_dir dir;
  const auto path = dir / "f.jsonl";
  testing::write_file(path, record(31, 1, 100000, {68745}));
  std::filesystem::resize_file(path, std::filesystem::file_size(path) + (std::size_t{300} << 20));
  std::ofstream(path, std::ios::binary | std::ios::app) << "\n"
                                                        << record(31, 68000, 69000, {68745});
  const auto result = coverage_under(address_space_is_limitable ? "ulimit -v 400000" : "true",
                                     dir.path(), {"31", "1", "100000", "f.jsonl"});
  EXPECT_EQ(result.out,
            "f.jsonl:2: not a result record: longer than 1048576 bytes\n"
            "overlap: k in [68000, 69000) is covered by 2 records: f.jsonl:1, f.jsonl:3\n"
            "factor: 2*68745*(2^31-1)+1\n"
            "candidates: 2000 tested in 2 records\n"
            "note: 2 records carry no witnesses and cannot be verified\n"
            "NOT covered: 0 gaps, 1 overlap, 1 malformed line\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, exit_bad_input);
}

// Records [i, i + 20000) for i below 20000, each reaching one k past the one before it: 39999
// spans, the deepest covered by every record. Each is reported once, with its count and its
// first records in file order, under a limit of the address space and of the report's size
// that a report naming every covering record at every span (20.7 GB, and 3.1 GB of memory to
// make it) would break.
TEST(CoverageFiles, StaggeredRecordsGiveAReportLinearInThem) {
  constexpr std::uint64_t count = 20000;
  testing::scratch_dir dir;
  std::string records;
  for (std::uint64_t i = 0; i < count; ++i) records += record(31, i, i + count, {}, i);
  testing::write_file(dir / "s.jsonl", records);
  const std::string limits =
      address_space_is_limitable ? "ulimit -v 400000 && ulimit -f 16384" : "ulimit -f 16384";
  const auto result = testing::run_in(
      dir.path(), "/bin/bash",
      {"-c", limits + " && exec \"$0\" coverage 31 0 39999 s.jsonl > report.txt", DMCHECK_BINARY});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, exit_failure);
  // At k the records i from max(0, k - count + 1) to min(k, count - 1) are there, in line i + 1.
  std::string expected;
  for (std::uint64_t k = 0; k + 1 < 2 * count; ++k) {
    const std::uint64_t first = k < count ? 0 : k - count + 1;
    const std::uint64_t last = std::min(k, count - 1);
    const std::uint64_t covering = last - first + 1;
    if (covering == 1) continue;
    expected += "overlap: k in [" + std::to_string(k) + ", " + std::to_string(k + 1) +
                ") is covered by " + std::to_string(covering) + " records: ";
    for (std::uint64_t i = first; i <= last && i < first + 5; ++i) {
      expected += (i > first ? ", s.jsonl:" : "s.jsonl:") + std::to_string(i + 1);
    }
    if (covering > 5) expected += " and " + std::to_string(covering - 5) + " more";
    expected += "\n";
  }
  expected += "candidates: " + std::to_string(count * (count - 1) / 2) +
              " tested in 20000 records\n"
              "note: 20000 records carry no witnesses and cannot be verified\n"
              "NOT covered: 0 gaps, 39997 overlaps\n";
  const std::string report = testing::read_file(dir / "report.txt");
  EXPECT_LT(report.size(), 200 * 2 * count);
  EXPECT_TRUE(report == expected) << report.substr(0, 2000);
}

// /dev/zero is one line that never ends: the check gives up on it after max_skipped_line
// bytes (well within a limit of CPU time), in bounded memory, and says so.
TEST(CoverageFiles, LineThatNeverEnds) {
  testing::scratch_dir dir;
  const auto result = coverage_under(
      address_space_is_limitable ? "ulimit -t 30 && ulimit -v 400000" : "ulimit -t 30", dir.path(),
      {"31", "1", "100", "/dev/zero"});
  EXPECT_EQ(result.out,
            "/dev/zero:1: not a result record: no line feed in the first 1073741824 bytes; the "
            "rest of '/dev/zero' is not read\n"
            "gap: k in [1, 100) has no record\n"
            "candidates: 0 tested in 0 records\n"
            "NOT covered: 1 gap, 0 overlaps, 1 malformed line\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, exit_bad_input);
}

// A factor whose confirmation would take gigabytes (n = 2^32 - 1) or more than the budget is
// not confirmed: the record is reported and does not count, in bounded time and memory.
// At n = 26002, k = 1 is a factor: q = 2^26003 - 1 divides 2^M - 1 as the prime 26003
// divides M = 2^26002 - 1 (Fermat), confirmed within the default budget and refused within
// one second.
TEST(CoverageFiles, CostlyFactorsAreRefusedUnconfirmed) {
  struct costly_case {
    std::string n;
    std::vector<std::string> options;
    std::string first_line;  // a shape (text_shape.hpp); "" for the confirmed factor
  };
  const std::vector<costly_case> cases{
      {"4294967295",
       {},
       "c.jsonl:1: too costly to confirm its factors: about {n} MiB of memory (bound 1024 MiB)"},
      {"4294967295",
       {"--max-seconds", "1000000000"},
       "c.jsonl:1: too costly to confirm its factors: about {n} MiB of memory (bound 1024 MiB)"},
      {"26002",
       {"--max-seconds=1"},
       "c.jsonl:1: too costly to confirm its factors: about {decimal} s (budget 1 s; "
       "--max-seconds raises it)"},
      {"26002", {}, ""}};
  for (const costly_case& c : cases) {
    testing::scratch_dir dir;
    testing::write_file(dir / "c.jsonl",
                        record(static_cast<std::uint32_t>(std::stoul(c.n)), 1, 2, {1}, 1));
    std::vector<std::string> args{c.n, "1", "2", "c.jsonl"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto result = coverage_under(
        address_space_is_limitable ? "ulimit -t 20 && ulimit -v 400000" : "ulimit -t 20",
        dir.path(), args);
    if (c.first_line.empty()) {
      EXPECT_EQ(result.out,
                "factor: 2*1*(2^26002-1)+1\ncandidates: 1 tested in 1 record\n"
                "note: 1 record carries no witnesses and cannot be verified\n"
                "covered: [1, 2) exactly once, 1 factor\n");
      EXPECT_EQ(result.status, 0) << result.err;
      continue;
    }
    EXPECT_TRUE(testing::matches_shape(result.out, c.first_line +
                                                       "\ngap: k in [1, 2) has no record\n"
                                                       "candidates: 0 tested in 0 records\n"
                                                       "NOT covered: 1 gap, 0 overlaps, 1 "
                                                       "malformed line\n"))
        << c.n << ": " << result.out << result.err;
    EXPECT_EQ(result.err, "") << c.n;
    EXPECT_EQ(result.status, exit_bad_input) << c.n;
  }
}

}  // namespace
}  // namespace dmcheck
