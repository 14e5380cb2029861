// Onboarding against the real program, a loopback store and a loopback platform: the cards, the
// finish with its progress events and what it leaves on disk and in the status, a refused package
// that changes nothing, the assistant's turn and the command's own refusals.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "e2e/harness.hpp"
#include "fakes/chat_server.hpp"
#include "fakes/store.hpp"

namespace kestrune::e2e {
namespace {

// Each test gets one program wired to three loopback servers (store, platform and model) inside a
// fresh temporary directory. Members are destroyed in reverse order, so the event stream and the
// program go away before the fakes they talk to.
class OnboardingE2e : public ::testing::Test {
 protected:
  // The program is started only here, so a test can fill the store or queue replies before the
  // program first reads them.
  void start(const Json& extra = Json::object()) {
    stdfs::create_directories(ws_);
    Json config = model_config(model_.base_url(), ws_, extra);
    // This is set after model_config, so it overrides anything the helper or `extra` put there,
    // and the program always starts in onboarding.
    config["onboarding_complete"] = false;
    LaunchOptions options;
    options.config_text = config.dump();
    // HOME lives under the temporary directory, and the two URLs point the program at the fake
    // store and the fake platform.
    options.env["HOME"] = (tmp_.path() / "home").string();
    options.env["KESTRUNE_STORE_URL"] = store_.base();
    options.env["KESTRUNE_PLATFORM_URL"] = platform_.base_url();
    app_ = std::make_unique<Kestrune>(options);
    events_ = std::make_unique<EventStream>(*app_);
    // A failed ASSERT inside this void helper returns only from start, not from the calling test.
    ASSERT_TRUE(events_->wait_ready());
  }
  // This is the workspace folder where the tests look for USER.md, skills/ and skill-cache/.
  stdfs::path hidden() const { return ws_ / ".kestrune"; }
  // The "skill_install" payloads so far, once at least `count` have arrived. Counted by their name: a
  // status the start-up's own jobs send late (as on a loaded machine) may come between them.
  std::vector<Json> installs(std::size_t count) {
    // Every call here passes a count of at least one. After the wait, the frames from
    // wait_frames(0) are filtered down to skill_install payloads in the order they arrived.
    EXPECT_TRUE(events_->wait_event("skill_install", {}, count - 1)) << "fewer than " << count << " installs";
    std::vector<Json> out;
    for (const auto& f : events_->wait_frames(0)) {
      if (f.event == "skill_install") out.push_back(Json::parse(f.data));
    }
    return out;
  }

  fakes::FakeStore store_;
  fakes::ChatServer platform_;
  fakes::ChatServer model_;
  TempDir tmp_;
  // This depends on tmp_ being declared above it, because members are initialised in declaration
  // order.
  stdfs::path ws_ = tmp_.path() / "ws";
  std::unique_ptr<Kestrune> app_;
  std::unique_ptr<EventStream> events_;
};

TEST_F(OnboardingE2e, CardsThenAFinishThatInstallsAndSaves) {
  // The reports package has a nested file, so the test can check that subfolders survive the
  // install.
  store_.add("reports", "Отчёты", {{"reports/SKILL.md", "---\nname: reports\ndescription: Отчёты\n---\n# Отчёты\n"},
                                   {"reports/templates/base.md", "шаблон\n"}});
  // The second path climbs out of the package folder, and the install refuses the package because
  // of it.
  store_.add("evil", "Опасный", {{"evil/SKILL.md", "---\nname: evil\n---\n"}, {"evil/../../x", "x"}});
  store_.publish();
  start();

  auto catalog = app_->invoke("onboarding_catalog");
  ASSERT_TRUE(catalog.ok) << catalog.error;
  // The three keys are skills, source and message.
  ASSERT_EQ(catalog.value.size(), 3u);
  EXPECT_EQ(catalog.value["source"], "s3");
  EXPECT_EQ(catalog.value["message"], "Базовый набор уже в приложении. Остальные навыки скачиваются по выбору и работают локально.");
  // Ten cards means eight that come without the store plus the two store packages (reports and
  // evil). The store's cards start at index 8.
  ASSERT_EQ(catalog.value["skills"].size(), 10u);
  EXPECT_EQ(catalog.value["skills"][0]["id"], "xlsx");
  EXPECT_EQ(catalog.value["skills"][8]["id"], "reports");
  EXPECT_TRUE(catalog.value["skills"][8]["package"].is_object());
  // The catalog is cached on disk after the download. The next test depends on this cache.
  EXPECT_TRUE(stdfs::exists(hidden() / "skill-cache" / "catalog.json"));

  // A package that tries to leave its folder: refused with its label, nothing saved.
  const Json profile = {{"name", "Аня"}, {"domain", "Финансы"}, {"about", "Сверяю выгрузки"}};
  ASSERT_EQ(events_->count("skill_install"), 0u);
  // Only evil is selected, so the finish announces 0 of 1 and then refuses the package.
  auto refused = app_->invoke("onboarding_finish", {{"profile", profile}, {"selected", {"evil"}}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "Опасный: небезопасный файл в пакете навыка");
  EXPECT_FALSE(stdfs::exists(hidden() / "USER.md"));
  EXPECT_FALSE(stdfs::exists(hidden() / "skills" / "evil"));
  // The refusal leaves both the saved config and the running status still marked unfinished.
  EXPECT_EQ(Json::parse(read_text(app_->config_file()))["onboarding_complete"], false);
  EXPECT_EQ(app_->invoke("get_status").value["config"]["onboarding_complete"], false);

  // The refused attempt announced its one package (and nothing more, as the count below shows).
  EXPECT_EQ(installs(1), (std::vector<Json>{{{"done", 0}, {"total", 1}}}));
  // docx is selected but counted in no total, so only reports is downloaded: total is 1.
  auto done = app_->invoke("onboarding_finish", {{"profile", profile}, {"selected", {"reports", "docx"}}});
  ASSERT_TRUE(done.ok) << done.error;
  EXPECT_EQ(done.value["config"]["onboarding_complete"], true);
  EXPECT_EQ(done.value["config"]["enabled_skills"], Json({"reports", "docx"}));
  // The count of 2 shows that both selected skills were loaded right after the finish.
  EXPECT_EQ(done.value["skills"], (Json{{"loaded", true}, {"count", 2}}));
  // The refused attempt's, then 0 of 1 and 1 of 1 of this one.
  auto progress = installs(3);
  // The events arrive in order: the refused attempt's single announcement first, then 0 of 1 and 1
  // of 1 for reports.
  EXPECT_EQ(progress,
            (std::vector<Json>{
                {{"done", 0}, {"total", 1}}, {{"done", 0}, {"total", 1}}, {{"done", 1}, {"total", 1}}}));
  EXPECT_EQ(read_text(hidden() / "skills" / "reports" / "templates" / "base.md"), "шаблон\n");
  EXPECT_NE(read_text(hidden() / "skills" / "docx" / "SKILL.md").find("name: docx\n"), std::string::npos);
  // USER.md starts its profile block with a marker comment, followed by the name taken from the
  // profile.
  EXPECT_NE(read_text(hidden() / "USER.md").find("<!-- kestrune:profile -->\n# Пользователь и работа\n\nИмя: Аня\n"),
            std::string::npos);
  Json saved = Json::parse(read_text(app_->config_file()));
  EXPECT_EQ(saved["onboarding_complete"], true);
  EXPECT_EQ(saved["profile"], profile);
  EXPECT_EQ(saved["enabled_skills"], Json({"reports", "docx"}));
  std::vector<std::string> names;
  for (const auto& s : app_->invoke("skills_list").value) names.push_back(s["name"]);
  // skills_list gives docx before reports, which is not the order the skills were selected in.
  EXPECT_EQ(names, (std::vector<std::string>{"docx", "reports"}));
}

// The cases run in order, and each one depends on the one before it. The first downloads the
// catalog and saves it, the second is then served from that saved copy, and the third breaks the
// store and deletes the copy, leaving 8 offline cards.
TEST_F(OnboardingE2e, TheCatalogSaysWhereTheStoresCardsCameFrom) {
  store_.add("reports", "Отчёты", {{"reports/SKILL.md", "---\nname: reports\n---\n"}});
  store_.publish();
  start();
  // The body as the page gets it, to see the order of its keys.
  auto raw = [&] {
    // The test posts to the IPC endpoint directly, so it sees the raw body with its keys still in
    // order.
    auto reply = app_->client().Post("/ipc/onboarding_catalog", app_->auth(), "{}", "application/json");
    EXPECT_TRUE(reply && reply->status == 200);
    return reply ? reply->body : std::string();
  };
  struct Case {
    const char* what;
    std::function<void()> before;
    std::string source, message;
    std::size_t cards;
  };
  const std::vector<Case> cases = {
      {"downloaded just now", [] {}, "s3",
       "Базовый набор уже в приложении. Остальные навыки скачиваются по выбору и работают локально.", 9},
      {"the recent copy", [] {}, "cache", "Каталог сохранён на компьютере. Выбранные навыки загрузятся при сохранении.",
       9},
      {"no catalog",
       [&] {
         store_.server.set_default("GET", "/store/skills/latest.json", fakes::error_reply(503, "нет"));
         stdfs::remove(hidden() / "skill-cache" / "catalog.json");
       },
       "offline",
       "Хранилище недоступно. Можно настроить базовые и уже установленные навыки, а дополнительные выбрать позже.", 8},
  };
  for (const auto& c : cases) {
    c.before();
    std::string body = raw();
    // Source and message must be the last two keys, directly after the skills array closes.
    EXPECT_NE(body.find(R"(],"source":")" + c.source + R"(","message":")" + c.message + "\"}"), std::string::npos)
        << c.what << ": " << body;
    Json value = Json::parse(body).value("value", Json::object());
    EXPECT_EQ(value.size(), 3u) << c.what;
    EXPECT_EQ(value["skills"].size(), c.cards) << c.what;
  }
}

TEST_F(OnboardingE2e, AssistantTurnsAndRefusals) {
  // The assistant's turn goes to the fake platform given by KESTRUNE_PLATFORM_URL, not to the ulvo
  // base_url, but it carries ulvo's key.
  start({{"providers",
          {{"openai", {{"base_url", model_.base_url()}, {"api_key", "key"}, {"model", "m"}}},
           {"ulvo", {{"base_url", "https://elsewhere.example/v1"}, {"api_key", "platform-key"}, {"model", "q"}}}}}});
  platform_.push("POST", "/v1/kestrune/onboarding", fakes::json_reply(Json{{"message", "Расскажите о задачах"}}));
  const Json profile = {{"name", ""}, {"domain", ""}, {"about", ""}};
  auto turn = app_->invoke("onboarding_chat", {{"profile", profile}, {"message", "Привет"}, {"history", Json::array()}});
  ASSERT_TRUE(turn.ok) << turn.error;
  EXPECT_EQ(turn.value["message"], "Расскажите о задачах");
  EXPECT_EQ(platform_.requests_to("/v1/kestrune/onboarding").at(0).header("Authorization"), "Bearer platform-key");

  std::string long_message;
  // 4000 characters is accepted, and one more character is refused.
  for (int i = 0; i < 4000; ++i) long_message += "я";
  Json eight = Json::array();
  // Eight history entries are accepted, and a ninth is refused.
  for (int i = 0; i < 8; ++i) eight.push_back({{"role", "user"}, {"content", "x"}});
  platform_.push("POST", "/v1/kestrune/onboarding", fakes::json_reply(Json("ok")));
  EXPECT_TRUE(app_->invoke("onboarding_chat", {{"profile", profile}, {"message", long_message}, {"history", eight}}).ok);
  Json nine = eight;
  nine.push_back("x");
  EXPECT_EQ(app_->invoke("onboarding_chat", {{"profile", profile}, {"message", "x"}, {"history", nine}}).error,
            "Слишком длинный диалог");
  EXPECT_EQ(app_->invoke("onboarding_chat", {{"profile", profile}, {"message", long_message + "я"}, {"history", eight}}).error,
            "Слишком длинный диалог");
  // The two refused turns never reached the platform: only the two accepted turns made requests.
  EXPECT_EQ(platform_.requests_to("/v1/kestrune/onboarding").size(), 2u);

  // While a run goes on, the finish refuses and installs nothing.
  // The model's reply waits until the refusal has been seen, so the run is surely going on.
  auto hold = std::make_shared<fakes::Hold>();
  // The model's reply is held back until the test releases it.
  model_.push_chat(fakes::text_reply("долгий ответ").held(hold));
  auto run = app_->invoke("agent_run", {{"task", "работа"}, {"attachments", Json::array()}, {"mode", "agent"}});
  ASSERT_TRUE(run.ok) << run.error;
  // Once the held request has been reached, the run has surely started and has not yet ended.
  ASSERT_TRUE(hold->wait_reached());
  EXPECT_EQ(app_->invoke("onboarding_finish", {{"profile", profile}, {"selected", {"pdf"}}}).error,
            "Дождитесь завершения задач перед настройкой навыков");
  EXPECT_FALSE(stdfs::exists(hidden() / "skills" / "pdf"));
  // Releasing the reply and waiting for the run to end means the fixture never tears down while a
  // run is still in flight.
  hold->release();
  events_->wait_run_ends(1);
}

}  // namespace
}  // namespace kestrune::e2e
