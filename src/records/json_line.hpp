// The JSON of a record line, read strictly: one flat object whose values are strings, numbers,
// arrays of strings or arrays of arrays of strings, which is all a result record holds. And
// the JSON string the writer makes of any text, so that what is written reads back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dmcheck {

struct json_value {
  // An empty array is a string_array without items.
  enum class kind { string, number, string_array, array_array } type;
  std::string text;                            // a string's contents, or a number as written
  std::vector<std::string> items;              // a string_array's strings
  std::vector<std::vector<std::string>> rows;  // an array_array's arrays
};

// The object's fields in the order written; a key given twice stays twice.
using json_object = std::vector<std::pair<std::string, json_value>>;

// line (without its line feed) as one JSON object, with JSON whitespace (space, tab, CR)
// allowed between tokens, its strings' escapes decoded (\u as UTF-8, surrogates only in
// pairs) and numbers kept as written. Anything else gives nullopt and, in reason, what is
// wrong: "empty line", "not a JSON object", or "column C: ..." naming the byte it stopped at.
std::optional<json_object> read_json_object(std::string_view line, std::string& reason);

// text as a JSON string onto out: quotes and backslashes escaped, and control characters as
// \u00XX, so that any text reads back as itself.
void append_json_string(std::string& out, std::string_view text);

}  // namespace dmcheck
