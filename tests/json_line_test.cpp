// The strict JSON of record lines, and the UTF-8 its \u escapes are written as: each value
// kind read as written, every refusal with the byte it stopped at, and the strings the
// writer makes, checked against texts and bytes written out by hand.
#include "records/json_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf8.hpp"

namespace dmcheck {
namespace {

// A json_value spelled out: the kind and what it holds.
json_value string_value(std::string text) {
  return {json_value::kind::string, std::move(text), {}, {}};
}
json_value number_value(std::string text) {
  return {json_value::kind::number, std::move(text), {}, {}};
}
json_value strings_value(std::vector<std::string> items) {
  return {json_value::kind::string_array, "", std::move(items), {}};
}
json_value rows_value(std::vector<std::vector<std::string>> rows) {
  return {json_value::kind::array_array, "", {}, std::move(rows)};
}

void expect_same(const json_object& got, const json_object& want, const std::string& line) {
  ASSERT_EQ(got.size(), want.size()) << line;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << line;
    EXPECT_EQ(got[i].second.type, want[i].second.type) << line << " field " << i;
    EXPECT_EQ(got[i].second.text, want[i].second.text) << line << " field " << i;
    EXPECT_EQ(got[i].second.items, want[i].second.items) << line << " field " << i;
    EXPECT_EQ(got[i].second.rows, want[i].second.rows) << line << " field " << i;
  }
}

TEST(JsonLine, ReadsEachKindOfValueInTheOrderWritten) {
  struct read_case {
    std::string line;
    json_object want;
  };
  const std::vector<read_case> cases = {
      {"{}", {}},
      {" \t{ }\r", {}},
      {R"({"a":"x","a":"y"})", {{"a", string_value("x")}, {"a", string_value("y")}}},
      {R"({"n":0,"m":-12.5e+3,"e":1E9})",
       {{"n", number_value("0")}, {"m", number_value("-12.5e+3")}, {"e", number_value("1E9")}}},
      {R"({"f":[],"g":[ "1" , "2" ]})",
       {{"f", strings_value({})}, {"g", strings_value({"1", "2"})}}},
      {R"({"w":[["1","ab"],[],["x"]]})", {{"w", rows_value({{"1", "ab"}, {}, {"x"}})}}},
      {R"({"s":"\"\\\/\b\f\n\r\t"})", {{"s", string_value("\"\\/\b\f\n\r\t")}}},
      {R"({"u":"\u0041\u00e9\u20AC\ud83d\ude00"})",
       {{"u", string_value("A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")}}},
      {"{\"raw\":\"\xc3\xa9\x7f\"}", {{"raw", string_value("\xc3\xa9\x7f")}}},
      {R"({"k\u0041":"v"})", {{"kA", string_value("v")}}},
  };
  for (const auto& c : cases) {
    std::string reason;
    const auto got = read_json_object(c.line, reason);
    ASSERT_TRUE(got.has_value()) << c.line << ": " << reason;
    expect_same(*got, c.want, c.line);
  }
}

TEST(JsonLine, RefusesWhatIsNotOneFlatObjectNamingTheColumn) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty line"},
      {"  \t", "empty line"},
      {"[]", "not a JSON object"},
      {"{", "column 2: expected a field name"},
      {"{a:1}", "column 2: expected a field name"},
      {R"({"a"1})", "column 5: expected ':'"},
      {R"({"a":1,})", "column 8: expected a field name"},
      {R"({"a":1 "b":2})", "column 8: expected ',' or '}'"},
      {R"({"a":1}x)", "column 8: text after the object"},
      {R"({"a":1}{})", "column 8: text after the object"},
      {R"({"a":null})", "column 6: expected a string, a number or an array of strings"},
      {R"({"a":{}})", "column 6: expected a string, a number or an array of strings"},
      {R"({"a":[1]})", "column 7: expected a string in the array"},
      {R"({"a":[["1"],"2"]})", "column 13: expected an array in the array"},
      {R"({"a":["1" "2"]})", "column 11: expected ',' or ']'"},
      {R"({"a":01})", "column 7: expected ',' or '}'"},
      {R"({"a":1.})", "column 8: expected a digit"},
      {R"({"a":-})", "column 7: expected a digit"},
      {R"({"a":1e})", "column 8: expected a digit"},
      {R"({"a":"x)", "column 8: unterminated string"},
      {"{\"a\":\"x\ty\"}", "column 8: control character in a string"},
      {std::string("{\"a\":\"x\0\"}", 10), "column 8: control character in a string"},
      {R"({"a":"\x"})", "column 7: bad escape in a string"},
      {R"({"a":"\u12g4"})", "column 11: expected four hexadecimal digits after \\u"},
      {R"({"a":"\udc00"})", "column 13: unpaired surrogate in \\u escape"},
      {R"({"a":"\ud800"})", "column 13: unpaired surrogate in \\u escape"},
      {R"({"a":"\ud800\u0041"})", "column 19: unpaired surrogate in \\u escape"},
  };
  for (const auto& [line, want] : cases) {
    std::string reason;
    EXPECT_FALSE(read_json_object(line, reason).has_value()) << line;
    EXPECT_EQ(reason, want) << line;
  }
}

// The writer's strings: only what JSON requires escaped, control characters as \u00XX.
TEST(JsonLine, WritesStringsWithTheEscapesJsonRequires) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {std::string("\0\x01\n\x1f\x7f", 5), R"("\u0000\u0001\u000a\u001f)"
                                           "\x7f\""},
      {"\xc3\xa9\xff", "\"\xc3\xa9\xff\""},
  };
  for (const auto& [text, want] : cases) {
    std::string out = "=";
    append_json_string(out, text);
    EXPECT_EQ(out, "=" + want);
  }
}

// The encoder against bytes written out from the definition, and every code point through the
// separate decoder.
TEST(Utf8, EncodesEachCodePointInItsShortestForm) {
  const std::vector<std::pair<char32_t, std::string>> cases = {
      {0x0, std::string(1, '\0')},
      {0x41, "A"},
      {0x7f, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7ff, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xfffd, "\xef\xbf\xbd"},
      {0xffff, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10ffff, "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& [code, want] : cases) {
    std::string out;
    append_utf8(out, code);
    EXPECT_EQ(out, want) << std::hex << static_cast<unsigned>(code);
  }
  for (char32_t code = 0; code <= 0x10ffff; ++code) {
    if (code >= 0xd800 && code <= 0xdfff) continue;
    std::string out;
    append_utf8(out, code);
    const utf8_character back = utf8_at(out, 0);
    ASSERT_EQ(back.length, out.size()) << std::hex << static_cast<unsigned>(code);
    ASSERT_EQ(back.code, code);
  }
}

}  // namespace
}  // namespace dmcheck
