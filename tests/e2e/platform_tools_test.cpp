// The platform tools inside a real run: the model (a fake chat server) calls web_search and media, the
// program asks a fake platform with the key of the configuration's ulvo provider, and the picture
// lands in the session sandbox's media folder, offered for review.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "fakes/chat_server.hpp"
#include "fakes/platform.hpp"

namespace kestrune::e2e {
namespace {

class PlatformToolsE2e : public ::testing::Test {
 protected:
  void start(bool media_on) {
    // The folder must exist before `canonical` can resolve it; the resolved path then feeds the
    // config and `sandbox_out`, so later path comparisons use the same spelling.
    stdfs::create_directories(ws_);
    ws_ = stdfs::canonical(ws_);
    Json config = model_config(
        chat_.base_url(), ws_,
        {{"ulvo_media", media_on}, {"permissions", {{"web_search", "allow"}, {"media", "allow"}}}});
    // This key is what every platform request must carry as its bearer token; the chat server is
    // reached with the key from `model_config`, which the test checks is never swapped.
    config["providers"]["ulvo"] = {{"api_key", "ulvo-key"}};
    LaunchOptions options;
    options.config_text = config.dump();
    // Both platform addresses point at the second fake server, so search and image requests land
    // in `platform_` rather than in `chat_`.
    options.env["KESTRUNE_PLATFORM_URL"] = platform_.base_url();
    options.env["KESTRUNE_PLATFORM_SITE"] = platform_.url();
    options.wait_for_python = false;
    app_ = std::make_unique<Kestrune>(options);
    events_ = std::make_unique<EventStream>(*app_);
    ASSERT_TRUE(events_->wait_ready());
    // The session id taken here is what `sandbox_out` builds its path from, so `start` must run
    // before any check of the sandbox.
    session_ = app_->invoke("get_status").value["session"];
  }

  std::vector<Json> run(const std::string& task) {
    auto r = app_->invoke("agent_run", {{"task", task}, {"attachments", Json::array()}, {"mode", "agent"}});
    EXPECT_TRUE(r.ok) << r.error;
    // Waits for the first run to end and returns the events seen, which the tests scan for
    // `run_start` and its tool list.
    return events_->wait_run_ends(1, 30000);
  }

  // The result the model was given for a call, as the next chat request carries it.
  std::string tool_message(const std::string& call_id) {
    // Tool results reach the fake server only inside the next chat request, so requests are
    // scanned in order and the first match is returned.
    for (const auto& req : chat_.requests_to(fakes::kChatPath)) {
      for (const auto& m : req.json().value("messages", Json::array())) {
        if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == call_id) return m["content"];
      }
    }
    // A readable placeholder instead of an empty string makes a failed comparison show which call
    // id had no result.
    return "(no tool message for " + call_id + ")";
  }

  stdfs::path sandbox_out() const { return ws_ / ".kestrune" / "sessions" / session_ / "out"; }

  fakes::ChatServer chat_;
  fakes::ChatServer platform_;
  TempDir tmp_;
  // Relies on `tmp_` being declared above, so it is constructed before this initializer reads its
  // path.
  stdfs::path ws_ = tmp_.path() / "ws";
  std::unique_ptr<Kestrune> app_;
  std::unique_ptr<EventStream> events_;
  std::string session_;
};

TEST_F(PlatformToolsE2e, SearchAndPictureThroughThePlatformLandInTheSandboxForReview) {
  start(true);
  // The platform replies are queued before the chat reply that triggers the calls, so both are
  // ready when the tools run.
  platform_.push("POST", fakes::kSearchPath,
                 fakes::search_reply({{{"url", "https://a.example/"}, {"title", "A"}, {"snippet", "s"}}}));
  platform_.push("POST", fakes::kImagesPath,
                 fakes::image_b64_reply("\x89PNG-bytes", {{"ulvo_billed_rub", 3}, {"output_format", "png"}}));
  // One reply carries both tool calls; the second chat reply answers the request that delivers
  // their results and ends the run.
  chat_.push_chat(
      fakes::tool_call_reply({{"c1", "web_search", Json({{"query", " кошки "}, {"limit", 3}}).dump()},
                              {"c2", "media", Json({{"kind", "image"}, {"prompt", "рыжий кот"}}).dump()}},
                             "Ищу и рисую."));
  chat_.push_chat(fakes::text_reply("Готово."));
  auto events = run("найди и нарисуй кота");

  for (const auto& e : events) {
    if (e["kind"] == "run_start") {
      Json tools = e["tools"];
      EXPECT_NE(std::find(tools.begin(), tools.end(), "web_search"), tools.end()) << tools.dump();
      EXPECT_NE(std::find(tools.begin(), tools.end(), "media"), tools.end()) << tools.dump();
    }
  }
  // The query's spaces are trimmed (" кошки " becomes "кошки"), and a missing date comes back as
  // null.
  EXPECT_EQ(
      tool_message("c1"),
      R"({"count":1,"query":"кошки","results":[{"date":null,"snippet":"s","title":"A","url":"https://a.example/"}]})");
  std::string picture = tool_message("c2");
  ASSERT_TRUE(picture.starts_with("Картинка сохранена: media/")) << picture;
  EXPECT_TRUE(picture.ends_with(".png (модель z-image-turbo, списано 3 ₽)")) << picture;
  // Cuts from "media/" to the next space, e.g. "…сохранена: media/a.png (модель…" gives
  // "media/a.png".
  std::string rel = picture.substr(picture.find("media/"),
                                   picture.find(' ', picture.find("media/")) - picture.find("media/"));
  EXPECT_EQ(read_text(sandbox_out() / rel), "\x89PNG-bytes");

  auto search = platform_.requests_to(fakes::kSearchPath);
  ASSERT_EQ(search.size(), 1u);
  EXPECT_EQ(search[0].header("Authorization"), "Bearer ulvo-key");
  EXPECT_EQ(search[0].body, R"({"limit":3,"query":"кошки"})");
  auto images = platform_.requests_to(fakes::kImagesPath);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].header("Authorization"), "Bearer ulvo-key");
  // The chat provider never sees the platform key.
  for (const auto& req : chat_.requests()) EXPECT_EQ(req.header("Authorization"), "Bearer key");

  auto listed = app_->invoke("review_list");
  ASSERT_TRUE(listed.ok) << listed.error;
  ASSERT_EQ(listed.value.size(), 1u) << listed.value.dump();
  EXPECT_EQ(listed.value[0]["rel"], rel);
  // The picture stays in the session sandbox until it is accepted; nothing is written into the
  // workspace itself.
  EXPECT_FALSE(stdfs::exists(ws_ / "media"));
}

TEST_F(PlatformToolsE2e, WithMediaSwitchedOffOnlyTheSearchIsOffered) {
  start(false);
  chat_.push_chat(fakes::text_reply("Привет."));
  auto events = run("привет");
  ASSERT_FALSE(events.empty());
  Json tools;
  for (const auto& e : events)
    if (e["kind"] == "run_start") tools = e["tools"];
  EXPECT_NE(std::find(tools.begin(), tools.end(), "web_search"), tools.end()) << tools.dump();
  EXPECT_EQ(std::find(tools.begin(), tools.end(), "media"), tools.end()) << tools.dump();
}

}  // namespace
}  // namespace kestrune::e2e
