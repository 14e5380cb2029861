/*
 * Reads each command argument from the call's JSON arguments, first checking that the dispatcher's
 * table lists the key as plain. Every reader failure becomes the page's argument error through
 * arg_error and wrap. Required readers go through lookup, which fails on a missing key. Optional
 * readers treat an absent key, a non-object argument set or a null value as empty. Bytes come from
 * the request's streamed body, strict base64 or a numeric array, and configuration values are read
 * through a cursor at the key.
 */
#include "app/args.hpp"

#include <fmt/format.h>
#include <glib.h>

#include "app/dispatcher.hpp"

namespace kestrune::app {
namespace {

std::string arg_error(const CommandCall& call, const char* key, const std::string& reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, call.name, reason);
}

// Only an argument the dispatcher's table lists as plain is read here: one it declares (a path, a name,
// an id) reaches its body read, through ReadArgs, and one it does not know is a new argument that must
// be sorted first.
Status plain(const CommandCall& call, const char* key) {
  if (is_plain_arg(call.name, key)) return {};
  return fail(arg_error(call, key, "not a plain argument of the dispatcher's table"));
}

// The value under `key`, or the missing-key error. `null_is_missing` is for optional arguments.
Result<const json::Json*> lookup(const CommandCall& call, const char* key) {
  TRY_VOID(plain(call, key));
  const json::Json& args = call.args.value;
  // Arguments that are not an object count as a missing key, so a call whose arguments are an
  // array fails here for every key.
  if (!args.is_object() || !args.contains(key)) {
    return fail(arg_error(call, key, fmt::format("command {} missing required key {}", call.name, key)));
  }
  return &args[key];
}

template <class T>
Result<T> wrap(const CommandCall& call, const char* key, Result<T> r) {
  if (!r) return fail(arg_error(call, key, r.error()));
  return r;
}

json::Cursor cursor(const CommandCall& call, const char* key) {
  return json::Cursor(call.args).child(key);
}

}  // namespace

Result<std::string> arg_text(const CommandCall& call, const char* key) {
  const json::Json* v = TRY(lookup(call, key));
  return wrap(call, key, json::read_string(*v));
}

Result<std::optional<std::string>> arg_opt_text(const CommandCall& call, const char* key) {
  TRY_VOID(plain(call, key));
  const json::Json& args = call.args.value;
  // Absent, null and non-object arguments all give an empty optional, but a present value of
  // another type still fails through read_string.
  if (!args.is_object() || !args.contains(key) || args[key].is_null()) return std::optional<std::string>();
  auto s = TRY(wrap(call, key, json::read_string(args[key])));
  return std::optional<std::string>(std::move(s));
}

Result<bool> arg_flag(const CommandCall& call, const char* key) {
  const json::Json* v = TRY(lookup(call, key));
  return wrap(call, key, json::read_bool(*v));
}

Result<std::optional<bool>> arg_opt_flag(const CommandCall& call, const char* key) {
  TRY_VOID(plain(call, key));
  const json::Json& args = call.args.value;
  if (!args.is_object() || !args.contains(key) || args[key].is_null()) return std::optional<bool>();
  return std::optional<bool>(TRY(arg_flag(call, key)));
}

Result<std::vector<std::string>> arg_texts(const CommandCall& call, const char* key) {
  const json::Json* v = TRY(lookup(call, key));
  return wrap(call, key, json::read_string_list(*v));
}

Result<std::string> arg_bytes(CommandCall& call, const char* key) {
  TRY_VOID(plain(call, key));
  // Only the `data` key streams from the body, and the body is moved out of the call before it is
  // read.
  if (call.body && std::string_view(key) == "data") {
    std::string bytes;
    auto body = std::move(call.body);
    if (auto length = body->length())
      bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 1u << 30)));
    bool whole = body->read([&](std::string_view piece) {
      bytes.append(piece);
      return true;
    });
    // A read that reports it did not get the whole body fails instead of returning the bytes
    // gathered so far.
    if (!whole) return fail(arg_error(call, key, "the request's body did not come whole"));
    return bytes;
  }
  const json::Json* v = TRY(lookup(call, key));
  if (v->is_string()) return wrap(call, key, decode_base64(v->get_ref<const std::string&>()));
  if (!v->is_array()) return fail(arg_error(call, key, json::invalid_type(*v, "a sequence")));
  std::string out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    // Each element must be an unsigned number up to 255: 256 or -1 is reported as a wrong value,
    // while 2.5 or "a" is a wrong type.
    if (e.is_number_unsigned() && e.get<std::uint64_t>() <= 255) {
      out.push_back(static_cast<char>(e.get<std::uint64_t>()));
    } else if (e.is_number_integer() || e.is_number_unsigned()) {
      return fail(arg_error(call, key, json::invalid_value(e, "u8")));
    } else {
      return fail(arg_error(call, key, json::invalid_type(e, "u8")));
    }
  }
  return out;
}

Result<std::string> decode_base64(std::string_view text) {
  // GLib decodes but skips whatever is not in the alphabet; a damaged text must fail instead of
  // turning into different bytes, so the form is checked first: groups of four, "=" only as the
  // padding of the last group.
  auto bad = [](std::size_t at) {
    return fail(
        fmt::format("invalid value: not base64 at character {}, expected base64 text or a sequence", at));
  };
  // A length that is not a multiple of four is reported at the text's end, for example a
  // 5-character text fails at character 5.
  if (text.size() % 4 != 0) return bad(text.size());
  std::size_t padding = 0;
  // Only the last one or two characters count as padding, so any other '=' fails the alphabet
  // check: "A===" takes two as padding and fails at character 1.
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    char c = text[i];
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return bad(i);
  }
  // Whole groups of four yield at most size/4*3 bytes, so 8 characters allot 9 bytes; the string
  // is then cut to the count GLib reports.
  std::string out(text.size() / 4 * 3 + 3, '\0');  // GLib's bound for one step
  gint state = 0;
  guint save = 0;
  std::size_t n =
      g_base64_decode_step(text.data(), text.size(), reinterpret_cast<guchar*>(out.data()), &state, &save);
  out.resize(n);
  return out;
}

Result<std::optional<std::uint64_t>> arg_opt_size(const CommandCall& call, const char* key) {
  TRY_VOID(plain(call, key));
  const json::Json& args = call.args.value;
  if (!args.is_object() || !args.contains(key) || args[key].is_null()) return std::optional<std::uint64_t>();
  auto n = TRY(wrap(call, key, json::read_u64(args[key])));
  return std::optional<std::uint64_t>(n);
}

Result<json::Json> arg_values(const CommandCall& call, const char* key) {
  const json::Json* v = TRY(lookup(call, key));
  if (!v->is_array()) return fail(arg_error(call, key, json::invalid_type(*v, "a sequence")));
  return *v;
}

Result<config::Config> arg_config(const CommandCall& call, const char* key) {
  TRY(lookup(call, key));
  // Presence and plainness are checked through lookup first, and the value is then read through a
  // cursor at that key of the call's arguments.
  return wrap(call, key, config::read_config(cursor(call, key)));
}

Result<config::Provider> arg_provider(const CommandCall& call, const char* key) {
  TRY(lookup(call, key));
  return wrap(call, key, config::read_provider(cursor(call, key)));
}

Result<config::Profile> arg_profile(const CommandCall& call, const char* key) {
  TRY(lookup(call, key));
  return wrap(call, key, config::read_profile(cursor(call, key)));
}

Result<permission::PermissionAnswer> arg_answer(const CommandCall& call, const char* key) {
  const json::Json* v = TRY(lookup(call, key));
  return wrap(call, key, permission::parse_permission_answer(*v));
}

}  // namespace kestrune::app
