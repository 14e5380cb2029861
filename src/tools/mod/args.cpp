/*
 * Reads single arguments out of the model's JSON and shortens long tool output. find_key is the
 * one lookup behind all three readers, so arguments that are not an object count as missing for
 * each of them. Each reader returns none or a failure rather than throwing when a key is missing
 * or has the wrong type. arg_int takes JSON integers directly and passes strings to parse_digits,
 * which parses decimal digits and refuses on overflow.
 */
#include "tools/mod/args.hpp"

#include <limits>

#include "platform/text.hpp"

namespace kestrune::tools {
namespace {

const json::Json* find_key(const json::Json& args, std::string_view key) {
  // An array, null or scalar in place of the object is treated as "no such key" instead of being
  // searched.
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> parse_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    // Any byte that is not a digit refuses the whole text, so inner spaces, a second sign or a '-'
    // all give none.
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // value * 10 + d fits only if value <= (kMax - d) / 10. For example, with value
    // 1844674407370955161 the digit 5 passes, since (kMax - 5) / 10 is 1844674407370955161 and the
    // result is exactly kMax, while the digit 6 fails against 1844674407370955160.
    if (value > (kMax - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

std::optional<std::string> arg_opt_str(const json::Json& args, std::string_view key) {
  const json::Json* v = find_key(args, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  // The blank test trims a copy, but the caller gets the original text, spaces included.
  if (text::trim(s).empty()) return std::nullopt;
  return s;
}

Result<std::string> arg_str(const json::Json& args, std::string_view key) {
  const json::Json* v = find_key(args, key);
  if (v == nullptr || !v->is_string()) return fail("нет параметра `" + std::string(key) + "`");
  return v->get<std::string>();
}

std::optional<std::uint64_t> arg_int(const json::Json& args, std::string_view key) {
  const json::Json* v = find_key(args, key);
  if (v == nullptr) return std::nullopt;
  // The unsigned case is checked first, so values above the int64 maximum are still taken whole.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    // Negative integers give none rather than wrapping around to huge unsigned values.
    if (n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
  }
  if (!v->is_string()) return std::nullopt;  // fractions, booleans, null, arrays, objects
  std::string t = text::trim(v->get_ref<const std::string&>());
  std::string_view digits = t;
  // Only one leading '+' is dropped: "+7" reads 7, "++7" fails in parse_digits, and a lone "+"
  // leaves nothing and gives none.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  return parse_digits(digits);
}

std::string clip_output(std::string_view text, std::size_t limit) {
  // The limit counts scalar values, not bytes. For example, 10 characters with a limit of 4 keep
  // the first 4 and note the 6 left out.
  std::size_t count = text::scalar_count(text);
  if (count <= limit) return std::string(text);
  std::string out = text::take_chars(text, limit);
  out += "\n…[обрезано: ещё " + std::to_string(count - limit) + " символов]";
  return out;
}

}  // namespace kestrune::tools
