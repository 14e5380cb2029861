// The media tool against a loopback fake of the platform: pictures by base64 and by address,
// voice-overs, model lists, and video jobs with their polling, stop and time limit. Results land in
// the session sandbox's media folder and wait for the review.
#include "tools/media/media_tool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fakes/chat_server.hpp"
#include "fakes/platform.hpp"
#include "session/review.hpp"
#include "test_support.hpp"

namespace kestrune::tools::media {
namespace {

using json::Json;
using kestrune::testing::ScopedEnv;
using kestrune::testing::slurp;
using kestrune::testing::spit;
using kestrune::testing::TempDir;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A clock that moves only when the tool sleeps: the waits of a video job take no real time.
struct FakeClock {
  // Starts at the epoch of steady_clock and moves only through sleep, so a test reads the total
  // time the tool waited from time_since_epoch alone: four 8 s waits leave 32 s.
  std::chrono::steady_clock::time_point now{};
  // Both callbacks capture this, so the clock must outlive every VideoWait made here; the fixture
  // keeps both as members, and since options is declared after clock, it is destroyed first.
  VideoWait wait() {
    VideoWait w;
    w.now = [this] { return now; };
    w.sleep = [this](std::chrono::milliseconds d) { now += d; };
    return w;
  }
};

// Each test gets its own fake platform, an environment variable pointing the tool at it, and a
// fresh workspace. Members are built in declaration order, so platform exists before base reads
// its base_url.
class MediaTool : public ::testing::Test {
 protected:
  // The root is canonicalised so that review targets, built as root joined with a relative name,
  // compare equal to what the tool reports; canonical needs the folder to exist, hence
  // create_directories first.
  void SetUp() override {
    stdfs::create_directories(tmp.path() / "ws");
    workspace.root = stdfs::canonical(tmp.path() / "ws");
    // Every video wait in these tests runs on the fake clock unless a test replaces options.video
    // itself.
    options.video = clock.wait();
  }

  // A credential of std::nullopt stands for media generation being switched off; the same value
  // fills both credential slots of the context. Argument errors and execution errors both come
  // back as one string with the same prefix, so each test compares a single value.
  std::string call(const Json& args, std::optional<std::string> credential = std::string("mtok")) {
    ToolContext context{workspace, skills,       "s1",       memory,    "system",
                        stop,      std::nullopt, credential, credential};
    auto read = read_tool_args("media", args);
    // A failure to read the arguments returns before anything is executed, so such cases send no
    // request.
    if (!read) return "ОШИБКА: " + read.error();
    auto r = media_execute_with(context, *read, options);
    return r ? *r : "ОШИБКА: " + r.error();
  }

  // Media files land under the session sandbox's out folder, not directly in the workspace.
  stdfs::path out() const { return session::sandbox_out_dir(workspace); }
  // The saved file an answer names ("...: media/NAME (...").
  static std::string rel_of(const std::string& answer) {
    // Takes the text from "media/" up to the next space: "…: media/a.png (модель …)" gives
    // "media/a.png". With no space, find gives npos and substr keeps the rest of the string.
    auto at = answer.find("media/");
    // An answer without "media/" gives "", so saved() points at the out folder itself and reading
    // it as a file fails the test.
    if (at == std::string::npos) return "";
    return answer.substr(at, answer.find(' ', at) - at);
  }
  stdfs::path saved(const std::string& answer) const { return out() / rel_of(answer); }
  // Lists only the direct entries of the media folder; an absent folder counts as empty, which is
  // how the error tests show that nothing was saved.
  std::vector<std::string> media_files() const {
    std::vector<std::string> names;
    if (!stdfs::exists(out() / "media")) return names;
    for (const auto& e : stdfs::directory_iterator(out() / "media")) names.push_back(e.path().filename());
    return names;
  }

  fakes::ChatServer platform;
  // Sets the platform address for the fixture's whole lifetime and restores the environment when
  // the test ends.
  ScopedEnv base{"KESTRUNE_PLATFORM_URL", platform.base_url()};
  TempDir tmp;
  // The root stays empty until SetUp fills it in.
  session::WorkspaceContext workspace{"", {}, std::string("s1")};
  state::Skills skills;
  // A memory file that cannot exist, so no memory content reaches the tool.
  state::MemoryPaths memory{"/nonexistent/MEMORY.md", std::nullopt};
  // Shared with the tool through the context; setting it during a video wait ends the call.
  std::atomic<bool> stop{false};
  FakeClock clock;
  MediaOptions options;
};

// Each case fails before the tool sends anything, as the final check on the platform's requests
// shows. A missing credential is reported even for kind models. A kind that is not a string counts
// as absent, and kind is matched exactly, with no case folding or trimming.
TEST_F(MediaTool, CommonChecks) {
  struct Case {
    Json args;
    std::optional<std::string> credential;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {{{"kind", "models"}},
       std::nullopt,
       "ОШИБКА: генерация media выключена — включите её в настройках ULVO"},
      {{{"kind", "image"}, {"prompt", "x"}},
       std::nullopt,
       "ОШИБКА: генерация media выключена — включите её в настройках ULVO"},
      {{{"kind", 5}}, "mtok", "ОШИБКА: нет параметра `kind`"},
      {Json::object(), "mtok", "ОШИБКА: нет параметра `kind`"},
      {{{"kind", "Image"}}, "mtok", "ОШИБКА: неизвестный kind `Image`"},
      {{{"kind", " image"}}, "mtok", "ОШИБКА: неизвестный kind ` image`"},
      {{{"kind", "image"}}, "mtok", "ОШИБКА: нет параметра `prompt`"},
      {{{"kind", "speech"}, {"prompt", 1}}, "mtok", "ОШИБКА: нет параметра `prompt`"},
      {{{"kind", "video"}}, "mtok", "ОШИБКА: нет параметра `prompt`"},
      {{{"kind", "image"}, {"prompt", "x"}, {"image", "../x.png"}},
       "mtok",
       "ОШИБКА: `..` запрещён: ../x.png"},
      {{{"kind", "video"}, {"prompt", "x"}, {"image", "nope.png"}}, "mtok", "ОШИБКА: нет файла nope.png"},
  };
  // The arguments' dump names the failing case.
  for (const auto& c : cases) EXPECT_EQ(call(c.args, c.credential), c.expected) << c.args.dump();
  EXPECT_TRUE(platform.requests().empty());
}

// A model of blanks falls back to the default model. The expected body lists its keys in
// alphabetical order, so the check depends on that order of serialisation. The size and charge
// come from the reply's extra fields.
TEST_F(MediaTool, PictureFromBase64IsSavedForReview) {
  platform.push("POST", fakes::kImagesPath,
                fakes::image_b64_reply("PNGDATA", {{"ulvo_size", "1024x1024"}, {"ulvo_billed_rub", 2.5}}));
  std::string answer =
      call({{"kind", "image"}, {"prompt", "кот в шляпе"}, {"model", "  "}, {"size", "1024x1024"}});
  EXPECT_TRUE(answer.starts_with("Картинка сохранена: media/")) << answer;
  EXPECT_TRUE(
      answer.ends_with(".png (модель z-image-turbo, размер 1024x1024, списано 2.5 ₽)"))
      << answer;
  // The saved bytes are the decoded base64, not the text of the reply.
  EXPECT_EQ(slurp(saved(answer)), "PNGDATA");
  auto seen = platform.requests_to(fakes::kImagesPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer mtok");
  EXPECT_EQ(
      seen[0].body,
      R"({"model":"z-image-turbo","n":1,"prompt":"кот в шляпе","response_format":"b64_json","size":"1024x1024"})");
  // The review offers the file like any prepared file.
  auto items = session::collect_review_items(workspace);
  // Exactly one item: the saved picture is the only thing prepared in this workspace.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].rel, rel_of(answer));
  EXPECT_EQ(items[0].target, (workspace.root / items[0].rel).string());
}

// The extension is taken from output_format only for the accepted forms shown, in lower case
// ("JPEG" gives ".jpeg"). A path, an empty string, a number, null or an unaccepted name such as
// "jpeg2000" falls back to ".png", and the file always lies directly in the media folder.
TEST_F(MediaTool, ThePictureExtensionComesFromTheReplyOnlyWhenItReadsAsOne) {
  struct Case {
    Json output_format;
    const char* extension;
  };
  const std::vector<Case> cases = {
      {"webp", ".webp"}, {"JPEG", ".jpeg"}, {"../../../etc/x", ".png"}, {"p/n", ".png"},
      {"", ".png"},      {5, ".png"},       {nullptr, ".png"},          {"jpeg2000", ".png"},
  };
  for (const auto& c : cases) {
    platform.push("POST", fakes::kImagesPath,
                  fakes::image_b64_reply("x", {{"output_format", c.output_format}}));
    // An empty prompt is accepted: only a missing or non-string prompt is refused.
    std::string answer = call({{"kind", "image"}, {"prompt", ""}});
    EXPECT_NE(answer.find(std::string(c.extension) + " (модель"), std::string::npos)
        << c.output_format.dump() << " -> " << answer;
    EXPECT_EQ(saved(answer).parent_path(), out() / "media") << answer;
  }
}

// The extension follows the address's path in lower case, ".JPG" becoming ".jpg", while the query
// is left out. Without size or charge in the reply, the answer names only the model.
TEST_F(MediaTool, PictureByAddressIsDownloadedWithoutTheCredential) {
  platform.set_default("GET", "/cdn/pic.JPG", fakes::bytes_reply("JPEGDATA", "image/jpeg"));
  platform.push("POST", fakes::kImagesPath, fakes::image_url_reply(platform.url() + "/cdn/pic.JPG?sig=1"));
  std::string answer = call({{"kind", "image"}, {"prompt", "p"}, {"model", "seedream-5-pro"}});
  EXPECT_TRUE(answer.ends_with(".jpg (модель seedream-5-pro)")) << answer;
  EXPECT_EQ(slurp(saved(answer)), "JPEGDATA");
  auto fetched = platform.requests_to("/cdn/pic.JPG");
  ASSERT_EQ(fetched.size(), 1u);
  // The download is a plain GET to the given address, and it carries no platform credential.
  EXPECT_FALSE(fetched[0].header("Authorization"));

  // Both forms: the base64 text is used and nothing is downloaded.
  platform.clear_requests();
  // Base64 text takes precedence over an address in the same entry.
  Json both = {{"data", {{{"b64_json", fakes::base64("B64")}, {"url", platform.url() + "/cdn/pic.JPG"}}}}};
  platform.push("POST", fakes::kImagesPath, fakes::json_reply(both));
  answer = call({{"kind", "image"}, {"prompt", "p"}});
  EXPECT_EQ(slurp(saved(answer)), "B64");
  EXPECT_TRUE(platform.requests_to("/cdn/pic.JPG").empty());

  // A b64_json that is not a text falls back to the address.
  Json url_only = {{"data", {{{"b64_json", 5}, {"url", platform.url() + "/cdn/pic.JPG"}}}}};
  platform.push("POST", fakes::kImagesPath, fakes::json_reply(url_only));
  EXPECT_EQ(slurp(saved(call({{"kind", "image"}, {"prompt", "p"}}))), "JPEGDATA");
}

// Each case sends one image request with one reply; none of them writes a file, as the final check
// shows.
TEST_F(MediaTool, PictureRepliesThatGiveNothingToSave) {
  struct Case {
    fakes::Reply reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {fakes::json_reply({{"data", Json::array()}}), "ОШИБКА: ULVO не вернул картинку"},
      {fakes::json_reply({{"data", Json::object()}}), "ОШИБКА: ULVO не вернул картинку"},
      {fakes::json_reply(Json::object()), "ОШИБКА: ULVO не вернул картинку"},
      {fakes::json_reply({{"data", {{{"revised_prompt", "x"}}}}}),
       "ОШИБКА: в ответе нет ни b64_json, ни url"},
      {fakes::json_reply({{"data", {"text"}}}), "ОШИБКА: в ответе нет ни b64_json, ни url"},
      {fakes::json_reply({{"data", {{{"b64_json", "QUJD*"}}}}}), "ОШИБКА: Invalid input length."},
      {fakes::json_reply({{"data", {{{"b64_json", "QU*D"}}}}}), "ОШИБКА: Invalid symbol 42, offset 2."},
      {fakes::json_reply({{"data", {{{"url", "file:///etc/passwd"}}}}}),
       std::string("ОШИБКА: ") + kBadResultAddress},
      {fakes::json_reply({{"data", {{{"url", "ftp://127.0.0.1/a.png"}}}}}),
       std::string("ОШИБКА: ") + kBadResultAddress},
      {fakes::bytes_reply("{", "application/json"), ""},  // only the reader's prefix is checked
      {fakes::platform_error(402, "insufficient_funds", "Недостаточно средств"),
       "ОШИБКА: ULVO HTTP 402 insufficient_funds Недостаточно средств"},
  };
  for (const auto& c : cases) {
    platform.push("POST", fakes::kImagesPath, c.reply);
    std::string answer = call({{"kind", "image"}, {"prompt", "p"}});
    if (c.expected.empty()) {
      EXPECT_TRUE(answer.starts_with("ОШИБКА: Failed to read JSON: ")) << answer;
    } else {
      EXPECT_EQ(answer, c.expected);
    }
  }
  EXPECT_TRUE(media_files().empty());
}

// The reply body is one byte over the cap of 1000 set here, so the download is abandoned and no
// partial file remains.
TEST_F(MediaTool, ADownloadPastItsCapSavesNothing) {
  options.caps.download = 1000;
  platform.set_default("GET", "/cdn/big.png", fakes::bytes_reply(std::string(1001, 'x')).cut(128));
  platform.push("POST", fakes::kImagesPath, fakes::image_url_reply(platform.url() + "/cdn/big.png"));
  EXPECT_EQ(call({{"kind", "image"}, {"prompt", "p"}}),
            "ОШИБКА: ответ ULVO больше 1000 байт: загрузка прервана, ничего не сохранено");
  EXPECT_TRUE(media_files().empty());
}

// The source file's bytes travel inline, with a media type taken from its .jpg extension.
TEST_F(MediaTool, ASourcePictureTravelsAsADataUrl) {
  spit(workspace.root / "photo.jpg", "JPG");
  platform.push("POST", fakes::kImagesPath, fakes::image_b64_reply("x"));
  call({{"kind", "image"}, {"prompt", "сделай ярче"}, {"image", "photo.jpg"}});
  auto seen = platform.requests_to(fakes::kImagesPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].json()["image"], "data:image/jpeg;base64," + fakes::base64("JPG"));
}

// The extension follows the reply's content type, parameters aside. Matching is case-sensitive, so
// "audio/WAV" falls back to ".mp3", as do a non-audio type and an empty one. A charge of "0" is
// still reported.
TEST_F(MediaTool, SpeechIsSavedByItsMediaType) {
  struct Case {
    const char* content_type;
    std::optional<std::string> billed;
    const char* ending;
  };
  const std::vector<Case> cases = {
      {"audio/ogg; codecs=opus", "1.2", ".ogg (модель minimax-speech, списано 1.2 ₽)"},
      {"audio/wav", std::nullopt, ".wav (модель minimax-speech)"},
      {"audio/x-wav;rate=1", std::nullopt, ".wav (модель minimax-speech)"},
      {"audio/mpeg", "0", ".mp3 (модель minimax-speech, списано 0 ₽)"},
      {"audio/WAV", std::nullopt, ".mp3 (модель minimax-speech)"},  // letter case counts
      {"text/plain;x=wav", std::nullopt, ".mp3 (модель minimax-speech)"},
      {"", std::nullopt, ".mp3 (модель minimax-speech)"},
  };
  for (const auto& c : cases) {
    platform.push("POST", fakes::kSpeechPath, fakes::speech_reply("AUDIO", c.content_type, c.billed));
    std::string answer = call({{"kind", "speech"}, {"prompt", "Привет"}});
    EXPECT_TRUE(answer.starts_with("Озвучка сохранена: media/")) << answer;
    EXPECT_TRUE(answer.ends_with(c.ending)) << c.content_type << " -> " << answer;
    EXPECT_EQ(slurp(saved(answer)), "AUDIO");
  }
  platform.clear_requests();
  platform.push("POST", fakes::kSpeechPath, fakes::speech_reply("A", "audio/mpeg"));
  // A size given for speech is left out of the request, and the prompt is sent as input.
  call(
      {{"kind", "speech"}, {"prompt", "Текст"}, {"model", "tts-2"}, {"voice", "alice"}, {"size", "ignored"}});
  EXPECT_EQ(platform.requests_to(fakes::kSpeechPath).at(0).body,
            R"({"input":"Текст","model":"tts-2","voice":"alice"})");
}

// The speech cap is checked separately from the download cap: 101 bytes against a cap of 100.
TEST_F(MediaTool, SpeechPastItsCapSavesNothing) {
  options.caps.speech = 100;
  platform.push("POST", fakes::kSpeechPath, fakes::speech_reply(std::string(101, 'a'), "audio/mpeg").cut(10));
  EXPECT_EQ(call({{"kind", "speech"}, {"prompt", "p"}}),
            "ОШИБКА: ответ ULVO больше 100 байт: загрузка прервана, ничего не сохранено");
  EXPECT_TRUE(media_files().empty());
}

// The "of" argument picks the listing; an empty or absent one lists images. Only the id of each
// model reaches the answer, so the extra field "x" is dropped.
TEST_F(MediaTool, ModelsArePassedThrough) {
  platform.set_default("GET", "/v1/videos/models",
                       fakes::json_reply({{"data", {{{"id", "wan"}, {"x", 1}}}}}));
  platform.set_default("GET", "/v1/images/models", fakes::json_reply({{"data", {{{"id", "z"}}}}}));
  EXPECT_EQ(call({{"kind", "models"}, {"of", "video"}}), R"([{"id":"wan"}])");
  EXPECT_EQ(call({{"kind", "models"}, {"of", ""}}), R"([{"id":"z"}])");
  EXPECT_EQ(call({{"kind", "models"}}), R"([{"id":"z"}])");
  EXPECT_EQ(platform.requests_to("/v1/images/models").at(0).header("Authorization"), "Bearer mtok");
}

// --- video ------------------------------------------------------------------------------------

TEST_F(MediaTool, VideoIsPolledUntilCompletedAndFetchedWithTheCredentialFromThePlatform) {
  // Statuses "queued", null and the number 5 all count as not finished, so the tool keeps polling:
  // four polls in all. The "7" given as text is sent as the number 7, and the charge comes from
  // the completed status.
  platform.push("POST", fakes::kVideosPath, fakes::video_job_reply("job-1"));
  platform.push("GET", "/v1/videos/job-1", fakes::video_status_reply("queued"));
  platform.push("GET", "/v1/videos/job-1", fakes::video_status_reply(nullptr));
  platform.push("GET", "/v1/videos/job-1", fakes::video_status_reply(5));
  platform.push("GET", "/v1/videos/job-1", fakes::video_status_reply("completed", {{"ulvo_billed_rub", 30}}));
  platform.push("GET", "/v1/videos/job-1/content", fakes::bytes_reply("MP4DATA", "video/mp4"));
  std::string answer = call({{"kind", "video"}, {"prompt", "закат"}, {"seconds", "7"}, {"size", "1280x720"}});
  EXPECT_TRUE(answer.starts_with("Видео сохранено: media/")) << answer;
  EXPECT_TRUE(answer.ends_with(".mp4 (модель wan-2.7-t2v, списано 30 ₽)")) << answer;
  EXPECT_EQ(slurp(saved(answer)), "MP4DATA");
  auto created = platform.requests_to(fakes::kVideosPath);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].body, R"({"model":"wan-2.7-t2v","prompt":"закат","seconds":7,"size":"1280x720"})");
  EXPECT_EQ(created[0].header("Authorization"), "Bearer mtok");
  auto polls = platform.requests_to("/v1/videos/job-1");
  EXPECT_EQ(polls.size(), 4u);
  for (const auto& p : polls) EXPECT_EQ(p.header("Authorization"), "Bearer mtok");
  auto content = platform.requests_to("/v1/videos/job-1/content");
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0].header("Authorization"), "Bearer mtok");
  // Four waits of 40 slices of 200 ms before the four status requests.
  EXPECT_EQ(clock.now.time_since_epoch(), 4 * 8s);
}

// Only a whole number, or text holding one such as "+12", is sent as given; a negative number, a
// fraction, text without a number or an absent value gives 5. A creation reply whose id is a
// number ends each call before any wait.
TEST_F(MediaTool, VideoSecondsAreSentAsGivenOrFive) {
  struct Case {
    Json seconds;
    Json sent;
  };
  const std::vector<Case> cases = {{nullptr, 5},        {-3, 5}, {2.5, 5}, {"x", 5}, {"+12", 12}, {30, 30},
                                   {"1000000", 1000000}};
  for (const auto& c : cases) {
    platform.clear_requests();
    platform.push("POST", fakes::kVideosPath, fakes::video_job_reply(5));  // ends before any wait
    Json args = {{"kind", "video"}, {"prompt", "p"}};
    if (!c.seconds.is_null()) args["seconds"] = c.seconds;
    EXPECT_EQ(call(args), "ОШИБКА: ULVO не вернул id задачи видео");
    EXPECT_EQ(platform.requests_to(fakes::kVideosPath).at(0).json()["seconds"], c.sent) << c.seconds.dump();
  }
  // Requests are cleared before each case, so this counts only the last case's single creation
  // request.
  EXPECT_EQ(platform.requests().size(), 1u) << "no status request after an id that is not a text";
}

// A clip on another host is fetched without the credential. Its extension comes from the address
// path when there is one, and otherwise from the content type: video/mp4 gives ".mp4". The charge
// in the creation reply never reaches the answer.
TEST_F(MediaTool, AClipOnAnotherHostIsFetchedWithoutTheCredential) {
  fakes::ChatServer cdn;
  cdn.set_default("GET", "/clips/a.webm", fakes::bytes_reply("WEBM", "video/webm"));
  cdn.set_default("GET", "/clips/noext", fakes::bytes_reply("RAW", "video/mp4"));
  const std::string urls[] = {cdn.url() + "/clips/a.webm?token=1", cdn.url() + "/clips/noext"};
  for (const auto& url : urls) {
    platform.push("POST", fakes::kVideosPath,
                  fakes::json_reply({{"id", "j2"}, {"ulvo_billed_rub", 99}}));  // creation billing is ignored
    platform.push("GET", "/v1/videos/j2", fakes::video_status_reply("completed", {{"url", url}}));
    std::string answer = call({{"kind", "video"}, {"prompt", "p"}, {"model", "kling"}});
    EXPECT_TRUE(answer.ends_with(url.ends_with("noext") ? ".mp4 (модель kling)" : ".webm (модель kling)"))
        << answer;
  }
  auto fetched = cdn.requests();
  ASSERT_EQ(fetched.size(), 2u);
  for (const auto& f : fetched) EXPECT_FALSE(f.header("Authorization")) << f.path;
}

// The error's message text is shown JSON-quoted; an error object without a message, an error
// string or null is shown as its JSON dump, and an absent error as nothing.
TEST_F(MediaTool, AFailedJobNamesItsDetail) {
  struct Case {
    Json extra;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {{{"error", {{"message", "модерация \"x\""}}}},
       R"(ОШИБКА: ULVO: видео не получилось "модерация \"x\""; резерв возвращён)"},
      {{{"error", {{"code", 5}}}}, R"(ОШИБКА: ULVO: видео не получилось {"code":5}; резерв возвращён)"},
      {{{"error", "timeout"}}, R"(ОШИБКА: ULVO: видео не получилось "timeout"; резерв возвращён)"},
      {{{"error", nullptr}}, "ОШИБКА: ULVO: видео не получилось null; резерв возвращён"},
      {Json::object(), "ОШИБКА: ULVO: видео не получилось ; резерв возвращён"},
  };
  for (const auto& c : cases) {
    platform.push("POST", fakes::kVideosPath, fakes::video_job_reply("j3"));
    platform.push("GET", "/v1/videos/j3", fakes::video_status_reply("failed", c.extra));
    EXPECT_EQ(call({{"kind", "video"}, {"prompt", "p"}}), c.expected);
  }
  // No failed job leaves a file behind.
  EXPECT_TRUE(media_files().empty());
}

// The default completed status is never reached: the first failing poll ends the call, so the job
// is polled only once.
TEST_F(MediaTool, AFailedStatusRequestEndsTheWaitAtOnce) {
  platform.push("POST", fakes::kVideosPath, fakes::video_job_reply("j4"));
  platform.push("GET", "/v1/videos/j4", fakes::platform_error(500, "oops", "сбой"));
  platform.set_default("GET", "/v1/videos/j4", fakes::video_status_reply("completed"));
  EXPECT_EQ(call({{"kind", "video"}, {"prompt", "p"}}), "ОШИБКА: ULVO HTTP 500 oops сбой");
  EXPECT_EQ(platform.requests_to("/v1/videos/j4").size(), 1u);
}

// The default limit is 16 minutes, or 960 s, with 8 s between polls; the fake clock lets all 121
// polls pass at once.
TEST_F(MediaTool, AJobThatNeverEndsHitsTheTimeLimit) {
  platform.push("POST", fakes::kVideosPath, fakes::video_job_reply("j5"));
  platform.set_default("GET", "/v1/videos/j5", fakes::video_status_reply("running"));
  EXPECT_EQ(call({{"kind", "video"}, {"prompt", "p"}}), "ОШИБКА: видео j5 не готово за 16 минут");
  // 960 s exactly is not over the limit: the 120th reply still waits, the 121st (968 s) ends it.
  EXPECT_EQ(platform.requests_to("/v1/videos/j5").size(), 121u);
  EXPECT_EQ(clock.now.time_since_epoch(), 968s);
}

TEST_F(MediaTool, ACompletedReplyIsFetchedHoweverLateItComes) {
  // The first reply comes at the limit (not over it), the second past it: it is still fetched.
  options.video.limit = 8s;
  platform.push("POST", fakes::kVideosPath, fakes::video_job_reply("j6"));
  platform.push("GET", "/v1/videos/j6", fakes::video_status_reply("running"));
  platform.push("GET", "/v1/videos/j6", fakes::video_status_reply("completed"));
  platform.push("GET", "/v1/videos/j6/content", fakes::bytes_reply("LATE"));
  std::string answer = call({{"kind", "video"}, {"prompt", "p"}});
  EXPECT_EQ(slurp(saved(answer)), "LATE") << answer;
}

// The download cap covers content fetched from the platform itself: 51 bytes against 50.
TEST_F(MediaTool, AClipPastItsCapSavesNothingAlsoFromThePlatform) {
  options.caps.download = 50;
  platform.push("POST", fakes::kVideosPath, fakes::video_job_reply("j7"));
  platform.push("GET", "/v1/videos/j7", fakes::video_status_reply("completed"));
  platform.push("GET", "/v1/videos/j7/content", fakes::bytes_reply(std::string(51, 'v')).cut(8));
  EXPECT_EQ(call({{"kind", "video"}, {"prompt", "p"}}),
            "ОШИБКА: ответ ULVO больше 50 байт: загрузка прервана, ничего не сохранено");
  EXPECT_TRUE(media_files().empty());
}

// Here the sleeps are real, so that the test measures how soon the tool notices the stop.
TEST_F(MediaTool, StopDuringTheWaitEndsTheCallPromptly) {
  // Real slices of 200 ms; the test learns that the wait has begun from the first slice.
  std::promise<void> waiting;
  std::atomic<bool> told{false};
  options.video = VideoWait{};
  options.video.sleep = [&](std::chrono::milliseconds d) {
    // The exchange lets only the first sleep fulfil the promise; setting a promise's value twice
    // would throw.
    if (!told.exchange(true)) waiting.set_value();
    std::this_thread::sleep_for(d);
  };
  platform.push("POST", fakes::kVideosPath, fakes::video_job_reply("j8"));
  platform.set_default("GET", "/v1/videos/j8", fakes::video_status_reply("running"));
  // The call runs on its own thread, so this one can set stop while the tool waits.
  auto done = std::async(std::launch::async, [&] { return call({{"kind", "video"}, {"prompt", "p"}}); });
  ASSERT_EQ(waiting.get_future().wait_for(10s), std::future_status::ready);
  auto stopped_at = std::chrono::steady_clock::now();
  stop = true;
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // One slice at most, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 1000ms);
  EXPECT_EQ(done.get(), "ОШИБКА: остановлено; задача видео j8 продолжает работать на ULVO");
  // The stop came during the first wait, before any status poll, so the job was never polled.
  EXPECT_TRUE(platform.requests_to("/v1/videos/j8").empty());
}

// Only kind is required, and seconds is typed as an integer. The description must have exactly six
// lines, with no newline at the end.
TEST(MediaDefinition, SchemaAndDescription) {
  Json schema = media_schema();
  EXPECT_EQ(schema["required"], Json::array({"kind"}));
  EXPECT_EQ(schema["properties"]["kind"]["enum"], Json::array({"image", "video", "speech", "models"}));
  EXPECT_EQ(
      schema["properties"]["of"],
      Json({{"type", "string"}, {"enum", {"image", "video", "speech"}}, {"description", "For kind=models"}}));
  EXPECT_EQ(schema["properties"]["seconds"], Json({{"type", "integer"}}));
  std::string description = kMediaDescription;
  EXPECT_EQ(std::count(description.begin(), description.end(), '\n'), 5);
  EXPECT_FALSE(description.ends_with("\n"));
  bool registered = false;
  // The media entry counts as registered only when its execute function and description are both
  // the ones defined by the media tool.
  for (const auto& t : all_tools()) {
    if (t.name == "media") registered = t.execute == media_execute && t.description == description;
  }
  EXPECT_TRUE(registered);
}

}  // namespace
}  // namespace kestrune::tools::media
