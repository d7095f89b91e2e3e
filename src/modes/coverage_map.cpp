#include "modes/coverage_map.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <queue>

#include "common/failure.hpp"
#include "common/file_replace.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "common/write_all.hpp"

namespace dmcheck {
namespace {

// Where k stands along the axis before scaling.
long double position(const map_axis& axis, k_bound k) {
  // The + 1 gives k = 0 a finite place, at log10(1) = 0.
  if (axis.logarithmic) return std::log10(static_cast<long double>(k) + 1);
  // Subtracted as integers before the conversion, so a short range far from 0 keeps its exact
  // distances. A k below k_min would wrap round, which is why x_of clamps first.
  return static_cast<long double>(k - axis.k_min);
}

// A coordinate with at most two decimals: 12.50 becomes 12.5, and 100.00 becomes 100. The format
// always writes a decimal point, so stripping zeros stops there and cannot eat into the whole
// part.
std::string number_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  std::string out = text;
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

// A k for a tick's label, short and exact: decimal below 10^6, else AeB without trailing zeros
// (2.02e17).
std::string short_number(k_bound value) {
  const std::string digits = to_decimal(value);
  if (value < 1000000) return digits;
  // Digits up to the last non-zero one are all kept, since the label must not round:
  // 202000000000000000 has 18 digits, 3 of them significant, giving 2.02e17. A full-length k
  // therefore gives a long label, which linear_ticks checks for.
  const std::size_t significant = digits.find_last_not_of('0') + 1;
  std::string text = digits.substr(0, 1);
  if (significant > 1) text += "." + digits.substr(1, significant - 1);
  return text + "e" + std::to_string(digits.size() - 1);
}

struct tick {
  k_bound k;
  std::string label;
};

struct axis_ticks {
  std::vector<tick> ticks;
  std::string label;  // under the axis
};

// About eight ticks a step of 1, 2 or 5 times a power of ten apart, labelled with their k or,
// where those labels would be long (a short range far from 0), with their distance from k_min.
axis_ticks linear_ticks(const map_axis& axis) {
  // The step is the smallest of 1, 2, 5, 10, 20, 50 and so on with 8 steps reaching across the
  // range, so there are at most nine ticks. For a length of 1000, 100 * 8 falls short and 200 * 8
  // suffices, so the step is 200.
  const k_bound length = axis.k_max - axis.k_min;
  k_bound step = 1;
  for (k_bound power = 1;; power *= 10) {
    const k_bound steps[3] = {power, 2 * power, 5 * power};
    const auto fits = std::find_if(std::begin(steps), std::end(steps),
                                   [&](k_bound s) { return s * 8 >= length; });
    if (fits != std::end(steps)) {
      step = *fits;
      break;
    }
  }
  axis_ticks out;
  // Starts at the first multiple of step not below k_min: with k_min 1500 and step 200, (1500 +
  // 199) / 200 * 200 is 1600. k_max itself may get a tick, as the right edge of the plot.
  for (k_bound k = (axis.k_min + step - 1) / step * step; k <= axis.k_max; k += step) {
    out.ticks.push_back({k, short_number(k)});
  }
  const bool long_labels = std::any_of(out.ticks.begin(), out.ticks.end(),
                                       [](const tick& t) { return t.label.size() > 10; });
  if (!long_labels) {
    out.label = "k (linear scale)";
    return out;
  }
  // Multiples of step give way to offsets counted from k_min, so the first tick is +0 at the left
  // edge. The label under the axis then has to carry k_min for the ticks to be readable.
  out.ticks.clear();
  for (k_bound offset = 0; offset <= length; offset += step) {
    std::string label = "+";
    label += short_number(offset);
    out.ticks.push_back({axis.k_min + offset, std::move(label)});
  }
  out.label = "k - " + std::to_string(axis.k_min) + " (linear scale)";
  return out;
}

// The powers of ten in the range.
axis_ticks log_ticks(const map_axis& axis) {
  axis_ticks out;
  // Starting from 1 leaves k = 0 without a tick, as it is no power of ten. The counter is a
  // k_bound because for k_max near 2^64 it must pass 10^19 to end the loop, where 64 bits would
  // wrap.
  for (k_bound k = 1; k <= axis.k_max; k *= 10) {
    if (k >= axis.k_min) out.ticks.push_back({k, short_number(k)});
  }
  out.label = "k (log scale, of k + 1)";
  return out;
}

// The overlaps as the strip draws them: those that touch (where the records over them change)
// as one stretch.
std::vector<map_span> joined(const std::vector<map_span>& overlaps) {
  std::vector<map_span> out;
  for (const map_span& o : overlaps) {
    if (!out.empty() && out.back().end == o.begin) {
      out.back().end = o.end;
    } else {
      out.push_back(o);
    }
  }
  return out;
}

// A gap or overlap too narrow for the picture to show its size, numbered from 1 in ascending k.
struct narrow_mark {
  bool gap;
  map_span span;
};

// The parts of the picture below the heading, from the top.
struct map_rows {
  double strip_top;
  double lanes_top;
  std::size_t lanes;    // drawn, 1 to max_lanes (an empty lane for no record)
  std::size_t hidden;   // records in lanes beyond them, drawn as one grey row
  double lanes_bottom;  // below the last lane, or the grey row
  double axis_y;
  double legend_y;
  std::size_t list_lines;  // of the narrow marks, below the legend
  int height;
};

// The rows for a picture whose records are in those lanes (lanes_of), with that many narrow
// marks to list.
map_rows rows_of(const coverage_picture& picture, const std::vector<std::size_t>& lanes,
                 std::size_t narrow) {
  map_rows rows{};
  rows.strip_top = picture.factors.empty() ? strip_top_without_factors : strip_top_below_factors;
  rows.lanes_top = rows.strip_top + strip_height + lanes_below_strip;
  const std::size_t used = lanes.empty() ? 0 : *std::max_element(lanes.begin(), lanes.end()) + 1;
  rows.lanes = std::clamp<std::size_t>(used, 1, max_lanes);
  rows.hidden = static_cast<std::size_t>(
      std::count_if(lanes.begin(), lanes.end(), [](std::size_t l) { return l >= max_lanes; }));
  const std::size_t drawn_rows = rows.lanes + (rows.hidden > 0 ? 1 : 0);
  rows.lanes_bottom = rows.lanes_top + static_cast<double>(drawn_rows) * lane_pitch;
  rows.axis_y = rows.lanes_bottom + 12;
  rows.legend_y = rows.lanes_bottom + 68;
  if (narrow > 0) {
    rows.list_lines = 1 + std::min(narrow, max_listed_marks) + (narrow > max_listed_marks ? 1 : 0);
  }
  rows.height = static_cast<int>(rows.legend_y + 30 + 16 * static_cast<double>(rows.list_lines));
  return rows;
}

// The document, piece by piece.
class svg_writer {
 public:
  explicit svg_writer(const coverage_picture& picture)
      : picture_(picture),
        axis_(axis_for(picture.k_min, picture.k_max, picture.scale)),
        lanes_(lanes_of(picture.records)),
        overlaps_(joined(picture.overlaps)),
        narrow_(narrow_marks()),
        rows_(rows_of(picture, lanes_, narrow_.size())) {}

  std::string document() {
    const int height = rows_.height;
    out_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out_ += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(map_width) +
            "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " +
            std::to_string(map_width) + " " + std::to_string(height) +
            "\" font-family=\"DejaVu Sans, Liberation Sans, Arial, sans-serif\">\n";
    out_ += "<title>" + xml_text(picture_.verdict) + "</title>\n";
    rect(0, 0, map_width, height, "#ffffff");
    heading();
    strip();
    record_bars();
    hidden_records();
    factor_marks();
    narrow_numbers();
    axis_line();
    legend();
    narrow_list();
    out_ += "</svg>\n";
    return std::move(out_);
  }

 private:
  // A title becomes a child element, which viewers show as a tooltip. It is escaped here, while
  // fill goes in as it stands and must already be valid in an attribute.
  void rect(double x, double y, double width, double height, const char* fill,
            const std::string& title = {}) {
    out_ += "<rect x=\"" + number_text(x) + "\" y=\"" + number_text(y) + "\" width=\"" +
            number_text(width) + "\" height=\"" + number_text(height) + "\" fill=\"" + fill + "\"";
    out_ += title.empty() ? "/>\n" : "><title>" + xml_text(title) + "</title></rect>\n";
  }

  // Only words is escaped; attributes is raw markup, so it must not be built from file names or
  // other input.
  void text(double x, double y, const std::string& words, const std::string& attributes) {
    out_ += "<text x=\"" + number_text(x) + "\" y=\"" + number_text(y) + "\" " + attributes + ">" +
            xml_text(words) + "</text>\n";
  }

  // A mark's x and width: at least least_mark_width, centred on the stretch when widened.
  std::pair<double, double> mark(k_bound begin, k_bound end) const {
    // A gap of a few k in a huge range would be narrower than a pixel, hence the widening. At an
    // end of the range a widened mark sticks out of the plot by up to half its width.
    const double from = x_of(axis_, begin), to = x_of(axis_, end);
    if (to - from >= least_mark_width) return {from, to - from};
    return {(from + to - least_mark_width) / 2, least_mark_width};
  }

  void heading() {
    // The colour hangs on the wording of verdict_of, whose failing text begins with "NOT covered";
    // changing either text means changing both.
    const bool covered = picture_.verdict.starts_with("covered");
    text(plot_left, 28, picture_.verdict,
         std::string("font-size=\"17\" font-weight=\"bold\" fill=\"") +
             (covered ? "#1d6b2f" : "#a01010") + "\"");
    text(plot_left, 48,
         "dmcheck coverage of MM(" + std::to_string(picture_.n) + ") = 2^(2^" +
             std::to_string(picture_.n) + "-1)-1, k in " +
             range_text(picture_.k_min, picture_.k_max) + ": " +
             std::to_string(picture_.records.size()) +
             (picture_.records.size() == 1 ? " record" : " records"),
         "font-size=\"12\" fill=\"#333333\"");
  }

  // Covered once everywhere but in the gaps and overlaps, drawn over it; the gaps tint the
  // lanes too, so that a missing stretch shows wherever one looks.
  void strip() {
    const double top = rows_.strip_top;
    rect(plot_left, top, plot_right - plot_left, strip_height, covered_colour,
         "covered exactly once");
    const double lanes_height = rows_.lanes_bottom - rows_.lanes_top;
    for (const map_span& gap : picture_.gaps) {
      const auto [x, width] = mark(gap.begin, gap.end);
      const std::string what = "gap: k in " + range_text(gap.begin, gap.end) + " has no record";
      rect(x, top, width, strip_height, gap_colour, what);
      rect(x, rows_.lanes_top, width, lanes_height, "#fbdada", what);
    }
    for (const map_span& overlap : overlaps_) {
      const auto [x, width] = mark(overlap.begin, overlap.end);
      rect(x, top, width, strip_height, overlap_colour,
           "overlap: k in " + range_text(overlap.begin, overlap.end));
    }
  }

  // Each record in its lane, a pixel short of its end so that neighbours stay apart; those in
  // lanes beyond max_lanes are left to hidden_records.
  void record_bars() {
    for (std::size_t i = 0; i < picture_.records.size(); ++i) {
      if (lanes_[i] >= max_lanes) continue;
      const map_record& r = picture_.records[i];
      const double x = x_of(axis_, r.begin);
      const double width = x_of(axis_, r.end) - x;
      const double drawn = width >= 3 ? width - 1 : std::max(width, 1.0);
      const double y = rows_.lanes_top + static_cast<double>(lanes_[i]) * lane_pitch;
      rect(x, y, drawn, lane_height, r.copies > 1 ? duplicate_colour : covered_colour,
           r.description);
      char times[32] = "";
      if (r.copies > 1) std::snprintf(times, sizeof times, "x%zu", r.copies);
      std::string label = r.short_label;
      if (r.copies > 1) (label += ' ') += times;
      // About 6 pixels a character at this size; a short bar keeps its copies' count.
      const auto fits = [&](const std::string& words) {
        return static_cast<double>(words.size()) * 6.2 + 6 <= drawn;
      };
      if (!fits(label)) label = times;
      if (!label.empty() && fits(label)) {
        text(x + 3, y + 13, label, "font-size=\"10\" fill=\"#ffffff\"");
      }
    }
  }

  // The records in lanes not drawn: one grey row of the k they cover (their ranges joined where
  // they meet or overlap), and how many they are.
  void hidden_records() {
    if (rows_.hidden == 0) return;
    const double y = rows_.lanes_top + static_cast<double>(rows_.lanes) * lane_pitch;
    std::vector<map_span> covered;
    for (std::size_t i = 0; i < picture_.records.size(); ++i) {
      if (lanes_[i] < max_lanes) continue;
      const map_record& r = picture_.records[i];
      if (!covered.empty() && r.begin <= covered.back().end) {
        covered.back().end = std::max(covered.back().end, r.end);
      } else {
        covered.push_back({r.begin, r.end});
      }
    }
    const std::string more = "+" + std::to_string(rows_.hidden) +
                             (rows_.hidden == 1 ? " more record" : " more records") +
                             ", not drawn in lanes of their own";
    for (const map_span& c : covered) {
      const double x = x_of(axis_, c.begin);
      rect(x, y, std::max(x_of(axis_, c.end) - x, 1.0), lane_height, hidden_colour,
           more + ": k in " + range_text(c.begin, c.end));
    }
    text(plot_left + 3, y + 13, more, "font-size=\"10\" fill=\"#111111\"");
  }

  // Each factor's line, and its k written upwards where it does not run into the k before it
  // (the line's tooltip and the report name it all the same).
  void factor_marks() {
    double free_from = 0;
    for (std::uint64_t k : picture_.factors) {
      const double x = (x_of(axis_, k) + x_of(axis_, k_bound{k} + 1)) / 2;
      out_ += "<line x1=\"" + number_text(x) + "\" y1=\"" + number_text(factor_band_bottom - 4) +
              "\" x2=\"" + number_text(x) + "\" y2=\"" + number_text(rows_.lanes_bottom) +
              "\" stroke=\"" + factor_colour + "\" stroke-width=\"1.5\"><title>factor: 2*" +
              std::to_string(k) + "*(2^" + std::to_string(picture_.n) + "-1)+1</title></line>\n";
      // Written upwards at this size, a k takes about 10 pixels across.
      if (x + 3 < free_from) continue;
      out_ += "<text transform=\"translate(" + number_text(x + 8) + " " +
              number_text(factor_band_bottom - 8) +
              ") rotate(-90)\" font-size=\"10\" dominant-baseline=\"middle\" fill=\"" +
              factor_colour + "\">" + std::to_string(k) + "</text>\n";
      free_from = x + 14;
    }
  }

  // The gaps and overlaps narrower than narrow_mark_width, gaps and overlaps together in
  // ascending k.
  std::vector<narrow_mark> narrow_marks() const {
    std::vector<narrow_mark> narrow;
    const auto add = [&](const std::vector<map_span>& spans, bool gap) {
      for (const map_span& s : spans) {
        if (x_of(axis_, s.end) - x_of(axis_, s.begin) < narrow_mark_width) {
          narrow.push_back({gap, s});
        }
      }
    };
    add(picture_.gaps, true);
    add(overlaps_, false);
    std::sort(narrow.begin(), narrow.end(), [](const narrow_mark& a, const narrow_mark& b) {
      return a.span.begin < b.span.begin;
    });
    return narrow;
  }

  // The number of each listed narrow mark, under the strip at its place, where it does not
  // run into the number before it (the list names them all the same).
  void narrow_numbers() {
    double free_from = 0;
    const double y = rows_.strip_top + strip_height + 11;
    for (std::size_t i = 0; i < std::min(narrow_.size(), max_listed_marks); ++i) {
      const map_span& s = narrow_[i].span;
      const double x = (x_of(axis_, s.begin) + x_of(axis_, s.end)) / 2;
      const std::string number = std::to_string(i + 1);
      const double half = 3.1 * static_cast<double>(number.size()) + 1;
      if (x - half < free_from) continue;
      text(x, y, number, "font-size=\"10\" text-anchor=\"middle\" fill=\"#111111\"");
      free_from = x + half + 2;
    }
  }

  void axis_line() {
    const double y = rows_.axis_y;
    out_ += "<line x1=\"" + number_text(plot_left) + "\" y1=\"" + number_text(y) + "\" x2=\"" +
            number_text(plot_right) + "\" y2=\"" + number_text(y) +
            "\" stroke=\"#333333\" stroke-width=\"1\"/>\n";
    const axis_ticks ticks = axis_.logarithmic ? log_ticks(axis_) : linear_ticks(axis_);
    for (const tick& t : ticks.ticks) {
      const double x = x_of(axis_, t.k);
      out_ += "<line x1=\"" + number_text(x) + "\" y1=\"" + number_text(y) + "\" x2=\"" +
              number_text(x) + "\" y2=\"" + number_text(y + 5) +
              "\" stroke=\"#333333\" stroke-width=\"1\"/>\n";
      text(x, y + 18, t.label, "font-size=\"11\" text-anchor=\"middle\" fill=\"#333333\"");
    }
    text((plot_left + plot_right) / 2, y + 38, ticks.label,
         "font-size=\"12\" text-anchor=\"middle\" fill=\"#333333\"");
  }

  void legend() {
    const double y = rows_.legend_y;
    const std::pair<const char*, const char*> entries[] = {
        {covered_colour, "covered once / a record"},
        {gap_colour, "gap"},
        {overlap_colour, "overlap"},
        {duplicate_colour, "recorded more than once"},
    };
    double x = plot_left;
    for (const auto& [colour, words] : entries) {
      rect(x, y - 11, 14, 14, colour);
      text(x + 20, y, words, "font-size=\"12\" fill=\"#333333\"");
      x += 20 + 7.2 * static_cast<double>(std::string_view(words).size()) + 24;
    }
    if (picture_.factors.empty()) return;  // nor a band for their k
    out_ += "<line x1=\"" + number_text(x + 7) + "\" y1=\"" + number_text(y - 13) + "\" x2=\"" +
            number_text(x + 7) + "\" y2=\"" + number_text(y + 5) + "\" stroke=\"" + factor_colour +
            "\" stroke-width=\"1.5\"/>\n";
    text(x + 20, y, "factor (its k above, where it fits)", "font-size=\"12\" fill=\"#333333\"");
  }

  // Below the legend: each narrow mark by its number, with its k.
  void narrow_list() {
    if (narrow_.empty()) return;
    double y = rows_.legend_y + 26;
    const auto line = [&](const std::string& words) {
      text(plot_left, y, words, "font-size=\"12\" fill=\"#333333\"");
      y += 16;
    };
    line("Too narrow to show their size (numbered under the strip):");
    for (std::size_t i = 0; i < std::min(narrow_.size(), max_listed_marks); ++i) {
      const auto& [gap, s] = narrow_[i];
      line(std::to_string(i + 1) + ". " + (gap ? "gap" : "overlap") + ": k in " +
           range_text(s.begin, s.end) + ", " + to_decimal(s.end - s.begin) + " k");
    }
    if (narrow_.size() > max_listed_marks) {
      line("and " + std::to_string(narrow_.size() - max_listed_marks) +
           " more (the report lists every gap and overlap)");
    }
  }

  const coverage_picture& picture_;
  map_axis axis_;
  std::vector<std::size_t> lanes_;
  std::vector<map_span> overlaps_;  // joined where they touch
  std::vector<narrow_mark> narrow_;
  map_rows rows_;
  std::string out_;
};

}  // namespace

map_axis axis_for(std::uint64_t k_min, k_bound k_max, map_scale scale) {
  return {k_min, k_max, scale == map_scale::logarithmic};
}

// Requires k_min < k_max, or the division is by zero; check_coverage refuses an empty range before
// it draws. A k outside the range lands on the nearer edge. On a logarithmic axis from 0 to
// 999999, k = 999 gives (3 - 0) / (6 - 0), the middle of the plot.
double x_of(const map_axis& axis, k_bound k) {
  k = std::clamp<k_bound>(k, axis.k_min, axis.k_max);
  const long double from = position(axis, axis.k_min);
  const long double to = position(axis, axis.k_max);
  return static_cast<double>(plot_left +
                             (plot_right - plot_left) * ((position(axis, k) - from) / (to - from)));
}

// The lanes whose last bar has ended wait, lowest first, for the next record; the others in
// the order they end. A record costs a logarithmic step, not one for each lane: staggered
// records need a lane each.
std::vector<std::size_t> lanes_of(const std::vector<map_record>& records) {
  std::vector<std::size_t> lanes;
  lanes.reserve(records.size());
  using busy_lane = std::pair<k_bound, std::size_t>;  // where its last bar ends, the lane
  std::priority_queue<busy_lane, std::vector<busy_lane>, std::greater<>> busy;
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> free;
  std::size_t count = 0;
  for (const map_record& r : records) {
    while (!busy.empty() && busy.top().first <= r.begin) {
      free.push(busy.top().second);
      busy.pop();
    }
    std::size_t lane = count;
    if (free.empty()) {
      ++count;
    } else {
      lane = free.top();
      free.pop();
    }
    lanes.push_back(lane);
    busy.push({r.end, lane});
  }
  return lanes;
}

// Makes text fit for XML content and quoted attributes. File names can hold arbitrary bytes, and a
// single forbidden character would make the whole document unreadable to an XML parser.
std::string xml_text(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto [code, length] = utf8_at(text, at);
    // Control characters other than tab and newline are replaced, a carriage return among them.
    const bool allowed = length > 0 && (code >= 0x20 || code == '\t' || code == '\n') &&
                         code != 0xfffe && code != 0xffff;
    if (!allowed) {
      out += "\xef\xbf\xbd";  // U+FFFD
      // An undecodable byte has length 0, so it is stepped over singly; without that the loop
      // would stand still.
      at += length > 0 ? length : 1;
      continue;
    }
    switch (code) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

std::string coverage_svg(const coverage_picture& picture) {
  return svg_writer(picture).document();
}

namespace {

// Writes text into the device or FIFO at path as a stream: false, with nothing written, when
// a regular file took its place meanwhile. Opened without blocking, as the factor log is: a
// FIFO that no one reads fails at once instead of holding the run for ever.
bool streamed_coverage_map(const std::string& path, const std::string& text, bool fifo) {
  const auto fail = [&path](const std::string& reason) {
    return failure(exit_failure, "cannot write the coverage map '" + path + "': " + reason);
  };
  unique_fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0 && errno == ENXIO && fifo) throw fail("it is a FIFO that no one reads");
  if (fd.get() < 0) throw fail(system_reason(errno));
  struct stat node {};
  if (::fstat(fd.get(), &node) == 0 && S_ISREG(node.st_mode)) return false;
  // A reader that is there may take the picture at its own pace.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  int error = write_all(fd.get(), text.data(), text.size());
  const int close_error = fd.close();
  if (error == 0) error = close_error;
  if (error != 0) throw fail(system_reason(error));
  return true;
}

}  // namespace

void write_coverage_map(const std::string& path, const coverage_picture& picture) {
  const std::string text = coverage_svg(picture);
  // Renamed over a device or a FIFO (/dev/null, /dev/stdout, a pipe to a viewer), a file would
  // replace the node itself: those take the text as a stream instead.
  struct stat node {};
  if (::stat(path.c_str(), &node) == 0 && !S_ISREG(node.st_mode) && !S_ISDIR(node.st_mode) &&
      streamed_coverage_map(path, text, S_ISFIFO(node.st_mode))) {
    return;
  }
  const auto fail = [&path](int error) {
    return failure(exit_failure,
                   "cannot write the coverage map '" + path + "': " + system_reason(error));
  };
  // Through a symbolic link, or a chain of them, the file at its end is replaced, or made
  // where a dangling link points, so that the links stay. A loop of links ends at a link.
  const std::string target = link_target(path);
  struct stat end {};
  if (::lstat(target.c_str(), &end) == 0 && S_ISLNK(end.st_mode)) throw fail(ELOOP);
  if (const int error = replace_file(temporary_file_name(target), target, text); error != 0) {
    throw fail(error);
  }
}

}  // namespace dmcheck
