#pragma once
// Replies of the maker's platform API for the tools (web search, pictures, speech, video jobs), to
// script a ChatServer with: the server's base_url() stands in for the platform API base
// (KESTRUNE_PLATFORM_URL), so the routes are "/v1/search", "/v1/images/generations" and so on.
#include <optional>
#include <string>

#include "fakes/chat_server.hpp"
#include "platform/json.hpp"

namespace kestrune::fakes {

inline constexpr const char* kSearchPath = "/v1/search";
inline constexpr const char* kImagesPath = "/v1/images/generations";
inline constexpr const char* kSpeechPath = "/v1/audio/speech";
inline constexpr const char* kVideosPath = "/v1/videos";

// Standard base64, padded (the test's own encoder, independent of the program's).
std::string base64(const std::string& bytes);

// {"results": RESULTS}
Reply search_reply(const json::Json& results);
// {"data":[{"b64_json": base64(bytes)}]} with the keys of `extra` added at the top level.
Reply image_b64_reply(const std::string& bytes, const json::Json& extra = json::Json::object());
// {"data":[{"url": URL}]} with `extra`.
Reply image_url_reply(const std::string& url, const json::Json& extra = json::Json::object());
// Raw bytes with a content type (none: no Content-Type header) and further headers.
Reply bytes_reply(const std::string& bytes, const std::string& content_type = "application/octet-stream");
// An audio body as the speech endpoint sends it, with X-Ulvo-Billed-Rub when `billed` is given.
Reply speech_reply(const std::string& bytes, const std::string& content_type,
                   const std::optional<std::string>& billed = std::nullopt);
// {"id": ID, "status": "queued"}
Reply video_job_reply(const json::Json& id);
// {"status": STATUS} with `extra`; a null status leaves the key out.
Reply video_status_reply(const json::Json& status, const json::Json& extra = json::Json::object());
// An error answer: {"error":{"message":M,"code":C}}, keys left out when empty.
Reply platform_error(int status, const std::string& code, const std::string& message);

}  // namespace kestrune::fakes
