#pragma once
// Reading a command's arguments from the call's JSON object. A failure is the argument error the
// page sees: "invalid args `KEY` for command `NAME`: REASON".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "permission/answer.hpp"
#include "shell/reply.hpp"

namespace kestrune::app {

using shell::CommandCall;

Result<std::string> arg_text(const CommandCall& call, const char* key);
Result<std::optional<std::string>> arg_opt_text(const CommandCall& call, const char* key);
Result<bool> arg_flag(const CommandCall& call, const char* key);
Result<std::optional<bool>> arg_opt_flag(const CommandCall& call, const char* key);
Result<std::vector<std::string>> arg_texts(const CommandCall& call, const char* key);
// Bytes, held in a string. They travel as the request's own body (the `data` argument only; it is
// read from the call's body stream, which a command may read as it goes instead) or as base64 text (standard
// alphabet, padded): a third more than the bytes, where a JSON array of numbers costs up to four characters a
// byte. The array is still read.
Result<std::string> arg_bytes(CommandCall& call, const char* key);
Result<std::optional<std::uint64_t>> arg_opt_size(const CommandCall& call, const char* key);
// Strict base64: the reason when `text` is not exactly that.
Result<std::string> decode_base64(std::string_view text);
Result<json::Json> arg_values(const CommandCall& call, const char* key);
Result<config::Config> arg_config(const CommandCall& call, const char* key);
Result<config::Provider> arg_provider(const CommandCall& call, const char* key);
Result<config::Profile> arg_profile(const CommandCall& call, const char* key);
Result<permission::PermissionAnswer> arg_answer(const CommandCall& call, const char* key);

}  // namespace kestrune::app
