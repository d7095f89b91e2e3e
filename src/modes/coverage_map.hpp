// The picture of a coverage check (dmcheck coverage --svg FILE): an SVG of the range [KMIN,
// KMAX) with a strip coloured by how often each stretch of k is covered (gaps red, overlaps
// orange), the records as bars below it, the factors as marks with their k, an axis, a legend,
// and the report's verdict as its title. The geometry is plain functions, so that a test can
// tell where a k is drawn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/k_bound.hpp"

namespace dmcheck {

// How k maps to x: linearly, the default, so that each stretch of k takes its share of the
// width and a gap looks as big as it is; or by log10(k + 1) (--scale log), for a range that
// spans decades, whose low records would be slivers. A log axis gives the top of a range
// little room: the gap [750000, 10^6) of [1000, 10^6) takes 35.4 px of 850 there, 212.7 px on
// a linear axis.
enum class map_scale { linear, logarithmic };

// What the picture shows, as the check found it; every k range clipped to [k_min, k_max).
struct map_record {
  k_bound begin;
  k_bound end;
  std::size_t copies;       // more than 1: the same result recorded again (a duplicate)
  std::string short_label;  // FILE:LINE, written on the bar where it fits
  std::string description;  // the bar's tooltip: where, what and who
};

struct map_span {
  k_bound begin;
  k_bound end;
};

struct coverage_picture {
  std::uint32_t n = 0;
  std::uint64_t k_min = 0;
  k_bound k_max = 0;
  map_scale scale = map_scale::linear;
  std::vector<map_record> records;     // in ascending k_begin
  std::vector<map_span> gaps;          // ascending, apart
  std::vector<map_span> overlaps;      // ascending; neighbours may touch (other records)
  std::vector<std::uint64_t> factors;  // ascending, inside the range
  std::string verdict;                 // the report's last line
};

// ---- The fixed layout, in pixels (the picture is drawn at one pixel a unit) ----

inline constexpr int map_width = 1000;
inline constexpr double plot_left = 90;    // x of k_min
inline constexpr double plot_right = 940;  // x of k_max
// The band above the strip where the factors' k stand, written upwards. A map without
// factors has none: its strip comes right below the heading.
inline constexpr double factor_band_top = 58;
inline constexpr double factor_band_bottom = 184;
// The strip: every k coloured by the records covering it.
inline constexpr double strip_top_below_factors = 190;
inline constexpr double strip_top_without_factors = 64;
inline constexpr double strip_height = 40;
// The records, one lane each for records that overlap, below the strip; where more lanes
// would be needed, the records beyond the first max_lanes are drawn as one grey row of
// the k they cover, labelled "+N more records" (10^5 records of one range drew a picture
// 2.2 million pixels tall).
inline constexpr double lanes_below_strip = 14;
inline constexpr double lane_height = 18;
inline constexpr double lane_pitch = 22;
inline constexpr std::size_t max_lanes = 20;
// A gap or overlap is drawn at least this wide, so that one of a single k shows.
inline constexpr double least_mark_width = 3;
// One narrower than this is numbered under the strip and listed, with its k, below the
// legend: the picture cannot show its size. The list holds at most max_listed_marks of them
// and says how many more there are (the report lists them all).
inline constexpr double narrow_mark_width = 10;
inline constexpr std::size_t max_listed_marks = 10;

// The colours, as SVG writes them ("#rrggbb").
inline constexpr const char* covered_colour = "#4878b8";  // the strip once covered, and a bar
inline constexpr const char* gap_colour = "#d62728";
inline constexpr const char* overlap_colour = "#ff8c00";
inline constexpr const char* duplicate_colour = "#7b4fa0";  // a bar recorded more than once
inline constexpr const char* hidden_colour = "#a6a6a6";     // the records in lanes not drawn
inline constexpr const char* factor_colour = "#111111";

struct map_axis {
  std::uint64_t k_min;
  k_bound k_max;
  bool logarithmic;
};

map_axis axis_for(std::uint64_t k_min, k_bound k_max, map_scale scale);

// The x of k (k_min at plot_left, k_max at plot_right).
double x_of(const map_axis& axis, k_bound k);

// The lane of each record (records in ascending begin): the first lane whose last bar ends at
// or before the record's begin, so that bars in one lane never overlap. The lanes from
// max_lanes on are not drawn.
std::vector<std::size_t> lanes_of(const std::vector<map_record>& records);

// Text made fit for XML: & < > " ' as entities, and every byte that is not UTF-8 or a
// character XML 1.0 does not allow (the control characters but tab and line feed) as U+FFFD.
std::string xml_text(std::string_view text);

// The whole SVG document.
std::string coverage_svg(const coverage_picture& picture);

// Writes the picture to path atomically: to a temporary file in its directory, flushed, then
// renamed over path (over a symbolic link's target). A device or FIFO at path is written
// into as a stream instead. Throws failure (exit_failure, "cannot write the coverage map 'PATH':
// REASON"), leaving no temporary file and any old file at path as it was.
void write_coverage_map(const std::string& path, const coverage_picture& picture);

}  // namespace dmcheck
