// The coverage map's geometry against the formulas of its layout, its lanes against a count
// of the records covering each k, its XML text, and the --svg option end to end: the report
// unchanged, the file written whole, and the failures to write it named.
#include "modes/coverage_map.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/failure.hpp"
#include "records/result_record.hpp"
#include "run_binary.hpp"

namespace dmcheck {
namespace {

const std::string binary = DMCHECK_BINARY;

// x = left + (right - left) * t, t the share of the way from k_min to k_max: (k - k_min) /
// (k_max - k_min), or (log10(k + 1) - log10(k_min + 1)) / (log10(k_max + 1) - log10(k_min + 1)).
TEST(MapAxis, XOfKIsTheLayoutsFormula) {
  struct x_case {
    std::uint64_t k_min;
    k_bound k_max;
    map_scale scale;
    k_bound k;
    double x;
  };
  const double width = plot_right - plot_left;
  constexpr map_scale linear = map_scale::linear, log = map_scale::logarithmic;
  const x_case cases[] = {
      {100, 200, linear, 100, plot_left},
      {100, 200, linear, 150, plot_left + width / 2},
      {100, 200, linear, 200, plot_right},
      {100, 200, linear, 125, plot_left + width / 4},
      {100, 200, linear, 50, plot_left},    // below the range: at its start
      {100, 200, linear, 900, plot_right},  // beyond it: at its end
      // Near 2^64 a double cannot tell k from its neighbours; the distance from k_min can.
      {18446744073709550616u, two_to_64, linear, two_to_64 - 500, plot_left + width / 2},
      {18446744073709550616u, two_to_64, linear, two_to_64 - 999, plot_left + width / 1000},
      {0, 999999, log, 999, plot_left + width / 2},
      {0, 999999, log, 9, plot_left + width / 6},
      {9, 99999, log, 999, plot_left + width * 2 / 4},
      {0, two_to_64, log, 0, plot_left},
      {0, two_to_64, log, two_to_64, plot_right},
      {0, two_to_64, log, 9999999999, plot_left + width * 10 / std::log10(18446744073709551617.0)},
      // Linear over decades too: the top quarter of a range takes a quarter of the width.
      {0, 1000000, linear, 750000, plot_left + width * 3 / 4},
      {0, 999999, linear, 999, plot_left + width * 999 / 999999},
      {0, two_to_64, linear, two_to_64 / 4 * 3, plot_left + width * 3 / 4},
      {1, 60000000001u, linear, 45000000001u, plot_left + width * 3 / 4},
  };
  for (const x_case& c : cases) {
    EXPECT_NEAR(x_of(axis_for(c.k_min, c.k_max, c.scale), c.k), c.x, 1e-6)
        << to_decimal(c.k_min) << " " << to_decimal(c.k_max) << " " << to_decimal(c.k);
  }
}

// Bars in one lane never overlap, and there are exactly as many lanes as records cover the
// most covered k (fewer could not hold them).
TEST(MapLanes, AsManyAsTheDeepestOverlap) {
  std::mt19937_64 random(20261219);
  for (int trial = 0; trial < 500; ++trial) {
    std::vector<map_record> records;
    const int count = static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) {
      const k_bound begin = random() % 60;
      records.push_back({begin, begin + 1 + random() % 25, 1, "", ""});
    }
    std::sort(records.begin(), records.end(),
              [](const map_record& a, const map_record& b) { return a.begin < b.begin; });
    const std::vector<std::size_t> lanes = lanes_of(records);
    ASSERT_EQ(lanes.size(), records.size());
    std::size_t deepest = 0;
    for (k_bound k = 0; k < 90; ++k) {
      std::size_t depth = 0;
      for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].begin > k || records[i].end <= k) continue;
        ++depth;
        for (std::size_t j = 0; j < i; ++j) {
          const bool covers = records[j].begin <= k && k < records[j].end;
          EXPECT_FALSE(covers && lanes[i] == lanes[j])
              << "k " << to_decimal(k) << " trial " << trial;
        }
      }
      deepest = std::max(deepest, depth);
    }
    const std::size_t lane_count =
        lanes.empty() ? 0 : *std::max_element(lanes.begin(), lanes.end()) + 1;
    EXPECT_EQ(lane_count, deepest) << "trial " << trial;
  }
}

std::string record(std::uint64_t k_begin, std::uint64_t k_end, std::uint64_t candidates) {
  result_record r{};
  r.n = 12;
  r.k_begin = k_begin;
  r.k_end = k_end;
  r.sieve_limit = 65536;
  r.candidates = candidates;
  r.program = "dmcheck 0.1.0";
  r.engine = "scalar";
  r.threads = 2;
  r.finished_unix_seconds = 1797625602;
  return record_line(r);
}

// The texts of an SVG document's <text> elements, in order.
std::vector<std::string> texts_of(const std::string& svg) {
  std::vector<std::string> texts;
  for (std::size_t at = 0; (at = svg.find("<text ", at)) != std::string::npos;) {
    const std::size_t begin = svg.find('>', at) + 1;
    const std::size_t end = svg.find("</text>", begin);
    texts.push_back(svg.substr(begin, end - begin));
    at = end;
  }
  return texts;
}

std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = text.find(piece, at)) != std::string::npos; at += piece.size()) {
    ++count;
  }
  return count;
}

// Gaps and overlaps narrower than narrow_mark_width (a share of the range's 850 pixels) are
// listed below the legend with their k, the first max_listed_marks of them numbered, and the
// rest counted; wider ones are not; overlaps that touch are drawn and counted as one.
TEST(MapMarks, NarrowOnesAreListedWithTheirK) {
  coverage_picture picture;
  picture.n = 12;
  picture.k_min = 0;
  picture.k_max = 850000000;  // 10^6 k a pixel
  picture.verdict = "NOT covered";
  std::vector<std::string> expected;
  for (k_bound i = 0; i < 8; ++i) {  // 1 k, 2 k, ..., gaps of less than a pixel
    const k_bound begin = 10000000 + i * 50000000;
    picture.gaps.push_back({begin, begin + i + 1});
  }
  picture.gaps.push_back({500000000, 509000000});  // 9 px: narrow
  picture.gaps.push_back({600000000, 610000000});  // 10 px: wide enough
  // 4 + 5 px, touching: one mark of 9 px; then 6 px alone, and 1 k at the very end.
  picture.overlaps = {{700000000, 704000000},
                      {704000000, 709000000},
                      {800000000, 806000000},
                      {849999999, 850000000}};
  for (k_bound i = 0; i < 8; ++i) {
    const k_bound begin = 10000000 + i * 50000000;
    expected.push_back(to_decimal(i + 1) + ". gap: k in " + range_text(begin, begin + i + 1) +
                       ", " + to_decimal(i + 1) + " k");
  }
  expected.push_back("9. gap: k in [500000000, 509000000), 9000000 k");
  expected.push_back("10. overlap: k in [700000000, 709000000), 9000000 k");
  expected.push_back("and 2 more (the report lists every gap and overlap)");
  const std::string svg = coverage_svg(picture);
  const std::vector<std::string> texts = texts_of(svg);
  const auto heading = std::find(texts.begin(), texts.end(),
                                 "Too narrow to show their size (numbered under the strip):");
  ASSERT_NE(heading, texts.end()) << svg;
  EXPECT_EQ(std::vector<std::string>(heading + 1, texts.end()), expected);
  // Each numbered under the strip: 1 to 10, none of them in another's way at this spacing.
  for (int number = 1; number <= 10; ++number) {
    EXPECT_EQ(std::count(texts.begin(), heading, std::to_string(number)), 1) << number;
  }
  EXPECT_EQ(occurrences(svg, "<title>overlap: k in [700000000, 709000000)</title>"), 1u);
  EXPECT_EQ(occurrences(svg, "overlap: k in [704000000"), 0u);
}

// Each factor has its line; its k is written above the strip unless it would run into the k
// written before it (about 10 pixels across, written upwards).
TEST(MapMarks, FactorsKWrittenWhereItFits) {
  coverage_picture picture;
  picture.n = 12;
  picture.k_min = 0;
  picture.k_max = 850000;  // 1000 k a pixel
  picture.verdict = "NOT covered";
  picture.factors = {1796, 4941, 9852, 22269, 400000, 409000, 420000, 849999};
  const std::string svg = coverage_svg(picture);
  std::vector<std::string> written;
  for (std::size_t at = 0; (at = svg.find("rotate(-90)", at)) != std::string::npos;) {
    const std::size_t begin = svg.find('>', at) + 1;
    written.push_back(svg.substr(begin, svg.find('<', begin) - begin));
    at = begin;
  }
  // 1796 at x 91.8, 4941 at 94.9 and 9852 at 99.9 too close; 22269 at 112.3; 409000 9 px
  // after 400000.
  EXPECT_EQ(written, (std::vector<std::string>{"1796", "22269", "400000", "420000", "849999"}));
  EXPECT_EQ(occurrences(svg, "<title>factor: 2*"), picture.factors.size());
}

// 10^5 records of one range: 20 lanes drawn and one grey row saying how many more there are,
// in a picture of a few hundred pixels, not a lane each (2.2 million pixels tall).
TEST(MapLanes, AtMostMaxLanesAndTheRestCounted) {
  testing::scratch_dir dir;
  std::string records;
  for (std::uint64_t i = 0; i < 100000; ++i) records += record(0, 1000, i);
  testing::write_file(dir / "r.jsonl", records);
  const auto result = testing::run_in(
      dir.path(), binary, {"coverage", "12", "0", "1000", "r.jsonl", "--svg", "map.svg"});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, exit_failure);
  const std::string svg = testing::read_file(dir / "map.svg");
  const std::size_t at = svg.find(" height=\"");
  ASSERT_NE(at, std::string::npos);
  const int height = std::stoi(svg.substr(at + 9));
  EXPECT_GT(height, static_cast<int>(max_lanes * lane_pitch));
  EXPECT_LT(height, static_cast<int>((max_lanes + 12) * lane_pitch)) << height;
  EXPECT_EQ(occurrences(svg, "<title>r.jsonl:"), max_lanes);
  EXPECT_EQ(occurrences(svg, "<title>r.jsonl:20: "), 1u);
  EXPECT_EQ(occurrences(svg, "<title>r.jsonl:21: "), 0u);
  const std::vector<std::string> texts = texts_of(svg);
  EXPECT_NE(
      std::find(texts.begin(), texts.end(), "+99980 more records, not drawn in lanes of their own"),
      texts.end());
  EXPECT_LT(svg.size(), 16384u);
}

// The axis is linear unless --scale log asks for a log one, whatever the range spans; a scale
// that is neither, or one without a map, is a usage error.
TEST(CoverageMapFile, ScaleAsAsked) {
  struct scale_case {
    std::vector<std::string> options;
    int status;
    std::string axis_label;  // under the axis; "" for no map
    std::string err;
  };
  const std::string usage =
      "usage: dmcheck coverage N KMIN KMAX FILE...\n"
      "Try 'dmcheck coverage --help' for more information.\n";
  const scale_case cases[] = {
      {{"--svg", "map.svg"}, 1, "k (linear scale)", ""},
      {{"--svg", "map.svg", "--scale", "linear"}, 1, "k (linear scale)", ""},
      {{"--scale", "log", "--svg", "map.svg"}, 1, "k (log scale, of k + 1)", ""},
      {{"--svg=map.svg", "--scale=log"}, 1, "k (log scale, of k + 1)", ""},
      {{"--svg", "map.svg", "--scale", "Log"},
       2,
       "",
       "dmcheck: unknown map scale 'Log' (linear, log)\n" + usage},
      {{"--svg", "map.svg", "--scale", ""},
       2,
       "",
       "dmcheck: unknown map scale '' (linear, log)\n" + usage},
      {{"--scale", "log"},
       2,
       "",
       "dmcheck: option '--scale' is the map's: it needs --svg MAP\n" + usage},
  };
  for (const scale_case& c : cases) {
    testing::scratch_dir dir;
    testing::write_file(dir / "r.jsonl", record(1, 500000, 10) + record(600000, 10000000, 11));
    std::vector<std::string> args{"coverage", "12", "1", "10000000", "r.jsonl"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto result = testing::run_in(dir.path(), binary, args);
    const std::string what = c.options.back();
    EXPECT_EQ(result.status, c.status) << what;
    EXPECT_EQ(result.err, c.err) << what;
    EXPECT_EQ(std::filesystem::exists(dir / "map.svg"), !c.axis_label.empty()) << what;
    if (c.axis_label.empty()) continue;
    const std::vector<std::string> texts = texts_of(testing::read_file(dir / "map.svg"));
    EXPECT_NE(std::find(texts.begin(), texts.end(), c.axis_label), texts.end()) << what;
  }
}

TEST(MapText, FitForXml) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"a<b>&\"c\"'d'", "a&lt;b&gt;&amp;&quot;c&quot;&apos;d&apos;"},
      {"tab\tand\nline", "tab\tand\nline"},
      {"Zoë 日本 😀", "Zoë 日本 😀"},
      {"a\x01z", "a\xef\xbf\xbdz"},
      {std::string("nul\0", 4), "nul\xef\xbf\xbd"},
      {"\r", "\xef\xbf\xbd"},
      {"bad\xff\xfe", "bad\xef\xbf\xbd\xef\xbf\xbd"},
      {"cut\xe6\x97", "cut\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xef\xbf\xbe", "\xef\xbf\xbd"},  // U+FFFE, no XML character
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& [text, xml] : cases) EXPECT_EQ(xml_text(text), xml) << text;
}

// The report is the same with the map as without; the map is one SVG document, and the
// temporary file it was written to is gone.
TEST(CoverageMapFile, WrittenBesideAnUnchangedReport) {
  testing::scratch_dir dir;
  testing::write_file(dir / "r.jsonl",
                      record(0, 40, 10) + record(30, 60, 11) + record(70, 100, 12));
  const auto without =
      testing::run_in(dir.path(), binary, {"coverage", "12", "0", "100", "r.jsonl"});
  const auto with = testing::run_in(dir.path(), binary,
                                    {"coverage", "12", "0", "100", "r.jsonl", "--svg", "map.svg"});
  EXPECT_EQ(with.status, exit_failure);
  EXPECT_EQ(with.status, without.status);
  EXPECT_EQ(with.out, without.out);
  EXPECT_EQ(with.err, "");
  const std::string svg = testing::read_file(dir / "map.svg");
  EXPECT_TRUE(svg.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg ")) << svg;
  EXPECT_TRUE(svg.ends_with("</svg>\n"));
  EXPECT_NE(svg.find("<title>NOT covered: 1 gap, 1 overlap</title>"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "map.svg.tmp"));
}

// A map through a symbolic link replaces the link's target and keeps the link; a FIFO (or a
// device: /dev/null, /dev/stdout) takes the picture as a stream and stays what it was, where a
// rename would have replaced the node itself.
TEST(CoverageMapFile, LinksAreWrittenThroughAndFifosStreamed) {
  testing::scratch_dir dir;
  testing::write_file(dir / "r.jsonl", record(0, 100, 10));
  testing::write_file(dir / "old.svg", "old");
  std::filesystem::create_symlink("old.svg", dir / "link.svg");
  const auto linked = testing::run_in(
      dir.path(), binary, {"coverage", "12", "0", "100", "r.jsonl", "--svg", "link.svg"});
  EXPECT_EQ(linked.status, 0) << linked.err;
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.svg"));
  EXPECT_TRUE(testing::read_file(dir / "old.svg").ends_with("</svg>\n"));
  EXPECT_FALSE(std::filesystem::exists(dir / "old.svg.tmp"));

  const std::filesystem::path fifo = dir / "map.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open for reading and writing, the FIFO needs no reader thread: the picture (a few
  // KiB) waits in its buffer, and a run that replaced the FIFO leaves it empty, not hanging.
  const int held = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const auto piped = testing::run_in(
      dir.path(), binary, {"coverage", "12", "0", "100", "r.jsonl", "--svg", "map.fifo"});
  std::string streamed;
  char buffer[4096];
  for (ssize_t got; (got = ::read(held, buffer, sizeof buffer)) > 0;) {
    streamed.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(held);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(streamed, testing::read_file(dir / "old.svg"));
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_FALSE(std::filesystem::exists(dir / "map.fifo.tmp"));
}

// Through a dangling symbolic link, or a chain of links that ends nowhere, the map is made
// where the last link points and every link stays; where that is in no directory, or the
// links go round in a loop, the run fails naming the map, and the links stay as they were.
TEST(CoverageMapFile, DanglingLinksAreWrittenThrough) {
  struct link_case {
    std::vector<std::pair<std::string, std::string>> links;  // name, target
    std::string made;                                        // the file made; "" for none
    std::string err;
  };
  // Each made in a directory of its own, in, inside a scratch one.
  const link_case cases[] = {
      {{{"map.svg", "new.svg"}}, "new.svg", ""},
      {{{"map.svg", "second.svg"}, {"second.svg", "sub/new.svg"}}, "sub/new.svg", ""},
      {{{"map.svg", "../up.svg"}}, "../up.svg", ""},
      {{{"map.svg", "missing/new.svg"}},
       "",
       "dmcheck: cannot write the coverage map 'map.svg': No such file or directory\n"},
      {{{"map.svg", "other.svg"}, {"other.svg", "map.svg"}},
       "",
       "dmcheck: cannot write the coverage map 'map.svg': Too many levels of symbolic links\n"},
  };
  for (const link_case& c : cases) {
    testing::scratch_dir outer;
    const std::filesystem::path dir = outer / "in";
    std::filesystem::create_directories(dir / "sub");
    testing::write_file(dir / "r.jsonl", record(0, 100, 10));
    for (const auto& [name, target] : c.links) std::filesystem::create_symlink(target, dir / name);
    const auto result =
        testing::run_in(dir, binary, {"coverage", "12", "0", "100", "r.jsonl", "--svg", "map.svg"});
    const std::string what = c.links.front().second;
    EXPECT_EQ(result.err, c.err) << what;
    EXPECT_EQ(result.status, c.err.empty() ? 0 : 1) << what;
    for (const auto& [name, target] : c.links) {
      EXPECT_TRUE(std::filesystem::is_symlink(dir / name)) << what << ": " << name;
      EXPECT_EQ(std::filesystem::read_symlink(dir / name), target) << what;
    }
    const std::filesystem::path made = dir / c.made;
    if (!c.made.empty()) {
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(made))) << what;
      EXPECT_TRUE(testing::read_file(made).ends_with("</svg>\n")) << what;
      EXPECT_FALSE(std::filesystem::exists(made.string() + ".tmp")) << what;
    }
    std::size_t entries = 0;  // r.jsonl, sub, the links and the map made here
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      entries += entry.path().filename().string().starts_with(".std") ? 0 : 1;
    }
    const bool made_here = !c.made.empty() && c.made.find('/') == std::string::npos;
    EXPECT_EQ(entries, 2 + c.links.size() + (made_here ? 1 : 0)) << what;
  }
}

// A map that cannot be written fails the run (status 1) after the report, naming the file and
// the system's reason, and leaves nothing behind; one that would replace the records is
// refused before anything is read.
TEST(CoverageMapFile, FailuresNameTheFile) {
  struct failure_case {
    std::string map;
    int status;
    std::string err;
    bool report;
  };
  const failure_case cases[] = {
      {"missing/map.svg", 1,
       "dmcheck: cannot write the coverage map 'missing/map.svg': No such file or directory\n",
       true},
      {"taken", 1, "dmcheck: cannot write the coverage map 'taken': Is a directory\n", true},
      // Opened without blocking, as the factor log is: no reader must not hold the run.
      {"nobody.fifo", 1,
       "dmcheck: cannot write the coverage map 'nobody.fifo': it is a FIFO that no one reads\n",
       true},
      {"r.jsonl", 2,
       "dmcheck: the coverage map 'r.jsonl' would replace the records in 'r.jsonl'\n"
       "usage: dmcheck coverage N KMIN KMAX FILE...\n"
       "Try 'dmcheck coverage --help' for more information.\n",
       false},
      {"./link.jsonl", 2,
       "dmcheck: the coverage map './link.jsonl' would replace the records in 'r.jsonl'\n"
       "usage: dmcheck coverage N KMIN KMAX FILE...\n"
       "Try 'dmcheck coverage --help' for more information.\n",
       false},
  };
  for (const failure_case& c : cases) {
    testing::scratch_dir dir;
    const std::string records = record(0, 100, 10);
    testing::write_file(dir / "r.jsonl", records);
    std::filesystem::create_directory(dir / "taken");
    std::filesystem::create_symlink("r.jsonl", dir / "link.jsonl");
    ASSERT_EQ(::mkfifo((dir / "nobody.fifo").c_str(), 0600), 0);
    const auto result = testing::run_in(dir.path(), binary,
                                        {"coverage", "12", "0", "100", "r.jsonl", "--svg", c.map});
    EXPECT_EQ(result.status, c.status) << c.map;
    EXPECT_EQ(result.err, c.err) << c.map;
    EXPECT_EQ(result.out, c.report ? "candidates: 10 tested in 1 record\n"
                                     "note: 1 record carries no witnesses and cannot be verified\n"
                                     "covered: [0, 100) exactly once, 0 factors\n"
                                   : "")
        << c.map;
    EXPECT_EQ(testing::read_file(dir / "r.jsonl"), records) << c.map;
    EXPECT_TRUE(std::filesystem::is_directory(dir / "taken")) << c.map;
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "nobody.fifo")) << c.map;
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      entries += entry.path().filename().string().starts_with(".std") ? 0 : 1;
    }
    EXPECT_EQ(entries, 4u) << c.map << ": a temporary file was left";
  }
}

}  // namespace
}  // namespace dmcheck
