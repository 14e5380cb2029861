/*
 * Holds the HTTP and file helpers behind the media tool. Every platform call goes through
 * ulvo_exchange, which streams a reply into a PlatformReply under a size cap and turns error
 * statuses into masked messages from ulvo_http_error. For result downloads it also checks both the
 * first address and the answering address with result_address_allowed. ulvo_post_json and
 * ulvo_get_json add bearer authorisation to a URL built by ulvo_url, while ulvo_download sends no
 * credential at all. save_media_file writes into the sandbox's media folder through directory
 * descriptors with O_NOFOLLOW and O_EXCL, load_source_image turns a workspace image into a data
 * URL, and decode_base64 validates its input strictly before GLib decodes it.
 */
#include "tools/media/platform_client.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>

#include "config/addresses.hpp"
#include "platform/fs.hpp"
#include "platform/secrets.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "session/entry_state.hpp"
#include "session/hidden_folder.hpp"
#include "skills/safe_dir.hpp"
#include "tools/fs/read_text.hpp"
#include "tools/fs/support.hpp"
#include "workspace/paths.hpp"

namespace kestrune::tools::media {

namespace stdfs = std::filesystem;
using json::Json;

namespace {

// Connection timeout shared by every agent that ulvo_agent builds.
constexpr auto kConnect = std::chrono::seconds(15);
constexpr auto kGetOverall = std::chrono::seconds(30);
// Overall limit for result downloads, also returned by ulvo_agent_timeouts.
constexpr auto kDownloadOverall = std::chrono::seconds(300);
// An error reply is read only for its message; a longer body counts as unreadable.
constexpr std::size_t kErrorBodyCap = 1 << 20;
// Depth budget passed to both JSON parsers used on platform replies.
constexpr int kJsonDepth = 129;

// Whole mebibytes are printed in the megabyte unit, so 8<<20 prints as 8. A cap such as 1500000 is
// printed in bytes.
std::string size_text(std::size_t cap) {
  if (cap % (1u << 20) == 0) return fmt::format("{} МБ", cap >> 20);
  return fmt::format("{} байт", cap);
}

std::string too_large(std::size_t cap) {
  return fmt::format("ответ ULVO больше {}: загрузка прервана, ничего не сохранено", size_text(cap));
}

std::string scheme_of(std::string_view url) {
  std::string out;
  for (char c : url) {
    if (c == ':') return out;
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return "";
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return "";
}

const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

using skills::Fd;

}  // namespace

std::string ulvo_url(std::string_view path) {
  return config::platform_api_base() + std::string(path);
}

// The read timeout equals the overall limit, the proxy is bypassed and at most five redirects are
// followed.
http::Agent ulvo_agent(std::chrono::seconds overall) {
  http::Agent agent;
  agent.connect_timeout = kConnect;
  agent.total_timeout = overall;
  agent.read_timeout = overall;
  agent.max_redirects = 5;
  agent.use_proxy = false;
  return agent;
}

http::Agent ulvo_agent_timeouts() {
  return ulvo_agent(kDownloadOverall);
}

// An unparsable or absent body leaves `value` null, so member finds nothing and only the status
// remains. With status 402 and the body {"error":{"code":"quota","message":"low"}} the result is
// "ULVO HTTP 402 quota low". trim removes the trailing spaces when both code and message are
// empty.
std::string ulvo_http_error(long status, const std::optional<std::string>& body) {
  Json value;
  if (body) {
    auto doc = json::parse_strict(*body, {.depth_budget = kJsonDepth});
    if (doc) value = std::move(doc->value);
  }
  std::string message;
  std::string code;
  if (const Json* error = member(value, "error")) {
    if (const Json* m = member(*error, "message"); m && m->is_string()) message = m->get<std::string>();
    // The code counts only as a text; a numeric code hides the type as well.
    const Json* c = member(*error, "code");
    if (!c) c = member(*error, "type");
    if (c && c->is_string()) code = c->get<std::string>();
  }
  return secrets::mask(text::trim(fmt::format("ULVO HTTP {} {} {}", status, code, message)));
}

// Handlers return false to stop the transfer. Error bodies are held to kErrorBodyCap whatever
// `cap` is, and successful bodies are held to `cap`. After the send the checks run in a fixed
// order: a rejected address, then no head at all, then an error status, then the cap, then the
// transfer's ending.
Result<PlatformReply> ulvo_exchange(const http::Request& request, std::size_t cap, bool result_address) {
  if (result_address && !result_address_allowed(request.url)) return fail(kBadResultAddress);
  PlatformReply reply;
  bool over_cap = false;
  bool error_body_unreadable = false;
  bool bad_address = false;
  http::Handler handler;
  handler.on_head = [&](const http::Head& head) {
    reply.head = head;
    // A redirect may lead a result download elsewhere; the address that answers must pass too.
    if (result_address && !result_address_allowed(head.url)) {
      bad_address = true;
      return false;
    }
    return true;
  };
  handler.on_body = [&](std::string_view piece) {
    // The status tested here is the one on_head stored in reply.head.
    if (reply.head.status >= 400) {
      // The check runs before appending, so the body never exceeds its cap. With cap 10, a stored
      // body of 8 bytes and a 3-byte piece, the transfer stops and the piece is dropped.
      if (reply.body.size() + piece.size() > kErrorBodyCap) {
        error_body_unreadable = true;
        return false;
      }
    } else if (reply.body.size() + piece.size() > cap) {
      over_cap = true;
      return false;
    }
    reply.body.append(piece);
    return true;
  };
  http::Outcome outcome = http::send(request, handler);
  // A rejected redirect target wins over every other outcome, even when a head was seen.
  if (bad_address) return fail(kBadResultAddress);
  if (!outcome.head_seen) {
    std::string detail =
        outcome.ending == http::Ending::Cancelled ? "the request was cancelled" : outcome.error;
    if (detail.empty()) detail = "no answer";
    return fail(fmt::format("{}: {}", request.url, detail));
  }
  if (reply.head.status >= 400) {
    // A partial or oversized error body is not parsed, so the message then shows only the status.
    bool readable = !error_body_unreadable && outcome.ending == http::Ending::Complete;
    return fail(
        ulvo_http_error(reply.head.status, readable ? std::optional<std::string>(reply.body) : std::nullopt));
  }
  // This test comes before the ending checks, so a transfer the handler stopped on purpose is
  // reported as too large rather than as failed or cancelled.
  if (over_cap) return fail(too_large(cap));
  if (outcome.ending == http::Ending::Failed) return fail(outcome.error);
  if (outcome.ending == http::Ending::Cancelled) return fail("the request was cancelled");
  return reply;
}

Result<PlatformReply> ulvo_post_json(const std::string& credential, std::string_view path, const Json& body,
                                     std::chrono::seconds overall, std::size_t cap) {
  http::Request request;
  request.method = "POST";
  request.url = ulvo_url(path);
  request.headers = {{"Authorization", "Bearer " + credential}, {"Content-Type", "application/json"}};
  request.body = json::dump(body);
  request.agent = ulvo_agent(overall);
  return ulvo_exchange(request, cap);
}

Result<Json> read_json_reply(const PlatformReply& reply) {
  auto doc = TRY(json::read_json_text(reply.body, {.depth_budget = kJsonDepth}));
  return std::move(doc.value);
}

Result<Json> ulvo_get_json(const std::string& credential, std::string_view path, std::size_t cap) {
  http::Request request;
  request.method = "GET";
  request.url = ulvo_url(path);
  request.headers = {{"Authorization", "Bearer " + credential}};
  request.agent = ulvo_agent(kGetOverall);
  auto reply = TRY(ulvo_exchange(request, cap));
  return read_json_reply(reply);
}

bool result_address_allowed(std::string_view url) {
  std::string scheme = scheme_of(url);
  if (scheme == "https") return true;
  return scheme == "http" && scheme_of(config::platform_api_base()) == "http";
}

bool on_platform_address(std::string_view url) {
  std::string base = config::platform_api_base();
  if (!url.starts_with(base)) return false;
  if (url.size() > base.size()) {
    char next = url[base.size()];
    if (next != '/' && next != '?' && next != '#') return false;
  }
  auto a = http::origin_of(url);
  auto b = http::origin_of(base);
  return a && b && *a == *b;
}

// Result hosts never receive the credential: no Authorization header is set here.
Result<std::string> ulvo_download(const std::string& url, std::size_t cap) {
  http::Request request;
  request.method = "GET";
  request.url = url;
  request.agent = ulvo_agent(kDownloadOverall);
  auto reply = TRY(ulvo_exchange(request, cap, true));
  return std::move(reply.body);
}

// Accepts two to four ASCII letters or digits and lowercases them. "PNG" gives "png", while
// "tar.gz" fails. The 0x80 test keeps locale-dependent letters out of isalnum.
std::optional<std::string> valid_extension(std::string_view text) {
  if (text.size() < 2 || text.size() > 4) return std::nullopt;
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || !std::isalnum(u)) return std::nullopt;
    out += static_cast<char>(std::tolower(u));
  }
  return out;
}

std::string url_extension(std::string_view url, std::string_view fallback) {
  std::string_view head = url.substr(0, url.find_first_of("?#"));
  auto dot = head.rfind('.');
  if (dot == std::string_view::npos) return std::string(fallback);
  auto ext = valid_extension(head.substr(dot + 1));
  return ext ? *ext : std::string(fallback);
}

// The stamp has one-second resolution; names that clash within the same second get the numeric
// suffix in save_media_file_stamped.
Result<std::string> save_media_file(const session::WorkspaceContext& workspace, std::string_view extension,
                                    std::string_view bytes) {
  return save_media_file_stamped(workspace, timefmt::local_now("%Y%m%d-%H%M%S"), extension, bytes);
}

Result<std::string> save_media_file_stamped(const session::WorkspaceContext& workspace,
                                            std::string_view stamp, std::string_view extension,
                                            std::string_view bytes) {
  // The callers pass checked extensions; nothing else may shape the file's name.
  auto ext = valid_extension(extension);
  // Comparing the checked form with the input also rejects upper case: "PNG" passes
  // valid_extension but fails here.
  if (!ext || *ext != extension) return fail(fmt::format("недопустимое расширение файла: {}", extension));
  stdfs::path out = session::sandbox_out_dir(workspace);
  // Made and opened without following a link in the workspace's hidden folder.
  Fd out_fd(TRY(session::open_kept_folder(workspace.root, out, session::FolderUse::kMake)).release());
  // A script in the sandbox may have left a link named media: it is never entered.
  if (::mkdirat(out_fd.get(), "media", 0755) != 0 && errno != EEXIST)
    return fail(kestrune::fs::os_error_text(errno));
  // O_NOFOLLOW makes a link named media fail to open instead of being followed.
  Fd dir(::openat(out_fd.get(), "media", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return fail(kestrune::fs::os_error_text(errno));
  std::string name;
  int fd = -1;
  // With stamp S the names tried are S.png, then S-2.png, S-3.png and so on, up to 100000 tries.
  for (unsigned n = 1;; ++n) {
    name = n == 1 ? fmt::format("{}.{}", stamp, *ext) : fmt::format("{}-{}.{}", stamp, n, *ext);
    // O_EXCL: whatever is there already (a file, a link, a dangling link) is a clash, never a target.
    fd = ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) break;
    // Only a name clash leads to another try; any other error ends the save at once.
    if (errno != EEXIST || n >= 100000) return fail(kestrune::fs::os_error_text(errno));
  }
  Fd file(fd);
  // fsync makes the file durable before its name is reported. errno is saved before unlinkat can
  // change it, and the partial file is removed.
  if (!kestrune::fs::write_all(file.get(), bytes) || ::fsync(file.get()) != 0) {
    int err = errno;
    ::unlinkat(dir.get(), name.c_str(), 0);
    return fail(kestrune::fs::os_error_text(err));
  }
  // The path is relative to the sandbox output folder, which is how callers quote it to the user.
  return "media/" + name;
}

Result<std::string> load_source_image(const session::WorkspaceContext& workspace, std::string_view path,
                                      std::size_t cap) {
  std::string rel = TRY(workspace::resolve_tool_path(workspace, path));
  // The file tools' lookup and opening: the prepared copy from the sandbox without a link, a plain
  // file only, and nothing that blocks.
  auto found = TRY(tools::fs::resolve_sandbox_first(workspace, rel));
  if (!found) return fail("нет файла " + rel);
  tools::fs::OpenedFile file = tools::fs::open_found(*found);
  // The opened file's size is checked before reading so that an oversized image is refused without
  // loading it.
  if (file.size > cap) return fail(kSourceTooLarge);
  auto read = tools::fs::read_opened_file(file, cap);
  if (!read) {
    struct stat st {};
    // After a failed read, a fresh size above the cap shows the file grew, which is reported as
    // too large rather than as the read error.
    if (file.fd >= 0 && ::fstat(file.fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > cap)
      return fail(kSourceTooLarge);  // it grew after the check
    return fail(read.error());
  }
  const std::string& bytes = *read;
  std::string_view rel_view = rel;
  auto dot = rel_view.rfind('.');
  // The MIME type comes from the name only. A path without a dot, or with an extension such as
  // gif, is labelled image/png.
  std::string ext(dot == std::string_view::npos ? rel_view : rel_view.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const char* mime = "image/png";
  if (ext == "jpg" || ext == "jpeg") mime = "image/jpeg";
  if (ext == "webp") mime = "image/webp";
  return fmt::format("data:{};base64,{}", mime, encode_base64(bytes));
}

// An unrecognised `of` falls back to the image models. Each entry keeps only the keys in kKeys, a
// non-object entry becomes {}, and a reply without an array `data` gives "[]".
Result<std::string> media_models(const std::string& credential, std::string_view of) {
  const char* path = "/images/models";
  if (of == "speech") path = "/audio/models";
  if (of == "video") path = "/videos/models";
  Json reply = TRY(ulvo_get_json(credential, path));
  static constexpr const char* kKeys[] = {"id",        "label",       "sizes",
                                          "max_n",     "image_input", "voices",
                                          "max_chars", "price_rub",   "price_rub_per_1k_chars",
                                          "prices",    "durations",   "seconds"};
  Json list = Json::array();
  if (const Json* data = member(reply, "data"); data && data->is_array()) {
    for (const Json& entry : *data) {
      Json model = Json::object();
      for (const char* key : kKeys) {
        if (const Json* v = member(entry, key)) model[key] = *v;
      }
      list.push_back(std::move(model));
    }
  }
  // Masked before the cut, so that no piece of an echoed credential survives it.
  std::string text = secrets::mask(json::dump(list));
  // The cut counts Unicode scalars, so a multibyte character is never split; "…" marks that the
  // text was cut.
  if (text::scalar_count(text) > kModelsChars) text = text::take_chars(text, kModelsChars) + "…";
  return text;
}

// A billed amount takes precedence over a reserved one. A number is printed in its JSON form, so
// 12.5 stays 12.5, and other value types give "".
std::string billing_fields(const Json& reply) {
  const Json* v = member(reply, "ulvo_billed_rub");
  if (!v) v = member(reply, "ulvo_reserved_rub");
  if (!v) return "";
  if (v->is_number()) return fmt::format(", списано {} ₽", json::dump(*v));
  if (v->is_string()) return fmt::format(", списано {} ₽", v->get<std::string>());
  return "";
}

std::optional<std::string> size_note(const std::optional<std::string>& size) {
  if (!size) return std::nullopt;
  return ", размер " + *size;
}

std::optional<std::string> format_media_error(const Json* value) {
  if (!value) return std::nullopt;
  return secrets::mask(json::dump(*value));
}

// A null result from GLib becomes an empty string.
std::string encode_base64(std::string_view bytes) {
  std::unique_ptr<gchar, decltype(&g_free)> text(
      g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()), &g_free);
  return text ? std::string(text.get()) : std::string();
}

Result<std::string> decode_base64(std::string_view text) {
  // GLib skips what is not in the alphabet; damaged text must fail instead of becoming other bytes.
  if (text.size() % 4 != 0) return fail("Invalid input length.");
  std::size_t padding = 0;
  // Up to two trailing '=' count as padding, and '=' is accepted nowhere else. "abc=" passes,
  // while "ab=c" and "a===" fail at their misplaced '='.
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok && !(c == '=' && i >= text.size() - padding)) {
      return fail(fmt::format("Invalid symbol {}, offset {}.",
                              static_cast<unsigned>(static_cast<unsigned char>(c)), i));
    }
  }
  // Four input characters decode to at most three bytes, plus slack. The string is then shrunk to
  // the count GLib reports, so empty input gives an empty string.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  gint state = 0;
  guint save = 0;
  std::size_t n =
      g_base64_decode_step(text.data(), text.size(), reinterpret_cast<guchar*>(out.data()), &state, &save);
  out.resize(n);
  return out;
}

}  // namespace kestrune::tools::media
