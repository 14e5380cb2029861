#include "session/entry_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "session/hidden_clear.hpp"
#include "session/store.hpp"
#include "session/workspace_context.hpp"
#include "test_support.hpp"

namespace kestrune {
namespace {

namespace stdfs = std::filesystem;
using session::Kept;
using testing::slurp;
using testing::spit;
using testing::TempDir;

const std::string kId = "20250101-120000-001";
const std::string kSession =
    R"({"id":")" + kId + R"(","title":"Отчёт","project":null,"messages":[],"checkpoint":null})";
const std::string kLog = R"({"kind":"user","text":"привет","session":")" + kId + "\"}\n";

// Every kept entry × what may stand at its place: the judge says whether it can be used, names the
// place, and offers the way out that hidden_entry_clear then takes, which answers something done,
// never that there was nothing to clear; after it the entry is usable, and what stood there is kept.
TEST(EntryState, EveryKeptEntryInEveryShapeIsJudgedAndItsOfferedWayOutWorks) {
  enum class Shape { Missing, Good, Link, Fifo, Folder, HardLink, Junk, NotUtf8 };
  struct Place {
    Kept kept;
    std::string rel;  // below .kestrune
    bool folder;      // a folder is kept there
  };
  const std::vector<Place> places = {
      {Kept::SessionFile, "sessions/" + kId + ".json", false},
      {Kept::SessionLog, "sessions/" + kId + ".jsonl", false},
      {Kept::SessionTitle, "sessions/" + kId + ".title", false},
      {Kept::SessionPin, "sessions/" + kId + ".pin", false},
      {Kept::SessionArchive, "sessions/" + kId + ".archive", false},
      // The prepared files' folder, and the session's own folder that holds it: a link or a FIFO at
      // either takes no prepared file.
      {Kept::SessionOut, "sessions/" + kId + "/out", true},
      {Kept::SessionOut, "sessions/" + kId, true},
      {Kept::Memory, "memory.md", false},
      {Kept::UserFile, "USER.md", false},
      {Kept::Trash, "trash", true},
      {Kept::SkillsFolder, "skills", true},
      {Kept::SessionsFolder, "sessions", true},
  };
  const char* names[] = {"missing",  "good",        "a link", "a FIFO",
                         "a folder", "a hard link", "junk",   "not UTF-8"};
  for (const auto& place : places) {
    for (Shape shape : {Shape::Missing, Shape::Good, Shape::Link, Shape::Fifo, Shape::Folder, Shape::HardLink,
                        Shape::Junk, Shape::NotUtf8}) {
      // A folder kept where a folder belongs is the good shape; a file with a second name or junk
      // means something only for files, and junk only for the session's file, which must parse.
      if (place.folder && (shape == Shape::Folder || shape == Shape::HardLink || shape == Shape::Junk)) continue;
      if (shape == Shape::Junk && place.kept != Kept::SessionFile) continue;
      // A pin or archive mark is never opened, only looked at: a second name changes nothing there.
      if (shape == Shape::HardLink && (place.kept == Kept::SessionPin || place.kept == Kept::SessionArchive))
        continue;
      // Bytes that are not UTF-8 matter where the program reads a file as text: its reader passes it over.
      if (shape == Shape::NotUtf8 && !session::judged_as_text(place.kept)) continue;
      SCOPED_TRACE(place.rel + ": " + names[static_cast<int>(shape)]);
      TempDir tmp;
      const stdfs::path ws = tmp.path() / "ws", hidden = ws / ".kestrune", at = hidden / place.rel;
      const stdfs::path outside = tmp.path() / "outside";
      spit(outside, "чужое");
      // The session is there whole, its log beside its file, so its file's way out can make it again.
      stdfs::create_directories(hidden / "sessions");
      spit(hidden / "sessions" / (kId + ".json"), kSession);
      spit(hidden / "sessions" / (kId + ".jsonl"), kLog);
      stdfs::remove_all(at);
      stdfs::create_directories(at.parent_path());
      switch (shape) {
        case Shape::Missing:
          break;
        case Shape::Good:
          if (place.folder)
            stdfs::create_directories(at);
          else
            spit(at, place.kept == Kept::SessionFile ? kSession : place.kept == Kept::SessionLog ? kLog : "текст");
          break;
        case Shape::Link:
          stdfs::create_symlink(outside, at);
          break;
        case Shape::Fifo:
          ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
          break;
        case Shape::Folder:
          stdfs::create_directories(at / "inside");
          break;
        case Shape::HardLink:
          ASSERT_EQ(::link(outside.c_str(), at.c_str()), 0);
          break;
        case Shape::Junk:
          spit(at, kSession + "мусор");
          break;
        case Shape::NotUtf8:
          spit(at, "\xFF\xFE bad");
          break;
      }
      const bool fine = shape == Shape::Missing || shape == Shape::Good;
      const session::EntryState judged = session::judge_entry(ws, place.kept, kId);
      EXPECT_EQ(judged.usable, fine) << judged.problem;
      if (fine) {
        EXPECT_EQ(judged.problem, "");
        continue;
      }
      // The problem names the place (the session's file relative to the workspace, as the list says it).
      const std::string named =
          place.kept == Kept::SessionFile ? ".kestrune/" + place.rel : "«" + at.string();
      EXPECT_NE(judged.problem.find(named), std::string::npos) << judged.problem;
      EXPECT_EQ(judged.problem.find("(os error"), std::string::npos) << judged.problem;
      // A session's file cut off from its history is deleted, not cleared; every other shape offers
      // its entry itself.
      ASSERT_EQ(judged.clear, at.string()) << judged.problem;
      auto cleared = session::clear_hidden_entry(ws, judged.clear);
      ASSERT_TRUE(cleared) << cleared.error();
      EXPECT_EQ(cleared->find("убирать нечего"), std::string::npos) << *cleared;
      EXPECT_TRUE(session::judge_entry(ws, place.kept, kId).usable) << *cleared;
      EXPECT_EQ(slurp(outside), "чужое");
      // The session's history is still there, and so is the session.
      if (place.kept == Kept::SessionsFolder) continue;
      // A session made again from its log says so in its feed: one line after the history.
      const std::string log = slurp(hidden / "sessions" / (kId + ".jsonl"));
      if (place.kept == Kept::SessionFile) {
        EXPECT_TRUE(log.starts_with(kLog)) << log;
        EXPECT_NE(log.find("Сессия восстановлена из журнала", kLog.size()), std::string::npos) << log;
      } else {
        EXPECT_EQ(log, place.kept == Kept::SessionLog ? "" : kLog);
      }
      if (place.kept == Kept::SessionFile) EXPECT_TRUE(session::read_session(ws, kId)) << *cleared;
    }
  }
}

// The way out acts only on what the judge calls in trouble: an entry it calls usable, however odd
// (a log with a line its reader passes over, marks and titles of the user's), is refused with
// "убирать нечего" and stays as it was, and the refusal offers UTF-8 only where the judge reads text.
TEST(EntryState, TheWayOutLeavesWhatTheJudgeCallsUsable) {
  struct Case {
    Kept kept;
    std::string rel, bytes;
    bool says_text;  // the refusal names bytes that are not UTF-8 among what it clears
  };
  const std::vector<Case> cases = {
      {Kept::SessionLog, "sessions/" + kId + ".jsonl", kLog + "{\"kind\":\"user\",\"text\":\"\xFF\"}\n",
       false},
      {Kept::SessionLog, "sessions/" + kId + ".jsonl", kLog, false},
      {Kept::SessionPin, "sessions/" + kId + ".pin", "\xFF", false},
      {Kept::SessionArchive, "sessions/" + kId + ".archive", "", false},
      {Kept::SessionTitle, "sessions/" + kId + ".title", "Отчёт", true},
      {Kept::Memory, "memory.md", "память", true},
      {Kept::SessionFile, "sessions/" + kId + ".json", kSession, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel + ": " + c.bytes);
    TempDir tmp;
    const stdfs::path ws = tmp.path() / "ws", hidden = ws / ".kestrune", at = hidden / c.rel;
    stdfs::create_directories(hidden / "sessions");
    spit(hidden / "sessions" / (kId + ".json"), kSession);
    spit(hidden / "sessions" / (kId + ".jsonl"), kLog);
    spit(at, c.bytes);
    ASSERT_TRUE(session::judge_entry(ws, c.kept, kId).usable);
    auto cleared = session::clear_hidden_entry(ws, at);
    ASSERT_FALSE(cleared) << *cleared;
    EXPECT_NE(cleared.error().find("убирать нечего"), std::string::npos) << cleared.error();
    EXPECT_EQ(cleared.error().find("UTF-8") != std::string::npos, c.says_text) << cleared.error();
    EXPECT_EQ(slurp(at), c.bytes);
    EXPECT_FALSE(stdfs::exists(hidden / "trash") && !stdfs::is_empty(hidden / "trash"));
  }
}

TEST(EntryState, KeptAtNamesTheEntriesTheProgramKeepsAndNothingElse) {
  const std::vector<std::pair<std::string, std::optional<std::pair<Kept, std::string>>>> cases = {
      {"sessions", std::pair{Kept::SessionsFolder, std::string()}},
      {"sessions/" + kId + ".json", std::pair{Kept::SessionFile, kId}},
      {"sessions/" + kId + ".jsonl", std::pair{Kept::SessionLog, kId}},
      {"sessions/" + kId + ".title", std::pair{Kept::SessionTitle, kId}},
      {"sessions/" + kId + ".pin", std::pair{Kept::SessionPin, kId}},
      {"sessions/" + kId + ".archive", std::pair{Kept::SessionArchive, kId}},
      {"sessions/" + kId + "/out", std::pair{Kept::SessionOut, kId}},
      {"trash", std::pair{Kept::Trash, std::string()}},
      {"memory.md", std::pair{Kept::Memory, std::string()}},
      {"USER.md", std::pair{Kept::UserFile, std::string()}},
      {"skills", std::pair{Kept::SkillsFolder, std::string()}},
      {"sessions/../x.json", std::nullopt},
      {"sessions/" + kId + "/out/report.md", std::nullopt},
      {"sessions/" + kId + "/run", std::nullopt},
      {"notes.md", std::nullopt},
  };
  for (const auto& [rel, expected] : cases) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(session::kept_at(rel), expected);
  }
}

// The one way to open a kept entry: a usable one gives its handle, made for writing when missing; one in
// trouble gives the judge's problem with its place and no handle. Entries outside a workspace (the
// global memory, the configuration folder) are judged by their path, a link to nothing said too.
TEST(EntryState, OpenEntryGivesTheHandleOrTheProblemAndJudgePlaceSaysALinkToNothing) {
  TempDir tmp;
  const stdfs::path ws = tmp.path() / "ws", hidden = ws / ".kestrune";
  stdfs::create_directories(hidden);
  spit(hidden / "memory.md", "- заметка\n");
  auto opened = session::open_entry(ws, Kept::Memory, {}, false);
  ASSERT_TRUE(opened.state.usable) << opened.state.problem;
  ASSERT_TRUE(opened.fd);
  const std::string note = "- заметка\n";
  char buf[64] = {};
  ASSERT_EQ(::read(opened.fd.get(), buf, sizeof buf), static_cast<ssize_t>(note.size()));
  EXPECT_EQ(std::string(buf, note.size()), note);

  auto made = session::open_entry(ws, Kept::UserFile, {}, true);
  ASSERT_TRUE(made.fd) << made.state.problem;
  EXPECT_TRUE(stdfs::is_regular_file(hidden / "USER.md"));
  EXPECT_FALSE(session::open_entry(ws, Kept::SkillFile, "rep", false).fd);  // missing, not made

  stdfs::remove(hidden / "memory.md");
  stdfs::create_symlink(tmp.path() / "elsewhere.md", hidden / "memory.md");
  auto refused = session::open_entry(ws, Kept::Memory, {}, true);
  EXPECT_FALSE(refused.state.usable);
  EXPECT_FALSE(refused.fd);
  EXPECT_NE(refused.state.problem.find("«" + (hidden / "memory.md").string() + "» — символическая ссылка"),
            std::string::npos)
      << refused.state.problem;
  EXPECT_FALSE(stdfs::exists(tmp.path() / "elsewhere.md"));
  EXPECT_STREQ(session::kept_kind_word(Kept::Memory), "memory");

  // The global memory's file a link to a drive not mounted, and a configuration folder likewise.
  const stdfs::path memory = tmp.path() / "config" / "memory";
  stdfs::create_directories(memory);
  stdfs::create_symlink("/nonexistent-drive/MEMORY.md", memory / "MEMORY.md");
  const auto global = session::judge_place(Kept::GlobalMemory, memory / "MEMORY.md");
  EXPECT_FALSE(global.usable);
  EXPECT_EQ(global.place, (memory / "MEMORY.md").string());
  EXPECT_NE(global.problem.find("ссылка, которая никуда не ведёт"), std::string::npos) << global.problem;
  const stdfs::path config = tmp.path() / "dotfiles-config";
  stdfs::create_symlink("/nonexistent-drive/kestrune", config);
  const auto folder = session::judge_place(Kept::ConfigFolder, config);
  EXPECT_FALSE(folder.usable);
  EXPECT_EQ(folder.place, config.string());
  EXPECT_TRUE(session::judge_place(Kept::ConfigFolder, tmp.path() / "fresh").usable);
}

}  // namespace
}  // namespace kestrune
