// Skills against the real program: the folders it scans, what skills_list and the status show, and
// the seeding of built-in skills at start and after save_config.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "e2e/harness.hpp"

namespace kestrune::e2e {
namespace {

void skill(const stdfs::path& dir, const std::string& name, const std::string& description,
           const std::optional<std::string>& version = std::nullopt) {
  write_text(dir / "SKILL.md",
             "---\nname: " + name + "\ndescription: " + description + "\n---\n# " + name + "\n");
  if (version) write_text(dir / "VERSION", *version);
}

std::vector<std::string> listed_names(Kestrune& app) {
  auto r = app.invoke("skills_list");
  EXPECT_TRUE(r.ok) << r.error;
  std::vector<std::string> out;
  for (const auto& s : r.value) out.push_back(s["name"]);
  return out;
}

// Polls the status until `done` holds for it.
Json wait_status(Kestrune& app, const std::function<bool(const Json&)>& done) {
  Json s;
  if (!eventually([&] { return done(s = app.invoke("get_status").value); }))
    ADD_FAILURE() << "status never reached the state; last: " << s.dump();
  return s;
}

TEST(Skills, FoundInEveryFolderWithDuplicatesDroppedSortedAndFiltered) {
  TempDir root;
  const auto home = root.path() / "home", ws = root.path() / "ws", extra = root.path() / "extra";
  skill(home / ".agents/skills/agents-one", "Agents-One", "from .agents");
  skill(home / ".claude/skills/pdf", "pdf", "from .claude");
  skill(home / ".config/opencode/skill/oc-skill", "oc-skill", "from opencode/skill");
  skill(home / ".config/opencode/skills/oc-skills", "oc-skills", "from opencode/skills");
  skill(ws / ".kestrune/skills/pdf", "PDF", "shadowed by the home folder's");
  skill(ws / ".kestrune/skills/ws-skill", "ws-skill", "from the workspace");
  skill(extra / "group" / "listed", "listed", "from skills_dirs");
  Json cfg = {{"workspace", ws.string()}, {"skills_dirs", {extra.string()}}};
  stdfs::create_directories(root.path() / "resources");
  Kestrune app(
      {.config_text = cfg.dump(),
       .env = {{"HOME", home.string()}, {"KESTRUNE_RESOURCE_DIR", (root.path() / "resources").string()}}});

  EXPECT_EQ(listed_names(app),
            (std::vector<std::string>{"Agents-One", "listed", "oc-skill", "oc-skills", "pdf", "ws-skill"}));
  EXPECT_EQ(app.invoke("get_status").value["skills"], (Json{{"loaded", true}, {"count", 6}}));

  // Each entry: name, description, dir, file, in that order.
  auto raw = app.client().Post("/ipc/skills_list", app.auth(), "{}", "application/json");
  ASSERT_TRUE(raw);
  const std::string pdf_dir = (home / ".claude/skills/pdf").string();
  std::string want = "{\"name\":\"pdf\",\"description\":\"from .claude\",\"dir\":" + Json(pdf_dir).dump() +
                     ",\"file\":" + Json(pdf_dir + "/SKILL.md").dump() + "}";
  EXPECT_NE(raw->body.find(want), std::string::npos) << raw->body;

  // Once onboarded, a new scan keeps only the enabled skills, names matched without ASCII case.
  EventStream events(app);
  ASSERT_TRUE(events.wait_ready());
  cfg["onboarding_complete"] = true;
  cfg["enabled_skills"] = {"PDF", "listed", "agents-one"};
  cfg["skills_dirs"] = {extra.string(), "  "};
  auto saved = app.invoke("save_config", {{"config", cfg}});
  ASSERT_TRUE(saved.ok) << saved.error;
  wait_status(app, [](const Json& s) { return s["skills"]["count"] == 3; });
  EXPECT_EQ(listed_names(app), (std::vector<std::string>{"Agents-One", "listed", "pdf"}));
  // The page heard of it.
  EXPECT_TRUE(events.wait_event("status", [](const Json& s) { return s["skills"]["count"] == 3; }));
}

TEST(Skills, SeedingAtStartAndAfterSaveConfig) {
  TempDir root;
  const auto resources = root.path() / "resources", ws = root.path() / "ws", ws2 = root.path() / "ws2";
  const auto builtin = resources / "skills";
  skill(builtin / "alpha", "alpha", "built-in alpha", "1.2");
  skill(builtin / "beta", "beta", "built-in beta", "1.9");
  skill(builtin / "gamma", "gamma", "built-in gamma");
  write_text(builtin / "gamma" / "scripts" / "run.py", "print('gamma')\n");
  write_text(builtin / "README.txt", "not a skill");
  const auto installed = ws / ".kestrune" / "skills";
  skill(installed / "alpha", "alpha", "installed alpha", "1.1");
  write_text(installed / "alpha" / "notes.md", "kept");
  skill(installed / "beta", "beta", "edited by the user", "1.10");
  stdfs::create_directories(ws2);
  Json cfg = {
      {"workspace", ws.string()}, {"onboarding_complete", true}, {"enabled_skills", {"alpha", "beta"}}};
  Kestrune app(
      {.config_text = cfg.dump(),
       .env = {{"HOME", (root.path() / "home").string()}, {"KESTRUNE_RESOURCE_DIR", resources.string()}}});

  // Missing and older built-in skills are copied; the user's newer one stays; the new one is enabled.
  EXPECT_NE(read_text(installed / "alpha" / "SKILL.md").find("built-in alpha"), std::string::npos);
  EXPECT_EQ(read_text(installed / "alpha" / "VERSION"), "1.2");
  EXPECT_EQ(read_text(installed / "alpha" / "notes.md"), "kept");
  EXPECT_NE(read_text(installed / "beta" / "SKILL.md").find("edited by the user"), std::string::npos);
  EXPECT_EQ(read_text(installed / "gamma" / "scripts" / "run.py"), "print('gamma')\n");
  EXPECT_FALSE(stdfs::exists(installed / "README.txt"));
  auto file = Json::parse(read_text(app.config_file()));
  EXPECT_EQ(file["enabled_skills"], (Json{"alpha", "beta", "gamma"}));
  EXPECT_EQ(listed_names(app), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  auto status = app.invoke("get_status").value;
  EXPECT_EQ(status["skills"], (Json{{"loaded", true}, {"count", 3}}));
  EXPECT_EQ(status["config"]["enabled_skills"], (Json{"alpha", "beta", "gamma"}));
  // Written once the scan that the status shows has ended.
  EXPECT_TRUE(eventually([&] {
    return read_text(app.tmp() / "kestrune2.log").find(" skills: 3 за ") != std::string::npos;
  })) << read_text(app.tmp() / "kestrune2.log");

  // A new workspace gets the built-in skills too, and the list follows it.
  EventStream events(app);
  ASSERT_TRUE(events.wait_ready());
  cfg = status["config"];
  cfg["workspace"] = ws2.string();
  auto saved = app.invoke("save_config", {{"config", cfg}});
  ASSERT_TRUE(saved.ok) << saved.error;
  wait_status(app, [&](const Json&) {
    auto list = app.invoke("skills_list").value;
    return list.size() == 3 && list[0]["dir"] == (ws2 / ".kestrune/skills/alpha").string();
  });
  EXPECT_NE(read_text(ws2 / ".kestrune/skills/beta/SKILL.md").find("built-in beta"), std::string::npos);
  // The page heard of the new workspace's skills.
  EXPECT_TRUE(events.wait_event("status", [&](const Json& s) {
    return s["config"]["workspace"] == ws2.string() && s["skills"] == Json{{"loaded", true}, {"count", 3}};
  }));
  EXPECT_EQ(Json::parse(read_text(app.config_file()))["enabled_skills"], (Json{"alpha", "beta", "gamma"}));
}

// The workspace's skills folder in a shape the program does not walk (a link, a file in its place) is
// no silent empty list: the status says what was found with the hidden-folder text the page offers its
// way out for, and once that entry is cleared the built-in skills come back and the word goes.
TEST(Skills, ASkillsFolderPassedOverIsSaidAndItsWayOutBringsTheSkillsBack) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path& at, const stdfs::path& elsewhere)> make;
    std::string found;
  };
  const std::vector<Case> cases = {
      {"a link to a folder elsewhere",
       [](auto& at, auto& elsewhere) { stdfs::create_directory_symlink(elsewhere, at); },
       "символическая ссылка"},
      {"a plain file", [](auto& at, auto&) { write_text(at, "x"); }, "файл"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const auto resources = root.path() / "resources", ws = root.path() / "ws",
               elsewhere = root.path() / "elsewhere";
    skill(resources / "skills" / "alpha", "alpha", "built-in alpha");
    skill(elsewhere / "planted", "planted", "never walked");
    const auto own = ws / ".kestrune" / "skills";
    stdfs::create_directories(own.parent_path());
    c.make(own, elsewhere);
    Json cfg = {
        {"workspace", ws.string()}, {"onboarding_complete", true}, {"enabled_skills", {"alpha", "planted"}}};
    Kestrune app(
        {.config_text = cfg.dump(),
         .env = {{"HOME", (root.path() / "home").string()}, {"KESTRUNE_RESOURCE_DIR", resources.string()}}});
    Json status = wait_status(app, [](const Json& s) { return s["skills"]["loaded"] == true; });
    const std::string problem = status["skills"].value("problem", "");
    EXPECT_TRUE(problem.starts_with("Служебная папка .kestrune: «" + own.string() + "»")) << problem;
    EXPECT_NE(problem.find(c.found), std::string::npos) << problem;
    EXPECT_EQ(status["skills"]["count"], 0);

    auto cleared = app.invoke("hidden_entry_clear", {{"path", own.string()}});
    ASSERT_TRUE(cleared.ok) << cleared.error;
    status = wait_status(
        app, [](const Json& s) { return !s["skills"].contains("problem") && s["skills"]["count"] == 1; });
    EXPECT_EQ(listed_names(app), (std::vector<std::string>{"alpha"}));
    EXPECT_TRUE(stdfs::exists(elsewhere / "planted" / "SKILL.md"));
  }
}

// The workspace's skills folder turned into a link or a file while the program runs is noticed by the
// next rescan the set-up asks for, not only at the next start: the status says so with a text that asks
// for a plain folder, and once a plain folder is back the next rescan takes the word back.
TEST(Skills, ASkillsFolderThatChangesWhileTheProgramRunsIsNoticedAtTheNextRescan) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path& at, const stdfs::path& elsewhere)> make;
    std::string found;
  };
  const std::vector<Case> cases = {
      {"a link to a folder elsewhere",
       [](auto& at, auto& elsewhere) { stdfs::create_directory_symlink(elsewhere, at); },
       "» — символическая ссылка, а папка навыков должна быть обычной папкой: программа не открывает ссылки "
       "в "
       "этой папке, и навыки из неё не загружаются. Удалите ссылку или замените её обычной папкой и "
       "повторите."},
      {"a plain file", [](auto& at, auto&) { write_text(at, "x"); },
       "» — файл, а программе здесь нужна папка. Переименуйте или удалите его и повторите."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const auto ws = root.path() / "ws", elsewhere = root.path() / "elsewhere",
               own = ws / ".kestrune" / "skills";
    stdfs::create_directories(root.path() / "resources");
    skill(own / "mine", "mine", "the user's own");
    skill(elsewhere / "planted", "planted", "never walked");
    Json cfg = {{"workspace", ws.string()}};
    Kestrune app({.config_text = cfg.dump(),
                  .env = {{"HOME", (root.path() / "home").string()},
                          {"KESTRUNE_RESOURCE_DIR", (root.path() / "resources").string()}}});
    Json status = wait_status(app, [](const Json& s) { return s["skills"]["loaded"] == true; });
    EXPECT_EQ(status["skills"], (Json{{"loaded", true}, {"count", 1}}));

    stdfs::rename(own, root.path() / "kept");
    c.make(own, elsewhere);
    auto answer = app.invoke("skills_passed_over", {{"rescan", true}});
    ASSERT_TRUE(answer.ok) << answer.error;
    // The rescan's answer comes after the status it stored: no wait.
    status = app.invoke("get_status").value;
    EXPECT_EQ(status["skills"]["count"], 0);
    EXPECT_EQ(status["skills"].value("problem", ""), "Служебная папка .kestrune: «" + own.string() + c.found);
    // No skill left, and the list says why rather than answering an empty list.
    auto listed = app.invoke("skills_list");
    ASSERT_FALSE(listed.ok) << listed.value.dump();
    EXPECT_EQ(listed.error, status["skills"].value("problem", ""));

    stdfs::remove(own);
    stdfs::rename(root.path() / "kept", own);
    ASSERT_TRUE(app.invoke("skills_passed_over", {{"rescan", true}}).ok);
    status = app.invoke("get_status").value;
    EXPECT_EQ(status["skills"], (Json{{"loaded", true}, {"count", 1}})) << status["skills"];
    EXPECT_EQ(listed_names(app), (std::vector<std::string>{"mine"}));
  }
}

// Two broken skills whose folder names are not UTF-8 (sk\xFF, sk\xFE) read the same, but are two
// entries: each entry's path is in the lossless form, and the way out of its hidden-folder refusal
// names exactly it, the entry the reason's text names (the link itself, not a folder above it).
TEST(Skills, EntriesWhoseNamesAreNotUtf8StayApartAndNameTheirOwnWayOut) {
  TempDir root;
  const auto ws = root.path() / "ws", own = ws / ".kestrune" / "skills", outside = root.path() / "outside";
  stdfs::create_directories(root.path() / "resources");
  skill(outside, "planted", "never read");
  for (const char* name : {"sk\xFF", "sk\xFE"}) {
    stdfs::create_directories(own / name);
    stdfs::create_symlink(outside / "SKILL.md", own / name / "SKILL.md");
  }
  Json cfg = {{"workspace", ws.string()}};
  Kestrune app({.config_text = cfg.dump(),
                .env = {{"HOME", (root.path() / "home").string()},
                        {"KESTRUNE_RESOURCE_DIR", (root.path() / "resources").string()}}});
  wait_status(app, [](const Json& s) { return s["skills"]["loaded"] == true; });
  auto answer = app.invoke("skills_passed_over");
  ASSERT_TRUE(answer.ok) << answer.error;
  std::map<std::string, Json> by_path;
  for (const auto& e : answer.value["entries"]) by_path[e["path"]] = e;
  ASSERT_EQ(by_path.size(), 2u) << answer.value.dump();
  for (const char* hex : {"FF", "FE"}) {
    const std::string lossless = own.string() + "/sk\\x" + hex + "/SKILL.md";
    ASSERT_TRUE(by_path.contains(lossless)) << lossless << " in " << answer.value.dump();
    const Json& e = by_path[lossless];
    EXPECT_EQ(e["clear"], lossless);
    // The reason names the entry as losslessly as the way out reaches it.
    EXPECT_EQ(e["reason"].get<std::string>().rfind("Служебная папка .kestrune: «" + lossless + "» — ", 0), 0u)
        << e;
  }
  EXPECT_EQ(answer.value["faults"], 2);
}

// What the scan passes over in the folders the user keeps skills in reaches the page: the status counts
// the faults, skills_passed_over names each with its reason and whether the page can open its folder,
// and once the user has put things right a rescan on request (or clearing a refused entry of the hidden
// folder) takes the word back. skills_list keeps its shape and lists exactly what it listed before.
TEST(Skills, WhatTheScanPassedOverIsSaidAndGoesOnceMended) {
  TempDir root;
  const auto home = root.path() / "home", ws = root.path() / "ws", team = ws / "team-skills",
             own = ws / ".kestrune" / "skills", outside = root.path() / "outside";
  stdfs::create_directories(root.path() / "resources");
  skill(team / "report", "report", "reports");
  skill(team / "report-copy", "report", "a copy that kept the name");
  write_text(team / "latin1" / "SKILL.md", "---\nname: latin1\ndescription: caf\xE9\n---\n");
  stdfs::create_directory_symlink(root.path() / "moved-away", team / "moved");
  skill(outside / "planted", "planted", "never read");
  stdfs::create_directories(own);
  stdfs::create_directory_symlink(outside / "planted", own / "alias");
  skill(home / ".claude/skills/pdf", "pdf", "the user's own");
  skill(own / "pdf", "pdf", "shadowed: a quiet note");
  Json cfg = {{"workspace", ws.string()}, {"skills_dirs", {team.string()}}};
  Kestrune app(
      {.config_text = cfg.dump(),
       .env = {{"HOME", home.string()}, {"KESTRUNE_RESOURCE_DIR", (root.path() / "resources").string()}}});

  // The copy, the link that leads nowhere, the file the agent could not load and the hidden folder's
  // link; the shadowed pdf is a note and not counted.
  Json status = wait_status(app, [](const Json& s) { return s["skills"]["loaded"] == true; });
  EXPECT_EQ(status["skills"], (Json{{"loaded", true}, {"count", 3}, {"passed_over", 4}}));
  EXPECT_EQ(listed_names(app), (std::vector<std::string>{"latin1", "pdf", "report"}));

  auto raw = app.client().Post("/ipc/skills_passed_over", app.auth(), "{}", "application/json");
  ASSERT_TRUE(raw);
  // Each entry: path, dir, reason, note, opens, in that order.
  EXPECT_NE(raw->body.find("{\"path\":" + Json((team / "moved").string()).dump() +
                           ",\"dir\":" + Json(team.string()).dump() + ",\"reason\":"),
            std::string::npos)
      << raw->body;
  auto answer = app.invoke("skills_passed_over");
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value["faults"], 4);
  EXPECT_EQ(answer.value["notes"], 1);
  std::map<std::string, Json> by_path;
  for (const auto& e : answer.value["entries"]) by_path[e["path"]] = e;
  ASSERT_EQ(by_path.size(), 5u) << answer.value.dump();
  auto entry = [&](const stdfs::path& p) {
    auto it = by_path.find(p.string());
    return it == by_path.end() ? Json::object() : it->second;
  };
  const Json copy = by_path.contains((team / "report-copy" / "SKILL.md").string())
                        ? entry(team / "report-copy" / "SKILL.md")
                        : entry(team / "report" / "SKILL.md");
  EXPECT_NE(copy.value("reason", "").find("не взят: в этой же папке навыков"), std::string::npos) << copy;
  EXPECT_EQ(copy["opens"], true);  // inside the workspace: open_path takes it
  EXPECT_NE(entry(team / "moved").value("reason", "").find("никуда не ведёт"), std::string::npos);
  EXPECT_NE(entry(team / "latin1" / "SKILL.md").value("reason", "").find("не в кодировке UTF-8"),
            std::string::npos);
  const Json alias = entry(own / "alias");
  EXPECT_TRUE(
      alias.value("reason", "").starts_with("Служебная папка .kestrune: «" + (own / "alias").string() + "»"))
      << alias;
  EXPECT_EQ(alias["opens"], false);  // below the hidden folder: the page offers the trash instead
  EXPECT_EQ(alias["clear"], (own / "alias").string());
  EXPECT_TRUE(copy["clear"].is_null()) << copy;  // no hidden-folder refusal: no trash
  const Json shadowed = entry(own / "pdf" / "SKILL.md");
  EXPECT_EQ(shadowed["note"], true);
  EXPECT_NE(shadowed.value("reason", "").find((home / ".claude/skills/pdf").string()), std::string::npos);

  // Mended by hand: the rescan asked for answers the new list and the status follows.
  stdfs::remove(team / "moved");
  write_text(team / "latin1" / "SKILL.md", "---\nname: latin1\ndescription: café\n---\n");
  answer = app.invoke("skills_passed_over", {{"rescan", true}});
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value["faults"], 2);
  EXPECT_EQ(app.invoke("get_status").value["skills"]["passed_over"], 2);

  // The hidden folder's link goes with the way out the page offers for its text.
  auto cleared = app.invoke("hidden_entry_clear", {{"path", (own / "alias").string()}});
  ASSERT_TRUE(cleared.ok) << cleared.error;
  wait_status(app, [](const Json& s) { return s["skills"]["passed_over"] == 1; });
  EXPECT_TRUE(stdfs::exists(outside / "planted" / "SKILL.md"));

  auto bad = app.invoke("skills_passed_over", {{"rescan", "yes"}});
  EXPECT_FALSE(bad.ok);
}

// Saves that switch between two workspaces answer a snapshot built before the new workspace's
// skills are counted, while the count's own "status" event may overtake the answer. Every snapshot
// carries its number, and the highest number the page has heard shows the newest count.
TEST(Skills, TheHighestNumberedStatusShowsTheNewestCountAfterWorkspaceSwitches) {
  TempDir root;
  const auto ws_a = root.path() / "ws-a", ws_b = root.path() / "ws-b";
  for (const char* name : {"a1", "a2"}) skill(ws_a / ".kestrune/skills" / name, name, "in A");
  for (const char* name : {"b1", "b2", "b3", "b4", "b5"})
    skill(ws_b / ".kestrune/skills" / name, name, "in B");
  stdfs::create_directories(root.path() / "resources");
  Json cfg = {{"workspace", ws_a.string()}};
  Kestrune app({.config_text = cfg.dump(),
                .env = {{"HOME", (root.path() / "home").string()},
                        {"KESTRUNE_RESOURCE_DIR", (root.path() / "resources").string()}}});
  EventStream events(app);
  ASSERT_TRUE(events.wait_ready());
  cfg = app.invoke("get_status").value["config"];

  auto seq_of = [](const Json& s) { return s.at("seq").get<std::uint64_t>(); };
  auto highest_event = [&] {
    std::uint64_t top = 0;
    for (const auto& f : events.wait_frames(0))
      if (f.event == "status") top = std::max(top, seq_of(Json::parse(f.data)));
    return top;
  };
  std::vector<Json> answers;
  std::uint64_t last_answer = 0;
  // B, A, B, … and B last.
  for (int i = 0; i < 7; ++i) {
    cfg["workspace"] = (i % 2 == 0 ? ws_b : ws_a).string();
    const std::uint64_t heard = std::max(highest_event(), last_answer);
    auto saved = app.invoke("save_config", {{"config", cfg}});
    ASSERT_TRUE(saved.ok) << saved.error;
    // Built after everything heard before the save was sent, so numbered above it.
    EXPECT_GT(seq_of(saved.value), heard) << i;
    last_answer = seq_of(saved.value);
    answers.push_back(saved.value);
  }

  // The last save chose B. Whatever order the answers and events came in, the snapshot with the
  // highest number comes to show B's count once the counting is done; each new frame is a new
  // chance, and none comes once it has.
  auto newest_of = [&](const std::vector<Json>& all) {
    return *std::max_element(all.begin(), all.end(),
                             [&](const Json& a, const Json& b) { return seq_of(a) < seq_of(b); });
  };
  auto counted = [&](const Json& s) {
    return s["config"]["workspace"] == ws_b.string() && s["skills"] == Json{{"loaded", true}, {"count", 5}};
  };
  std::vector<EventStream::Frame> frames = events.wait_frames(0);
  std::vector<Json> heard;
  for (;;) {
    heard = answers;
    for (const auto& f : frames)
      if (f.event == "status") heard.push_back(Json::parse(f.data));
    if (counted(newest_of(heard))) break;
    auto more = events.wait_frames(frames.size() + 1);
    ASSERT_GT(more.size(), frames.size()) << newest_of(heard).dump();
    frames = std::move(more);
  }
  // No two snapshots share a number.
  std::set<std::uint64_t> numbers;
  for (const auto& s : heard) numbers.insert(seq_of(s));
  EXPECT_EQ(numbers.size(), heard.size());
}

}  // namespace
}  // namespace kestrune::e2e
