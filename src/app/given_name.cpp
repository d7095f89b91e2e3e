#include "app/given_name.hpp"

#include <cstdio>
#include <utility>

#include "common/utf8.hpp"
#include "records/result_record.hpp"

namespace dmcheck {
namespace {

bool within(char32_t code, char32_t first, char32_t last) {
  return code >= first && code <= last;
}

// Unicode's White_Space, less the controls and separators refused on their own.
bool is_white_space(char32_t code) {
  return code == 0x20 || code == 0xa0 || code == 0x1680 || within(code, 0x2000, 0x200a) ||
         code == 0x202f || code == 0x205f || code == 0x3000;
}

// Unicode's Default_Ignorable_Code_Point (DerivedCoreProperties.txt), which text shows as
// nothing: zero-width spaces and joiners, U+FEFF (a byte order mark, anywhere), the soft
// hyphen, the Hangul fillers and the like. Less the bidirectional controls, refused as such,
// and the variation selectors and tag characters that emoji (U+2764 U+FE0F, the flags of
// regions) and Mongolian spellings are made with.
constexpr std::pair<char32_t, char32_t> invisible[] = {
    {0x00ad, 0x00ad},   {0x034f, 0x034f},   {0x115f, 0x1160},   {0x17b4, 0x17b5},
    {0x180e, 0x180e},   {0x200b, 0x200d},   {0x2060, 0x2065},   {0x206a, 0x206f},
    {0x3164, 0x3164},   {0xfeff, 0xfeff},   {0xffa0, 0xffa0},   {0xfff0, 0xfff8},
    {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0000, 0xe001f}, {0xe0080, 0xe00ff},
    {0xe01f0, 0xe0fff}};

// What a character is that a given name may not hold; nullptr for one it may.
const char* refused_kind(char32_t code) {
  if (within(code, 0x200e, 0x200f) || code == 0x061c || within(code, 0x202a, 0x202e) ||
      within(code, 0x2066, 0x2069)) {
    return "a bidirectional control";
  }
  for (const auto& [first, last] : invisible) {
    if (within(code, first, last)) return "an invisible character";
  }
  if (code == 0x2028) return "a line separator";
  if (code == 0x2029) return "a paragraph separator";
  if (within(code, 0xfdd0, 0xfdef) || (code & 0xfffe) == 0xfffe) return "a non-character";
  return nullptr;
}

std::string code_point_text(char32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(code));
  return text;
}

}  // namespace

problem given_name_problem(std::string_view name) {
  if (problem why = name_problem(name)) return why;
  bool only_white_space = true;
  bool white_space_first = false;
  bool white_space_last = false;
  for (std::size_t at = 0; at < name.size();) {
    const auto [code, length] = utf8_at(name, at);
    if (const char* kind = refused_kind(code)) {
      return "holds " + code_point_text(code) + ", " + kind;
    }
    const bool white_space = is_white_space(code);
    if (at == 0) white_space_first = white_space;
    white_space_last = white_space;
    only_white_space = only_white_space && white_space;
    at += length;
  }
  if (only_white_space) return "is only white space";
  if (white_space_first) return "starts with white space";
  if (white_space_last) return "ends with white space";
  return std::nullopt;
}

}  // namespace dmcheck
