#include "platform/json_string.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "platform/allocator.hpp"
#include "platform/json.hpp"

namespace kestrune::json {
namespace {

// What a byte needs inside a JSON string as dump() writes it: 0 nothing, 1 a short escape ("\n"),
// 2 a "\u00XX" escape, 3 a check of the UTF-8 sequence it starts (or continues, which is an error).
constexpr std::array<std::uint8_t, 256> kStringBytes = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 2;
  for (int c : {'\b', '\t', '\n', '\f', '\r', '"', '\\'}) t[c] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 3;
  return t;
}();

// The length of the valid UTF-8 sequence at the start of `s`, 0 when it is not one.
std::size_t utf8_sequence(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  // Room for the text with some escapes and for what usually follows it (the rest of an event),
  // backed at once: a long text is then not copied again into a buffer twice its size a few bytes
  // further on. A short one gets little more than it needs, since such texts are queued by the
  // thousand.
  const std::size_t room = start + text.size() + text.size() / 16 + 64;
  if (out.capacity() < room) {
    out.reserve(room);
    platform::populate(out.data() + start, out.capacity() - start);
  }
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::uint8_t kind = kStringBytes[c];
    if (kind == 0) {
      ++i;
      continue;
    }
    if (kind == 3) {
      std::size_t n = utf8_sequence(text.substr(i));
      if (n == 0) {
        // Bytes that are not UTF-8: the library's own writer decides what replaces them.
        out.resize(start);
        nlohmann::detail::serializer<Json> library(nlohmann::detail::output_adapter<char>(out), ' ',
                                                   Json::error_handler_t::replace);
        library.dump(Json(std::string(text)), false, false, 0);
        return;
      }
      i += n;
      continue;
    }
    out.append(text.data() + run, i - run);
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += fmt::format("\\u{:04x}", c);
        break;
    }
    run = ++i;
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

}  // namespace kestrune::json
