#include "base/json/reader.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/json/float_text.hpp"
#include "base/json/repeated_keys.hpp"
#include "base/text/utf8.hpp"

namespace velmora::base {
namespace {

// Each opened list or object uses one unit; opening one with a single unit
// left fails, so at most 127 containers stand inside one another. This bounds
// the reader's recursion for every caller.
constexpr int kNestingAllowance = 128;

enum class Keys { refuse_repeated, last_wins };

// Reads one document. Errors record a message and the byte offset p that the
// position is computed from (usually one past the offending byte).
class Reader {
 public:
  Reader(std::string_view bytes, Keys keys) : s_(bytes), keys_(keys) {}

  // Reads without keeping the document: every check runs, but texts come
  // back empty, lists without elements and objects without members; the
  // shape of each member of a root object named in `members` goes to
  // `shapes`.
  void outline_into(JsonOutline& shapes, std::span<const std::string_view> members) {
    outline_ = &shapes;
    outlined_ = members;
    keep_values_ = false;
    seen_keys_.emplace();
  }

  // After a successful run: some value stands more than the strict depth
  // below the root.
  bool too_deep() const { return too_deep_; }

  Result<JsonValue> run() {
    JsonValue value;
    if (!value_into(value)) return fail(error_text());
    skip_whitespace();
    if (pos_ < s_.size()) {
      error("trailing characters", pos_ + 1);
      return fail(error_text());
    }
    return value;
  }

 private:
  // Always false, so error paths read `return error(...)`.
  bool error(const char* message, std::size_t p) {
    message_ = message;
    error_at_ = p;
    return false;
  }

  std::string error_text() const {
    std::size_t line_start = 0;
    std::size_t line = 1;
    for (std::size_t i = 0; i < error_at_; ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    std::string text = message_;
    text += " at line ";
    text += std::to_string(line);
    text += " column ";
    text += std::to_string(error_at_ - line_start);
    return text;
  }

  bool at_end() const { return pos_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[pos_]); }

  void skip_whitespace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++pos_;
    }
  }

  // `out` is null on entry.
  bool value_into(JsonValue& out) {
    // The open containers are the level of the value about to be read.
    if (kNestingAllowance - allowance_ > static_cast<int>(kMaxJsonDepth)) too_deep_ = true;
    skip_whitespace();
    if (at_end()) return error("EOF while parsing a value", s_.size());
    switch (peek()) {
      case 'n': return literal("null");
      case 't':
        if (!literal("true")) return false;
        out = JsonValue(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = JsonValue(false);
        return true;
      case '"': {
        ++pos_;
        std::string_view text;
        if (!string_into(text)) return false;
        out = JsonValue(keep_values_ ? std::string(text) : std::string());
        return true;
      }
      case '[': return list_into(out);
      case '{': return object_into(out);
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': return number_into(out);
      default: return error("expected value", pos_ + 1);
    }
  }

  // The first letter is known to match.
  bool literal(std::string_view word) {
    ++pos_;
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (at_end()) return error("EOF while parsing a value", s_.size());
      if (s_[pos_++] != word[i]) return error("expected ident", pos_);
    }
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool number_into(JsonValue& out) {
    std::size_t start = pos_;
    bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    if (at_end()) return error("EOF while parsing a value", s_.size());
    char first = s_[pos_++];
    if (first == '0') {
      if (!at_end() && is_digit(s_[pos_])) return error("invalid number", pos_ + 1);
    } else if (first >= '1' && first <= '9') {
      while (!at_end() && is_digit(s_[pos_])) ++pos_;
    } else {
      return error("invalid number", pos_);
    }
    std::size_t digits_end = pos_;
    bool is_float = false;
    if (!at_end() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      std::size_t fraction = pos_;
      while (!at_end() && is_digit(s_[pos_])) ++pos_;
      if (pos_ == fraction) {
        if (at_end()) return error("EOF while parsing a value", s_.size());
        return error("invalid number", pos_ + 1);
      }
    }
    if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (at_end()) return error("EOF while parsing a value", s_.size());
      if (!is_digit(s_[pos_++])) return error("invalid number", pos_);
      while (!at_end() && is_digit(s_[pos_])) ++pos_;
    }
    if (!is_float) {
      // Digits only: an integer kind when it fits, otherwise a float.
      std::uint64_t magnitude = 0;
      bool fits = true;
      for (std::size_t i = start + (negative ? 1 : 0); i < digits_end; ++i) {
        std::uint64_t digit = static_cast<std::uint64_t>(s_[i] - '0');
        if (magnitude > (UINT64_MAX - digit) / 10) {
          fits = false;
          break;
        }
        magnitude = magnitude * 10 + digit;
      }
      if (fits && !negative) {
        out = JsonValue(magnitude);
        return true;
      }
      constexpr std::uint64_t kMinI64Magnitude = std::uint64_t{1} << 63;
      if (fits && negative && magnitude != 0 && magnitude <= kMinI64Magnitude) {
        out = JsonValue(static_cast<std::int64_t>(0 - magnitude));
        return true;
      }
      // -0 and integers beyond 64 bits fall through to a float.
    }
    auto value = parse_json_float(s_.substr(start, pos_ - start));
    if (!value) return error("number out of range", pos_);
    out = JsonValue(*value);
    return true;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads the four digits of a \u escape; a bad digit is reported at the
  // fourth character.
  bool hex4(unsigned& code) {
    if (s_.size() - pos_ < 4) return error("EOF while parsing a string", s_.size());
    code = 0;
    bool good = true;
    for (int i = 0; i < 4; ++i) {
      int v = hex_value(s_[pos_ + i]);
      if (v < 0) good = false;
      code = (code << 4) | static_cast<unsigned>(v < 0 ? 0 : v);
    }
    pos_ += 4;
    if (!good) return error("invalid escape", pos_);
    return true;
  }

  // After the backslash.
  bool escape_into(std::string& out) {
    if (at_end()) return error("EOF while parsing a string", s_.size());
    char c = s_[pos_++];
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return error("invalid escape", pos_);
    }
    unsigned code = 0;
    if (!hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return error("lone leading surrogate in hex escape", pos_);
    if (code >= 0xD800 && code <= 0xDBFF) {
      for (char expected : {'\\', 'u'}) {
        if (at_end()) return error("EOF while parsing a string", s_.size());
        if (s_[pos_++] != expected) return error("unexpected end of hex escape", pos_);
      }
      unsigned low = 0;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape", pos_);
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, code);
    return true;
  }

  // Moves pos_ over bytes that need no attention inside a text; returns
  // whether one of them was not ASCII.
  bool skip_plain_text() {
    bool non_ascii = false;
    while (pos_ < s_.size()) {
      unsigned char c = peek();
      if (c == '"' || c == '\\' || c < 0x20) break;
      non_ascii |= c >= 0x80;
      ++pos_;
    }
    return non_ascii;
  }

  // After the opening quote. `out` views the input when the text holds no
  // escape, else the decoded text in scratch_ (valid until the next text).
  bool string_into(std::string_view& out) {
    std::size_t run = pos_;
    bool raw_non_ascii = skip_plain_text();
    if (pos_ < s_.size() && peek() == '"') {
      out = s_.substr(run, pos_ - run);
      ++pos_;
      if (raw_non_ascii && !is_valid_utf8(out)) return error("invalid unicode code point", pos_);
      return true;
    }
    scratch_.clear();
    for (;;) {
      scratch_.append(s_.data() + run, pos_ - run);
      if (at_end()) return error("EOF while parsing a string", s_.size());
      unsigned char c = peek();
      ++pos_;
      if (c == '"') {
        // Escapes always yield whole, valid sequences, so checking the
        // assembled text equals checking the raw bytes.
        if (raw_non_ascii && !is_valid_utf8(scratch_)) return error("invalid unicode code point", pos_);
        out = scratch_;
        return true;
      }
      if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      if (!escape_into(scratch_)) return false;
      run = pos_;
      raw_non_ascii |= skip_plain_text();
    }
  }

  bool enter_container() {
    if (--allowance_ == 0) return error("recursion limit exceeded", pos_ + 1);
    ++pos_;
    return true;
  }

  bool list_into(JsonValue& out) {
    if (!enter_container()) return false;
    out = JsonValue(JsonList());
    JsonList& list = out.as_list();
    last_size_ = 0;
    skip_whitespace();
    if (at_end()) return error("EOF while parsing a list", s_.size());
    if (peek() == ']') {
      ++pos_;
      ++allowance_;
      return true;
    }
    std::size_t size = 0;
    for (;;) {
      JsonValue dropped;
      if (!value_into(keep_values_ ? list.emplace_back() : dropped)) return false;
      ++size;
      skip_whitespace();
      if (at_end()) return error("EOF while parsing a list", s_.size());
      char c = s_[pos_];
      if (c == ']') {
        ++pos_;
        ++allowance_;
        last_size_ = size;
        return true;
      }
      if (c != ',') return error("expected `,` or `]`", pos_ + 1);
      ++pos_;
      skip_whitespace();
      if (at_end()) return error("EOF while parsing a value", s_.size());
      if (peek() == ']') return error("trailing comma", pos_ + 1);
    }
  }

  bool object_into(JsonValue& out) {
    if (!enter_container()) return false;
    out = JsonValue(JsonObject());
    if (keep_values_) return members_into(out.as_object());
    // Without values kept, an object's keys are compared when it ends, and
    // also when the read fails inside it: a repeated key found then stands
    // before the failure, so it is the fault that comparing each key at once
    // would have met first. Outer objects compare theirs as the failure
    // passes up, and their keys stand earlier still.
    const std::size_t mark = seen_keys_->open();
    const bool read = members_into(out.as_object());
    const auto text_at = [this](std::size_t place, std::string& storage) { return key_at(place, storage).first; };
    if (const std::optional<std::size_t> repeat = seen_keys_->close(mark, text_at)) {
      std::string storage;
      pos_ = key_at(*repeat, storage).second;
      return duplicate_key();
    }
    return read;
  }

  // After the opening brace; `object` receives the members when values are
  // kept.
  bool members_into(JsonObject& object) {
    const bool root = allowance_ == kNestingAllowance - 1;
    std::size_t size = 0;
    last_size_ = 0;
    skip_whitespace();
    if (at_end()) return error("EOF while parsing an object", s_.size());
    if (peek() == '}') {
      ++pos_;
      ++allowance_;
      return true;
    }
    if (peek() != '"') return error("key must be a string", pos_ + 1);
    for (;;) {
      ++pos_;
      const std::size_t key_place = pos_;
      std::string_view key;
      if (!string_into(key)) return false;
      ++size;
      JsonValue dropped;
      JsonValue* member = &dropped;
      const std::string_view* outlined = nullptr;
      if (keep_values_) {
        JsonObject::iterator slot;
        // Documents written by this system list keys in order: each new key
        // then goes last without a search.
        if (object.empty() || object.rbegin()->first < key) {
          slot = object.emplace_hint(object.end(), std::string(key), JsonValue());
        } else {
          auto [found, inserted] = object.try_emplace(std::string(key));
          if (!inserted) {
            if (keys_ == Keys::refuse_repeated) return duplicate_key();
            found->second = JsonValue();
          }
          slot = found;
        }
        member = &slot->second;
      } else {
        seen_keys_->add(key, key_place);
        if (root) {
          const auto named = std::ranges::find(outlined_, key);
          if (named != outlined_.end()) outlined = &*named;
        }
      }
      skip_whitespace();
      if (at_end()) return error("EOF while parsing an object", s_.size());
      if (peek() != ':') return error("expected `:`", pos_ + 1);
      ++pos_;
      if (!value_into(*member)) return false;
      if (outlined != nullptr) {
        (*outline_)[std::string(*outlined)] = {member->kind(),
                                               member->is_list() || member->is_object() ? last_size_ : 0};
      }
      skip_whitespace();
      if (at_end()) return error("EOF while parsing an object", s_.size());
      char c = s_[pos_];
      if (c == '}') {
        ++pos_;
        ++allowance_;
        last_size_ = keep_values_ ? object.size() : size;
        return true;
      }
      if (c != ',') return error("expected `,` or `}`", pos_ + 1);
      ++pos_;
      skip_whitespace();
      if (at_end()) return error("EOF while parsing a value", s_.size());
      if (peek() == '}') return error("trailing comma", pos_ + 1);
      if (peek() != '"') return error("key must be a string", pos_ + 1);
    }
  }

  // The key whose text starts at `place`, read again (it was read once, so
  // it is valid): its text, which views the input or `storage`, and the
  // offset just past its closing quote.
  std::pair<std::string_view, std::size_t> key_at(std::size_t place, std::string& storage) const {
    Reader again(s_, keys_);
    again.pos_ = place;
    std::string_view text;
    (void)again.string_into(text);
    if (text.data() != s_.data() + place) text = storage.assign(text);
    return {text, again.pos_};
  }

  // Reported after the repeated key's closing quote, the whitespace after it
  // and a closing brace if one follows.
  bool duplicate_key() {
    skip_whitespace();
    if (!at_end() && peek() == '}') ++pos_;
    return error("Duplicate JSON key", pos_);
  }

  std::string_view s_;
  Keys keys_;
  bool keep_values_ = true;
  JsonOutline* outline_ = nullptr;
  std::span<const std::string_view> outlined_;
  // The keys of the open objects, when values are not kept.
  std::optional<RepeatedKeys> seen_keys_;
  // Elements or members of the list or object read last.
  std::size_t last_size_ = 0;
  std::size_t pos_ = 0;
  int allowance_ = kNestingAllowance;
  std::string scratch_;
  bool too_deep_ = false;
  const char* message_ = "";
  std::size_t error_at_ = 0;
};

}  // namespace

Result<JsonValue> parse_strict_json(std::string_view bytes, std::size_t limit) {
  if (bytes.size() > limit) return fail("JSON size limit");
  Reader reader(bytes, Keys::refuse_repeated);
  JsonValue value = TRY(reader.run());
  if (reader.too_deep()) return fail("JSON depth limit");
  return value;
}

Result<JsonOutline> outline_strict_json(std::string_view bytes, std::size_t limit,
                                        std::span<const std::string_view> members) {
  if (bytes.size() > limit) return fail("JSON size limit");
  JsonOutline shapes;
  Reader reader(bytes, Keys::refuse_repeated);
  reader.outline_into(shapes, members);
  TRY(reader.run());
  if (reader.too_deep()) return fail("JSON depth limit");
  return shapes;
}

bool json_depth_ok(const JsonValue& value, std::size_t level) {
  if (level > kMaxJsonDepth) return false;
  if (value.is_list()) {
    for (const JsonValue& element : value.as_list())
      if (!json_depth_ok(element, level + 1)) return false;
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.as_object())
      if (!json_depth_ok(member, level + 1)) return false;
  }
  return true;
}

Result<JsonValue> parse_json(std::string_view bytes) { return Reader(bytes, Keys::last_wins).run(); }

}  // namespace velmora::base
