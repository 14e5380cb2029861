#pragma once
// One turn with the platform's onboarding assistant: the profile so far, the new message and the
// earlier turns go to the platform; its JSON reply comes back to the page as it is.
#include <string>

#include "config/config.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace kestrune::onboarding {

inline constexpr std::size_t kMaxHistory = 8;
inline constexpr std::size_t kMaxMessageChars = 4000;
inline constexpr const char* kDialogTooLong = "Слишком длинный диалог";

// The request body: {"history":[...],"message":"...","profile":{"about","domain","name"}}, keys sorted.
std::string chat_request_body(const config::Profile& profile, const std::string& message, const json::Json& history);

// Blocking. `token` goes out as "Bearer <token>" only when it is not blank, and only to the platform.
Result<json::Json> onboarding_chat_task(const std::string& token, const config::Profile& profile,
                                        const std::string& message, const json::Json& history);

}  // namespace kestrune::onboarding
