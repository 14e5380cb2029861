/*
 * Turns a JSON permission answer into a PermissionAnswer and back into its word. A bare string and
 * an object with one key whose value is null both go through from_word, so "always" and {"always":
 * null} give the same answer.
 */
#include "permission/answer.hpp"

namespace kestrune::permission {
namespace {

constexpr const char* kWords = "one of `once`, `always`, `reject`";

Result<PermissionAnswer> from_word(const json::Json& v) {
  const auto& s = v.get_ref<const std::string&>();
  if (s == "once") return PermissionAnswer::Once;
  if (s == "always") return PermissionAnswer::Always;
  if (s == "reject") return PermissionAnswer::Reject;
  return fail(json::invalid_value(v, kWords));
}

}  // namespace

Result<PermissionAnswer> parse_permission_answer(const json::Json& v) {
  if (v.is_string()) return from_word(v);
  if (v.is_object()) {
    if (v.size() != 1) return fail(json::invalid_value(v, "map with a single key"));
    auto it = v.begin();
    auto answer = TRY(from_word(json::Json(it.key())));
    // Only the key names the answer; any value but null, as in {"once": true}, is refused.
    if (!it.value().is_null()) return fail(json::invalid_type(it.value(), "unit variant"));
    return answer;
  }
  return fail(json::invalid_type(v, "string or map"));
}

const char* answer_word(PermissionAnswer a) {
  switch (a) {
    case PermissionAnswer::Once: return "once";
    case PermissionAnswer::Always: return "always";
    case PermissionAnswer::Reject: return "reject";
  }
  // Reached only by a value outside the three enumerators, which is given as "reject".
  return "reject";
}

}  // namespace kestrune::permission
