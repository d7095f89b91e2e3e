// Text of a known shape with a few varying spans: what the tests' checks of messages, summaries
// and records need of regular expressions, without <regex>. Dropping it from the nine suites
// that used it took their compile on one CPU from 179 s to 112 s with the ASan+UBSan flags of
// scripts/test (63 s to 43 s in Release), and GCC's false -Wmaybe-uninitialized warnings
// inside <regex> with it.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace dmcheck::testing {

// A span of text that a marker in a shape stands for: the characters it takes, at least how
// many.
struct shape_stand_in {
  std::string_view marker;
  bool (*takes)(char);
  std::size_t at_least;
};

inline constexpr shape_stand_in shape_stand_ins[] = {
    // One or more decimal digits: [0-9]+.
    {"{n}", [](char c) { return c >= '0' && c <= '9'; }, 1},
    // A decimal fraction as the program prints seconds: [0-9.]+.
    {"{decimal}", [](char c) { return (c >= '0' && c <= '9') || c == '.'; }, 1},
    // A number as %g may print it: [0-9.e+]+.
    {"{number}", [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == '+'; },
     1},
    // Anything but a line feed, maybe nothing: [^\n]*.
    {"{line}", [](char c) { return c != '\n'; }, 0},
    // Anything but white space, maybe nothing: \S*.
    {"{word}", [](char c) { return std::isspace(static_cast<unsigned char>(c)) == 0; }, 0},
    // The inside of a JSON string that is not empty and escapes nothing: [^"]+.
    {"{quoted}", [](char c) { return c != '"'; }, 1},
    // Anything at all, lines too, maybe nothing.
    {"{text}", [](char) { return true; }, 0},
};

// Whether text is exactly shape, in which each marker above stands for its span and every
// other character for itself; the text of each span is appended to parts, in order. Spans
// take the most they can that lets the rest match, as a regular expression's greedy ones do.
// The recursion goes one deep per marker, not per character: records of tens of kilobytes
// match.
inline bool matches_shape(std::string_view text, std::string_view shape,
                          std::vector<std::string>* parts = nullptr) {
  // The literal text up to the first marker.
  std::size_t marker_at = std::string_view::npos;
  const shape_stand_in* first = nullptr;
  for (const shape_stand_in& s : shape_stand_ins) {
    const std::size_t at = shape.find(s.marker);
    if (at < marker_at) {
      marker_at = at;
      first = &s;
    }
  }
  if (first == nullptr) return text == shape;
  if (!text.starts_with(shape.substr(0, marker_at))) return false;
  text.remove_prefix(marker_at);
  shape.remove_prefix(marker_at + first->marker.size());
  std::size_t most = 0;
  while (most < text.size() && first->takes(text[most])) ++most;
  for (std::size_t length = most + 1; length-- > first->at_least;) {
    std::vector<std::string> rest;
    if (matches_shape(text.substr(length), shape, parts == nullptr ? nullptr : &rest)) {
      if (parts != nullptr) {
        parts->emplace_back(text.substr(0, length));
        parts->insert(parts->end(), rest.begin(), rest.end());
      }
      return true;
    }
  }
  return false;
}

// Whether a line of text (without its line feed) is exactly shape, the first that is; its
// spans are appended to parts.
inline bool has_line_shaped(std::string_view text, std::string_view shape,
                            std::vector<std::string>* parts = nullptr) {
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (matches_shape(text.substr(at, end - at), shape, parts)) return true;
    at = end + 1;
  }
  return false;
}

// text with the seconds of every "completed in N seconds" made S: a run's summary without
// the one number that differs from run to run.
inline std::string without_seconds(std::string text) {
  constexpr std::string_view head = "completed in ";
  for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
    const std::size_t digits = at + head.size();
    const std::size_t end = std::min(text.find_first_not_of("0123456789", digits), text.size());
    if (end > digits && text.compare(end, 8, " seconds") == 0)
      text.replace(digits, end - digits, "S");
  }
  return text;
}

}  // namespace dmcheck::testing
