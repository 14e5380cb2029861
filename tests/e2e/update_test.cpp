// Updates against the real program and a loopback feed whose packages are signed in the test with a
// key pair made by the minisign tool: the check at start and on request, the announcement, the
// download with its progress, the install that starts the installer and ends the program, and every
// refusal, after which nothing was started and nothing is left on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <memory>
#include <thread>

#include "e2e/harness.hpp"
#include "fakes/chat_server.hpp"
#include "fakes/minisign_tool.hpp"

namespace kestrune::e2e {
namespace {

constexpr const char* kAgentRunning = "Агент работает — дождитесь конца задачи или остановите его";
constexpr const char* kNoUpdate = "Обновление не найдено — проверьте ещё раз";
constexpr const char* kNewer = "99.0.0";

unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return out;
}

class UpdateE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(ws_);
    // The stand-in installer writes down how it was started, then its record appears whole.
    installer_ =
        "#!/bin/sh\n"
        "# stand-in installer\n"
        "rec='" +
        record_.string() +
        "'\n"
        "{ printf '%s\\n' \"$0\" \"$@\"; stat -c %a \"$(dirname \"$0\")\" \"$0\";\n"
        "  echo $$; cut -d' ' -f5 /proc/$$/stat; find /proc/$$/fd -lname 'socket:*' | wc -l;\n"
        "} > \"$rec.tmp\" && mv \"$rec.tmp\" \"$rec\"\n"
        "exit 0\n";
    // Enough bytes for the download to come in many pieces.
    for (int i = 0; i < 4000; ++i) installer_ += "# padding line of the stand-in installer package\n";
  }

  // Starts the program against the feed; the check at start waits `start_delay_ms`.
  void launch(const std::string& start_delay_ms = "600000") {
    LaunchOptions options;
    options.config_text = model_config(model_.base_url(), ws_).dump();
    options.env["KESTRUNE_UPDATE_URL"] = feed_.url() + "/latest.json";
    options.env["KESTRUNE_UPDATE_PUBKEY"] = key_.public_base64;
    options.env["KESTRUNE_TEST_UPDATE_DELAY_MS"] = start_delay_ms;
    // The feed's answer and the package are held until the test has seen a state, which a starved
    // machine makes take longer than the updater's own 20 s: the program waits longer than any of
    // the test's waits, so a hold never fails the check or the download in the test's place.
    options.env["KESTRUNE_TEST_UPDATE_TIMEOUT_MS"] = std::to_string(10 * kPatienceMs);
    app_ = std::make_unique<Kestrune>(options);
  }
  void listen() {
    events_ = std::make_unique<EventStream>(*app_);
    ASSERT_TRUE(events_->wait_ready());
  }

  // Writes `content` as the package, signs it, and gives the feed's manifest for it.
  Json manifest(const std::string& version, const std::string& content, const fakes::MinisignKey& key,
                bool legacy = false, const Json& extra = Json::object()) {
    write_text(package_file_, content);
    Json m = {{"version", version},
              {"platforms",
               {{"linux-x86_64",
                 {{"url", feed_.url() + "/pkg"},
                  {"signature", fakes::minisign_sign(key, package_file_, legacy)}}}}}};
    m.update(extra);
    return m;
  }
  fakes::Reply package(const std::string& content, bool sized) {
    fakes::Reply reply;
    reply.content_type = "application/octet-stream";
    reply.pieces = {content};
    reply = reply.cut(16384);
    if (sized) reply.content_length = content.size();
    return reply;
  }

  // Waits for the stand-in's record (it runs on after the program has ended).
  std::vector<std::string> installer_record() {
    eventually([&] { return stdfs::exists(record_); });
    return stdfs::exists(record_) ? lines_of(read_text(record_)) : std::vector<std::string>{};
  }
  std::size_t update_folders() {
    std::size_t n = 0;
    for (const auto& e : stdfs::directory_iterator(app_->tmp())) {
      if (e.path().filename().string().starts_with("kestrune-update-")) ++n;
    }
    return n;
  }
  // The installer ran from a private folder of the program's temporary folder, in its own process
  // group, with the expected arguments.
  void expect_installed(const std::vector<std::string>& rec, const stdfs::path& tmp) {
    ASSERT_EQ(rec.size(), 11u) << read_text(record_);
    stdfs::path file = rec[0];
    EXPECT_EQ(file.parent_path().parent_path(), tmp);
    EXPECT_TRUE(file.parent_path().filename().string().starts_with("kestrune-update-"));
    EXPECT_EQ(file.filename(), "kestrune-update.run");
    const std::vector<std::string> args(rec.begin() + 1, rec.begin() + 6);
    EXPECT_EQ(args, (std::vector<std::string>{"--passive", "--target",
                                              stdfs::path(KESTRUNE_BINARY).parent_path(), "--pid", args[4]}));
    EXPECT_FALSE(args[4].empty());
    EXPECT_EQ(rec[6], "700");  // the folder
    EXPECT_EQ(rec[7], "700");  // the package, executable only now
    EXPECT_EQ(rec[8], rec[9]) << "the installer leads a process group of its own";
    EXPECT_EQ(rec[10], "0") << "the installer holds none of the program's sockets";
  }
  std::vector<Json> progress() {
    std::vector<Json> out;
    for (const auto& f : events_->wait_frames(0, 0)) {
      if (f.event == "update_progress") out.push_back(Json::parse(f.data));
    }
    return out;
  }

  TempDir tmp_;
  stdfs::path ws_ = tmp_.path() / "ws";
  stdfs::path record_ = tmp_.path() / "installer-record";
  stdfs::path package_file_ = tmp_.path() / "kestrune-99.0.0-linux-x86_64.run";
  fakes::MinisignKey key_ = fakes::make_minisign_key(tmp_.path() / "release");
  fakes::MinisignKey other_ = fakes::make_minisign_key(tmp_.path() / "other");
  std::string installer_;
  fakes::ChatServer feed_;
  fakes::ChatServer model_;
  std::unique_ptr<Kestrune> app_;
  std::unique_ptr<EventStream> events_;
};

TEST_F(UpdateE2e, TheCheckAtStartAnnouncesAndTheInstallEndsTheProgramForTheInstaller) {
  // The feed holds its answer until the test listens, so the announcement cannot go unheard.
  auto feed_hold = std::make_shared<fakes::Hold>();
  auto answer = fakes::json_reply(
      manifest(kNewer, installer_, key_, false,
               {{"notes", "Исправления\nи новые навыки"}, {"pub_date", "2026-12-01T10:30:00.5+03:00"}}));
  answer.hold = feed_hold;
  feed_.push("GET", "/latest.json", answer);
  // The package stops halfway, so progress is seen before the program ends.
  auto package_hold = std::make_shared<fakes::Hold>();
  auto pkg = package(installer_, true);
  pkg.hold = package_hold;
  pkg.hold_before = pkg.pieces.size() / 2;
  feed_.push("GET", "/pkg", pkg);

  launch("0");
  ASSERT_TRUE(feed_hold->wait_reached());
  listen();
  feed_hold->release();
  auto announced = events_->wait_event("update_available");
  ASSERT_TRUE(announced);
  EXPECT_EQ(*announced, (Json{{"current", KESTRUNE_VERSION},
                              {"date", "2026-12-01 10:30:00.5 +03:00:00"},
                              {"notes", "Исправления\nи новые навыки"},
                              {"version", kNewer}}));
  EXPECT_EQ(feed_.requests_to("/latest.json").size(), 1u);

  auto install = std::async(std::launch::async, [&] {
    try {
      return app_->invoke("update_install");
    } catch (const std::exception&) {
      return Envelope{};  // the program ended without answering, as it should
    }
  });
  ASSERT_TRUE(package_hold->wait_reached());
  ASSERT_TRUE(events_->wait_event("update_progress",
                                  [](const Json& p) { return p["done"].get<std::uint64_t>() > 0; }));
  EXPECT_FALSE(stdfs::exists(record_));
  package_hold->release();

  EXPECT_EQ(app_->wait_exit(kPatienceMs), 0);
  auto answered = install.get();
  EXPECT_FALSE(answered.ok);
  EXPECT_EQ(answered.error, "");
  expect_installed(installer_record(), app_->tmp());
  EXPECT_EQ(feed_.requests_to("/pkg").at(0).header("Accept"), "application/octet-stream");

  auto steps = progress();
  ASSERT_FALSE(steps.empty());
  std::uint64_t last = 0;
  for (const auto& p : steps) {
    EXPECT_EQ(p["total"], installer_.size());
    EXPECT_GT(p["done"].get<std::uint64_t>(), last);
    last = p["done"];
  }
  EXPECT_LE(last, installer_.size());
}

TEST_F(UpdateE2e, ACheckOnRequestFindsALegacySignedReleaseAndInstallsItWithoutAKnownSize) {
  launch();
  listen();
  feed_.push("GET", "/latest.json", fakes::json_reply(manifest(kNewer, installer_, key_, true)));
  auto checked = app_->invoke("update_check");
  ASSERT_TRUE(checked.ok) << checked.error;
  const Json info = {
      {"current", KESTRUNE_VERSION}, {"date", nullptr}, {"notes", nullptr}, {"version", kNewer}};
  EXPECT_EQ(checked.value, info);
  EXPECT_EQ(events_->wait_event("update_available"), info);

  auto package_hold = std::make_shared<fakes::Hold>();
  auto pkg = package(installer_, false);
  pkg.hold = package_hold;
  pkg.hold_before = 2;
  feed_.push("GET", "/pkg", pkg);
  auto install = std::async(std::launch::async, [&] {
    try {
      return app_->invoke("update_install");
    } catch (const std::exception&) {
      return Envelope{};
    }
  });
  ASSERT_TRUE(package_hold->wait_reached());
  auto first = events_->wait_event("update_progress", [](const Json& p) { return p["done"] == 32768; });
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["total"], nullptr);
  package_hold->release();
  EXPECT_EQ(app_->wait_exit(kPatienceMs), 0);
  install.get();
  expect_installed(installer_record(), app_->tmp());
  std::uint64_t last = 0;
  for (const auto& p : progress()) {
    EXPECT_EQ(p["total"], nullptr);
    EXPECT_GT(p["done"].get<std::uint64_t>(), last);
    last = p["done"];
  }
}

TEST_F(UpdateE2e, RefusedPackagesAndFeedsStartNothing) {
  launch();
  listen();
  std::string tampered = installer_;
  tampered.replace(tampered.find("exit 0"), 6, "exit 1");
  const Json good = manifest(kNewer, installer_, key_);
  const std::string other_id = [&] {
    auto line = other_.public_text.substr(0, other_.public_text.find('\n'));
    return line.substr(line.rfind(' ') + 1);
  }();
  const std::string our_id = [&] {
    auto line = key_.public_text.substr(0, key_.public_text.find('\n'));
    return line.substr(line.rfind(' ') + 1);
  }();
  auto cut = [&] {
    auto reply = package(installer_.substr(0, installer_.size() / 2), false);
    reply.content_length = installer_.size();
    return reply;
  };
  Json unsigned_feed = good;
  unsigned_feed["platforms"]["linux-x86_64"].erase("signature");

  struct Case {
    const char* name;
    fakes::Reply feed;
    std::optional<fakes::Reply> package;  // served when the check offers a release
    std::string check_error;              // empty: the check answers
    bool offered = true;                  // the check finds a release
    std::string install_error;
  };
  const std::vector<Case> cases = {
      {"package altered after signing", fakes::json_reply(good), package(tampered, true), "", true,
       "Подпись не подходит к загруженному пакету обновления — установка отменена."},
      {"signed by another key", fakes::json_reply(manifest(kNewer, installer_, other_)),
       package(installer_, true), "", true,
       "Обновление подписано чужим ключом (ID ключа " + other_id + ", ожидался " + our_id +
           ") — установка отменена."},
      {"truncated package", fakes::json_reply(good), cut(), "", true,
       "Загрузка обновления прервалась. Проверьте подключение к интернету и повторите."},
      {"an older version", fakes::json_reply(manifest("0.0.1", installer_, key_)), std::nullopt, "", false,
       kNoUpdate},
      {"the running version", fakes::json_reply(manifest(KESTRUNE_VERSION, installer_, key_)), std::nullopt,
       "", false, kNoUpdate},
      {"a feed that is not JSON", fakes::error_reply(200, "<html>maintenance</html>", "text/html"),
       std::nullopt, "Сервер обновлений прислал описание выпуска, которое не удалось прочитать: это не JSON.",
       false, kNoUpdate},
      {"an unsigned package", fakes::json_reply(unsigned_feed), std::nullopt,
       "Сервер обновлений прислал описание выпуска, которое не удалось прочитать: нет поля «signature» у "
       "linux-x86_64.",
       false, kNoUpdate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A good release found first: a failed check keeps it, a check that finds nothing forgets it.
    feed_.push("GET", "/latest.json", fakes::json_reply(good));
    ASSERT_TRUE(app_->invoke("update_check").ok);

    feed_.push("GET", "/latest.json", c.feed);
    auto checked = app_->invoke("update_check");
    if (!c.check_error.empty()) {
      ASSERT_FALSE(checked.ok);
      EXPECT_EQ(checked.error, c.check_error);
      // The release found before stays; take it out so that the install below meets an empty slot.
      feed_.push("GET", "/latest.json", fakes::json_reply(manifest("0.0.1", installer_, key_)));
      ASSERT_EQ(app_->invoke("update_check").value, nullptr);
    } else {
      ASSERT_TRUE(checked.ok) << checked.error;
      EXPECT_EQ(checked.value.is_null(), !c.offered);
    }
    if (c.package) feed_.push("GET", "/pkg", *c.package);
    const auto downloads = feed_.requests_to("/pkg").size();
    auto installed = app_->invoke("update_install");
    ASSERT_FALSE(installed.ok);
    EXPECT_EQ(installed.error, c.install_error);
    EXPECT_EQ(feed_.requests_to("/pkg").size(), downloads + (c.package ? 1 : 0));
    // The release was used up: another attempt needs another check.
    EXPECT_EQ(app_->invoke("update_install").error, kNoUpdate);
    EXPECT_FALSE(stdfs::exists(record_));
    EXPECT_EQ(update_folders(), 0u);
  }
  EXPECT_FALSE(app_->wait_exit(0));
  // Only the checks that found a newer release announced one: once all events so far are in (a
  // marker sent last has arrived), count them.
  std::size_t offered = 0;
  for (const auto& c : cases) offered += 1 + (c.offered ? 1 : 0);
  auto marker = app_->client().Post("/__test/emit", app_->auth(), R"({"event": "marker", "payload": null})",
                                    "application/json");
  ASSERT_TRUE(marker && marker->status == 200);
  ASSERT_TRUE(events_->wait_event("marker"));
  EXPECT_EQ(events_->count("update_available"), offered);
}

TEST_F(UpdateE2e, TheInstallRefusesWhileARunGoesAlsoWhenTheRunStartsDuringTheDownload) {
  launch();
  listen();
  feed_.set_default("GET", "/latest.json", fakes::json_reply(manifest(kNewer, installer_, key_)));
  ASSERT_TRUE(app_->invoke("update_check").ok);
  auto start_held_run = [&](const std::shared_ptr<fakes::Hold>& hold) {
    auto reply = fakes::text_reply("Готово");
    reply.hold = hold;
    reply.hold_before = 1;
    model_.push_chat(reply);
    auto run =
        app_->invoke("agent_run", {{"task", "работа"}, {"attachments", Json::array()}, {"mode", "agent"}});
    ASSERT_TRUE(run.ok) << run.error;
    ASSERT_TRUE(hold->wait_reached());
  };

  // A run going when the install is asked for: refused, and the release stays for later.
  auto first_run = std::make_shared<fakes::Hold>();
  start_held_run(first_run);
  EXPECT_EQ(app_->invoke("update_install").error, kAgentRunning);
  EXPECT_TRUE(feed_.requests_to("/pkg").empty());
  first_run->release();
  events_->wait_run_ends(1);

  // A run that starts while the package downloads: the installer does not start.
  auto package_hold = std::make_shared<fakes::Hold>();
  auto pkg = package(installer_, true);
  pkg.hold = package_hold;
  pkg.hold_before = 1;
  feed_.push("GET", "/pkg", pkg);
  auto install = std::async(std::launch::async, [&] { return app_->invoke("update_install"); });
  ASSERT_TRUE(package_hold->wait_reached());
  auto second_run = std::make_shared<fakes::Hold>();
  start_held_run(second_run);
  package_hold->release();
  auto refused = install.get();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, kAgentRunning);
  EXPECT_FALSE(stdfs::exists(record_));
  EXPECT_EQ(update_folders(), 0u);
  second_run->release();
  events_->wait_run_ends(2);
  EXPECT_FALSE(app_->wait_exit(0));
}

TEST_F(UpdateE2e, AFailedCheckAtStartIsLoggedAndOffersNothing) {
  feed_.push("GET", "/latest.json", fakes::error_reply(200, "not json", "text/plain"));
  launch("0");
  ASSERT_TRUE(feed_.wait_for_requests(1));
  const stdfs::path log = app_->tmp() / "kestrune2.log";
  eventually([&] { return read_text(log).find("update check: ") != std::string::npos; });
  EXPECT_NE(read_text(log).find(" update check: Сервер обновлений прислал описание выпуска, которое не "
                                "удалось прочитать: это не JSON."),
            std::string::npos)
      << read_text(log);
  EXPECT_EQ(app_->invoke("update_install").error, kNoUpdate);
}

// A build without a key never asks the feed; the check from the settings says, in Russian, that
// updates are not set up, and so does an install.
TEST_F(UpdateE2e, WithoutAKeyTheCheckSaysUpdatesAreNotSetUp) {
  LaunchOptions options;
  options.config_text = model_config(model_.base_url(), ws_).dump();
  options.env["KESTRUNE_UPDATE_URL"] = feed_.url() + "/latest.json";
  options.env["KESTRUNE_UPDATE_PUBKEY"] = "";
  options.env["KESTRUNE_TEST_UPDATE_DELAY_MS"] = "0";
  app_ = std::make_unique<Kestrune>(options);
  const std::string not_set_up =
      "Обновления в этой сборке не настроены: в неё не встроен ключ, которым проверяется подпись обновлений.";
  auto checked = app_->invoke("update_check");
  EXPECT_FALSE(checked.ok);
  EXPECT_EQ(checked.error, not_set_up);
  EXPECT_EQ(app_->invoke("update_install").error, kNoUpdate);
  EXPECT_TRUE(feed_.requests_to("/latest.json").empty());
}

}  // namespace
}  // namespace kestrune::e2e
