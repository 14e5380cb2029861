// Servers that repeat the credential they were sent in an error: the key must not reach the session's
// event log, the application log or the page.
#include <gtest/gtest.h>

#include "e2e/harness.hpp"
#include "fakes/chat_server.hpp"

namespace kestrune::e2e {
namespace {

constexpr const char* kKey = "sk-echo-0123456789abcdef";

// Every place the run's error can land, as text.
std::string everything_written(const stdfs::path& workspace, const Kestrune& app) {
  std::string all;
  for (const auto& entry : stdfs::recursive_directory_iterator(workspace / ".kestrune")) {
    if (entry.is_regular_file()) all += read_text(entry.path());
  }
  all += read_text(app.tmp() / "kestrune2.log");
  return all;
}

TEST(CredentialEcho, AProviderRepeatingTheKeyInItsErrorGetsItMaskedEverywhere) {
  // Each way a provider's words come back: a status with a body, an error object in a whole reply,
  // and an error object inside the stream.
  const std::string echoed = std::string("invalid token: Bearer ") + kKey;
  struct Case {
    const char* name;
    fakes::Reply reply;
  };
  const Json error_object = {{"error", {{"message", echoed}, {"code", "invalid_api_key"}}}};
  fakes::Reply in_stream;
  in_stream.headers = {{"Content-Type", "text/event-stream"}};
  in_stream.pieces = {"data: " + error_object.dump() + "\n\n"};
  std::vector<Case> cases = {
      {"401 with a text body", fakes::error_reply(401, echoed, "text/plain")},
      {"401 with a JSON body", fakes::error_reply(401, error_object.dump())},
      {"a whole reply with an error", fakes::json_reply(error_object)},
      {"an error inside the stream", in_stream},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::ChatServer server;
    TempDir tmp;
    stdfs::path ws = tmp.path() / "ws";
    stdfs::create_directories(ws);
    LaunchOptions options;
    options.config_text =
        model_config(server.base_url(), ws, {{"providers", {{"openai", {{"base_url", server.base_url()},
                                                                         {"model", "m"},
                                                                         {"api_key", kKey}}}}}})
            .dump();
    Kestrune app(options);
    EventStream events(app);
    ASSERT_TRUE(events.wait_ready());
    server.push_chat(std::move(c.reply));
    ASSERT_TRUE(app.invoke("agent_run", {{"task", "привет"}, {"attachments", Json::array()}, {"mode", "ask"}}).ok);
    auto seen = events.wait_run_ends(1);
    ASSERT_EQ(server.requests_to(fakes::kChatPath).at(0).header("Authorization"), std::string("Bearer ") + kKey);

    std::string shown;
    for (const auto& e : seen) shown += e.dump();
    EXPECT_NE(shown.find("***"), std::string::npos) << shown;
    EXPECT_EQ(shown.find(kKey), std::string::npos) << shown;
    EXPECT_EQ(app.terminate(), 0);
    std::string written = everything_written(ws, app);
    EXPECT_NE(written.find("***"), std::string::npos);
    EXPECT_EQ(written.find(kKey), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrune::e2e
