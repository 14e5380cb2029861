#pragma once
// The small client the media tool stands on: authenticated JSON requests to the platform API, one
// rule that turns a failed exchange into one error text, plain downloads of result files, saving
// results under the session sandbox's media/ folder, reading a workspace picture as a data URL, the
// platform's media model lists and the notes the tool appends to its answers.
//
// The credential travels only to the platform's own address (the API base and paths below it); the
// HTTP client drops it on a redirect to another scheme, host or port. Addresses that a reply names
// are fetched without it and only over https (over http too when the API base itself is http, as a
// loopback test platform is). Every body is read into memory up to a cap; a body past its cap is a
// failure and nothing is saved.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "session/workspace_context.hpp"

namespace kestrune::tools::media {

inline constexpr std::size_t kDownloadCap = 524'288'000;    // a result file or clip: 500 MiB
inline constexpr std::size_t kSpeechCap = 104'857'600;      // a voice-over: 100 MiB
inline constexpr std::size_t kReplyCap = 268'435'456;       // a generation reply (base64 inside): 256 MiB
inline constexpr std::size_t kJsonCap = 67'108'864;         // status replies and model lists: 64 MiB
inline constexpr std::size_t kSourceImageCap = 10'485'760;  // a picture sent for editing: 10 MiB
inline constexpr std::size_t kModelsChars = 20'000;

inline constexpr const char* kSourceTooLarge = "картинка больше 10 МБ";
inline constexpr const char* kBadResultAddress = "ULVO вернул недопустимый адрес файла: нужен https";

// How much of a body the client holds; tests lower them.
struct Caps {
  std::size_t download = kDownloadCap;
  std::size_t speech = kSpeechCap;
  std::size_t reply = kReplyCap;
  std::size_t json = kJsonCap;
};

// A reply with a status below 400, its body read whole.
struct PlatformReply {
  http::Head head;
  std::string body;
};

// The platform API base followed by `path`.
std::string ulvo_url(std::string_view path);

// Connect 15 s, `overall` for the whole exchange, up to 5 redirects, no proxy.
http::Agent ulvo_agent(std::chrono::seconds overall);
// Connect 15 s and 300 s overall: the agent of the clip fetched from the platform's own address.
http::Agent ulvo_agent_timeouts();

// "ULVO HTTP <status> <code> <message>" trimmed; `body` none when it could not be read.
std::string ulvo_http_error(long status, const std::optional<std::string>& body);

// Sends `request` and reads the body, at most `cap` bytes. Failures: the client's description with
// the address when no answer came, the ULVO HTTP text for a status of 400 or above, a text naming the
// cap for a longer body, the client's text when the body broke off. With `result_address` the
// address (and every address a redirect leads to) must pass `result_address_allowed`.
Result<PlatformReply> ulvo_exchange(const http::Request& request, std::size_t cap,
                                    bool result_address = false);

// POST base+path with the Bearer credential and `body` as compact JSON.
Result<PlatformReply> ulvo_post_json(const std::string& credential, std::string_view path,
                                     const json::Json& body, std::chrono::seconds overall, std::size_t cap);
// GET base+path with the Bearer credential, 30 s overall; the body as one JSON value.
Result<json::Json> ulvo_get_json(const std::string& credential, std::string_view path,
                                 std::size_t cap = kJsonCap);
// The body of a reply as one JSON value: "Failed to read JSON: " and the reader's description.
Result<json::Json> read_json_reply(const PlatformReply& reply);

// https always; http only when the platform API base is http itself; nothing else.
bool result_address_allowed(std::string_view url);
// True when `url` lies below the platform API base: its text begins with the base, followed by the
// end or "/", "?", "#", and its scheme, host and port are the base's.
bool on_platform_address(std::string_view url);

// GET `url` without credentials, 15 s to connect and 300 s overall, at most `cap` bytes.
Result<std::string> ulvo_download(const std::string& url, std::size_t cap = kDownloadCap);

// `text` lower-cased when it is 2 to 4 ASCII letters or digits; none otherwise.
std::optional<std::string> valid_extension(std::string_view text);
// The extension after the last dot of the address (before "?" or "#"), by valid_extension; else
// `fallback`.
std::string url_extension(std::string_view url, std::string_view fallback);

// Writes `bytes` as a new file in <sandbox out>/media, named by the local time ("%Y%m%d-%H%M%S",
// then "-2", "-3" ... on a clash) and `extension`; answers "media/<name>". A link planted in the
// sandbox is never followed and an existing entry is never overwritten.
Result<std::string> save_media_file(const session::WorkspaceContext& workspace, std::string_view extension,
                                    std::string_view bytes);
// The same with the time stamp given.
Result<std::string> save_media_file_stamped(const session::WorkspaceContext& workspace,
                                            std::string_view stamp, std::string_view extension,
                                            std::string_view bytes);

// A workspace picture (the session's prepared copy first) as "data:<mime>;base64,<bytes>". The
// size is checked before the file is read.
Result<std::string> load_source_image(const session::WorkspaceContext& workspace, std::string_view path,
                                      std::size_t cap = kSourceImageCap);

// The picture ("image" and anything else), video ("video") or voice ("speech") models as compact
// JSON, cut at 20,000 characters.
Result<std::string> media_models(const std::string& credential, std::string_view of);

// ", списано X ₽" from `ulvo_billed_rub` when the reply has that key, else `ulvo_reserved_rub`.
std::string billing_fields(const json::Json& reply);
// ", размер X".
std::optional<std::string> size_note(const std::optional<std::string>& size);
// The value as compact JSON; none for none.
std::optional<std::string> format_media_error(const json::Json* value);

// Standard base64 (RFC 4648, padded, no line breaks).
std::string encode_base64(std::string_view bytes);
// Strict: groups of four from the standard alphabet, "=" only as the last group's padding.
Result<std::string> decode_base64(std::string_view text);

}  // namespace kestrune::tools::media
