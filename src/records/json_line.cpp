#include "records/json_line.hpp"

#include <cstddef>

#include "common/utf8.hpp"

namespace dmcheck {
namespace {

struct bad_json {
  std::string reason;
};

class json_line {
 public:
  explicit json_line(std::string_view text) : text_(text) {}

  // The object's fields in the order written; throws bad_json for anything but one object.
  json_object object() {
    skip_space();
    if (at_ == text_.size()) throw bad_json{"empty line"};
    if (text_[at_] != '{') throw bad_json{"not a JSON object"};
    ++at_;
    json_object fields;
    skip_space();
    if (peek() == '}') {
      ++at_;
    } else {
      for (;;) {
        skip_space();
        if (peek() != '"') fail("expected a field name");
        std::string key = string();
        skip_space();
        if (peek() != ':') fail("expected ':'");
        ++at_;
        skip_space();
        fields.emplace_back(std::move(key), value());
        if (!another('}')) break;
      }
    }
    skip_space();
    if (at_ != text_.size()) fail("text after the object");
    return fields;
  }

 private:
  // The next byte, or 0 at the end (a NUL in the line is no token either).
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

  [[noreturn]] void fail(const std::string& what) const {
    throw bad_json{"column " + std::to_string(at_ + 1) + ": " + what};
  }

  // After an item: true past a ',' (another item follows), false past the closing bracket.
  bool another(char close) {
    skip_space();
    if (peek() == ',') {
      ++at_;
      return true;
    }
    if (peek() != close) fail(std::string("expected ',' or '") + close + "'");
    ++at_;
    return false;
  }

  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  json_value value() {
    json_value v;
    const char c = peek();
    if (c == '"') {
      v.type = json_value::kind::string;
      v.text = string();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      v.type = json_value::kind::number;
      v.text = number();
    } else if (c == '[') {
      ++at_;
      skip_space();
      if (peek() == '[') {
        v.type = json_value::kind::array_array;
        for (;;) {
          skip_space();
          if (peek() != '[') fail("expected an array in the array");
          ++at_;
          v.rows.push_back(strings());
          if (!another(']')) break;
        }
      } else {
        v.type = json_value::kind::string_array;
        v.items = strings();
      }
    } else {
      fail("expected a string, a number or an array of strings");
    }
    return v;
  }

  // The strings of an array after its '[', through its ']'.
  std::vector<std::string> strings() {
    std::vector<std::string> items;
    skip_space();
    if (peek() == ']') {
      ++at_;
      return items;
    }
    for (;;) {
      skip_space();
      if (peek() != '"') fail("expected a string in the array");
      items.push_back(string());
      if (!another(']')) break;
    }
    return items;
  }

  // A JSON number as written: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  std::string number() {
    const std::size_t start = at_;
    const auto digits = [&] {
      const std::size_t first = at_;
      while (peek() >= '0' && peek() <= '9') ++at_;
      if (at_ == first) fail("expected a digit");
    };
    if (peek() == '-') ++at_;
    if (peek() == '0') {
      ++at_;
    } else {
      digits();
    }
    if (peek() == '.') {
      ++at_;
      digits();
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      digits();
    }
    return std::string(text_.substr(start, at_ - start));
  }

  unsigned hex4() {
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = peek();
      unsigned digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        fail("expected four hexadecimal digits after \\u");
      }
      code = code * 16 + digit;
      ++at_;
    }
    return code;
  }

  // A string from its opening quote; its escapes decoded.
  std::string string() {
    ++at_;
    std::string out;
    for (;;) {
      if (at_ == text_.size()) fail("unterminated string");
      const char c = text_[at_];
      if (c == '"') {
        ++at_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) fail("control character in a string");
      if (c != '\\') {
        out += c;
        ++at_;
        continue;
      }
      ++at_;
      escape(out);
    }
  }

  // The escape after a backslash, decoded onto out.
  void escape(std::string& out) {
    const char e = peek();
    ++at_;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u':
        append_utf8(out, code_point());
        break;
      default:
        at_ -= 2;  // back to the backslash
        fail("bad escape in a string");
    }
  }

  // The code point of a \u escape after its "\u": a surrogate pair takes two.
  unsigned code_point() {
    const unsigned code = hex4();
    if (code >= 0xdc00 && code <= 0xdfff) fail("unpaired surrogate in \\u escape");
    if (code < 0xd800 || code > 0xdbff) return code;
    if (peek() != '\\' || at_ + 1 >= text_.size() || text_[at_ + 1] != 'u') {
      fail("unpaired surrogate in \\u escape");
    }
    at_ += 2;
    const unsigned low = hex4();
    if (low < 0xdc00 || low > 0xdfff) fail("unpaired surrogate in \\u escape");
    return 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<json_object> read_json_object(std::string_view line, std::string& reason) {
  try {
    return json_line(line).object();
  } catch (const bad_json& bad) {
    reason = bad.reason;
    return std::nullopt;
  }
}

// Quotes and backslashes escaped, and control characters as \u00XX.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) {
      constexpr const char* hex = "0123456789abcdef";
      out += "\\u00";
      out += hex[static_cast<unsigned char>(c) >> 4];
      out += hex[c & 0xf];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace dmcheck
