// An independent recogniser of JSON text (RFC 8259, UTF-8), for the reply
// harness's property that whatever the reply parser accepts is JSON. It
// shares nothing with the parser under test: no library, no rewriting.
#pragma once

#include <cstddef>
#include <string_view>

namespace fuzz {

// Walks the text once by recursive descent, with one byte of lookahead and no backtracking. The
// parse functions share the cursor at_: each starts on the first byte of its construct and, on
// success, leaves the cursor just past the last. A false result leaves the cursor wherever it
// stopped and goes straight up to is_json, so nothing may try an alternative after a failure.
// Nothing is decoded or stored; the answer is only yes or no.
class JsonGrammar {
 public:
  static bool is_json(std::string_view text) {
    JsonGrammar g(text);
    g.space();
    if (!g.value(0)) return false;
    g.space();
    // A valid value followed by more text, such as "1 2", stops short of the end and is refused.
    return g.at_ == text.size();
  }

 private:
  explicit JsonGrammar(std::string_view text) : s_(text) {}

  bool more() const { return at_ < s_.size(); }
  // Callers must check more() first; there is no bounds check here.
  unsigned char peek() const { return static_cast<unsigned char>(s_[at_]); }

  void space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }

  bool value(int depth) {
    // Bounds the recursion, and so the stack: a value inside 10000 containers is still read, one
    // inside 10001 is refused even though it is JSON.
    if (!more() || depth > 10000) return false;
    switch (peek()) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string();
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

  bool word(std::string_view w) {
    // Near the end substr gives a shorter piece, so a cut-off "tru" compares unequal.
    if (s_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  bool object(int depth) {
    ++at_;
    space();
    if (more() && peek() == '}') return ++at_, true;
    for (;;) {
      space();
      // Also refuses a trailing comma, since a name must follow each one. Repeated names are
      // accepted.
      if (!more() || peek() != '"' || !string()) return false;
      space();
      if (!more() || peek() != ':') return false;
      ++at_;
      space();
      if (!value(depth)) return false;
      space();
      if (!more()) return false;
      if (peek() == '}') return ++at_, true;
      if (peek() != ',') return false;
      ++at_;
    }
  }

  bool array(int depth) {
    ++at_;
    space();
    if (more() && peek() == ']') return ++at_, true;
    for (;;) {
      space();
      if (!value(depth)) return false;
      space();
      if (!more()) return false;
      if (peek() == ']') return ++at_, true;
      if (peek() != ',') return false;
      ++at_;
    }
  }

  static bool is_hex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  // One well-formed UTF-8 sequence of 2 to 4 bytes (no overlong forms, no
  // encoded surrogates, nothing above U+10FFFF).
  bool utf8() {
    const unsigned char b = peek();
    std::size_t n = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      // Only the second byte has a narrowed range: E0 80 80 would be overlong, so A0 is the least
      // allowed here.
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    ++at_;
    for (std::size_t k = 0; k < n; ++k, ++at_) {
      if (!more() || peek() < low || peek() > high) return false;
      // Later bytes take the full continuation range again.
      low = 0x80;
      high = 0xBF;
    }
    return true;
  }

  bool string() {
    ++at_;
    for (;;) {
      if (!more()) return false;
      const unsigned char c = peek();
      if (c == '"') return ++at_, true;
      if (c < 0x20) return false;
      if (c == '\\') {
        ++at_;
        if (!more()) return false;
        const unsigned char e = peek();
        ++at_;
        if (e == 'u') {
          for (int k = 0; k < 4; ++k, ++at_) {
            if (!more() || !is_hex(peek())) return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(static_cast<char>(e)) == std::string_view::npos) {
          return false;
        }
      } else if (c < 0x80) {
        ++at_;
      } else if (!utf8()) {
        return false;
      }
    }
  }

  bool digits() {
    const std::size_t start = at_;
    while (more() && peek() >= '0' && peek() <= '9') ++at_;
    return at_ > start;
  }

  bool number() {
    if (more() && peek() == '-') ++at_;
    if (!more()) return false;
    if (peek() == '0') {
      // No digit may follow a leading zero: "01" ends here after "0", and the caller refuses the
      // "1".
      ++at_;
    } else if (peek() >= '1' && peek() <= '9') {
      digits();
    } else {
      return false;
    }
    if (more() && peek() == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (more() && (peek() == 'e' || peek() == 'E')) {
      ++at_;
      if (more() && (peek() == '+' || peek() == '-')) ++at_;
      if (!digits()) return false;
    }
    return true;
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

}  // namespace fuzz
