#pragma once
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace kestrune::permission {

enum class PermissionAnswer { Once, Always, Reject };

// "once", "always", "reject", or an object whose one key is such a word and whose value is null.
Result<PermissionAnswer> parse_permission_answer(const json::Json& value);
const char* answer_word(PermissionAnswer a);

}  // namespace kestrune::permission
