// A session's entries in a bad state (a folder where its file belongs, its event log closed or a folder,
// another user's sessions folder, a closed folder at a title or the memory, the inbox taken) and the way
// out the page offers for each. The program runs as nobody, the test plants as root; after one click of
// the way out, what the user had is still there (the history, the title, the files waiting for review)
// and the problem is over.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/planting.hpp"
#include "fakes/chat_server.hpp"

namespace kestrune::e2e {
namespace {

constexpr unsigned kNobody = 65534;
const std::string kHidden = "Служебная папка .kestrune: ";

std::string give_back(const stdfs::path& place) {
  return give_back_command(place);
}

// Whether `text` names `place` and is no bare system text.
::testing::AssertionResult names(const std::string& text, const stdfs::path& place) {
  if (text.find(place.string()) == std::string::npos)
    return ::testing::AssertionFailure() << "«" << place.string() << "» not in: " << text;
  if (text.find("(os error") != std::string::npos && text.find(place.string()) > text.find("(os error"))
    return ::testing::AssertionFailure() << "bare: " << text;
  return ::testing::AssertionSuccess();
}

class PlantedSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can plant another user's entries";
    ::chmod(tmp_.path().c_str(), 0755);
    ws_ = tmp_.path() / "ws";
    stdfs::create_directories(ws_);
    give(ws_, kNobody);
    start();
  }

  void start() {
    LaunchOptions o;
    o.config_text = model_config(server_.base_url(), ws_, {{"onboarding_complete", true}}).dump();
    o.run_as = kNobody;
    app_ = std::make_unique<Kestrune>(std::move(o));
    events_ = std::make_unique<EventStream>(*app_);
    runs_ = 0;
    ASSERT_TRUE(events_->wait_ready());
  }

  // The program ended and started again on the same workspace.
  void restart() {
    events_.reset();
    app_->terminate();
    app_.reset();
    start();
  }

  stdfs::path hidden() const { return ws_ / ".kestrune"; }
  stdfs::path sessions() const { return hidden() / "sessions"; }
  stdfs::path at(const std::string& id, const std::string& suffix) const { return sessions() / (id + suffix); }

  // A session with one message and its answer, the title `title`, and a file waiting for review.
  std::string session_with_history(const std::string& title) {
    auto made = app_->invoke("session_new");
    EXPECT_TRUE(made.ok) << made.error;
    const std::string id = made.value.get<std::string>();
    EXPECT_TRUE(run("привет").empty());
    auto renamed = app_->invoke("session_rename", {{"id", id}, {"title", title}});
    EXPECT_TRUE(renamed.ok) << renamed.error;
    const stdfs::path out = sessions() / id / "out";
    stdfs::create_directories(out);
    std::ofstream(out / "report.md") << "отчёт";
    give(sessions() / id, kNobody);
    return id;
  }

  // Sends a message in the current session; "" when it ran, else the refusal's text.
  std::string run(const std::string& text) {
    server_.push_chat(fakes::text_reply("Готово."));
    auto started =
        app_->invoke("agent_run", {{"task", text}, {"attachments", Json::array()}, {"mode", "agent"}});
    if (!started.ok) return started.error;
    events_->wait_run_ends(++runs_, 120000);
    return "";
  }

  Json row(const std::string& id) {
    auto list = app_->invoke("session_list");
    EXPECT_TRUE(list.ok) << list.error;
    for (const auto& s : list.value)
      if (s["id"] == id) return s;
    return Json();
  }

  std::vector<std::string> texts_of_log(const std::string& id) {
    std::vector<std::string> out;
    auto log = app_->invoke("session_log", {{"id", id}});
    EXPECT_TRUE(log.ok) << log.error;
    for (const auto& e : log.value)
      if (e.value("kind", "") == "user" || e.value("kind", "") == "assistant") out.push_back(e.value("text", ""));
    return out;
  }

  std::set<std::string> waiting(const std::string& id) {
    std::set<std::string> rels;
    auto r = app_->invoke("review_list", {{"scope", id}});
    EXPECT_TRUE(r.ok) << r.error;
    for (const auto& item : r.value) rels.insert(item["rel"]);
    return rels;
  }

  // What must still be there after a way out: the history, the title, the file waiting for review.
  void kept(const std::string& id, const std::vector<std::string>& history, const std::string& title) {
    const Json r = row(id);
    ASSERT_TRUE(r.is_object()) << "the session is no longer listed";
    EXPECT_FALSE(r.contains("problem")) << r;
    EXPECT_EQ(r["title"], title);
    EXPECT_EQ(texts_of_log(id), history);
    EXPECT_EQ(waiting(id), std::set<std::string>{"report.md"});
    auto opened = app_->invoke("session_open", {{"id", id}});
    EXPECT_TRUE(opened.ok) << opened.error;
  }

  Envelope clear(const std::string& place) { return app_->invoke("hidden_entry_clear", {{"path", place}}); }

  fakes::ChatServer server_;
  TempDir tmp_;
  stdfs::path ws_;
  std::unique_ptr<Kestrune> app_;
  std::unique_ptr<EventStream> events_;
  std::size_t runs_ = 0;
};

TEST_F(PlantedSessions, AFolderAtASessionFileIsSetAsideAloneAndTheSessionKeepsItsHistory) {
  struct Case {
    std::string name;
    std::function<void(const stdfs::path&)> plant;
    bool foreign;
  };
  const std::vector<Case> cases = {
      {"a folder of ours", [](const stdfs::path& f) { stdfs::create_directories(f / "inner"); give(f, kNobody); },
       false},
      {"a folder of ours closed to us",
       [](const stdfs::path& f) {
         stdfs::create_directories(f / "inner");
         give(f, kNobody);
         ::chmod(f.c_str(), 0);
       },
       false},
      {"root's folder, open to reading",
       [](const stdfs::path& f) {
         stdfs::create_directories(f / "inner");
         give(f, 0);
         ::chmod(f.c_str(), 0755);
       },
       true},
      {"root's folder, closed",
       [](const stdfs::path& f) {
         stdfs::create_directories(f / "inner");
         give(f, 0);
         ::chmod(f.c_str(), 0700);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = session_with_history("Квартальный отчёт");
    const auto history = texts_of_log(id);
    ASSERT_EQ(history.size(), 2u);
    app_->invoke("session_new");
    const stdfs::path file = at(id, ".json");
    stdfs::remove(file);
    c.plant(file);
    const Json bad = row(id);
    const std::string problem = bad.value("problem", "");
    EXPECT_TRUE(names(problem, ".kestrune/sessions/" + id + ".json"));
    // The delete says that it erases the history; the way out that keeps it is offered.
    EXPECT_NE(problem.find("история сообщений будет стёрта"), std::string::npos) << problem;
    EXPECT_NE(problem.find("история сообщений и название сессии сохранятся"), std::string::npos) << problem;
    if (c.foreign) EXPECT_NE(problem.find(give_back(file)), std::string::npos) << problem;
    ASSERT_EQ(bad.value("clear", ""), file.string());
    EXPECT_EQ(bad["title"], "Квартальный отчёт");
    // One click.
    auto cleared = clear(bad["clear"]);
    ASSERT_TRUE(cleared.ok) << cleared.error;
    EXPECT_NE(cleared.value.get<std::string>().find("восстановлена из журнала"), std::string::npos) << cleared.value;
    kept(id, history, "Квартальный отчёт");
    // The set-aside entry is never listed again with the same button.
    for (const auto& s : app_->invoke("session_list").value) EXPECT_FALSE(s.contains("clear")) << s;
    // The session goes on.
    EXPECT_EQ(run("ещё"), "");
    EXPECT_EQ(texts_of_log(id).size(), 4u);
  }
}

// Bytes of a file, "" when nothing is there.
std::string bytes_of(const stdfs::path& p) {
  return stdfs::is_regular_file(stdfs::symlink_status(p)) ? read_text(p) : std::string();
}

// The path of the trash entry an answer names (the first «…» inside the trash), "" when none.
stdfs::path trash_entry_in(const std::string& said, const stdfs::path& trash) {
  const std::size_t at = said.find(trash.string() + "/");
  if (at == std::string::npos) return {};
  // The names here hold no blank: the path ends at a blank, a quote or the answer's end, less the
  // sentence's full stop.
  std::size_t end = std::min(said.find(' ', at), said.find("»", at));
  std::string path = said.substr(at, end == std::string::npos ? std::string::npos : end - at);
  if (path.ends_with('.')) path.pop_back();
  if (path.ends_with('\'')) path = path.substr(0, path.size() - 1);
  return path;
}

// Every entry of a session in trouble, judged once: the list's row, the session's log, a run of it,
// its review and the status say the same text, a run is refused with it before it starts (nothing of
// the entry is replaced or moved), and the way out the row offers does what it says and keeps what the
// user had: the history's lines, the damaged file in the trash, the prepared files. Then a restart.
TEST_F(PlantedSessions, EveryEntryInTroubleIsJudgedOnceAndItsWayOutKeepsTheData) {
  enum class Review { Lists, Refused };
  struct Case {
    std::string name;
    std::string entry;  // the entry's name after the session id: ".jsonl", ".json", ".title", "/out"
    std::function<void(const stdfs::path&)> plant;
    bool foreign;      // another user's: the text gives the command
    bool refuses_run;  // the run writes it: refused with the row's text
    bool log_refused;  // the session's log answers the row's text (else its history)
    Review review;
    bool in_status;  // the status says it for the current session
    // The way out and what must be there after it; gives the history the session then shows.
    std::function<std::vector<std::string>(const std::string& id, const stdfs::path& at, const Json& row,
                                           const std::string& before,
                                           const std::vector<std::string>& history)>
        way_out;
  };
  const stdfs::path trash = hidden() / "trash";
  // Takes the row's way out; the answer must be no refusal and no "nothing to clear".
  auto take = [&](const Json& r) {
    EXPECT_FALSE(r.value("clear", "").empty()) << r;
    auto cleared = clear(r.value("clear", ""));
    EXPECT_TRUE(cleared.ok) << cleared.error;
    const std::string said = cleared.ok ? cleared.value.get<std::string>() : cleared.error;
    EXPECT_EQ(said.find("убирать нечего"), std::string::npos) << said;
    return said;
  };
  // The command the text gives, run as the test's root (which needs no sudo) for the program's user.
  auto give_back_as_root = [](const stdfs::path& at) { give(at, kNobody); };
  auto junk = [](std::size_t size) {
    return [size](const stdfs::path& f) {
      std::ofstream(f, std::ios::app) << std::string(size, 'x') << "мусор";
    };
  };
  // The damaged file goes into the trash whole; the session is made again from its log and title.
  auto rebuilt = [&](const std::string& id, const stdfs::path& at, const Json& r, const std::string&,
                     const std::vector<std::string>& history) {
    const std::string damaged = bytes_of(at);
    const std::string said = take(r);
    EXPECT_NE(said.find("восстановлена из журнала"), std::string::npos) << said;
    const stdfs::path kept = trash_entry_in(said, trash);
    EXPECT_EQ(bytes_of(kept), damaged) << said;
    EXPECT_EQ(waiting(id), std::set<std::string>{"report.md"});
    return history;
  };
  // What stood at the entry is replaced by a link to a folder outside (holding a file of its own) or a FIFO.
  const stdfs::path elsewhere = tmp_.path() / "elsewhere";
  stdfs::create_directories(elsewhere);
  write_text(elsewhere / "mine.txt", "моё");
  auto link_to_outside = [elsewhere](const stdfs::path& f) {
    stdfs::remove_all(f);
    stdfs::create_directory_symlink(elsewhere, f);
    give(f, kNobody);
  };
  auto fifo_at = [](const stdfs::path& f) {
    stdfs::remove_all(f);
    ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
    give(f, kNobody);
  };
  // The entry itself goes into the trash, what it led to stays as it was.
  auto moved_itself = [&](const std::string&, const stdfs::path& at, const Json& r, const std::string&,
                          const std::vector<std::string>& history) {
    EXPECT_EQ(r.value("clear", ""), at.string()) << r;
    const std::string said = take(r);
    const stdfs::path kept = trash_entry_in(said, trash);
    EXPECT_TRUE(stdfs::is_symlink(kept) || stdfs::is_fifo(stdfs::symlink_status(kept))) << said;
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(at)));
    EXPECT_EQ(read_text(elsewhere / "mine.txt"), "моё");
    EXPECT_EQ(stdfs::directory_iterator(elsewhere)->path().filename(), "mine.txt");
    return history;
  };
  const std::vector<Case> cases = {
      {"root's log, closed (0700): given back with the command", ".jsonl",
       [](const stdfs::path& f) {
         give(f, 0);
         ::chmod(f.c_str(), 0700);
       },
       true, true, true, Review::Lists, true,
       [&](const std::string&, const stdfs::path& at, const Json& r, const std::string&,
           const std::vector<std::string>& history) {
         EXPECT_NE(r.value("problem", "").find(give_back(at)), std::string::npos) << r;
         give_back_as_root(at);
         return history;
       }},
      {"root's log, mode 0000: moved into the trash, said where", ".jsonl",
       [](const stdfs::path& f) {
         give(f, 0);
         ::chmod(f.c_str(), 0);
       },
       true, true, true, Review::Lists, true,
       [&](const std::string&, const stdfs::path&, const Json& r, const std::string& before,
           const std::vector<std::string>&) {
         const std::string said = take(r);
         const stdfs::path kept = trash_entry_in(said, trash);
         EXPECT_EQ(bytes_of(kept), before) << said;
         EXPECT_NE(said.find(give_back(kept)), std::string::npos) << said;
         return std::vector<std::string>{};
       }},
      {"the session's file with junk after its JSON", ".json", junk(0), false, true, false, Review::Lists,
       false, rebuilt},
      {"the session's file with 50 MB appended", ".json", junk(50u << 20), false, true, false, Review::Lists,
       false, rebuilt},
      {"root's out folder (0700) with a prepared file", "/out",
       [](const stdfs::path& f) {
         give(f, 0);
         ::chmod(f.c_str(), 0700);
       },
       true, true, false, Review::Refused, true,
       [&](const std::string& id, const stdfs::path& at, const Json& r, const std::string&,
           const std::vector<std::string>& history) {
         // Deleting the session would leave root's folder behind: refused with the same text.
         auto removed = app_->invoke("session_delete", {{"id", id}});
         EXPECT_FALSE(removed.ok);
         EXPECT_EQ(removed.error, r.value("problem", ""));
         const std::string said = take(r);
         stdfs::path old;
         for (const auto& e : stdfs::directory_iterator(at.parent_path()))
           if (e.path().filename().string().starts_with("out-")) old = e.path();
         EXPECT_NE(said.find(old.string()), std::string::npos) << said;
         EXPECT_NE(said.find(give_back(old)), std::string::npos) << said;
         EXPECT_EQ(bytes_of(old / "report.md"), "отчёт");
         EXPECT_TRUE(waiting(id).empty());
         return history;
       }},
      {"our own title, closed (0000)", ".title", [](const stdfs::path& f) { ::chmod(f.c_str(), 0); }, false,
       false, false, Review::Lists, true,
       [&](const std::string&, const stdfs::path&, const Json& r, const std::string&,
           const std::vector<std::string>& history) {
         // Shown with the first message meanwhile, and said.
         EXPECT_EQ(r["title"], "привет");
         EXPECT_NE(take(r).find("Права"), std::string::npos);
         return history;
       }},
      {"root's title (0700)", ".title",
       [](const stdfs::path& f) {
         give(f, 0);
         ::chmod(f.c_str(), 0700);
       },
       true, false, false, Review::Lists, true,
       [&](const std::string&, const stdfs::path& at, const Json& r, const std::string&,
           const std::vector<std::string>& history) {
         EXPECT_EQ(r["title"], "привет");
         give_back_as_root(at);
         return history;
       }},
      // A link or a FIFO at the session's own folder or at its out folder takes no prepared file: a
      // run would write into it and fail inside. Said by every consumer; the way out moves the entry
      // itself into the trash, never what a link leads to, and the next run makes a folder again.
      {"the out folder a link to a folder outside", "/out", link_to_outside, false, true, false,
       Review::Refused, true, moved_itself},
      {"the out folder a FIFO", "/out", fifo_at, false, true, false, Review::Refused, true, moved_itself},
      {"the session's folder a link to a folder outside", "", link_to_outside, false, true, false,
       Review::Refused, true, moved_itself},
      {"the session's folder a FIFO", "", fifo_at, false, true, false, Review::Refused, true, moved_itself},
      // A mark the list reads only as a plain file: a folder there is said, not shown as unarchived.
      {"a folder at the archive mark", ".archive",
       [](const stdfs::path& f) {
         stdfs::create_directories(f / "inner");
         give(f, kNobody);
       },
       false, false, false, Review::Lists, false,
       [&](const std::string&, const stdfs::path& at, const Json& r, const std::string&,
           const std::vector<std::string>& history) {
         EXPECT_EQ(r["archived"], false);
         const std::string said = take(r);
         EXPECT_TRUE(stdfs::exists(trash_entry_in(said, trash) / "inner")) << said;
         EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(at)));
         return history;
       }},
      // A title the list cannot read as text is said, and shown with the first message meanwhile.
      {"a title that is not UTF-8", ".title",
       [](const stdfs::path& f) {
         write_text(f, "\xFF\xFE bad");
         give(f, kNobody);
       },
       false, false, false, Review::Lists, true,
       [&](const std::string& id, const stdfs::path&, const Json& r, const std::string&,
           const std::vector<std::string>& history) {
         EXPECT_EQ(r["title"], "привет");
         const std::string said = take(r);
         EXPECT_EQ(bytes_of(trash_entry_in(said, trash)), "\xFF\xFE bad") << said;
         EXPECT_TRUE(app_->invoke("session_rename", {{"id", id}, {"title", "Отчёт"}}).ok);
         return history;
       }},
  };
  struct Done {
    std::string id, name;
    std::vector<std::string> history;
  };
  std::vector<Done> done;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = session_with_history("Отчёт");
    const auto history = texts_of_log(id);
    ASSERT_EQ(history.size(), 2u);
    const stdfs::path at = sessions() / (id + c.entry);
    const std::string before = bytes_of(at);
    c.plant(at);
    const std::string planted = bytes_of(at);
    const Json r = row(id);
    const std::string problem = r.value("problem", "");
    if (c.entry == ".json")
      EXPECT_TRUE(names(problem, ".kestrune/sessions/" + id + ".json"));
    else
      EXPECT_TRUE(names(problem, at));
    if (c.foreign) EXPECT_NE(problem.find(give_back(at)), std::string::npos) << problem;
    // The log: the same text, or the history, never an empty feed.
    auto log = app_->invoke("session_log", {{"id", id}});
    if (c.log_refused) {
      EXPECT_FALSE(log.ok);
      EXPECT_EQ(log.error, problem);
    } else {
      EXPECT_EQ(texts_of_log(id), history);
      // Prepared files review cannot show: the feed ends with the same text.
      if (c.review == Review::Refused) {
        ASSERT_TRUE(log.ok && !log.value.empty()) << log.error;
        EXPECT_EQ(log.value.back().value("kind", ""), "error");
        EXPECT_EQ(log.value.back().value("message", ""), problem);
      }
    }
    if (c.in_status) EXPECT_EQ(app_->invoke("get_status").value.value("session_problem", ""), problem);
    auto review = app_->invoke("review_list", {{"scope", id}});
    if (c.review == Review::Refused) {
      EXPECT_FALSE(review.ok);
      EXPECT_EQ(review.error, problem);
    } else {
      EXPECT_TRUE(review.ok) << review.error;
    }
    // A run: refused with the same text before it starts, the entry as it was.
    const std::size_t requests = server_.requests_to(fakes::kChatPath).size();
    std::vector<std::string> now = history;
    if (c.refuses_run) {
      EXPECT_EQ(run("ещё"), problem);
      EXPECT_EQ(server_.requests_to(fakes::kChatPath).size(), requests);
      EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(at)));
      if (stdfs::is_regular_file(stdfs::symlink_status(at))) EXPECT_EQ(bytes_of(at), planted);
    } else {
      EXPECT_EQ(run("ещё"), "");
      now.insert(now.end(), {"ещё", "Готово."});
    }
    auto after = c.way_out(id, at, r, before, now);
    EXPECT_FALSE(row(id).contains("problem")) << row(id);
    EXPECT_EQ(row(id)["title"], "Отчёт");
    EXPECT_EQ(run("теперь"), "");
    after.insert(after.end(), {"теперь", "Готово."});
    EXPECT_EQ(texts_of_log(id), after);
    done.push_back({id, c.name, after});
  }
  restart();
  for (const auto& d : done) {
    SCOPED_TRACE(d.name + ", after a restart");
    const Json r = row(d.id);
    EXPECT_FALSE(r.contains("problem")) << r;
    EXPECT_EQ(r["title"], "Отчёт");
    EXPECT_EQ(texts_of_log(d.id), d.history);
  }
}

// Entries the judge calls usable, however odd, are left by the way out: a log with one line its reader
// passes over (bytes that are not UTF-8), a pin with any bytes, an archive mark. The way out answers
// "убирать нечего" without offering UTF-8 for them, and the session keeps its history, also after a
// restart; session_log of an id that names no session is refused as the other commands refuse it.
TEST_F(PlantedSessions, TheWayOutLeavesAnEntryTheListCallsUsable) {
  const std::string id = session_with_history("Отчёт");
  const auto history = texts_of_log(id);
  ASSERT_EQ(history.size(), 2u);
  const stdfs::path log = at(id, ".jsonl");
  std::ofstream(log, std::ios::app) << "{\"kind\":\"user\",\"text\":\"\xFF\"}\n";
  write_text(at(id, ".pin"), "\xFF");
  give(at(id, ".pin"), kNobody);
  const std::string log_bytes = read_text(log);
  EXPECT_FALSE(row(id).contains("problem")) << row(id);
  EXPECT_EQ(row(id)["pinned"], true);
  for (const auto& entry : {log, at(id, ".pin")}) {
    SCOPED_TRACE(entry.string());
    auto cleared = clear(entry.string());
    ASSERT_FALSE(cleared.ok) << cleared.value;
    EXPECT_NE(cleared.error.find("убирать нечего"), std::string::npos) << cleared.error;
    EXPECT_EQ(cleared.error.find("UTF-8"), std::string::npos) << cleared.error;
  }
  EXPECT_EQ(read_text(log), log_bytes);
  EXPECT_EQ(texts_of_log(id), history);
  for (const std::string bad : {std::string("../../etc"), std::string(64 * 1024, 'a')})
    EXPECT_EQ(app_->invoke("session_log", {{"id", bad}}).error, "неверный id сессии");
  restart();
  kept(id, history, "Отчёт");
  EXPECT_EQ(row(id)["pinned"], true);
}

// A session copied with hard links (cp -al): listed with its problem and way out, its log says the
// same rather than an empty history, a run is refused, and deleting it leaves the other names' files
// as they were.
TEST_F(PlantedSessions, ASessionWithSecondNamesIsSaidByTheListTheLogAndARun) {
  const std::string id = session_with_history("Копия");
  const stdfs::path copy = tmp_.path() / "copy";
  stdfs::create_directories(copy);
  for (const char* suffix : {".json", ".jsonl"})
    ASSERT_EQ(::link((sessions() / (id + suffix)).c_str(), (copy / (id + suffix)).c_str()), 0);
  const std::string log_before = read_text(copy / (id + ".jsonl"));
  const Json r = row(id);
  const std::string problem = r.value("problem", "");
  EXPECT_NE(problem.find("второе имя"), std::string::npos) << r;
  auto log = app_->invoke("session_log", {{"id", id}});
  ASSERT_FALSE(log.ok) << log.value;
  EXPECT_TRUE(names(log.error, at(id, ".jsonl")));
  EXPECT_NE(log.error.find("второе имя"), std::string::npos) << log.error;
  EXPECT_EQ(run("ещё"), problem);
  EXPECT_EQ(read_text(copy / (id + ".jsonl")), log_before);
  app_->invoke("session_new");
  auto removed = app_->invoke("session_delete", {{"id", id}});
  EXPECT_TRUE(removed.ok) << removed.error;
  EXPECT_EQ(read_text(copy / (id + ".jsonl")), log_before);
}

// Root's sessions folder, twice: after each way out nothing the list, the log or the status offers
// answers a bare system text or has nothing to clear.
TEST_F(PlantedSessions, RootsSessionsFolderTwiceLeavesNoOfferThatAnswersNothing) {
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const std::string id = session_with_history("Круг " + std::to_string(round));
    give(sessions(), 0);
    ::chmod(sessions().c_str(), 0755);
    // In the second round the logs are left open to reading, as a run with sudo may leave them.
    if (round == 2)
      for (const auto& e : stdfs::directory_iterator(sessions()))
        if (e.path().extension() == ".jsonl") ::chmod(e.path().c_str(), 0644);
    const std::string problem = app_->invoke("get_status").value.value("sessions_problem", "");
    EXPECT_TRUE(names(problem, sessions()));
    for (const auto& s : app_->invoke("session_list").value) {
      if (!s.contains("clear")) continue;
      auto offered = clear(s["clear"]);
      EXPECT_TRUE(offered.ok) << offered.error;
    }
    auto cleared = clear(sessions().string());
    ASSERT_TRUE(cleared.ok) << cleared.error;
    EXPECT_EQ(cleared.value.get<std::string>().find("(os error"), std::string::npos) << cleared.value;
    auto list = app_->invoke("session_list");
    ASSERT_TRUE(list.ok) << list.error;
    for (const auto& s : list.value) {
      SCOPED_TRACE(s.dump());
      if (!s.contains("clear")) continue;
      auto offered = clear(s["clear"]);
      ASSERT_TRUE(offered.ok) << offered.error;
      EXPECT_EQ(offered.value.get<std::string>().find("убирать нечего"), std::string::npos) << offered.value;
    }
    // A stale offer of an entry the way out took along answers with its place, never the bare text.
    auto stale = clear((sessions() / (id + ".json")).string());
    if (!stale.ok)
      EXPECT_EQ(stale.error.find("(os error"), std::string::npos) << stale.error;
    else
      EXPECT_EQ(stale.value.get<std::string>().find("(os error"), std::string::npos) << stale.value;
    EXPECT_TRUE(app_->invoke("get_status").value["sessions_problem"].is_null());
    EXPECT_EQ(run("дальше"), "");
  }
}

// The inbox a link that leads out of the workspace: a paste and a run with an attachment are refused
// with the same text, with its place and its way out; the way out takes only the link.
TEST_F(PlantedSessions, AnInboxLinkLeadingOutRefusesThePasteAndTheRunAlike) {
  const stdfs::path elsewhere = tmp_.path() / "elsewhere";
  stdfs::create_directories(elsewhere);
  write_text(elsewhere / "a.txt", "чужое");
  give(elsewhere, kNobody);
  app_->invoke("session_new");
  const stdfs::path inbox = ws_ / "inbox";
  stdfs::create_symlink(elsewhere, inbox);
  ::lchown(inbox.c_str(), kNobody, kNobody);
  auto pasted = app_->invoke_bytes("import_bytes", {{"name", "b.txt"}}, "вставка");
  ASSERT_FALSE(pasted.ok);
  EXPECT_TRUE(names(pasted.error, inbox));
  EXPECT_NE(pasted.error.find("корзину"), std::string::npos) << pasted.error;
  const std::size_t requests = server_.requests_to(fakes::kChatPath).size();
  server_.push_chat(fakes::text_reply("Готово."));
  auto started =
      app_->invoke("agent_run", {{"task", "прочитай"}, {"attachments", {"inbox/a.txt"}}, {"mode", "agent"}});
  ASSERT_FALSE(started.ok);
  EXPECT_EQ(started.error, pasted.error);
  EXPECT_EQ(server_.requests_to(fakes::kChatPath).size(), requests);
  auto cleared = clear(inbox.string());
  ASSERT_TRUE(cleared.ok) << cleared.error;
  EXPECT_EQ(read_text(elsewhere / "a.txt"), "чужое");
  auto again = app_->invoke_bytes("import_bytes", {{"name", "b.txt"}}, "вставка");
  EXPECT_TRUE(again.ok) << again.error;
}

TEST_F(PlantedSessions, ASessionFileRemovedByHandLeavesAnOrdinaryRowAtOnce) {
  const std::string id = session_with_history("Сверка");
  const auto history = texts_of_log(id);
  app_->invoke("session_new");
  stdfs::remove(at(id, ".json"));
  kept(id, history, "Сверка");
  EXPECT_TRUE(stdfs::is_regular_file(at(id, ".json")));
}

TEST_F(PlantedSessions, AnEventLogThatCannotBeWrittenIsSaidAndRefusesTheRunUntilItsWayOut) {
  struct Case {
    std::string name;
    std::function<void(const stdfs::path&)> plant;
    bool history_kept;  // the way out keeps the lines (a closed file), or the folder goes whole to the trash
  };
  const std::vector<Case> cases = {
      {"closed to us (mode 000)", [](const stdfs::path& f) { ::chmod(f.c_str(), 0); }, true},
      {"a folder in its place",
       [](const stdfs::path& f) {
         stdfs::remove(f);
         stdfs::create_directories(f / "inner");
         give(f, kNobody);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = session_with_history("Журнал");
    const auto history = texts_of_log(id);
    const stdfs::path log = at(id, ".jsonl");
    c.plant(log);
    // The feed's reading says it, with the place and the way out.
    auto read = app_->invoke("session_log", {{"id", id}});
    ASSERT_FALSE(read.ok);
    EXPECT_TRUE(names(read.error, log));
    EXPECT_TRUE(read.error.starts_with(kHidden)) << read.error;
    // A run is refused before it starts: nothing of it is lost.
    const std::size_t requests = server_.requests_to(fakes::kChatPath).size();
    const std::string refused = run("потеряется?");
    EXPECT_EQ(refused, read.error);
    EXPECT_EQ(server_.requests_to(fakes::kChatPath).size(), requests);
    auto cleared = clear(log.string());
    ASSERT_TRUE(cleared.ok) << cleared.error;
    EXPECT_EQ(run("теперь"), "");
    const auto after = texts_of_log(id);
    std::vector<std::string> expected = c.history_kept ? history : std::vector<std::string>{};
    expected.insert(expected.end(), {"теперь", "Готово."});
    EXPECT_EQ(after, expected);
    EXPECT_EQ(row(id)["title"], "Журнал");
  }
}

TEST_F(PlantedSessions, RootsSessionsFolderIsSaidWithItsCommandOnceAndItsWayOutSaysWhereTheSessionsWent) {
  const std::string id = session_with_history("Старая");
  give(sessions(), 0);
  ::chmod(sessions().c_str(), 0755);
  const std::string problem = app_->invoke("get_status").value.value("sessions_problem", "");
  EXPECT_TRUE(names(problem, sessions()));
  EXPECT_NE(problem.find(give_back(sessions())), std::string::npos) << problem;
  // A send is refused with the same text before it starts: no error event joins the feed.
  const std::string refused = run("привет");
  EXPECT_EQ(refused, problem);
  // Rename, pin and archive name the folder, never "Нет такой сессии".
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"session_rename", {{"id", id}, {"title", "Новая"}}},
           {"session_pin", {{"id", id}, {"pinned", true}}},
           {"session_archive", {{"id", id}, {"archived", true}}}}) {
    SCOPED_TRACE(command);
    auto answer = app_->invoke(command, args);
    ASSERT_FALSE(answer.ok);
    EXPECT_TRUE(names(answer.error, sessions()));
  }
  auto cleared = clear(sessions().string());
  ASSERT_TRUE(cleared.ok) << cleared.error;
  const std::string said = cleared.value.get<std::string>();
  stdfs::path old;
  for (const auto& e : stdfs::directory_iterator(hidden()))
    if (e.path().filename().string().starts_with("sessions-")) old = e.path();
  ASSERT_FALSE(old.empty());
  EXPECT_NE(said.find(old.string()), std::string::npos) << said;
  EXPECT_NE(said.find(give_back(old)), std::string::npos) << said;
  EXPECT_TRUE(stdfs::exists(old / (id + ".jsonl")));
  EXPECT_TRUE(app_->invoke("get_status").value["sessions_problem"].is_null());
  EXPECT_TRUE(app_->invoke("session_new").ok);
  // The command the answer gives brings the sessions back.
  const std::string command =
      said.substr(said.find("sudo find"), said.find(" — и они") - said.find("sudo find"));
  // Run as the test's root, which needs no sudo; the user it gives the folder to is the program's.
  std::string as_root = command;
  for (auto at = as_root.find("sudo "); at != std::string::npos; at = as_root.find("sudo ")) as_root.erase(at, 5);
  ASSERT_EQ(std::system(("USER=nobody; " + as_root).c_str()), 0) << command;
  give(sessions(), kNobody);
  EXPECT_EQ(row(id)["title"], "Старая");
}

TEST_F(PlantedSessions, AFileOrFolderThatIsNotAFolderOfSessionsIsNamedByRenamePinAndArchive) {
  const std::string id = session_with_history("Файл");
  stdfs::remove_all(sessions());
  std::ofstream(sessions()) << "x";
  give(sessions(), kNobody);
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"session_rename", {{"id", id}, {"title", "Новая"}}},
           {"session_pin", {{"id", id}, {"pinned", true}}},
           {"session_archive", {{"id", id}, {"archived", true}}}}) {
    SCOPED_TRACE(command);
    auto answer = app_->invoke(command, args);
    ASSERT_FALSE(answer.ok);
    EXPECT_TRUE(names(answer.error, sessions()));
    EXPECT_TRUE(answer.error.starts_with(kHidden)) << answer.error;
  }
}

TEST_F(PlantedSessions, AClosedFolderAtAFileOfTheProgramEndsWithOneClick) {
  const std::string id = session_with_history("Закрытые");
  struct Case {
    stdfs::path place;
    std::function<Envelope()> use;
  };
  const std::vector<Case> cases = {
      {at(id, ".title"), [&] { return app_->invoke("session_rename", {{"id", id}, {"title", "Снова"}}); }},
      {at(id, ".pin"), [&] { return app_->invoke("session_pin", {{"id", id}, {"pinned", true}}); }},
      {hidden() / "memory.md", [&] { return app_->invoke("memory_read", {{"scope", "workspace"}}); }},
      {hidden() / "USER.md", [&] { return app_->invoke("get_status"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place.string());
    stdfs::remove_all(c.place);
    stdfs::create_directories(c.place / "inner");
    give(c.place, kNobody);
    ::chmod(c.place.c_str(), 0);
    auto cleared = clear(c.place.string());
    ASSERT_TRUE(cleared.ok) << cleared.error;
    EXPECT_FALSE(stdfs::is_directory(c.place)) << cleared.value;
    auto used = c.use();
    EXPECT_TRUE(used.ok) << used.error;
    if (c.place.filename() == "USER.md") EXPECT_FALSE(used.value["memory"].contains("problem")) << used.value;
  }
  EXPECT_EQ(row(id)["title"], "Снова");
}

TEST_F(PlantedSessions, AFileOpenOnlyToReadingStaysWhereItIs) {
  const std::string id = session_with_history("Только чтение");
  const stdfs::path prepared = sessions() / id / "out" / "report.md";
  ::chmod(prepared.c_str(), 0444);
  auto cleared = clear(prepared.string());
  EXPECT_FALSE(cleared.ok) << cleared.value;
  EXPECT_TRUE(names(cleared.error, prepared));
  EXPECT_EQ(read_text(prepared), "отчёт");
  EXPECT_EQ(waiting(id), std::set<std::string>{"report.md"});
  // The memory, read-only: its content stays where it is, whatever the answer.
  const stdfs::path memory = hidden() / "memory.md";
  write_text(memory, "# Память\n\n- урок\n");
  give(memory, kNobody);
  ::chmod(memory.c_str(), 0444);
  (void)clear(memory.string());
  EXPECT_EQ(read_text(memory), "# Память\n\n- урок\n");
  auto read = app_->invoke("memory_read", {{"scope", "workspace"}});
  EXPECT_TRUE(read.ok) << read.error;
}

TEST_F(PlantedSessions, TheInboxTakenByAnythingElseHasAWayOutThatKeepsWhatStoodThere) {
  struct Case {
    std::string name;
    std::function<void(const stdfs::path&)> plant;
    bool kept_in_trash;
  };
  const std::vector<Case> cases = {
      {"root's folder",
       [](const stdfs::path& p) {
         stdfs::create_directories(p);
         std::ofstream(p / "a.txt") << "a";
         give(p, 0);
         ::chmod(p.c_str(), 0755);
       },
       false},
      {"a file",
       [](const stdfs::path& p) {
         std::ofstream(p) << "заметки";
         give(p, kNobody);
       },
       true},
      {"a FIFO",
       [](const stdfs::path& p) {
         ::mkfifo(p.c_str(), 0600);
         give(p, kNobody);
       },
       true},
      {"a link leading nowhere",
       [](const stdfs::path& p) {
         stdfs::create_symlink("/nonexistent/inbox", p);
         give(p, kNobody);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path inbox = ws_ / "inbox";
    c.plant(inbox);
    auto cleared = clear(inbox.string());
    ASSERT_TRUE(cleared.ok) << cleared.error;
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(inbox))) << cleared.value;
    std::size_t in_trash = 0;
    if (stdfs::exists(hidden() / "trash"))
      for (const auto& e : stdfs::directory_iterator(hidden() / "trash"))
        in_trash += e.path().filename().string().ends_with("inbox");
    EXPECT_EQ(in_trash > 0, c.kept_in_trash);
    if (c.name == "a file") {
      for (const auto& e : stdfs::directory_iterator(hidden() / "trash"))
        if (e.path().filename().string().ends_with("inbox")) EXPECT_EQ(read_text(e.path()), "заметки");
    }
    stdfs::remove_all(hidden() / "trash");
    // The next paste makes the folder again.
    auto pasted = app_->invoke_bytes("import_bytes", {{"name", "a.txt"}}, "a");
    EXPECT_TRUE(pasted.ok) << pasted.error;
    EXPECT_TRUE(stdfs::is_directory(inbox));
    for (const auto& e : stdfs::directory_iterator(ws_))
      if (e.path().filename().string().starts_with("inbox-")) stdfs::remove_all(e.path());
    stdfs::remove_all(inbox);
  }
}

TEST_F(PlantedSessions, DeletingASessionLeavesNoEmptyOutFolder) {
  const std::string id = session_with_history("Удаляемая");
  auto rejected = app_->invoke("review_reject", {{"items", {"report.md"}}, {"scope", id}});
  ASSERT_TRUE(rejected.ok) << rejected.error;
  app_->invoke("session_new");
  auto removed = app_->invoke("session_delete", {{"id", id}});
  ASSERT_TRUE(removed.ok) << removed.error;
  EXPECT_FALSE(stdfs::exists(sessions() / id / "out"));
  EXPECT_FALSE(stdfs::exists(at(id, ".jsonl")));
}

// The writers of a session's entries × what root may plant at the name each writes (a link into the
// workspace or out of it, one to nothing, one in a circle, a FIFO, a socket, root's closed file), the
// program running as nobody: each writer answers the problem the list shows for it and leaves the entry
// as it stood; the delete moves it into the trash as it lies. Nothing is ever written through a link
// nor over what stood there, and a FIFO or a socket is never deleted.
TEST_F(PlantedSessions, EveryWriterRefusesWhatTheListCallsUnusableAndKeepsWhatStoodThere) {
  const stdfs::path inside = ws_ / "notes.txt", outside = tmp_.path() / "outside.txt";
  write_text(inside, "заметки");
  give(inside, kNobody);
  write_text(outside, "снаружи");
  const auto link_to = [](stdfs::path target) {
    return std::make_pair([target](const stdfs::path& at) { stdfs::create_symlink(target, at); },
                          [target](const stdfs::path& at) {
                            return stdfs::is_symlink(stdfs::symlink_status(at)) &&
                                   stdfs::read_symlink(at) == target;
                          });
  };
  struct Shape {
    std::string name;
    std::function<void(const stdfs::path&)> plant;
    std::function<bool(const stdfs::path&)> is;  // whether `at` is still what was planted
  };
  const auto [in_plant, in_is] = link_to(inside);
  const auto [out_plant, out_is] = link_to(outside);
  const auto [nowhere_plant, nowhere_is] = link_to("/nonexistent-drive/title");
  const std::vector<Shape> shapes = {
      {"a link in", in_plant, in_is},
      {"a link out", out_plant, out_is},
      {"a dangling link", nowhere_plant, nowhere_is},
      {"a link in a circle", [](const stdfs::path& at) { stdfs::create_symlink(at.filename(), at); },
       [](const stdfs::path& at) {
         return stdfs::is_symlink(stdfs::symlink_status(at)) && stdfs::read_symlink(at) == at.filename();
       }},
      {"a FIFO", [](const stdfs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       [](const stdfs::path& at) { return stdfs::is_fifo(stdfs::symlink_status(at)); }},
      {"a socket", [](const stdfs::path& at) { make_socket(at); },
       [](const stdfs::path& at) { return stdfs::is_socket(stdfs::symlink_status(at)); }},
      {"root's 0600",
       [](const stdfs::path& at) {
         write_text(at, "корень");
         give(at, 0);
         ::chmod(at.c_str(), 0600);
       },
       [](const stdfs::path& at) {
         struct stat st {};
         return ::lstat(at.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
                read_text(at) == "корень";
       }},
  };
  struct Writer {
    std::string name;
    std::string suffix;  // the entry it writes
    std::function<Envelope(const std::string& id)> act;
  };
  const std::vector<Writer> writers = {
      {"rename", ".title",
       [&](const std::string& id) {
         return app_->invoke("session_rename", {{"id", id}, {"title", "Отчёт"}});
       }},
      {"pin", ".pin",
       [&](const std::string& id) {
         return app_->invoke("session_pin", {{"id", id}, {"pinned", true}});
       }},
      {"archive", ".archive",
       [&](const std::string& id) {
         return app_->invoke("session_archive", {{"id", id}, {"archived", true}});
       }},
      {"save", ".json",
       [&](const std::string&) {
         return app_->invoke("agent_run",
                             {{"task", "привет"}, {"attachments", Json::array()}, {"mode", "agent"}});
       }},
      {"delete", ".title",
       [&](const std::string& id) {
         return app_->invoke("session_delete", {{"id", id}});
       }},
  };
  // How many entries of the trash are what `is` says.
  const auto in_trash = [&](const std::function<bool(const stdfs::path&)>& is) {
    std::size_t n = 0;
    if (!stdfs::exists(hidden() / "trash")) return n;
    for (auto it = stdfs::recursive_directory_iterator(hidden() / "trash");
         it != stdfs::recursive_directory_iterator(); ++it)
      if (is(it->path())) ++n;
    return n;
  };
  // A link in the trash keeps its target; a moved circle names itself by its old name.
  const auto moved_is = [](const Shape& shape, const stdfs::path& old) {
    return [&shape, old](const stdfs::path& p) {
      if (shape.name == "a link in a circle")
        return stdfs::is_symlink(stdfs::symlink_status(p)) && stdfs::read_symlink(p) == old.filename();
      return shape.is(p);
    };
  };
  for (const Writer& writer : writers) {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(writer.name + " × " + shape.name);
      auto made = app_->invoke("session_new");
      ASSERT_TRUE(made.ok) << made.error;
      const std::string id = made.value.get<std::string>();
      const stdfs::path entry = at(id, writer.suffix);
      stdfs::remove(entry);
      shape.plant(entry);
      const std::size_t trashed = in_trash(moved_is(shape, entry));
      const std::string problem = row(id).value("problem", "");
      auto answer = writer.act(id);
      if (writer.name == "delete") {
        EXPECT_TRUE(answer.ok) << answer.error;
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(entry)));
        EXPECT_EQ(in_trash(moved_is(shape, entry)), trashed + 1) << "not in the trash as it stood";
      } else if (problem.empty()) {
        // Root's plain file at a mark's name is the mark: set, and left as it is.
        EXPECT_TRUE(writer.suffix == ".pin" || writer.suffix == ".archive") << problem;
        EXPECT_TRUE(answer.ok) << answer.error;
        EXPECT_TRUE(shape.is(entry));
      } else {
        // Named by its place (a session's file by its place in the workspace).
        EXPECT_TRUE(names(problem, entry.lexically_relative(ws_))) << problem;
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error, problem);
        EXPECT_TRUE(shape.is(entry)) << "the entry was changed";
      }
      EXPECT_EQ(read_text(inside), "заметки");
      EXPECT_EQ(read_text(outside), "снаружи");
      EXPECT_FALSE(stdfs::exists("/nonexistent-drive"));
    }
  }
}

}  // namespace
}  // namespace kestrune::e2e
