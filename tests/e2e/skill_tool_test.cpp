// The skill tool in an agent run of the real program with a fake model: the skill placed in the
// home folder's ~/.agents/skills is listed in the system prompt, found by a search, loaded by name,
// and the file it refers to is read by absolute path, while a path just outside its folder is not.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "fakes/chat_server.hpp"

namespace kestrune::e2e {
namespace {

const std::string kSkillText =
    "---\n"
    "name: quarterly-report\n"
    "description: Квартальный отчёт зюзюка по продажам\n"
    "---\n"
    "# Отчёт\n"
    "Заполни templates/table.md.\n";

class SkillToolE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(ws_);
    write_text(skill_ / "SKILL.md", kSkillText);
    write_text(skill_ / "templates" / "table.md", "| a | b |\n");
    write_text(sibling_ / "notes.md", "not a skill file\n");
    LaunchOptions options;
    options.config_text = model_config(server_.base_url(), ws_).dump();
    options.env["HOME"] = home_.string();
    options.env["USERPROFILE"] = home_.string();
    app_ = std::make_unique<Kestrune>(options);
    events_ = std::make_unique<EventStream>(*app_);
    ASSERT_TRUE(events_->wait_ready());
  }

  // Whether the start-up scan has stored its list; waits for the status that says so.
  bool skills_loaded() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    std::size_t seen = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (app_->invoke("get_status").value["skills"]["loaded"] == true) return true;
      seen = events_->wait_frames(seen + 1, 200).size();
    }
    return false;
  }

  fakes::ChatServer server_;
  TempDir tmp_;
  stdfs::path ws_ = tmp_.path() / "ws";
  stdfs::path home_ = tmp_.path() / "home";
  stdfs::path skill_ = home_ / ".agents" / "skills" / "quarterly-report";
  stdfs::path sibling_ = home_ / ".agents" / "skills" / "quarterly-report-old";
  std::unique_ptr<Kestrune> app_;
  std::unique_ptr<EventStream> events_;
};

TEST_F(SkillToolE2e, ListsLoadsSearchesAndReadsTheSkillsFiles) {
  ASSERT_TRUE(skills_loaded()) << "the skill scan at start did not report within " << kPatienceMs / 1000 << " s";
  auto listed = app_->invoke("skills_list");
  ASSERT_TRUE(listed.ok) << listed.error;
  bool found = false;
  for (const auto& s : listed.value) found = found || s["name"] == "quarterly-report";
  ASSERT_TRUE(found) << "the scan did not find ~/.agents/skills/quarterly-report: " << listed.value.dump();

  const std::string outside = (sibling_ / "notes.md").string();
  const std::string dotdot = (skill_ / ".." / "quarterly-report-old" / "notes.md").string();
  server_.push_chat(fakes::tool_call_reply({
      {"c1", "skill", Json{{"query", "ЗЮЗЮКА"}}.dump()},
      {"c2", "skill", Json{{"name", "Quarterly-Report"}}.dump()},
      {"c3", "skill", Json{{"name", "зюзюка"}}.dump()},
      {"c4", "read", Json{{"path", (skill_ / "templates" / "table.md").string()}}.dump()},
      {"c5", "read", Json{{"path", outside}}.dump()},
      {"c6", "read", Json{{"path", dotdot}}.dump()},
  }));
  server_.push_chat(fakes::text_reply("Готово."));
  auto started =
      app_->invoke("agent_run", {{"task", "отчёт"}, {"attachments", Json::array()}, {"mode", "agent"}});
  ASSERT_TRUE(started.ok) << started.error;

  std::vector<std::string> outputs;
  for (const auto& e : events_->wait_run_ends(1))
    if (e["kind"] == "tool_result") outputs.push_back(e["output"]);
  EXPECT_EQ(outputs, (std::vector<std::string>{
                         "- quarterly-report: Квартальный отчёт зюзюка по продажам",
                         "# skill: quarterly-report\nbase dir: " + skill_.string() +
                             "\nfiles: templates/table.md\n\n" + kSkillText,
                         "ОШИБКА: скила `зюзюка` нет. Похожие: quarterly-report",
                         "    1| | a | b |\n",
                         "ОШИБКА: путь вне подключённых папок: " + outside,
                         "ОШИБКА: путь вне подключённых папок: " + dotdot,
                     }));

  // The system prompt lists the skill for the model to choose.
  auto requests = server_.requests_to(fakes::kChatPath);
  ASSERT_GE(requests.size(), 1u);
  const std::string system = requests[0].json()["messages"][0]["content"];
  EXPECT_NE(system.find("- quarterly-report: Квартальный отчёт зюзюка по продажам"), std::string::npos)
      << system;
}

}  // namespace
}  // namespace kestrune::e2e
