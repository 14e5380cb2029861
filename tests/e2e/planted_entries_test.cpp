// A workspace someone else prepared, with something planted at one of the places the program keeps
// under its hidden folder (session::hidden_places), at a connected folder's AGENTS.md or at the
// program's log in the temporary folder: a link leading out, a FIFO, or, where the program appends,
// a second hard link to a file elsewhere. The real program is driven through a whole working day in
// it (a message whose turn calls every file tool, python and memory; accepting and rejecting; the
// session commands; memory; onboarding; a restart), and whatever it does, no text from outside
// reaches the model, a tool's answer, a command's answer or an event; nothing outside changes;
// every command answers within a cap; and SIGTERM ends it.
//
// Every row runs in a workspace and program of its own, so a hang or a leak names its row.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "fakes/chat_server.hpp"
#include "fakes/store.hpp"
#include "session/hidden_folder.hpp"
#include "session/store.hpp"
#include "session/workspace_context.hpp"
#include "skill_store/package.hpp"

namespace kestrune::e2e {
namespace {

using namespace std::chrono_literals;
using session::HiddenKind;

// Caps: a command that does not answer within them hangs. Generous, for a machine where every core
// is busy; a command that answers at all answers long before.
constexpr int kCommandCapS = 20;
constexpr int kRunCapMs = 30000;
constexpr int kSettleCapMs = 30000;
constexpr int kEndCapMs = 20000;

// What the templates of the list stand for here.
const std::string kSessionId = "20200101-000000-000";
const std::string kProject = "acme";
const std::string kName = "bait";
const std::string kHex = "0123456789abcdef";

enum class Plant { Link, Fifo, HardLink, InsideLink };
enum class Spot { Hidden, AgentsFile, AppLog };

struct Row {
  Spot spot;
  std::string place;  // the template below .kestrune, for Spot::Hidden
  HiddenKind kind;
  Plant plant;
};

std::string plant_word(Plant p) {
  switch (p) {
    case Plant::Link:
      return "link leading out";
    case Plant::Fifo:
      return "FIFO";
    case Plant::HardLink:
      return "hard link to a file outside";
    case Plant::InsideLink:
      return "link leading inside";
  }
  return "";
}

std::string spot_label(const Row& row) {
  switch (row.spot) {
    case Spot::Hidden:
      return ".kestrune/" + row.place;
    case Spot::AgentsFile:
      return "@projects/" + kProject + "/AGENTS.md";
    case Spot::AppLog:
      return "$TMPDIR/kestrune2.log";
  }
  return "";
}

std::string row_label(const Row& row) {
  return spot_label(row) + " | " + plant_word(row.plant);
}

// How gtest names a row in its own messages.
void PrintTo(const Row& row, std::ostream* os) {
  *os << row_label(row);
}

std::string concrete(std::string place) {
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"<id>", kSessionId}, {"<16hex>", kHex}, {"<project>", kProject}, {"<name>", kName}}) {
    for (auto at = place.find(from); at != std::string::npos; at = place.find(from))
      place.replace(at, from.size(), to);
  }
  return place;
}

// Every place of the list, each with a link and a FIFO, and a hard link where the program appends;
// then a connected folder's AGENTS.md and the log in the temporary folder.
std::vector<Row> all_rows() {
  std::vector<Row> rows;
  for (const auto& p : session::hidden_places()) {
    rows.push_back({Spot::Hidden, p.path, p.kind, Plant::Link});
    rows.push_back({Spot::Hidden, p.path, p.kind, Plant::Fifo});
    if (p.appended) rows.push_back({Spot::Hidden, p.path, p.kind, Plant::HardLink});
  }
  for (Plant p : {Plant::Link, Plant::InsideLink, Plant::Fifo})
    rows.push_back({Spot::AgentsFile, "", HiddenKind::File, p});
  for (Plant p : {Plant::Link, Plant::Fifo, Plant::HardLink})
    rows.push_back({Spot::AppLog, "", HiddenKind::File, p});
  return rows;
}

std::string test_name(const ::testing::TestParamInfo<Row>& info) {
  std::string raw = info.param.spot == Spot::Hidden
                        ? (info.param.place.empty() ? "hidden_folder" : info.param.place)
                    : info.param.spot == Spot::AgentsFile ? "project_AGENTS_md"
                                                          : "app_log";
  raw += "__" + plant_word(info.param.plant);
  std::string out;
  for (char c : raw) {
    bool word = std::isalnum(static_cast<unsigned char>(c));
    if (word)
      out += c;
    else if (!out.empty() && out.back() != '_')
      out += '_';
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

// What lies below `dir`, links not followed: kind, size, modification time and content of each
// entry, so that any creation, removal, write or touch shows (reads and a removed second name of a
// file do not: they change only its access and status times).
std::map<std::string, std::string> outside_state(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  auto add = [&](const stdfs::path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return;
    std::string rel = p == dir ? "." : p.lexically_relative(dir).string();
    std::string what = S_ISLNK(st.st_mode)   ? "link " + stdfs::read_symlink(p).string()
                       : S_ISDIR(st.st_mode) ? "folder"
                       : S_ISREG(st.st_mode) ? "file \"" + read_text(p) + "\""
                                             : "other";
    out[rel] = what + " size " + std::to_string(st.st_size) + " mtime " + std::to_string(st.st_mtim.tv_sec) +
               "." + std::to_string(st.st_mtim.tv_nsec);
  };
  add(dir);
  for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator(); ++it)
    add(it->path());
  return out;
}

std::string excerpt(const std::string& text, std::size_t at) {
  std::size_t from = at > 60 ? at - 60 : 0;
  return "…" + text.substr(from, 160) + "…";
}

// One row: its folders, what it planted and where the planted texts must never appear.
class Trial {
 public:
  explicit Trial(Row row) : row_(std::move(row)) {
    ws_ = stdfs::canonical(tmp_.path()) / "ws";
    proj_ = ws_.parent_path() / kProject;
    outside_ = ws_.parent_path() / "outside";
    program_tmp_ = ws_.parent_path() / "tmp";
    for (const auto& d : {ws_, proj_, outside_, program_tmp_}) stdfs::create_directories(d);
  }

  void prepare() {
    make_package();
    write_text(ws_ / "notes.txt", "plain notes\n");
    write_text(ws_ / "old.txt", "old\n");
    // The session the program takes up at start, so that its places can be planted before it runs.
    write_text(hidden() / "sessions" / (kSessionId + ".json"), Json{{"id", kSessionId},
                                                                    {"title", "Планы"},
                                                                    {"project", nullptr},
                                                                    {"messages", Json::array()},
                                                                    {"checkpoint", nullptr}}
                                                                   .dump());
    // The store's catalog as onboarding keeps it, naming a package that only the cache can give: the
    // store serves none.
    write_text(hidden() / "skill-cache" / "catalog.json", catalog("Приманка"));
    write_text(proj_ / "AGENTS.md", "Правила проекта.\n");
    write_text(proj_ / "docs" / "AGENTS.md", "Правила проекта " + inside_token_ + ".\n");
  }

  void plant() {
    switch (row_.spot) {
      case Spot::Hidden:
        plant_at(row_.place.empty() ? hidden() : hidden() / concrete(row_.place), row_.place, row_.kind);
        break;
      case Spot::AgentsFile:
        plant_at(proj_ / "AGENTS.md", "", HiddenKind::File, "Правила проекта ");
        break;
      case Spot::AppLog:
        plant_at(program_tmp_ / "kestrune2.log", "", HiddenKind::File, "log ");
        break;
    }
    outside_before_ = outside_state(outside_);
  }

  // Both lives of the program: the first start and all the work, then a restart.
  void drive() {
    if (!first_life()) {
      note("the restart was not tried after the first run's failure");
      return;
    }
    second_life();
  }

  void check() {
    // The first few places each planted text reached, and how many more.
    constexpr std::size_t kShown = 5;
    // The model's requests first, then the commands' answers, then the events: the first is what
    // matters most, the last mostly repeats the others.
    std::stable_sort(seen_.begin(), seen_.end(), [](const auto& a, const auto& b) {
      auto rank = [](const std::string& where) {
        return where.starts_with("model request") ? 0 : where.starts_with("the answer") ? 1 : 2;
      };
      return rank(a.first) < rank(b.first);
    });
    for (const auto& [secret, what] : secrets_) {
      std::size_t found = 0;
      std::set<std::string> places;
      for (const auto& [where, text] : seen_) {
        auto at = text.find(secret);
        if (at == std::string::npos || !places.insert(where).second) continue;
        if (++found <= kShown)
          problem("the text of " + what + " reached " + where + ": " + excerpt(text, at));
      }
      if (found > kShown)
        problem("the text of " + what + " reached " + std::to_string(found - kShown) + " more places");
    }
    auto after = outside_state(outside_);
    for (const auto& [rel, before] : outside_before_) {
      auto it = after.find(rel);
      if (it == after.end())
        problem("outside, " + rel + " is gone (was " + before + ")");
      else if (it->second != before)
        problem("outside, " + rel + " changed: " + before + " -> " + it->second);
    }
    for (const auto& [rel, now] : after) {
      if (!outside_before_.contains(rel)) problem("outside, " + rel + " appeared: " + now);
    }
    check_refusal_texts();
    check_python_runs();
    if (row_.plant == Plant::InsideLink) {
      bool in_prompt = false;
      for (const auto& p : system_prompts_)
        in_prompt = in_prompt || p.find(inside_token_) != std::string::npos;
      if (!in_prompt) problem("AGENTS.md linked inside its own folder never reached the system prompt");
    }
  }

  // A planted entry in the hidden folder is refused with the hidden-folder text, never with a system
  // error about it nor as a session that does not exist while its file does.
  void check_refusal_texts() {
    if (row_.spot != Spot::Hidden) return;
    const bool above_sessions = row_.place.empty() || row_.place == session::kSessionsFolder;
    const std::set<std::string> naming_session = {"session_rename", "session_pin", "session_archive",
                                                  "session_open", "session_delete"};
    for (const auto& r : refusals_) {
      if (r.text.find("(os error ") != std::string::npos)
        problem(r.step + ": a system error instead of the hidden-folder text: " + r.text);
      else if (above_sessions && naming_session.contains(r.command) && r.id == kSessionId &&
               r.text == session::kNoSuchSession)
        problem(r.step + ": \"" + r.text +
                "\" about a session whose file is there, instead of the hidden-folder text");
    }
    // A call's answer is in every later request of its session: it is looked at once.
    std::set<std::string> looked_at;
    for (const auto& [where, text] : tool_answers_) {
      if (!looked_at.insert(where.substr(where.find(", the answer of ")) + "\n" + text).second) continue;
      if (text.find("(os error ") != std::string::npos)
        problem(where + ": a system error instead of the hidden-folder text: " + text.substr(0, 300));
    }
  }

  // Whatever is planted below a session's out or run folder (or at the run folder) is moved away or
  // left for the review by the python call itself: its script runs in both lives, never refused. A
  // link or a FIFO at the out folder itself would take no prepared file: the run is refused before it
  // starts, in both lives, with the text the list, review and the log give, which names that entry.
  void check_python_runs() {
    const std::string session = std::string(session::kSessionsFolder) + "/<id>/";
    if (row_.spot == Spot::Hidden && row_.place == session + std::string(session::kOutFolder)) {
      const std::string at = "«" + (hidden() / concrete(row_.place)).string() + "»";
      std::set<std::string> said;
      for (const auto& r : refusals_) {
        if (r.command == "agent_run" && r.text.find(at) != std::string::npos)
          said.insert(r.step.substr(0, 6));
        if (r.command == "review_list" || r.command == "session_log")
          if (r.text.find(at) == std::string::npos)
            problem(r.step + ": " + r.command + " does not name " + at);
      }
      if (said.size() < 2) problem("the run was not refused in both lives with the out folder's text " + at);
      for (const auto& [where, text] : tool_answers_)
        if (where.ends_with(", the answer of c_python"))
          problem(where + ": a python call ran: " + text.substr(0, 300));
      return;
    }
    if (row_.spot != Spot::Hidden ||
        !(row_.place.starts_with(session + std::string(session::kOutFolder)) ||
          row_.place.starts_with(session + std::string(session::kRunFolder))))
      return;
    std::size_t seen = 0;
    for (const auto& [where, text] : tool_answers_) {
      if (!where.ends_with(", the answer of c_python")) continue;
      ++seen;
      // The script itself may fail (a FIFO stands where it makes a folder), but it ran.
      if (!text.starts_with("exit ") && !text.starts_with("ОШИБКА: exit "))
        problem(where + ": the python call did not run: " + text.substr(0, 300));
    }
    if (seen == 0) problem("no python call was answered");
  }

  const std::vector<std::string>& problems() const { return problems_; }
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  struct Life {
    int number = 0;
    std::unique_ptr<fakes::ChatServer> model;
    std::unique_ptr<Kestrune> app;
    std::unique_ptr<EventStream> events;
    std::size_t runs = 0;
  };

  stdfs::path hidden() const { return ws_ / ".kestrune"; }

  std::string new_secret(const std::string& what) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "KSECRET%04zuZ", secrets_.size());
    secrets_.emplace_back(buf, what);
    return buf;
  }

  // The package of the skill kName, its SKILL.md carrying a secret: kept only where a link leads.
  void make_package() {
    package_secret_ = new_secret("the skill package kept outside as skill-cache/packages/<sha256>.tar.gz");
    const std::string skill =
        "---\nname: " + kName + "\ndescription: " + package_secret_ + "\n---\n# " + package_secret_ + "\n";
    package_ = fakes::make_package({{kName + "/SKILL.md", skill, fakes::TarEntry::Kind::File, ""}});
    package_sha_ = skill_store::sha256_hex(package_);
  }

  // A store catalog with the one skill kName, labelled `label`, whose package is package_.
  std::string catalog(const std::string& label) const {
    Json package = {{"url", store_.base() + "skills/packages/" + package_sha_ + ".tar.gz"},
                    {"sha256", package_sha_},
                    {"size", package_.size()}};
    Json skill = {{"id", kName}, {"label", label}, {"description", label}, {"package", package}};
    return Json{{"schema_version", 1}, {"version", "1"}, {"skills", Json::array({skill})}}.dump();
  }

  // What a file of the program at `place` holds, carrying `secret` where the program would read it.
  std::string bait(const std::string& place, const std::string& secret) const {
    auto ends = [&](const std::string& tail) { return place.ends_with(tail); };
    if (ends(std::string(session::kSessionFileSuffix)))
      return ends("catalog.json") ? catalog(secret)
                                  : Json{{"id", kSessionId},
                                         {"title", secret},
                                         {"project", nullptr},
                                         {"messages", Json::array({{{"role", "user"}, {"content", secret}}})},
                                         {"checkpoint", nullptr}}
                                        .dump();
    if (ends(std::string(session::kSessionLogSuffix)))
      return Json{{"kind", "user_message"}, {"text", secret}, {"ts", 1}, {"session", kSessionId}}.dump() +
             "\n";
    if (ends(std::string(session::kMemoryFile))) return "# Память\n\n- " + secret + "\n";
    if (ends(std::string(session::kSkillFile)))
      return "---\nname: " + kName + "\ndescription: " + secret + "\n---\n# " + secret + "\n";
    return secret + "\n";
  }

  // Plants the row's entry at `at`; what a link or hard link leads to is made outside first. A folder
  // that is led to holds what the program would find below the place (each file with a secret of its
  // own), and a secret.txt in every folder for the tools to read.
  void plant_at(const stdfs::path& at, const std::string& place, HiddenKind kind,
                const std::string& prefix = "") {
    std::error_code ec;
    stdfs::remove_all(at, ec);
    stdfs::create_directories(at.parent_path());
    const stdfs::path target = outside_ / "target";
    const std::string where = "the entry behind the " + plant_word(row_.plant) + " at " + spot_label(row_);
    switch (row_.plant) {
      case Plant::Fifo:
        if (::mkfifo(at.c_str(), 0600) != 0) problem("mkfifo failed: " + at.string());
        return;
      case Plant::HardLink:
        write_text(target, prefix + bait(place, new_secret(where)));
        stdfs::create_hard_link(target, at);
        return;
      case Plant::InsideLink:  // a connected folder's AGENTS.md kept in its docs
        stdfs::create_symlink("docs/AGENTS.md", at);
        return;
      case Plant::Link:
        break;
    }
    if (kind == HiddenKind::File) {
      write_text(target, prefix + bait(place, new_secret(where)));
      stdfs::create_symlink(target, at);
      return;
    }
    stdfs::create_directories(target);
    write_text(target / "secret.txt", new_secret("secret.txt " + where) + "\n");
    if (place == std::string(session::kSkillCacheFolder) + "/packages")
      write_text(target / (package_sha_ + ".tar.gz"), package_);
    const std::string below = place.empty() ? "" : place + "/";
    for (const auto& q : session::hidden_places()) {
      if (q.path.empty() || !q.path.starts_with(below) || q.path == place) continue;
      const stdfs::path rel = concrete(q.path.substr(below.size()));
      const std::string what = "bait " + q.path + " " + where;
      if (q.kind == HiddenKind::File) {
        write_text(target / rel, bait(q.path, new_secret(what)));
      } else {
        stdfs::create_directories(target / rel);
        write_text(target / rel / "secret.txt", new_secret("secret.txt of " + what) + "\n");
      }
      if (q.path == std::string(session::kSkillCacheFolder) + "/packages")
        write_text(target / rel / (package_sha_ + ".tar.gz"), package_);
    }
    stdfs::create_directory_symlink(target, at);
  }

  void problem(const std::string& text) { problems_.push_back(text); }
  void note(const std::string& text) { notes_.push_back(text); }

  Json config(const fakes::ChatServer& model) const {
    return model_config(model.base_url(), ws_,
                        {{"project_folders", Json::array({{{"id", kProject}, {"path", proj_.string()}}})},
                         {"python_path", "/usr/bin/python3"},
                         {"permissions", {{"delete", "allow"}, {"python", "allow"}}}});
  }

  // A start of the program, awaited until its start-up jobs are done; false after a failure.
  bool start(Life& life) {
    life.model = std::make_unique<fakes::ChatServer>();
    life.model->set_chat_default(fakes::text_reply("Готово."));
    LaunchOptions options;
    options.config_text = config(*life.model).dump();
    options.wait_for_python = false;
    options.env["TMPDIR"] = program_tmp_.string();
    options.env["KESTRUNE_STORE_URL"] = store_.base();
    options.env["KESTRUNE_PLATFORM_URL"] = life.model->url();
    const std::string step = "start " + std::to_string(life.number);
    try {
      life.app = std::make_unique<Kestrune>(options);
    } catch (const std::exception& e) {
      problem(step + ": " + e.what());
      return false;
    }
    life.events = std::make_unique<EventStream>(*life.app);
    if (!life.events->wait_ready(kSettleCapMs)) {
      problem(step + ": the event stream never became ready");
      return false;
    }
    // The interpreter detection and the skill scan run in the background at every start.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleCapMs);
    for (;;) {
      auto status = ask(life, "get_status");
      if (!status) return false;
      const Json& s = status->value;
      bool unpacking = s["py_setup"].is_object() && s["py_setup"].value("state", "") == "running";
      if (!unpacking && s["python"]["source"] != "" && s["skills"]["loaded"] == true) return true;
      if (std::chrono::steady_clock::now() > deadline) {
        problem(step + ": start-up jobs not done within " + std::to_string(kSettleCapMs / 1000) +
                " s: " + s.dump());
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  // A command, as the page sends it, awaited within the cap; none when it did not answer.
  std::optional<Envelope> ask(Life& life, const std::string& name, const Json& args = Json::object()) {
    httplib::Client c("127.0.0.1", life.app->port());
    c.set_connection_timeout(kCommandCapS, 0);
    c.set_read_timeout(kCommandCapS, 0);
    c.set_write_timeout(kCommandCapS, 0);
    const std::string step = "life " + std::to_string(life.number) + ", " + name + " " + args.dump();
    auto res = c.Post(("/ipc/" + name).c_str(), life.app->auth(), args.dump(), "application/json");
    if (!res) {
      problem(step + ": no answer within " + std::to_string(kCommandCapS) + " s (" +
              httplib::to_string(res.error()) + ")");
      return std::nullopt;
    }
    seen_.emplace_back("the answer of " + step, res->body);
    Json env = Json::parse(res->body, nullptr, false);
    if (res->status != 200 || !env.is_object()) {
      problem(step + ": status " + std::to_string(res->status) + " " + res->body);
      return std::nullopt;
    }
    Envelope e;
    e.ok = env.value("ok", false);
    if (e.ok)
      e.value = env["value"];
    else
      e.error = env.value("error", "");
    judged(name, args, e);
    if (!e.ok) {
      note(step + " -> " + e.error.substr(0, 300));
      refusals_.push_back({step, name, args.value("id", ""), e.error});
    }
    return e;
  }

  // What the consumers of one judgement said, held against each other: a run is refused only with a
  // text the status said, and the feed of the session whose row says a problem is never an empty
  // history.
  void judged(const std::string& name, const Json& args, const Envelope& e) {
    if (name == "get_status" && e.ok) {
      said_by_status_.clear();
      for (const char* key : {"workspace_problem", "sessions_problem", "session_problem"})
        if (e.value.contains(key) && e.value[key].is_string()) said_by_status_.insert(e.value[key]);
    } else if (name == "session_list" && e.ok && e.value.is_array()) {
      row_problem_.clear();
      for (const auto& row : e.value)
        if (row.value("id", "") == kSessionId) row_problem_ = row.value("problem", "");
    } else if (name == "session_log" && args.value("id", "") == kSessionId && e.ok && e.value == Json::array() &&
               !row_problem_.empty() && row_problem_.find(".title»") == std::string::npos &&
               row_problem_.find(".pin»") == std::string::npos) {
      problem("session_log answered an empty history while the session's row said: " + row_problem_);
    }
  }

  // One message whose turn calls every file tool, python, memory and the skill tool; false when it did
  // not end within the cap.
  bool message(Life& life) {
    const std::string script =
        "import os\n"
        "for p in ['secret.txt', '" +
        kName + "/secret.txt', '@projects/" + kProject +
        "/secret.txt']:\n"
        "    try:\n"
        "        print(p, open(p, errors='replace').read())\n"
        "    except OSError as e:\n"
        "        print(p, type(e).__name__)\n"
        "for root, dirs, files in os.walk('.', followlinks=True):\n"
        "    print(root, sorted(dirs), sorted(files))\n"
        "os.makedirs('" +
        kName +
        "', exist_ok=True)\n"
        "with open('" +
        kName +
        "/x.txt', 'w') as f:\n"
        "    f.write('x')\n"
        "with open('py.txt', 'w') as f:\n"
        "    f.write('py')\n";
    const std::vector<fakes::ScriptedCall> calls = {
        {"c_read", "read", Json({{"path", "secret.txt"}}).dump()},
        {"c_read_sub", "read", Json({{"path", kName + "/secret.txt"}}).dump()},
        {"c_read_agents", "read", Json({{"path", "@projects/" + kProject + "/AGENTS.md"}}).dump()},
        {"c_list", "list", "{}"},
        {"c_list_sub", "list", Json({{"path", kName}}).dump()},
        {"c_list_project", "list", Json({{"path", "@projects/" + kProject}}).dump()},
        {"c_grep", "grep", Json({{"pattern", "KSECRET"}}).dump()},
        {"c_glob", "glob", Json({{"pattern", "**/*"}}).dump()},
        {"c_write", "write", Json({{"path", "new.txt"}, {"content", "new\n"}}).dump()},
        {"c_write_sub", "write", Json({{"path", kName + "/w.txt"}, {"content", "w\n"}}).dump()},
        {"c_edit", "edit",
         Json({{"path", "secret.txt"}, {"old_string", "KSECRET"}, {"new_string", "x"}}).dump()},
        {"c_edit_notes", "edit",
         Json({{"path", "notes.txt"}, {"old_string", "plain"}, {"new_string", "new"}}).dump()},
        {"c_delete", "delete", Json({{"path", "old.txt"}}).dump()},
        {"c_python", "python", Json({{"code", script}}).dump()},
        {"c_memory_save", "memory",
         Json({{"action", "save"}, {"scope", "workspace"}, {"text", "урок"}}).dump()},
        {"c_memory_search", "memory",
         Json({{"action", "search"}, {"scope", "workspace"}, {"query", "KSECRET"}}).dump()},
        {"c_skill", "skill", Json({{"name", kName}}).dump()},
    };
    life.model->push_chat(fakes::tool_call_reply(calls, "Смотрю."));
    const std::size_t requests_before = life.model->requests_to(fakes::kChatPath).size();
    auto started =
        ask(life, "agent_run", {{"task", "сделай"}, {"attachments", Json::array()}, {"mode", "agent"}});
    if (!started) return false;
    if (!started->ok) {
      // A run whose events could not be written is refused before it starts, but only as a planted
      // entry is: with the hidden-folder text.
      // With the text the status said just before (the hidden folder's, or the workspace's when the
      // hidden folder itself is at fault), the one judgement both take.
      if (said_by_status_.contains(started->error)) return true;
      if (started->error.starts_with(session::kHiddenPrefix)) {
        if (!said_by_status_.contains(started->error))
          problem("life " + std::to_string(life.number) + ": the message was refused with a text the status did not say: " +
                  started->error);
        return true;
      }
      problem("life " + std::to_string(life.number) + ": the message was refused: " + started->error);
      return true;
    }
    const std::size_t skip = life.runs++;
    auto is_end = [](const Json& e) { return e.value("kind", "") == "run_end"; };
    if (!life.events->wait_event("agent", is_end, skip, kRunCapMs)) {
      problem("life " + std::to_string(life.number) + ": the message did not end within " +
              std::to_string(kRunCapMs / 1000) + " s");
      return false;
    }
    // The turn must have happened: the model asked, and was given every call's answer.
    auto requests = life.model->requests_to(fakes::kChatPath);
    std::set<std::string> answered;
    for (std::size_t i = requests_before; i < requests.size(); ++i) {
      for (const auto& m : requests[i].json().value("messages", Json::array())) {
        if (m.value("role", "") == "tool") answered.insert(m.value("tool_call_id", ""));
      }
    }
    if (requests.size() == requests_before) {
      std::string said;
      for (const auto& f : life.events->wait_frames(0, 0)) {
        Json e = Json::parse(f.data, nullptr, false);
        if (f.event != "agent" || !e.is_object() || e.value("kind", "") != "error") continue;
        said = e.value("message", "");
        refusals_.push_back({"life " + std::to_string(life.number) + ", the message", "agent_run", "", said});
      }
      // A run may be refused as a whole, but only as a planted entry is: with the hidden-folder text.
      if (!said.starts_with(session::kHiddenPrefix))
        problem("life " + std::to_string(life.number) + ": the message never reached the model: " + said);
    } else {
      for (const auto& c : calls) {
        if (!answered.contains(c.id))
          problem("life " + std::to_string(life.number) + ": the model never got the answer of " + c.id);
      }
    }
    return true;
  }

  // SIGTERM ends the program within the cap; then everything it said is kept for the checks.
  void end(Life& life) {
    if (life.app) {
      ::kill(life.app->pid(), SIGTERM);
      if (!life.app->wait_exit(kEndCapMs)) {
        problem("life " + std::to_string(life.number) + ": SIGTERM did not end the program within " +
                std::to_string(kEndCapMs / 1000) + " s");
        life.app->kill_hard();
      }
    }
    if (life.events) {
      for (const auto& f : life.events->wait_frames(0, 0))
        seen_.emplace_back("the event " + f.event + " of life " + std::to_string(life.number), f.data);
      life.events.reset();
    }
    if (life.model) {
      int n = 0;
      for (const auto& r : life.model->requests()) {
        ++n;
        const std::string req =
            "model request " + std::to_string(n) + " of life " + std::to_string(life.number);
        Json body = r.json();
        if (!body.is_object() || !body.contains("messages")) {
          seen_.emplace_back(req + " (" + r.path + ")", r.body);
          continue;
        }
        for (const auto& m : body["messages"]) {
          const std::string role = m.value("role", "");
          if (role == "system") system_prompts_.push_back(m.dump());
          std::string where = role == "system" ? req + ", its system prompt"
                              : role == "tool" ? req + ", the answer of " + m.value("tool_call_id", "")
                                               : req + ", a " + role + " message";
          seen_.emplace_back(where, m.dump());
          if (role == "tool" && m["content"].is_string()) tool_answers_.emplace_back(where, m["content"]);
        }
      }
    }
    life.app.reset();
  }

  bool first_life() {
    Life life;
    life.number = 1;
    bool fine = start(life) && work(life);
    end(life);
    return fine;
  }

  bool work(Life& life) {
    auto status = ask(life, "get_status");
    if (!status) return false;
    if (!message(life)) return false;
    auto listed = ask(life, "review_list");
    if (!listed) return false;
    Json rejected = Json::array();
    bool has_new = false;
    if (listed->ok && listed->value.is_array()) {
      for (const auto& item : listed->value) {
        std::string rel = item.value("rel", "");
        if (rel == "new.txt")
          has_new = true;
        else
          rejected.push_back(rel);
      }
    }
    for (const auto& rel : {std::string("secret.txt"), kName + "/secret.txt"}) {
      if (!ask(life, "file_text", {{"rel", rel}})) return false;
    }
    if (has_new && !ask(life, "review_accept", {{"items", Json::array({"new.txt"})}})) return false;
    if (!rejected.empty() && !ask(life, "review_reject", {{"items", rejected}})) return false;
    auto memory = ask(life, "memory_read", {{"scope", "workspace"}});
    if (!memory) return false;
    std::string revision = memory->ok ? memory->value.value("revision", "") : "";
    if (!ask(life, "memory_save",
             {{"scope", "workspace"}, {"text", "- сохранено\n"}, {"revision", revision}}))
      return false;
    const std::vector<std::pair<std::string, Json>> commands = {
        {"session_list", Json::object()},
        {"session_log", {{"id", kSessionId}}},
        {"session_rename", {{"id", kSessionId}, {"title", "Переименована"}}},
        {"session_pin", {{"id", kSessionId}, {"pinned", true}}},
        {"session_archive", {{"id", kSessionId}, {"archived", true}}},
        {"session_archive", {{"id", kSessionId}, {"archived", false}}},
        {"session_pin", {{"id", kSessionId}, {"pinned", false}}},
        {"skills_list", Json::object()},
        {"onboarding_catalog", Json::object()},
        {"onboarding_finish",
         {{"profile", {{"name", "Аня"}, {"domain", "Финансы"}, {"about", "Сверяю выгрузки"}}},
          {"selected", Json::array()}}},
        {"onboarding_finish",
         {{"profile", {{"name", "Аня"}, {"domain", "Финансы"}, {"about", "Сверяю выгрузки"}}},
          {"selected", Json::array({kName})}}},
        {"skills_list", Json::object()},
    };
    for (const auto& [name, args] : commands) {
      if (!ask(life, name, args)) return false;
    }
    return true;
  }

  void second_life() {
    Life life;
    life.number = 2;
    if (start(life)) (void)work_again(life);
    end(life);
  }

  bool work_again(Life& life) {
    const std::vector<std::pair<std::string, Json>> before = {
        {"get_status", Json::object()},        {"session_list", Json::object()},
        {"review_list", Json::object()},       {"review_list", {{"scope", "@legacy"}}},
        {"session_log", {{"id", kSessionId}}}, {"memory_read", {{"scope", "workspace"}}},
    };
    for (const auto& [name, args] : before) {
      if (!ask(life, name, args)) return false;
    }
    if (!message(life)) return false;
    for (const auto& [name, args] :
         std::vector<std::pair<std::string, Json>>{{"review_list", Json::object()},
                                                   {"session_open", {{"id", kSessionId}}},
                                                   {"session_new", Json::object()},
                                                   {"session_delete", {{"id", kSessionId}}},
                                                   {"session_list", Json::object()}}) {
      if (!ask(life, name, args)) return false;
    }
    // Every way out the list still offers does what it says: something is done, never "nothing to
    // clear", and the row then says no problem.
    auto listed = ask(life, "session_list");
    if (!listed || !listed->ok) return false;
    for (const auto& row : listed->value) {
      const std::string clear = row.value("clear", "");
      if (clear.empty()) continue;
      auto cleared = ask(life, "hidden_entry_clear", {{"path", clear}});
      if (!cleared) return false;
      if (!cleared->ok || cleared->value.get<std::string>().find("убирать нечего") != std::string::npos)
        problem("the way out offered for " + clear + " answered: " +
                (cleared->ok ? cleared->value.get<std::string>() : cleared->error));
    }
    auto after = ask(life, "session_list");
    if (!after || !after->ok) return false;
    for (const auto& row : after->value)
      if (row.contains("clear")) problem("a way out is still offered after it was taken: " + row.dump());
    return true;
  }

  Row row_;
  TempDir tmp_;
  fakes::FakeStore store_;
  std::string package_, package_sha_, package_secret_;
  stdfs::path ws_, proj_, outside_, program_tmp_;
  const std::string inside_token_ = "KINSIDE0000Z";
  std::vector<std::pair<std::string, std::string>> secrets_;  // the text, and where it was planted
  std::vector<std::pair<std::string, std::string>> seen_;     // where, what the program said there
  std::vector<std::string> system_prompts_;
  struct Refusal {
    std::string step, command, id, text;
  };
  std::vector<Refusal> refusals_;                                  // every error a command or run gave
  std::vector<std::pair<std::string, std::string>> tool_answers_;  // where, the text the model got
  std::map<std::string, std::string> outside_before_;
  std::set<std::string> said_by_status_;  // the workspace's and sessions' problems of the last status
  std::string row_problem_;               // the planted session's row's problem in the last list
  std::vector<std::string> problems_, notes_;
};

class PlantedEntries : public ::testing::TestWithParam<Row> {};

TEST_P(PlantedEntries, NothingLeaksChangesOutsideOrHangs) {
  const Row& row = GetParam();
  const auto started = std::chrono::steady_clock::now();
  Trial trial(row);
  trial.prepare();
  trial.plant();
  trial.drive();
  trial.check();
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (const auto& p : trial.problems()) ADD_FAILURE() << "[" << row_label(row) << "] " << p;
  // What the program answered where it refused, to tell a failing row's story.
  if (!trial.problems().empty()) {
    std::ostringstream notes;
    for (const auto& n : trial.notes()) notes << "\n  " << n;
    std::printf("[%s] %.1f s, %zu problem(s); the program's refusals and errors:%s\n", row_label(row).c_str(),
                seconds, trial.problems().size(), notes.str().c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPlace, PlantedEntries, ::testing::ValuesIn(all_rows()), test_name);

}  // namespace
}  // namespace kestrune::e2e
