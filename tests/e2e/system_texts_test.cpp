// Failures of the operating system reach the page in Russian, with their place: a name too long for
// the write tool (said with the limit), a folder in the way of an accepted file and of the
// configuration file.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "fakes/chat_server.hpp"

namespace kestrune::e2e {
namespace {

class SystemTextsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(ws_);
    LaunchOptions options;
    options.config_text = model_config(server_.base_url(), ws_).dump();
    app_ = std::make_unique<Kestrune>(options);
    events_ = std::make_unique<EventStream>(*app_);
    ASSERT_TRUE(events_->wait_ready());
  }

  // Runs one task whose model calls `write` once and then ends; gives the call's result event.
  Json write_once(const Json& args) {
    server_.push_chat(fakes::tool_call_reply({{"c1", "write", args.dump()}}));
    server_.push_chat(fakes::text_reply("Готово."));
    Json task = {{"task", "запиши"}, {"attachments", Json::array()}, {"mode", "agent"}};
    EXPECT_TRUE(app_->invoke("agent_run", task).ok);
    events_->wait_run_ends(++runs_);
    Json result;
    for (const auto& f : events_->wait_frames(0)) {
      if (f.event != "agent") continue;
      Json e = Json::parse(f.data);
      if (e["kind"] == "tool_result") result = e;
    }
    return result;
  }

  fakes::ChatServer server_;
  TempDir tmp_;
  stdfs::path ws_ = tmp_.path() / "ws";
  std::unique_ptr<Kestrune> app_;
  std::unique_ptr<EventStream> events_;
  std::size_t runs_ = 0;
};

TEST_F(SystemTextsE2e, TheWriteToolAnAcceptAndTheSettingsSayTheSystemsFailureInRussian) {
  // A file name of 256 bytes: more than the file system allows.
  Json result = write_once({{"path", std::string(256, 'n') + ".txt"}, {"content", "x"}});
  EXPECT_EQ(result["ok"], false) << result;
  EXPECT_EQ(result["output"], "ОШИБКА: Слишком длинное имя файла «" + std::string(256, 'n') +
                                  ".txt»: в нём 260 байт, а файловая система принимает имена не длиннее 255 байт. "
                                  "Выбери имя короче.");

  // A prepared file whose destination folder is taken by a file: the file in the way is named, with what
  // to do.
  result = write_once({{"path", "docs/report.txt"}, {"content", "итог"}});
  ASSERT_EQ(result["ok"], true) << result;
  write_text(ws_ / "docs", "мешает");
  auto accepted = app_->invoke("review_accept", {{"items", {"docs/report.txt"}}});
  ASSERT_FALSE(accepted.ok);
  EXPECT_EQ(accepted.error, "«docs/report.txt»: на месте папки «" + (ws_ / "docs").string() +
                                "» лежит файл, и файл некуда положить. Переименуйте или уберите тот файл и "
                                "примите снова, или отклоните этот.");

  // A folder where config.json goes.
  Json config = app_->invoke("get_status").value["config"];
  stdfs::remove(app_->config_file());
  stdfs::create_directories(app_->config_file() / "occupied");
  auto saved = app_->invoke("save_config", {{"config", config}});
  ASSERT_FALSE(saved.ok);
  EXPECT_EQ(saved.error, "Это папка (os error 21)");
}

}  // namespace
}  // namespace kestrune::e2e
