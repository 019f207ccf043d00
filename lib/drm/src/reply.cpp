// Strict reading of the key service's replies over nlohmann-json's SAX
// interface.
//
// The lexer does the JSON itself (grammar, escapes, UTF-8 inside strings,
// only white space after the document); the reader below walks the events
// and holds the record rules: which members each record has, their types,
// duplicates, required members, the array form and the nesting limit.
//
// Four gaps of the lexer are closed here: it skips a leading UTF-8 byte-order
// mark, which we refuse; it takes a NUL byte for the end of the input, so
// anything after one would pass unseen (a raw NUL is never valid JSON, inside
// strings or out, so we refuse it wherever it is); it refuses a number that overflows a double
// ("1e999") although that is valid JSON and may sit in a member we skip. Such
// numbers are overwritten before parsing (see without_overflowing_numbers).
// And it refuses an escaped surrogate without its partner ("\udc00"), which
// JSON's grammar allows. Unlisted members are skipped whatever their value,
// so there such an escape is accepted; the strings we do decode (member
// names of the records, "key", "name", "message") cannot hold it as UTF-8
// text, and a reply with one there fails (see without_lone_surrogates).

#include "reply.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <system_error>
#include <vector>

#include "drm/crypto.hpp"

namespace drm::detail {
namespace {

using Json = nlohmann::json;

// Arrays and objects open at once, the outermost record included: 128 pass,
// the 129th level fails.
constexpr std::size_t kMaxDepth = 128;

enum class Record : std::uint8_t { SuccessResponse, RawKeyData, ErrorResponse, ErrorData };
enum class Kind : std::uint8_t { Record, String, StringOrNull };
enum class Field : std::uint8_t { None, Key, Name, Message };

struct Member {
  std::string_view name;
  Kind kind;
  Record record;  // for Kind::Record
  Field field;    // where a string value is kept
  bool required;
};

// Members in table order, which is also the order of the array form.
constexpr Member kSuccessMembers[] = {
    {"data", Kind::Record, Record::RawKeyData, Field::None, true}};
constexpr Member kRawKeyDataMembers[] = {
    {"key", Kind::String, Record::RawKeyData, Field::Key, true}};
constexpr Member kErrorResponseMembers[] = {
    {"error", Kind::Record, Record::ErrorData, Field::None, true}};
constexpr Member kErrorDataMembers[] = {
    {"name", Kind::StringOrNull, Record::ErrorData, Field::Name, false},
    {"message", Kind::String, Record::ErrorData, Field::Message, true}};

std::span<const Member> members_of(Record record) {
  switch (record) {
    case Record::SuccessResponse: return kSuccessMembers;
    case Record::RawKeyData: return kRawKeyDataMembers;
    case Record::ErrorResponse: return kErrorResponseMembers;
    case Record::ErrorData: return kErrorDataMembers;
  }
  return {};
}

const char* record_name(Record record) {
  switch (record) {
    case Record::SuccessResponse: return "SuccessResponse";
    case Record::RawKeyData: return "RawKeyData";
    case Record::ErrorResponse: return "ErrorResponse";
    case Record::ErrorData: return "ErrorData";
  }
  return "record";
}

// Records have one or two members; the reader keeps a flag per member.
constexpr std::size_t kMaxMembers = 2;

// One record being read, in object or array form.
struct Frame {
  Record record;
  bool array;
  std::size_t next = 0;                // array form: elements started so far
  std::array<bool, kMaxMembers> seen{};  // object form: members met so far
  const Member* member = nullptr;      // object form: member of the current key, or none
};

// SAX handler for one reply. Fails on the first broken rule and keeps the
// reason.
class ReplyReader {
 public:
  explicit ReplyReader(Record top) : top_(top) {}
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;
  ~ReplyReader() { cleanse(key_.data(), key_.size()); }

  bool null() { return scalar(Scalar::Null, nullptr); }
  bool boolean(bool) { return scalar(Scalar::Other, nullptr); }
  bool number_integer(Json::number_integer_t) { return scalar(Scalar::Other, nullptr); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(Scalar::Other, nullptr); }
  bool number_float(Json::number_float_t, const Json::string_t&) {
    return scalar(Scalar::Other, nullptr);
  }
  bool string(Json::string_t& value) {
    ++strings_;
    return scalar(Scalar::String, &value);
  }
  bool binary(Json::binary_t&) { return fail("binary value"); }

  bool start_object(std::size_t) { return start(false); }
  bool start_array(std::size_t) { return start(true); }
  bool end_object() { return end(); }
  bool end_array() { return end(); }

  bool key(Json::string_t& name) {
    ++strings_;
    if (skip_depth_ > 0) return true;
    // A record's member names are decoded to be compared with the listed
    // names.
    if (held_lone_surrogate()) return fail("unpaired surrogate in a member name");
    Frame& frame = frames_.back();
    frame.member = nullptr;
    const auto members = members_of(frame.record);
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].name != name) continue;
      if (frame.seen[i]) return fail("member \"" + name + "\" occurs twice");
      frame.seen[i] = true;
      frame.member = &members[i];
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error) {
    complaint_ = error.what();
    return false;
  }

  // Ordinals (0 for the document's first string, keys and values counted
  // alike) of the strings whose unpaired surrogate escapes were replaced
  // before parsing; ascending.
  void set_lone_surrogate_strings(std::vector<std::size_t> ordinals) {
    lone_surrogate_strings_ = std::move(ordinals);
  }

  bool done() const { return done_; }
  const std::string& complaint() const { return complaint_; }
  std::string take_key() { return std::move(key_); }
  ErrorData take_error() { return ErrorData{std::move(name_), std::move(message_)}; }

 private:
  enum class Scalar { Null, String, Other };

  // What the value that begins now must be: skipped, the outermost record,
  // or a member of the current record.
  struct Slot {
    bool skip = false;
    const Member* member = nullptr;  // null with skip false: the outermost record
  };

  // Whether the string just reported held an unpaired surrogate escape.
  bool held_lone_surrogate() const {
    return std::binary_search(lone_surrogate_strings_.begin(), lone_surrogate_strings_.end(),
                              strings_ - 1);
  }

  bool fail(std::string reason) {
    complaint_ = std::move(reason);
    return false;
  }

  bool next_slot(Slot& slot) {
    slot = Slot{};
    if (skip_depth_ > 0) {
      slot.skip = true;
      return true;
    }
    if (frames_.empty()) return !done_ || fail("value after the document");
    Frame& frame = frames_.back();
    if (frame.array) {
      const auto members = members_of(frame.record);
      if (frame.next >= members.size()) {
        return fail(std::string("too many elements for ") + record_name(frame.record));
      }
      slot.member = &members[frame.next++];
      return true;
    }
    slot.member = frame.member;
    slot.skip = frame.member == nullptr;  // an unlisted member
    return true;
  }

  bool scalar(Scalar type, Json::string_t* value) {
    Slot slot;
    if (!next_slot(slot)) return false;
    if (slot.skip) return true;
    if (slot.member == nullptr) {
      return fail(std::string("expected ") + record_name(top_) + " as object or array");
    }
    const Member& member = *slot.member;
    if (type == Scalar::String && held_lone_surrogate()) {
      return fail("unpaired surrogate in member \"" + std::string(member.name) + "\"");
    }
    const bool fits = (type == Scalar::String && member.kind != Kind::Record) ||
                      (type == Scalar::Null && member.kind == Kind::StringOrNull);
    if (!fits) return fail("wrong type for member \"" + std::string(member.name) + "\"");
    switch (member.field) {
      case Field::Key:
        cleanse(key_.data(), key_.size());
        key_ = std::move(*value);
        break;
      case Field::Name:
        if (value != nullptr) {
          name_ = std::move(*value);
        } else {
          name_.reset();
        }
        break;
      case Field::Message:
        message_ = std::move(*value);
        break;
      case Field::None:
        break;
    }
    return true;
  }

  bool start(bool array) {
    if (++depth_ > kMaxDepth) return fail("nesting deeper than 128 levels");
    Slot slot;
    if (!next_slot(slot)) return false;
    if (slot.skip) {
      ++skip_depth_;
      return true;
    }
    Record record = top_;
    if (slot.member != nullptr) {
      if (slot.member->kind != Kind::Record) {
        return fail("wrong type for member \"" + std::string(slot.member->name) + "\"");
      }
      record = slot.member->record;
    }
    frames_.push_back(Frame{record, array});
    return true;
  }

  bool end() {
    --depth_;
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    const Frame frame = frames_.back();
    frames_.pop_back();
    const auto members = members_of(frame.record);
    if (frame.array) {
      // The array form holds every member, optional ones included.
      if (frame.next != members.size()) {
        return fail(std::string("too few elements for ") + record_name(frame.record));
      }
    } else {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].required && !frame.seen[i]) {
          return fail("missing member \"" + std::string(members[i].name) + "\"");
        }
      }
    }
    if (frames_.empty()) done_ = true;
    return true;
  }

  Record top_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::size_t skip_depth_ = 0;  // containers open inside a skipped value
  bool done_ = false;
  std::size_t strings_ = 0;  // strings reported so far
  std::vector<std::size_t> lone_surrogate_strings_;
  std::string complaint_;
  std::string key_;
  std::optional<std::string> name_;
  std::string message_;
};

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view s) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (i >= s.size() || s[i] < '1' || s[i] > '9' || !digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// Copies the body with every number token that a double cannot hold
// (overflow, or underflow to zero) replaced by "0" and spaces of the same
// length; nothing when there is none. Number tokens outside strings are
// maximal runs of number characters, so in a valid document each run is one
// token; in an invalid one a run that is a valid number is still lexed as
// one token, so the replacement never changes whether a document is valid.
std::optional<std::string> without_overflowing_numbers(std::string_view body) {
  std::optional<std::string> copy;
  bool in_string = false;
  std::size_t i = 0;
  while (i < body.size()) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++i;
      continue;
    }
    if (!is_number_byte(c)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < body.size() && is_number_byte(body[end])) ++end;
    const std::string_view token = body.substr(i, end - i);
    if (is_json_number(token)) {
      double value = 0;
      const auto result = std::from_chars(token.data(), token.data() + token.size(), value);
      if (result.ec == std::errc::result_out_of_range) {
        if (!copy) copy.emplace(body);
        (*copy)[i] = '0';
        for (std::size_t k = i + 1; k < end; ++k) (*copy)[k] = ' ';
      }
    }
    i = end;
  }
  return copy;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of the "\uXXXX" escape at `at`, or nothing.
std::optional<unsigned> unicode_escape(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned value = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    if (!is_hex(text[k])) return std::nullopt;
    const char c = text[k];
    value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return value;
}

// Copies the text with every escaped surrogate that lacks its partner (a
// high one not followed by an escaped low one, or a low one alone) replaced
// by "\uFFFD", and notes the ordinals of the strings that held one (keys and
// values counted alike, in document order, as the reader counts them);
// nothing when there is none. String boundaries are found as the lexer finds
// them, so up to the lexer's first complaint both agree, and the replacement
// only ever turns that one complaint into an accepted escape.
std::optional<std::string> without_lone_surrogates(std::string_view text,
                                                   std::vector<std::size_t>& strings) {
  std::optional<std::string> copy;
  bool in_string = false;
  std::size_t ordinal = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
        ++ordinal;
      }
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    const auto unit = unicode_escape(text, i);
    if (!unit) {
      i += 2;
      continue;
    }
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      const auto next = unicode_escape(text, i + 6);
      if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
        i += 12;
        continue;
      }
    } else if (*unit < 0xDC00 || *unit > 0xDFFF) {
      i += 6;
      continue;
    }
    if (!copy) copy.emplace(text);
    copy->replace(i + 2, 4, "FFFD");
    if (strings.empty() || strings.back() != ordinal - 1) strings.push_back(ordinal - 1);
    i += 6;
  }
  return copy;
}

// Parses the body as the given record; the reader keeps what it found.
std::expected<void, std::string> read_reply(std::string_view body, ReplyReader& reader) {
  if (body.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(std::string("byte-order mark before the document"));
  }
  if (body.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("NUL byte in the document"));
  }
  auto rewritten = without_overflowing_numbers(body);
  std::string_view text = rewritten ? std::string_view(*rewritten) : body;
  std::vector<std::size_t> lone_surrogate_strings;
  auto paired = without_lone_surrogates(text, lone_surrogate_strings);
  if (paired) text = *paired;
  reader.set_lone_surrogate_strings(std::move(lone_surrogate_strings));
  const bool ok = Json::sax_parse(text.data(), text.data() + text.size(), &reader,
                                  Json::input_format_t::json, /*strict=*/true);
  // The copies hold the whole reply, key included.
  if (rewritten) cleanse(rewritten->data(), rewritten->size());
  if (paired) cleanse(paired->data(), paired->size());
  if (!ok) return std::unexpected(reader.complaint());
  if (!reader.done()) return std::unexpected(std::string("incomplete document"));
  return {};
}

}  // namespace

std::expected<std::string, std::string> parse_success_response(std::string_view body) {
  ReplyReader reader(Record::SuccessResponse);
  if (auto read = read_reply(body, reader); !read) return std::unexpected(read.error());
  return reader.take_key();
}

std::expected<ErrorData, std::string> parse_error_response(std::string_view body) {
  ReplyReader reader(Record::ErrorResponse);
  if (auto read = read_reply(body, reader); !read) return std::unexpected(read.error());
  return reader.take_error();
}

}  // namespace drm::detail
