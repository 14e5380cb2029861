#include "platform/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "platform/allocator.hpp"
#include "platform/fs.hpp"
#include "platform/json_string.hpp"
#include "platform/secrets.hpp"
#include "platform/text.hpp"

namespace kestrune::json {
namespace {

std::string escape_pointer_token(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// Half of a surrogate pair that a string escape named without its other half. The library refuses
// such an escape, so it is taken out of the text before parsing and put back into the decoded
// string afterwards: `token` counts the string tokens (keys and values) before its own, `offset` is
// its byte position in the decoded string.
struct LoneHalf {
  std::size_t token;
  std::size_t offset;
  std::uint32_t unit;
};

int hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool is_high(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Any "\u" escape that could name a surrogate; texts without one are parsed as they are.
bool may_hold_surrogate_escape(std::string_view text) {
  for (std::size_t at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 2)) {
    if (at + 3 < text.size() && (text[at + 2] == 'd' || text[at + 2] == 'D')) {
      char c = text[at + 3];
      if ((c >= '8' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) return true;
    }
  }
  return false;
}

// The text without its lone surrogate escapes, which go to `halves`. Anything malformed is left for
// the parser to refuse.
std::string take_out_lone_halves(std::string_view text, std::vector<LoneHalf>& halves) {
  std::string out;
  out.reserve(text.size());
  std::size_t token = 0;
  std::size_t decoded = 0;  // bytes of the current string once decoded, halves put back included
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string || (c != '\\' && c != '"')) {
      if (!in_string && c == '"') {
        in_string = true;
        decoded = 0;
      } else if (in_string) {
        ++decoded;
      }
      out += c;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++token;
      out += c;
      continue;
    }
    if (i + 1 >= text.size() || text[i + 1] != 'u') {
      out.append(text.substr(i, 2));
      ++i;
      ++decoded;
      continue;
    }
    int u = hex4(text, i + 2);
    if (u < 0) {
      out.append(text.substr(i));
      break;
    }
    if (is_high(u) && text.substr(i + 6, 2) == "\\u" && is_low(hex4(text, i + 8))) {
      out.append(text.substr(i, 12));
      i += 11;
      decoded += 4;
      continue;
    }
    if (is_high(u) || is_low(u)) {
      halves.push_back({token, decoded, static_cast<std::uint32_t>(u)});
      decoded += 3;
    } else {
      out.append(text.substr(i, 6));
      decoded += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
    }
    i += 5;
  }
  return out;
}

// Strings at least this long are decoded here rather than by the library, whose lexer grows its
// token one byte at a time: a streamed megabyte of text would pass through a dozen ever larger
// buffers, each copied and freshly faulted in.
constexpr std::size_t kLongString = 64 * 1024;

struct LongString {
  std::size_t token;  // string tokens (keys and values) before its own
  std::string text;   // decoded
};

// The body of a string token (between its quotes) decoded exactly as the library decodes it, or
// nothing when it holds anything the library refuses: the library then reports it in its words.
std::optional<std::string> decode_string(std::string_view raw, bool keep_halves, std::size_t& halves) {
  std::string out;
  out.reserve(raw.size());  // escapes only ever shorten a text
  platform::populate(out.data(), raw.size());
  std::size_t run = 0;
  auto flush = [&](std::size_t end) {
    std::string_view part = raw.substr(run, end - run);
    for (char c : part) {
      if (static_cast<unsigned char>(c) < 0x20) return false;
    }
    if (!fs::valid_utf8(part)) return false;
    out.append(part);
    return true;
  };
  std::size_t i = raw.find('\\');
  while (i != std::string_view::npos) {
    if (!flush(i) || i + 1 >= raw.size()) return std::nullopt;
    char e = raw[i + 1];
    std::size_t used = 2;
    switch (e) {
      case '"': case '\\': case '/': out += e; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        int u = hex4(raw, i + 2);
        if (u < 0) return std::nullopt;
        used = 6;
        if (is_high(u) && raw.substr(i + 6, 2) == "\\u" && is_low(hex4(raw, i + 8))) {
          text::append_utf8(out, static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (hex4(raw, i + 8) - 0xDC00)));
          used = 12;
        } else if (is_high(u) || is_low(u)) {
          if (!keep_halves) return std::nullopt;
          text::append_utf8(out, static_cast<char32_t>(u));  // kept as its three bytes
          ++halves;
        } else {
          text::append_utf8(out, static_cast<char32_t>(u));
        }
        break;
      }
      default: return std::nullopt;
    }
    run = i + used;
    i = raw.find('\\', run);
  }
  if (!flush(raw.size())) return std::nullopt;
  return out;
}

// The text with every long string that decodes replaced by "" (the decoded strings go to `longs`);
// nothing when there is none. String tokens are found the way the lexer finds them: a quote opens
// one, and the next quote not escaped by an odd run of backslashes closes it.
std::optional<std::string> take_out_long_strings(std::string_view text, bool keep_halves, std::vector<LongString>& longs,
                                                 std::size_t& halves) {
  if (text.size() < kLongString) return std::nullopt;
  std::string out;
  std::size_t copied = 0;
  std::size_t token = 0;
  for (std::size_t open = text.find('"'); open != std::string_view::npos; ++token) {
    std::size_t close = open;
    while (true) {
      close = text.find('"', close + 1);
      if (close == std::string_view::npos) break;
      std::size_t slashes = 0;
      while (text[close - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) break;
    }
    if (close == std::string_view::npos) break;  // unterminated: the library reports it
    std::string_view raw = text.substr(open + 1, close - open - 1);
    if (raw.size() >= kLongString) {
      std::size_t found = 0;
      if (auto decoded = decode_string(raw, keep_halves, found)) {
        if (out.empty()) out.reserve(text.size() - raw.size());
        out.append(text.substr(copied, open + 1 - copied));
        copied = close;
        longs.push_back({token, std::move(*decoded)});
        halves += found;
      }
    }
    open = text.find('"', close + 1);
  }
  if (longs.empty()) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

// Builds the tree like nlohmann's own DOM builder, but records repeated keys and spends a nesting
// budget, neither of which the library does.
class StrictBuilder {
 public:
  StrictBuilder(Json& root, std::vector<Duplicate>& dups, int budget, const std::vector<LoneHalf>& halves,
                std::vector<LongString>& longs)
      : root_(root), dups_(dups), budget_(budget), halves_(halves), longs_(longs) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) {
    restore_halves(v);
    return put(Json(std::move(v)));
  }
  bool binary(Json::binary_t&) { return fault("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    restore_halves(k);
    Frame& f = stack_.back();
    if (f.node->contains(k)) {
      dups_.push_back({f.pointer, k});
      f.node->erase(k);  // the later value wins
    }
    f.key = k;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its description.
    if (!what.empty() && what[0] == '[') {
      auto end = what.find("] ");
      if (end != std::string::npos) what = what.substr(end + 2);
    }
    return fault(what);
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* node;
    std::string pointer;
    std::string key;
  };

  bool fault(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  // Keys and string values arrive in the order of their tokens in the text.
  void restore_halves(std::string& decoded) {
    if (next_long_ < longs_.size() && longs_[next_long_].token == string_tokens_) {
      decoded = std::move(longs_[next_long_++].text);
    }
    while (next_half_ < halves_.size() && halves_[next_half_].token == string_tokens_) {
      const LoneHalf& h = halves_[next_half_++];
      const char bytes[3] = {static_cast<char>(0xE0 | (h.unit >> 12)), static_cast<char>(0x80 | ((h.unit >> 6) & 0x3F)),
                             static_cast<char>(0x80 | (h.unit & 0x3F))};
      decoded.insert(std::min(h.offset, decoded.size()), bytes, 3);
    }
    ++string_tokens_;
  }

  Json* place(Json&& v, std::string* pointer) {
    if (stack_.empty()) {
      root_ = std::move(v);
      *pointer = "";
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.node->is_array()) {
      *pointer = f.pointer + "/" + std::to_string(f.node->size());
      f.node->push_back(std::move(v));
      return &f.node->back();
    }
    *pointer = f.pointer + "/" + escape_pointer_token(f.key);
    Json& slot = (*f.node)[f.key];
    slot = std::move(v);
    return &slot;
  }

  bool put(Json&& v) {
    std::string ignored;
    place(std::move(v), &ignored);
    return true;
  }

  bool open(Json&& v) {
    if (static_cast<int>(stack_.size()) + 1 >= budget_) return fault("recursion limit exceeded");
    std::string pointer;
    Json* node = place(std::move(v), &pointer);
    stack_.push_back({node, std::move(pointer), {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Duplicate>& dups_;
  int budget_;
  const std::vector<LoneHalf>& halves_;
  std::vector<LongString>& longs_;
  std::size_t next_long_ = 0;
  std::size_t next_half_ = 0;
  std::size_t string_tokens_ = 0;
  std::vector<Frame> stack_;
  std::string error_;
};

// A float as the reader's wording shows it: the shortest digits that read back as the same value,
// written out in full without an exponent, and ".0" added when there is no fraction (`100.0`,
// `100000000000000000000.0`, `0.00000015`).
std::string float_text(double d) {
  if (!std::isfinite(d)) return fmt::format("{}", d);
  std::string s = fmt::format("{}", d);
  auto e = s.find('e');
  if (e != std::string::npos) {
    bool negative = s[0] == '-';
    std::string mantissa = s.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
    int exponent = std::stoi(s.substr(e + 1));
    std::string digits = mantissa;
    int int_len = static_cast<int>(mantissa.size());
    if (auto dot = mantissa.find('.'); dot != std::string::npos) {
      digits = mantissa.substr(0, dot) + mantissa.substr(dot + 1);
      int_len = static_cast<int>(dot);
    }
    int point = int_len + exponent;
    int n = static_cast<int>(digits.size());
    if (point <= 0) s = "0." + std::string(-point, '0') + digits;
    else if (point >= n) s = digits + std::string(point - n, '0');
    else s = digits.substr(0, point) + "." + digits.substr(point);
    if (negative) s.insert(0, "-");
  }
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

Result<Document> parse_strict(std::string_view text, ParseOptions options) {
  // The library silently skips a UTF-8 byte-order mark; a state file that starts with one is refused.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return fail("expected value at line 1 column 1");
  }
  // The library's lexer takes a NUL byte for the end of input, so "{}\0junk" would pass. A NUL is
  // never valid JSON (not even inside a string), so the text before it is parsed and the NUL then
  // refused as a stray character.
  std::string_view body = text.substr(0, text.find('\0'));
  Document doc;
  std::string error;
  auto run = [&](bool longs_apart) {
    std::vector<LongString> longs;
    std::size_t long_halves = 0;
    std::optional<std::string> without_longs;
    if (longs_apart) without_longs = take_out_long_strings(body, options.keep_lone_surrogates, longs, long_halves);
    if (longs_apart && !without_longs) return false;  // nothing to take apart: parse the text as it is
    std::string_view parsed = without_longs ? std::string_view(*without_longs) : body;
    std::vector<LoneHalf> halves;
    std::string without_halves;
    if (options.keep_lone_surrogates && may_hold_surrogate_escape(parsed)) {
      without_halves = take_out_lone_halves(parsed, halves);
      if (!halves.empty()) parsed = without_halves;
    }
    doc = Document{};
    doc.lone_surrogates = halves.size() + long_halves;
    StrictBuilder builder(doc.value, doc.duplicates, options.depth_budget, halves, longs);
    try {
      if (Json::sax_parse(parsed.begin(), parsed.end(), &builder, Json::input_format_t::json, true, false)) return true;
      error = builder.error().empty() ? "invalid JSON" : builder.error();
    } catch (const std::exception& e) {
      error = e.what();
    }
    return false;
  };
  // A text that fails with its long strings taken out is read again as it is, so that the error
  // names the same place as ever.
  // The reader's error quotes the text where it stopped, which may be a server's answer repeating a
  // credential.
  if (!run(true) && !run(false)) return fail(secrets::mask(std::move(error)));
  if (body.size() < text.size()) {
    std::size_t line = 1, column = 1;
    for (char c : body) {
      if (c == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return fail(fmt::format("parse error at line {}, column {}: syntax error while parsing value - unexpected NUL "
                            "byte; expected end of input",
                            line, column));
  }
  return doc;
}

Result<Document> read_json_text(std::string_view text, ParseOptions options) {
  auto doc = parse_strict(text, options);
  if (!doc) return fail("Failed to read JSON: " + doc.error());
  return doc;
}

namespace {

// The writer's output into a text that grows by doubling, each new part backed by the kernel in one
// call: a value holding a long text (an answer of a megabyte) is written without a page fault per
// page of every larger buffer it passes through on its way.
class GrowingText final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit GrowingText(std::string& out) : out_(out) {}
  void write_character(char c) override {
    room(1);
    out_.push_back(c);
  }
  void write_characters(const char* s, std::size_t length) override {
    room(length);
    out_.append(s, length);
  }

 private:
  void room(std::size_t more) {
    if (out_.capacity() - out_.size() >= more) return;
    out_.reserve(std::max(out_.capacity() * 2, out_.size() + more));
    platform::populate(out_.data() + out_.size(), out_.capacity() - out_.size());
  }
  std::string& out_;
};

// Writes a value in the library's layout, byte for byte, but puts its texts (keys and strings) out
// with append_string, which copies a text in runs instead of one byte at a time: an event or a
// session that holds a megabyte of answer is written about as fast as it is copied. Numbers other
// than integers, and anything rarer, are left to the library's own writer.
template <class Value>
class Writer {
 public:
  Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void write(const Value& v, unsigned indent) {
    using T = typename Value::value_t;
    switch (v.type()) {
      case T::object: {
        const auto& object = v.template get_ref<const typename Value::object_t&>();
        if (object.empty()) {
          out_ += "{}";
          return;
        }
        out_ += '{';
        bool first = true;
        for (const auto& [key, value] : object) {
          if (!first) out_ += ',';
          first = false;
          line(indent + 2);
          append_string(out_, key);
          out_ += pretty_ ? ": " : ":";
          write(value, indent + 2);
        }
        line(indent);
        out_ += '}';
        return;
      }
      case T::array: {
        const auto& array = v.template get_ref<const typename Value::array_t&>();
        if (array.empty()) {
          out_ += "[]";
          return;
        }
        out_ += '[';
        bool first = true;
        for (const auto& value : array) {
          if (!first) out_ += ',';
          first = false;
          line(indent + 2);
          write(value, indent + 2);
        }
        line(indent);
        out_ += ']';
        return;
      }
      case T::string:
        append_string(out_, v.template get_ref<const std::string&>());
        return;
      case T::null:
        out_ += "null";
        return;
      case T::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        return;
      case T::number_integer:
        out_ += std::to_string(v.template get<std::int64_t>());
        return;
      case T::number_unsigned:
        out_ += std::to_string(v.template get<std::uint64_t>());
        return;
      default:
        if (!library_) {
          library_.emplace(std::make_shared<GrowingText>(out_), ' ', Value::error_handler_t::replace);
        }
        library_->dump(v, pretty_, false, 2u, indent);
        return;
    }
  }

 private:
  // In the pretty layout every member and element starts a line of its own.
  void line(unsigned indent) {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(indent, ' ');
  }

  std::string& out_;
  const bool pretty_;
  std::optional<nlohmann::detail::serializer<Value>> library_;
};

template <class Value>
std::string write(const Value& value, int indent) {
  std::string out;
  Writer<Value>(out, indent >= 0).write(value, 0);
  return out;
}

}  // namespace

std::string dump(const Json& value) { return write(value, -1); }
std::string dump(const Ordered& value) { return write(value, -1); }
std::string dump_pretty(const Ordered& value) { return write(value, 2); }

void append_json(std::string& out, const Json& value) {
  Writer<Json>(out, false).write(value, 0);
}

void append_pretty(std::string& out, const Json& value, unsigned depth) {
  Writer<Json>(out, true).write(value, 2 * depth);
}

Ordered to_ordered(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      Ordered o = Ordered::object();
      for (auto& [k, v] : value.items()) o[k] = to_ordered(v);
      return o;
    }
    case Json::value_t::array: {
      Ordered a = Ordered::array();
      for (auto& v : value) a.push_back(to_ordered(v));
      return a;
    }
    case Json::value_t::null: return Ordered(nullptr);
    case Json::value_t::boolean: return Ordered(value.get<bool>());
    case Json::value_t::number_integer: return Ordered(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return Ordered(value.get<std::uint64_t>());
    case Json::value_t::number_float: return Ordered(value.get<double>());
    case Json::value_t::string: return Ordered(value.get_ref<const std::string&>());
    default: return Ordered(nullptr);
  }
}

Json to_sorted(const Ordered& value) {
  switch (value.type()) {
    case Ordered::value_t::object: {
      Json o = Json::object();
      for (auto& [k, v] : value.items()) o[k] = to_sorted(v);
      return o;
    }
    case Ordered::value_t::array: {
      Json a = Json::array();
      for (auto& v : value) a.push_back(to_sorted(v));
      return a;
    }
    case Ordered::value_t::null: return Json(nullptr);
    case Ordered::value_t::boolean: return Json(value.get<bool>());
    case Ordered::value_t::number_integer: return Json(value.get<std::int64_t>());
    case Ordered::value_t::number_unsigned: return Json(value.get<std::uint64_t>());
    case Ordered::value_t::number_float: return Json(value.get<double>());
    case Ordered::value_t::string: return Json(value.get_ref<const std::string&>());
    default: return Json(nullptr);
  }
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Json::value_t::string: return "string " + dump(v);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}

Cursor Cursor::child(const std::string& key) const {
  static const Json null_value;
  auto it = value_->find(key);
  const Json& v = it == value_->end() ? null_value : *it;
  return Cursor(v, duplicates_, pointer_ + "/" + escape_pointer_token(key));
}

Cursor Cursor::child(std::size_t index) const {
  return Cursor((*value_)[index], duplicates_, pointer_ + "/" + std::to_string(index));
}

bool Cursor::repeated(std::string_view key) const {
  if (!duplicates_) return false;
  for (const auto& d : *duplicates_) {
    if (d.pointer == pointer_ && d.key == key) return true;
  }
  return false;
}

Result<std::string> read_string(const Json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<std::uint64_t> read_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return fail(invalid_value(v, "u64"));
  return fail(invalid_type(v, "u64"));
}

Result<std::vector<std::string>> read_string_list(const Json& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(TRY(read_string(e)));
  return out;
}

Status check_repeated_fields(const Cursor& c, std::initializer_list<std::string_view> fields) {
  for (auto f : fields) {
    if (c.repeated(f)) return fail(fmt::format("duplicate field `{}`", f));
  }
  return {};
}

}  // namespace kestrune::json
