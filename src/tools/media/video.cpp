// The video kind of the media tool: the platform makes a clip asynchronously, so the tool creates a
// job, polls it while watching the run's stop flag, then fetches the clip and saves it.
#include <fmt/format.h>

#include <thread>

#include "tools/media/media_tool.hpp"
#include "tools/mod/args.hpp"

namespace kestrune::tools::media {

using json::Json;

namespace {

constexpr auto kCreateOverall = std::chrono::seconds(60);

const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The clip from the platform's own address carries the credential; any other address is a plain
// download without it.
Result<std::string> fetch_clip(const std::string& credential, const std::string& url, const Caps& caps) {
  if (!on_platform_address(url)) return ulvo_download(url, caps.download);
  http::Request request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + credential}};
  request.agent = ulvo_agent_timeouts();
  auto reply = TRY(ulvo_exchange(request, caps.download));
  return std::move(reply.body);
}

// The detail of a failed job: /error/message, else /error, as compact JSON; empty without either.
std::string failure_detail(const Json& status) {
  const Json* error = member(status, "error");
  const Json* message = error ? member(*error, "message") : nullptr;
  return format_media_error(message ? message : error).value_or("");
}

}  // namespace

Result<std::string> video_execute(const std::string& credential, const ToolContext& context,
                                  const ToolArgs& read, const MediaOptions& options) {
  const Json& args = read.plain();
  std::string model = arg_opt_str(args, "model").value_or("wan-2.7-t2v");
  Json body = {{"model", model}};
  body["prompt"] = TRY(arg_str(args, "prompt"));
  body["seconds"] = arg_int(args, "seconds").value_or(5);
  if (auto size = arg_opt_str(args, "size")) body["size"] = *size;
  if (auto image = TRY(read.opt_text("image")))
    body["image"] = TRY(load_source_image(context.workspace, *image));

  auto created = TRY(ulvo_post_json(credential, "/videos", body, kCreateOverall, options.caps.json));
  Json job = TRY(read_json_reply(created));
  const Json* id_value = member(job, "id");
  if (!id_value || !id_value->is_string()) return fail("ULVO не вернул id задачи видео");
  const std::string id = id_value->get<std::string>();

  const VideoWait& wait = options.video;
  const auto started = wait.now();
  Json status;
  for (;;) {
    for (int i = 0; i < wait.slices; ++i) {
      if (context.stop.load())
        return fail(fmt::format("остановлено; задача видео {} продолжает работать на ULVO", id));
      if (wait.sleep) {
        wait.sleep(wait.slice);
      } else {
        std::this_thread::sleep_for(wait.slice);
      }
    }
    status = TRY(ulvo_get_json(credential, "/videos/" + id, options.caps.json));
    const Json* state = member(status, "status");
    std::string word = state && state->is_string() ? state->get<std::string>() : "";
    if (word == "completed") break;
    if (word == "failed") {
      return fail(fmt::format("ULVO: видео не получилось {}; резерв возвращён", failure_detail(status)));
    }
    if (wait.now() - started > wait.limit) return fail(fmt::format("видео {} не готово за 16 минут", id));
  }

  const Json* url_value = member(status, "url");
  std::string url = url_value && url_value->is_string() ? url_value->get<std::string>()
                                                        : ulvo_url("/videos/" + id + "/content");
  std::string bytes = TRY(fetch_clip(credential, url, options.caps));
  std::string saved = TRY(save_media_file(context.workspace, url_extension(url, "mp4"), bytes));
  return fmt::format("Видео сохранено: {} (модель {}{})", saved, model, billing_fields(status));
}

}  // namespace kestrune::tools::media
