/*
 * Runs the media tool. media_execute passes the registered call to media_execute_with with default
 * options. That function dispatches on `kind` once a media credential is present, and masks
 * secrets in both the success text and any error. Image and speech requests are built here as JSON
 * bodies and posted to the platform. Their replies become bytes, which save_media_file stores in
 * the sandbox's media folder, and the returned text names the saved path, the model and any
 * billing. Video and model listings are handed to video_execute and media_models, and
 * register_tool runs during static initialisation.
 */
#include "tools/media/media_tool.hpp"

#include <fmt/format.h>

#include "platform/secrets.hpp"
#include "platform/text.hpp"
#include "tools/mod/args.hpp"

namespace kestrune::tools::media {

using json::Json;

// The defaults this text names for image and speech match the value_or fallbacks in image_execute
// and speech_execute, so a change to one must be made in the other too.
const char* const kMediaDescription =
    "Generate media through ULVO (paid from the user's ULVO wallet). Result file is saved to the sandbox "
    "under "
    "media/ and goes to the user's review like any other output.\n"
    "- kind=image: picture from `prompt`. Optional `model` (default z-image-turbo, cheapest; "
    "gpt-image-2.5-flare, "
    "nano-banana-2-1, seedream-5-pro, ideogram-v4 for text on images…), `size` (\"1024x1024\", "
    "\"1536x1024\"…), "
    "`image` — a workspace file to edit or use as a reference.\n"
    "- kind=video: clip from `prompt`, takes 1–10 minutes. Optional `model` (default wan-2.7-t2v), `seconds` "
    "(default 5), `size` (\"1280x720\"), `image` — start frame from the workspace.\n"
    "- kind=speech: voice-over of `prompt` text. Optional `model` (default minimax-speech), `voice`.\n"
    "- kind=models with `of`=image|video|speech: list available models, sizes, voices and prices — call it "
    "when "
    "the user asks for something specific instead of guessing ids.\n"
    "Write prompts in detail (subject, style, composition). Generate one variant unless asked for more — "
    "each "
    "call costs money.";

namespace {

constexpr const char* kSwitchedOff = "генерация media выключена — включите её в настройках ULVO";
constexpr const char* kNoPicture = "ULVO не вернул картинку";
constexpr const char* kNoPictureData = "в ответе нет ни b64_json, ни url";
// Overall limit for one image request: ulvo_agent uses it as both the total and the read timeout.
constexpr auto kImageOverall = std::chrono::seconds(300);
// The same limit for a speech request, whose reply body is the audio itself.
constexpr auto kSpeechOverall = std::chrono::seconds(180);

Json described(const char* type, const char* description) {
  return {{"type", type}, {"description", description}};
}

// Returns a pointer into `value` that lives only as long as `value` does. It gives null for
// non-objects and missing keys, so callers can chain checks without throwing.
const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const Json* string_member(const Json& value, const char* key) {
  const Json* v = member(value, key);
  return v && v->is_string() ? v : nullptr;
}

// Asks for exactly one picture in base64 and reads only data[0]. The picture is accepted either
// inline as base64 or as a URL fetched through ulvo_download, whose address checks apply. An
// optional `image` argument is sent as a data URL built by load_source_image.
Result<std::string> image_execute(const std::string& credential, const ToolContext& context,
                                  const ToolArgs& read, const MediaOptions& options) {
  const Json& args = read.plain();
  std::string model = arg_opt_str(args, "model").value_or("z-image-turbo");
  Json body = {{"model", model}};
  body["prompt"] = TRY(arg_str(args, "prompt"));
  body["n"] = 1;
  body["response_format"] = "b64_json";
  if (auto size = arg_opt_str(args, "size")) body["size"] = *size;
  // TRY on opt_text means a malformed `image` argument fails the whole call instead of being
  // dropped.
  if (auto image = TRY(read.opt_text("image")))
    body["image"] = TRY(load_source_image(context.workspace, *image));

  auto reply_body =
      TRY(ulvo_post_json(credential, "/images/generations", body, kImageOverall, options.caps.reply));
  Json reply = TRY(read_json_reply(reply_body));
  const Json* data = member(reply, "data");
  // A missing, non-array or empty `data` ends the call before anything is saved.
  if (!data || !data->is_array() || data->empty()) return fail(kNoPicture);
  const Json& item = (*data)[0];

  std::string bytes;
  std::string extension;
  if (const Json* b64 = string_member(item, "b64_json")) {
    // The name is the program's: a reply's format counts only when it reads as an extension.
    extension = "png";
    // The format is read from the reply's top level, not from the item. "WEBP" becomes "webp",
    // while "image/png" is longer than four characters, so the file stays png.
    if (const Json* format = string_member(reply, "output_format")) {
      if (auto ext = valid_extension(format->get_ref<const std::string&>())) extension = *ext;
    }
    // decode_base64 rejects any character outside the alphabet, so surrounding whitespace must be
    // trimmed first.
    bytes = TRY(decode_base64(text::trim(b64->get_ref<const std::string&>())));
  } else if (const Json* url = string_member(item, "url")) {
    const std::string& address = url->get_ref<const std::string&>();
    bytes = TRY(ulvo_download(address, options.caps.download));
    extension = url_extension(address, "png");
  } else {
    return fail(kNoPictureData);
  }
  std::string saved = TRY(save_media_file(context.workspace, extension, bytes));
  std::optional<std::string> size;
  // ulvo_size is optional: size_note adds its phrase only when it is present, and billing_fields
  // gives an empty string when the reply carries no charge.
  if (const Json* s = string_member(reply, "ulvo_size")) size = s->get<std::string>();
  return fmt::format("Картинка сохранена: {} (модель {}{}{})", saved, model, size_note(size).value_or(""),
                     billing_fields(reply));
}

// Unlike the image path, the reply is not parsed as JSON. Its body is saved as is, the cap is
// caps.speech, and the extension comes from Content-Type.
Result<std::string> speech_execute(const std::string& credential, const ToolContext& context,
                                   const Json& args, const MediaOptions& options) {
  std::string model = arg_opt_str(args, "model").value_or("minimax-speech");
  Json body = {{"model", model}};
  body["input"] = TRY(arg_str(args, "prompt"));
  if (auto voice = arg_opt_str(args, "voice")) body["voice"] = *voice;

  // The audio is the body itself; a body past the cap fails rather than being saved cut.
  auto reply = TRY(ulvo_post_json(credential, "/audio/speech", body, kSpeechOverall, options.caps.speech));
  // Parameters after ';' are cut off, so "audio/wav; rate=x" gives "audio/wav" and then wav. A
  // missing header becomes text/plain, which matches neither test and so gives mp3.
  std::string media_type = reply.head.header("Content-Type").value_or("text/plain");
  media_type = media_type.substr(0, media_type.find(';'));
  std::string extension = "mp3";
  if (media_type.find("wav") != std::string::npos) {
    extension = "wav";
  } else if (media_type.find("ogg") != std::string::npos) {
    extension = "ogg";
  }
  std::string billing;
  // Speech billing comes from a response header, because the body holds audio rather than JSON.
  if (auto billed = reply.head.header("X-Ulvo-Billed-Rub"))
    billing = fmt::format(", списано {} ₽", *billed);
  std::string saved = TRY(save_media_file(context.workspace, extension, reply.body));
  return fmt::format("Озвучка сохранена: {} (модель {}{})", saved, model, billing);
}

}  // namespace

// Only `kind` is required by the schema. `prompt` is enforced later by arg_str in each executor,
// and `of` only matters for kind=models.
Json media_schema() {
  Json string = {{"type", "string"}};
  return {{"type", "object"},
          {"required", Json::array({"kind"})},
          {"properties",
           {{"kind", {{"type", "string"}, {"enum", Json::array({"image", "video", "speech", "models"})}}},
            {"prompt", described("string", "What to draw / film, or the text to speak")},
            {"model", string},
            {"size", string},
            {"seconds", {{"type", "integer"}}},
            {"voice", string},
            {"image", described("string", "Workspace-relative path of a source image")},
            {"of",
             {{"type", "string"},
              {"enum", Json::array({"image", "video", "speech"})},
              {"description", "For kind=models"}}}}}};
}

namespace {

// The credential is checked before `kind` is read, so a switched-off tool fails even for an
// unknown kind. A missing `of` lists image models.
Result<std::string> media_dispatch(const ToolContext& context, const ToolArgs& read,
                                   const MediaOptions& options) {
  const Json& args = read.plain();
  if (!context.media_credential) return fail(kSwitchedOff);
  const std::string& credential = *context.media_credential;
  std::string kind = TRY(arg_str(args, "kind"));
  if (kind == "image") return image_execute(credential, context, read, options);
  if (kind == "speech") return speech_execute(credential, context, args, options);
  if (kind == "models") return media_models(credential, arg_opt_str(args, "of").value_or("image"));
  if (kind == "video") return video_execute(credential, context, read, options);
  return fail(fmt::format("неизвестный kind `{}`", kind));
}

}  // namespace

Result<std::string> media_execute_with(const ToolContext& context, const ToolArgs& args,
                                       const MediaOptions& options) {
  // Both outcomes quote the platform (ids, model lists, billing, errors): neither carries the token.
  auto result = media_dispatch(context, args, options);
  // Error texts quote platform replies too, so they are masked like the success text.
  if (!result) return fail(secrets::mask(std::move(result.error())));
  return secrets::mask(std::move(*result));
}

Result<std::string> media_execute(const ToolContext& context, const ToolArgs& args) {
  // Built once on first use; it holds the default caps and video wait.
  static const MediaOptions defaults;
  return media_execute_with(context, args, defaults);
}

namespace {
// The flag exists only to force register_tool to run during static initialisation.
[[maybe_unused]] const bool registered =
    register_tool({"media", kMediaDescription, media_schema, media_execute});
}  // namespace

}  // namespace kestrune::tools::media
