// Onboarding: a turn with the assistant against a loopback platform, the starter cards from the
// built-ins, the store (fresh, cached, old) and the disk, and the finish with its profile block.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <functional>

#include "fakes/chat_server.hpp"
#include "fakes/store.hpp"
#include "onboarding/catalog.hpp"
#include "onboarding/chat.hpp"
#include "onboarding/finish.hpp"
#include "session/hidden_clear.hpp"
#include "session/hidden_folder.hpp"
#include "skill_store/starter_texts.hpp"
#include "test_support.hpp"

namespace kestrune::onboarding {
namespace {

using json::Json;
using testing::finishes_within;
using testing::ScopedEnv;
using testing::slurp;
using testing::spit;
using testing::TempDir;
namespace stdfs = std::filesystem;

const char* kPath = "/v1/kestrune/onboarding";

TEST(OnboardingChat, SendsTheTurnAndHandsTheReplyBack) {
  fakes::ChatServer platform;
  ScopedEnv env("KESTRUNE_PLATFORM_URL", platform.base_url());
  const config::Profile profile{"Аня", "Финансы", "Сверяю выгрузки"};
  const Json history = Json::array({Json{{"role", "user"}, {"content", "Привет"}}, "просто строка", 5, nullptr});

  platform.push("POST", kPath, fakes::json_reply(Json{{"message", "Здравствуйте"}, {"recommended", {"xlsx"}}}));
  auto r = onboarding_chat_task("tok", profile, "Я бухгалтер", history);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["message"], "Здравствуйте");
  auto req = platform.requests_to(kPath).at(0);
  EXPECT_EQ(req.header("Authorization"), "Bearer tok");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"history":[{"content":"Привет","role":"user"},"просто строка",5,null],"message":"Я бухгалтер",)"
                      R"("profile":{"about":"Сверяю выгрузки","domain":"Финансы","name":"Аня"}})");

  // Without a credential, or with a blank one, no Authorization header at all.
  for (const std::string token : {"", " \t\u00a0"}) {
    platform.clear_requests();
    platform.push("POST", kPath, fakes::json_reply(Json("ответ")));
    ASSERT_TRUE(onboarding_chat_task(token, profile, "x", Json::array()));
    EXPECT_FALSE(platform.requests_to(kPath).at(0).header("Authorization")) << "token '" << token << "'";
  }

  struct Case {
    fakes::Reply reply;
    std::optional<Json> value;
    std::string error;
  };
  const std::string generic = "Не удалось получить ответ ULVO. Повторите или выберите навыки вручную.";
  // A 2xx reply whose connection is cut in the middle of its body (sized or chunked).
  auto cut_off = [](bool sized) {
    fakes::Reply reply = fakes::error_reply(200, "{\"message\": \"Здравст");
    reply.drop = true;
    if (sized) reply.content_length = 200;
    return reply;
  };
  const std::vector<Case> cases = {
      {fakes::error_reply(200, "null"), Json(nullptr), ""},
      {fakes::error_reply(200, " \"текст\" \n"), Json("текст"), ""},
      {fakes::error_reply(200, "[1,2]"), Json::array({1, 2}), ""},
      {fakes::error_reply(404, "{}"), std::nullopt, "Помощник знакомства ещё не включён на ULVO. Можно выбрать навыки вручную."},
      {fakes::error_reply(401, "{}"), std::nullopt, generic},
      {fakes::error_reply(502, "{}"), std::nullopt, generic},
      {fakes::error_reply(200, "{} {}"), std::nullopt, "Некорректный ответ помощника"},
      {fakes::error_reply(200, ""), std::nullopt, "Некорректный ответ помощника"},
      {fakes::error_reply(200, "{\"a\":"), std::nullopt, "Некорректный ответ помощника"},
      {cut_off(false), std::nullopt, "Некорректный ответ помощника"},
      {cut_off(true), std::nullopt, "Некорректный ответ помощника"},
  };
  for (const auto& c : cases) {
    platform.push("POST", kPath, c.reply);
    auto got = onboarding_chat_task("", profile, "x", Json::array());
    if (c.value) {
      ASSERT_TRUE(got) << c.reply.body() << ": " << got.error();
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got) << c.reply.body();
      EXPECT_EQ(got.error(), c.error) << c.reply.body();
    }
  }
  ScopedEnv dead("KESTRUNE_PLATFORM_URL", "http://127.0.0.1:1/v1");
  EXPECT_EQ(onboarding_chat_task("tok", profile, "x", Json::array()).error(), generic);
}

// A workspace with a store and a home of its own.
struct CatalogFixture {
  fakes::FakeStore store;
  ScopedEnv store_env{"KESTRUNE_STORE_URL", store.base()};
  TempDir dir;
  ScopedEnv home{"HOME", (dir / "home").string()};
  config::Config config;
  CatalogFixture() {
    stdfs::create_directories(dir / "ws");
    stdfs::create_directories(dir / "home");
    config.workspace = (dir / "ws").string();
  }
  stdfs::path cache() const { return dir / "ws" / ".kestrune" / "skill-cache"; }
  std::size_t catalog_requests() const { return store.server.requests_to("/store/skills/latest.json").size(); }
  void set_cache_age(std::chrono::seconds age) {
    auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
    struct utimbuf times{t, t};
    ASSERT_EQ(::utime((cache() / "catalog.json").c_str(), &times), 0);
  }
};

void skill_on_disk(const stdfs::path& dir, const std::string& name, const std::string& description) {
  stdfs::create_directories(dir);
  spit(dir / "SKILL.md", "---\nname: " + name + "\ndescription: " + description + "\n---\n");
}

std::vector<std::string> ids(const OnboardingCatalog& c) {
  std::vector<std::string> out;
  for (const auto& s : c.skills) out.push_back(s.id);
  return out;
}

const skill_store::StarterSkill& card(const OnboardingCatalog& c, const std::string& id) {
  for (const auto& s : c.skills) {
    if (s.id == id) return s;
  }
  throw std::runtime_error("no card " + id);
}

TEST(OnboardingCatalog, MergesBuiltInsTheStoreAndTheDisk) {
  CatalogFixture f;
  auto table = f.store.add("table-tools", "Таблицы+", {{"table-tools/SKILL.md", "---\nname: table-tools\n---\n"}});
  auto xlsx = f.store.add("xlsx", "Чужой xlsx", {{"xlsx/SKILL.md", "---\nname: xlsx\n---\n"}});
  table.installed = true;  // the store's own flags never count
  table.bundled = true;
  f.store.publish({table, xlsx});
  skill_on_disk(f.dir / "home" / ".claude" / "skills" / "pdf", "pdf", "мой pdf");
  skill_on_disk(f.dir / "ws" / ".kestrune" / "skills" / "mine", "mine", "Свой навык");

  auto c = onboarding_catalog_task(f.config);
  EXPECT_EQ(c.source, "s3");
  EXPECT_EQ(c.message, "Базовый набор уже в приложении. Остальные навыки скачиваются по выбору и работают локально.");
  EXPECT_EQ(ids(c), (std::vector<std::string>{"xlsx", "docx", "pdf", "research", "verification", "pptx", "find-skills",
                                              "brainstorming", "table-tools", "mine"}));
  EXPECT_EQ(card(c, "xlsx").label, "Таблицы Excel");
  EXPECT_FALSE(card(c, "xlsx").package);
  EXPECT_TRUE(card(c, "pdf").installed);
  EXPECT_TRUE(card(c, "pdf").bundled);
  EXPECT_FALSE(card(c, "table-tools").installed);
  EXPECT_FALSE(card(c, "table-tools").bundled);
  EXPECT_EQ(card(c, "mine").group, "Локальные");
  EXPECT_EQ(card(c, "mine").source, "Установлено на компьютере");
  EXPECT_EQ(card(c, "mine").description, "Свой навык");
  EXPECT_TRUE(card(c, "mine").installed);
  EXPECT_EQ(slurp(f.cache() / "catalog.json"), f.store.catalog_text());

  // The answer has three keys, skills, source and message, in this order.
  auto answer = json::dump(catalog_answer(c));
  EXPECT_EQ(answer.rfind(R"({"skills":[{"id":"xlsx","label":"Таблицы Excel",)", 0), 0u) << answer;
  EXPECT_TRUE(answer.ends_with(R"(],"source":"s3","message":"Базовый набор уже в приложении. Остальные )"
                               R"(навыки скачиваются по выбору и работают локально."})"))
      << answer;
}

TEST(OnboardingCatalog, UsesTheCacheByAgeAndFallsBackWhenTheStoreFails) {
  CatalogFixture f;
  f.store.add("extra", "Дополнительный", {{"extra/SKILL.md", "x"}});
  f.store.publish();
  ASSERT_EQ(onboarding_catalog_task(f.config).source, "s3");
  ASSERT_EQ(f.catalog_requests(), 1u);

  struct Case {
    const char* what;
    std::chrono::seconds age;
    bool store_up;
    std::string source, message;
    std::size_t requests_after;
  };
  const std::string recent = "Каталог сохранён на компьютере. Выбранные навыки загрузятся при сохранении.";
  const std::string old = "Хранилище недоступно — показан сохранённый каталог. Установленные навыки работают без интернета.";
  const std::string fresh = "Базовый набор уже в приложении. Остальные навыки скачиваются по выбору и работают локально.";
  const std::vector<Case> cases = {
      {"nine minutes old", std::chrono::seconds(540), true, "cache", recent, 1},
      {"exactly ten minutes old", std::chrono::seconds(600), true, "s3", fresh, 2},
      {"written in the future", std::chrono::seconds(-120), true, "s3", fresh, 3},
      {"old and the store down", std::chrono::seconds(3600), false, "cache", old, 4},
  };
  for (const auto& c : cases) {
    f.set_cache_age(c.age);
    if (!c.store_up) f.store.server.set_default("GET", "/store/skills/latest.json", fakes::error_reply(503, "нет"));
    auto got = onboarding_catalog_task(f.config);
    EXPECT_EQ(got.source, c.source) << c.what;
    EXPECT_EQ(got.message, c.message) << c.what;
    EXPECT_EQ(f.catalog_requests(), c.requests_after) << c.what;
    EXPECT_EQ(ids(got).back(), "extra") << c.what;
  }

  // A recent copy that is damaged, with the store down: no catalog at all.
  spit(f.cache() / "catalog.json", "{broken");
  auto offline = onboarding_catalog_task(f.config);
  EXPECT_EQ(offline.source, "offline");
  EXPECT_EQ(offline.message,
            "Хранилище недоступно. Можно настроить базовые и уже установленные навыки, а дополнительные "
            "выбрать позже.");
  EXPECT_EQ(offline.skills.size(), 8u);

  // No workspace: the built-ins and what the other folders hold; nothing asked of the store.
  skill_on_disk(f.dir / "home" / ".agents" / "skills" / "helper", "helper", "из дома");
  config::Config none;
  std::size_t before = f.store.server.requests().size();
  auto no_ws = onboarding_catalog_task(none);
  EXPECT_EQ(no_ws.source, "offline");
  EXPECT_EQ(no_ws.message, "Сначала выберите рабочую папку Kestrune.");
  EXPECT_EQ(ids(no_ws).back(), "helper");
  EXPECT_EQ(no_ws.skills.size(), 9u);
  EXPECT_EQ(f.store.server.requests().size(), before);
}

TEST(OnboardingFinish, PlacesTheProfileBlock) {
  const config::Profile p{"  Аня ", "Финансы", "\nСтрока 1\nСтрока 2  "};
  const std::string block = profile_block(p);
  EXPECT_EQ(block,
            "<!-- kestrune:profile -->\n# Пользователь и работа\n\nИмя: Аня\nОбласть: Финансы\n\nСтрока "
            "1\nСтрока 2\n"
            "<!-- /kestrune:profile -->");
  struct Case {
    const char* what;
    std::string old, want;
  };
  const std::vector<Case> cases = {
      {"new file", "", "\n" + block + "\n"},
      {"notes without markers", "Мои заметки\n", "Мои заметки\n\n" + block + "\n"},
      {"an old block between notes", "до\n<!-- kestrune:profile -->\nстарое\n<!-- /kestrune:profile -->\nпосле\r\n",
       "до\n" + block + "\nпосле\r\n"},
      {"end before start", "<!-- /kestrune:profile --> x <!-- kestrune:profile -->",
       "<!-- /kestrune:profile --> x <!-- kestrune:profile -->\n" + block + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(place_profile_block(c.old, block), c.want) << c.what;

  TempDir dir;
  const stdfs::path user = dir / ".kestrune" / "USER.md";
  stdfs::create_directories(user.parent_path());
  spit(user, "заметки \xff\xfe");
  auto r = write_profile_block(dir.path(), p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Служебная папка .kestrune: «" + user.string() +
                           "» — файл не в кодировке UTF-8, и программа не может дописать в него профиль, не "
                           "испортив его. Сохраните его в кодировке UTF-8 или уберите в корзину и повторите.");
  EXPECT_EQ(slurp(user), "заметки \xff\xfe");
  // The page's way out: the file goes into the trash whole, and the finish then writes a new one.
  ASSERT_TRUE(session::clear_hidden_entry(dir.path(), user));
  ASSERT_TRUE(write_profile_block(dir.path(), p));
  EXPECT_NE(slurp(user).find("Имя: Аня"), std::string::npos);
}

struct FinishFixture : CatalogFixture {
  int saves = 0;
  config::Profile saved_profile;
  std::vector<std::string> saved_enabled;
  SaveFinished save = [this](const config::Profile& p, const std::vector<std::string>& e) -> Result<config::Config> {
    ++saves;
    saved_profile = p;
    saved_enabled = e;
    config::Config c = config;
    c.profile = p;
    c.enabled_skills = e;
    c.onboarding_complete = true;
    return c;
  };
  stdfs::path hidden() const { return dir / "ws" / ".kestrune"; }
};

TEST(OnboardingFinish, InstallsWritesTheProfileAndSavesOnce) {
  FinishFixture f;
  f.store.add("extra", "Дополнительный", {{"extra/SKILL.md", "---\nname: extra\ndescription: доп\n---\n"}});
  f.store.publish();
  (void)onboarding_catalog_task(f.config);  // keeps catalog.json
  skill_on_disk(f.dir / "home" / ".claude" / "skills" / "local-one", "local-one", "найден");
  spit(f.hidden() / "USER.md", "Мои заметки\n");

  std::vector<std::pair<std::uint64_t, std::uint64_t>> events;
  auto progress = [&](std::uint64_t d, std::uint64_t t) { events.emplace_back(d, t); };
  const config::Profile p{"Аня", "Финансы", "Сверки"};
  auto r = onboarding_finish_task(f.config, p, {"extra", "pdf", "local-one", "pdf"}, progress, f.save);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(f.saves, 1);
  EXPECT_EQ(f.saved_enabled, (std::vector<std::string>{"extra", "pdf", "local-one", "pdf"}));
  EXPECT_EQ(events, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {1, 1}}));
  EXPECT_TRUE(stdfs::exists(f.hidden() / "skills" / "extra" / "SKILL.md"));
  EXPECT_EQ(slurp(f.hidden() / "skills" / "pdf" / "SKILL.md"), *skill_store::starter_skill_text("pdf"));
  EXPECT_EQ(slurp(f.hidden() / "USER.md"), "Мои заметки\n\n" + profile_block(p) + "\n");
  std::vector<std::string> names;
  for (const auto& s : r->skills) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"extra", "local-one", "pdf"}));
}

TEST(OnboardingFinish, RefusesBeforeWritingAnything) {
  FinishFixture f;
  struct Case {
    const char* what;
    config::Profile profile;
    std::vector<std::string> selected;
    std::string error;
  };
  std::string cyr120, cyr121;
  for (int i = 0; i < 120; ++i) cyr120 += "ж";
  cyr121 = cyr120 + "ж";
  const std::string about4000 = " " + std::string(3998, 'a') + " ";
  const std::vector<Case> cases = {
      {"name of 121 characters", {cyr121, "", ""}, {}, "Слишком длинное описание профиля"},
      {"domain of 121 characters", {"", cyr121, ""}, {}, "Слишком длинное описание профиля"},
      {"about of 4002 with its blanks", {"", "", " " + about4000 + " "}, {}, "Слишком длинное описание профиля"},
      {"unknown skill", {"", "", ""}, {"pdf", "no-such"}, skill_store::kUnknownSkill},
  };
  for (const auto& c : cases) {
    auto r = onboarding_finish_task(f.config, c.profile, c.selected, nullptr, f.save);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_FALSE(stdfs::exists(f.hidden())) << c.what;
  }
  EXPECT_EQ(f.saves, 0);

  config::Config no_ws;
  EXPECT_EQ(onboarding_finish_task(no_ws, {}, {}, nullptr, f.save).error(),
            "Выберите существующую рабочую папку Kestrune");

  // The longest allowed texts pass; nothing chosen still creates the skills folder.
  auto ok = onboarding_finish_task(f.config, {cyr120, cyr120, about4000}, {}, nullptr, f.save);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(stdfs::is_directory(f.hidden() / "skills"));
  EXPECT_TRUE(f.saved_enabled.empty());
  EXPECT_NE(slurp(f.hidden() / "USER.md").find("Имя: " + cyr120 + "\n"), std::string::npos);
}

// What a prepared workspace plants in its hidden folder where onboarding looks: the store's cached
// catalog and the workspace's skills. Nothing planted is taken for the program's own, and nothing waits.
TEST(OnboardingCatalog, APlantedCacheOrSkillIsNotTaken) {
  using Plant = std::function<void(const stdfs::path& hidden, const stdfs::path& outside)>;
  struct Case {
    const char* what;
    Plant plant;
  };
  const std::vector<Case> cases = {
      {"the cached catalog a link",
       [](const stdfs::path& hidden, const stdfs::path& outside) {
         stdfs::create_directories(hidden / "skill-cache");
         stdfs::create_symlink(outside / "catalog.json", hidden / "skill-cache" / "catalog.json");
       }},
      {"the cache folder a link",
       [](const stdfs::path& hidden, const stdfs::path& outside) {
         stdfs::create_directories(hidden);
         stdfs::create_directory_symlink(outside, hidden / "skill-cache");
       }},
      {"the cached catalog a FIFO",
       [](const stdfs::path& hidden, const stdfs::path&) {
         stdfs::create_directories(hidden / "skill-cache");
         ASSERT_EQ(::mkfifo((hidden / "skill-cache" / "catalog.json").c_str(), 0600), 0);
       }},
      {"a skill folder a link",
       [](const stdfs::path& hidden, const stdfs::path& outside) {
         stdfs::create_directories(hidden / "skills");
         stdfs::create_directory_symlink(outside / "planted-local", hidden / "skills" / "planted-local");
       }},
      {"a skill file a link",
       [](const stdfs::path& hidden, const stdfs::path& outside) {
         stdfs::create_directories(hidden / "skills" / "planted-local");
         stdfs::create_symlink(outside / "planted-local" / "SKILL.md",
                               hidden / "skills" / "planted-local" / "SKILL.md");
       }},
      {"a skill file a FIFO",
       [](const stdfs::path& hidden, const stdfs::path&) {
         stdfs::create_directories(hidden / "skills" / "planted-local");
         ASSERT_EQ(::mkfifo((hidden / "skills" / "planted-local" / "SKILL.md").c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CatalogFixture f;
    ScopedEnv log_dir("TMPDIR", f.dir.path().string());
    // A catalog the store once gave, kept elsewhere, with a skill of its own; the store is down now.
    f.store.add("planted-store", "Подброшенный", {{"planted-store/SKILL.md", "x"}});
    f.store.publish();
    const stdfs::path outside = f.dir / "outside";
    stdfs::create_directories(outside);
    spit(outside / "catalog.json", f.store.catalog_text());
    skill_on_disk(outside / "planted-local", "planted-local", "чужой");
    f.store.server.set_default("GET", "/store/skills/latest.json", fakes::error_reply(503, "нет"));
    c.plant(f.dir / "ws" / ".kestrune", outside);

    auto got = finishes_within([&] { return onboarding_catalog_task(f.config); });
    ASSERT_TRUE(got) << "the catalog waited";
    EXPECT_EQ(got->source, "offline");
    for (const auto& id : ids(*got)) EXPECT_TRUE(id != "planted-store" && id != "planted-local") << id;
    EXPECT_EQ(got->skills.size(), 8u);
    EXPECT_EQ(slurp(outside / "catalog.json"), f.store.catalog_text());
  }
}

// USER.md as a prepared workspace may have planted it: the finish neither reads a file elsewhere into
// the profile nor writes into it, and a FIFO does not make it wait.
TEST(OnboardingFinish, APlantedProfileFileIsRefusedWithTheHiddenFolderText) {
  const config::Profile p{"Аня", "Финансы", "Сверки"};
  const std::string kSecret = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  struct Case {
    const char* what;
    std::function<void(const stdfs::path& hidden, const stdfs::path& secret)> plant;
    std::string refused;  // the path the refusal names, below the workspace
  };
  const std::vector<Case> cases = {
      {"a link to a key elsewhere",
       [](const stdfs::path& hidden, const stdfs::path& secret) {
         stdfs::create_symlink(secret, hidden / "USER.md");
       },
       ".kestrune/USER.md"},
      {"a FIFO",
       [](const stdfs::path& hidden, const stdfs::path&) {
         ASSERT_EQ(::mkfifo((hidden / "USER.md").c_str(), 0600), 0);
       },
       ".kestrune/USER.md"},
      {"the hidden folder a link",
       [](const stdfs::path& hidden, const stdfs::path& secret) {
         stdfs::remove(hidden);
         stdfs::create_directory_symlink(secret.parent_path(), hidden);
         stdfs::copy_file(secret, secret.parent_path() / "USER.md");
       },
       ".kestrune"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const stdfs::path ws = dir / "ws", secret = dir / "ssh" / "id_rsa";
    stdfs::create_directories(ws / ".kestrune");
    stdfs::create_directories(secret.parent_path());
    spit(secret, kSecret);
    c.plant(ws / ".kestrune", secret);
    auto r = finishes_within([&] { return write_profile_block(ws, p); });
    ASSERT_TRUE(r) << "the finish waited";
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), session::hidden_folder_error(ws / c.refused, ELOOP));
    EXPECT_EQ(slurp(secret), kSecret);
  }

  // A second hard link may be a file of the user's elsewhere: it is refused like a link, and the other
  // name keeps what it held.
  TempDir dir;
  const stdfs::path user = dir / "ws" / ".kestrune" / "USER.md", other = dir / "notes.md";
  stdfs::create_directories(user.parent_path());
  spit(other, "Мои заметки\n");
  ASSERT_EQ(::link(other.c_str(), user.c_str()), 0);
  auto refused = write_profile_block(dir / "ws", p);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), session::hidden_folder_error(user, ELOOP));
  EXPECT_EQ(slurp(other), "Мои заметки\n");
}

}  // namespace
}  // namespace kestrune::onboarding
