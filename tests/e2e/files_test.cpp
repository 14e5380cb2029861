// The file commands against the real program: the workspace path rules as the page meets them, the
// preview's limits, prepared copies before the user's files, and everything handed to the desktop
// (a recording xdg-open first on PATH, and no session bus, so revealing falls back to the folder).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/harness.hpp"
#include "session/hidden_folder.hpp"
#include "e2e/open_stub.hpp"

namespace kestrune::e2e {
namespace {

// Creates the parent folders, writes the bytes exactly (binary, truncating any earlier content),
// then sets the mode. For example, 0755 makes run.sh executable for
// RunnableFilesAreRevealedNeverLaunched.
void write(const stdfs::path& p, const std::string& bytes, unsigned mode = 0644) {
  stdfs::create_directories(p.parent_path());
  // The temporary stream is destroyed at the end of this statement, so the file is closed and
  // flushed before chmod runs.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(p.c_str(), mode);
}

// Reads a whole file as bytes. It is also used on /proc entries, where an unreadable or vanished
// file simply gives an empty string.
std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class Files : public ::testing::Test {
 protected:
  // canonical resolves any link in the temporary path, so expected strings built from base_ match
  // the paths the program answers with.
  void SetUp() override {
    base_ = stdfs::canonical(tmp_.path());
    ws_ = base_ / "ws";
    p1_ = base_ / "p1";
    write(ws_ / "docs/a.txt", "alpha");
    write(ws_ / "docs/empty.txt", "");
    write(ws_ / "docs/image.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    write(ws_ / "docs/run.sh", "#!/bin/sh\necho hi\n", 0755);
    write(ws_ / "docs/app.desktop", "[Desktop Entry]\nExec=false\n");
    write(ws_ / "Мои файлы/a b.txt", "пробел");
    write(ws_ / ".kestrune/memory.md", "- hidden\n");
    write(p1_ / "notes.md", "project note");
    write(base_ / "outside/secret.txt", "secret");
    // Four links: one from a folder inside to the outside folder, one into the hidden .kestrune
    // folder, one to a target that does not exist, and one to a file inside the workspace.
    stdfs::create_directory_symlink(base_ / "outside", ws_ / "docs/out-link");
    stdfs::create_symlink(ws_ / ".kestrune/memory.md", ws_ / "docs/hidden-link");
    stdfs::create_symlink(ws_ / "docs/nothing", ws_ / "docs/dangling");
    stdfs::create_symlink(ws_ / "docs/a.txt", ws_ / "docs/inner-link");

    // The workspace plus one project folder with id p1, which the program reaches as
    // @projects/p1/….
    Json cfg = {{"workspace", ws_.string()},
                {"project_folders", Json::array({{{"id", "p1"}, {"path", p1_.string()}}})}};
    // The session bus address names a path under base_ that is never created, so no file manager
    // can be reached on the bus.
    app_ = std::make_unique<Kestrune>(
        LaunchOptions{.config_text = cfg.dump(),
                      .env = {{"PATH", stub_.path_env()},
                              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (base_ / "no-bus").string()}}});
    // The status gives the current session id, and that id names the sandbox whose out folder
    // holds the prepared copies.
    auto status = app_->invoke("get_status");
    ASSERT_TRUE(status.ok) << status.error;
    session_ = status.value["session"].get<std::string>();
    out_ = ws_ / ".kestrune/sessions" / session_ / "out";
  }

  // The one argument of the next start, after checking how it was started.
  std::string next_opened() {
    // seen_ is advanced first, so each call consumes exactly one recorded start, in order. A list
    // shorter than seen_ means the expected start never happened.
    auto all = stub_.opened(++seen_);
    if (all.size() < seen_) {
      ADD_FAILURE() << "xdg-open was not started";
      return "";
    }
    const Opened& o = all[seen_ - 1];
    // Every start must carry one argument, run in its own process group and have its output
    // streams silenced.
    EXPECT_EQ(o.args.size(), 1u);
    EXPECT_TRUE(o.own_group);
    EXPECT_TRUE(o.quiet_streams);
    // An empty answer when there is no argument makes the caller's comparison fail instead of
    // indexing past the end.
    return o.args.empty() ? "" : o.args[0];
  }

  Envelope call(const std::string& name, Json args) { return app_->invoke(name, args); }

  // Members are initialised in declaration order, so the stub can use tmp_. They are destroyed in
  // reverse order, so app_ goes first, and the program stops before the stub and the temporary
  // folder are removed.
  TempDir tmp_;
  stdfs::path base_, ws_, p1_, out_;
  XdgOpenStub stub_{tmp_.path()};
  std::string session_;
  std::unique_ptr<Kestrune> app_;
  // How many recorded starts next_opened has already consumed.
  std::size_t seen_ = 0;
};

struct PathCase {
  std::string rel;
  std::string want;  // the text, or the error
  bool ok;
};

TEST_F(Files, PathRulesAsTheFileTextCommandMeetsThem) {
  const std::string outside = (base_ / "outside/secret.txt").string();
  // A real file whose name contains a backslash followed by two dots. It is read back at the end
  // to show that refusing a similar name never changed it.
  write_text(ws_ / "x\\..", "the user's own");
  // Backslashes act as separators, and blanks, "./" and doubled slashes are tolerated. Absolute
  // paths inside a connected folder are accepted. The hidden folder is refused in any letter case
  // and through a link, and a link that stays inside is followed.
  const std::vector<PathCase> cases = {
      {"docs/a.txt", "alpha", true},
      {"docs\\a.txt", "alpha", true},
      {"  ./docs//a.txt ", "alpha", true},
      {(ws_ / "docs/a.txt").string(), "alpha", true},
      {"@projects/p1/notes.md", "project note", true},
      {(p1_ / "notes.md").string(), "project note", true},
      {"docs/inner-link", "alpha", true},
      {"docs/../x", "`..` запрещён: docs/../x", false},
      {"C:x", "недопустимый путь: C:x", false},
      {".kestrune/memory.md", "служебная папка .kestrune недоступна", false},
      {"docs/.KESTRUNE/x",
       "недопустимый путь: имя «.KESTRUNE» совпадает с именем служебной папки .kestrune (без учёта регистра "
       "букв); выберите другое имя",
       false},
      {"docs/hidden-link", "служебная папка .kestrune недоступна", false},
      // A name that climbs when its backslashes are read as separators: its shown form and the cause.
      {"x\\\\..",
       "недопустимый путь: имя «x\\\\..» содержит часть «..» при чтении обратной косой черты как "
       "разделителя; "
       "переименуйте файл",
       false},
      {"a\\\\.kestrune",
       "недопустимый путь: имя «a\\\\.kestrune» содержит часть «.kestrune» при чтении обратной косой черты "
       "как "
       "разделителя; переименуйте файл",
       false},
      {(ws_ / ".kestrune/memory.md").string(), "служебная папка .kestrune недоступна", false},
      {"@projects/nope/x", "проект не подключён: nope", false},
      {outside, "путь вне подключённых папок: " + outside, false},
      {"docs/out-link/secret.txt", "путь через ссылку выходит за подключённую папку", false},
      {"docs/dangling", "Нет такого файла или папки (os error 2)", false},
      {"docs/missing.txt", "Файл не найден — возможно, его отклонили", false},
      {"@projects",
       "Файл не найден — возможно, его отклонили: «@projects» — это подключённые папки, а не файл: читать, "
       "менять и удалять можно только файлы внутри "
       "них (@projects/ID/…).",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto r = call("file_text", {{"rel", c.rel}});
    // ASSERT stops the test at the first case with the wrong outcome, since comparing a value
    // against an expected error (or the reverse) would mean nothing.
    ASSERT_EQ(r.ok, c.ok) << (r.ok ? r.value.dump() : r.error);
    // The answer's text when the call succeeds, otherwise its error.
    EXPECT_EQ(c.ok ? r.value.get<std::string>() : r.error, c.want);
  }
  EXPECT_EQ(read_text(ws_ / "x\\.."), "the user's own");
}

TEST_F(Files, FileAbsAnswersTheFoundPath) {
  // An empty rel answers the workspace itself. A link inside is answered by its own path rather
  // than its target, unlike file_open.
  const std::vector<PathCase> cases = {
      {"docs/a.txt", (ws_ / "docs/a.txt").string(), true},
      {"", ws_.string(), true},
      {"@projects/p1/notes.md", (p1_ / "notes.md").string(), true},
      {(p1_ / "notes.md").string(), (p1_ / "notes.md").string(), true},
      {"docs/inner-link", (ws_ / "docs/inner-link").string(), true},
      {"docs/out-link/secret.txt", "путь через ссылку выходит за подключённую папку", false},
      {"docs/nope", "Файл не найден — возможно, его отклонили", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto r = call("file_abs", {{"rel", c.rel}, {"scope", nullptr}});
    ASSERT_EQ(r.ok, c.ok) << (r.ok ? r.value.dump() : r.error);
    EXPECT_EQ(c.ok ? r.value.get<std::string>() : r.error, c.want);
  }
}

TEST_F(Files, PreparedCopyIsShownFirstUntilItIsGone) {
  // The out folder mirrors the workspace layout, with project files kept under @projects/p1.
  write(out_ / "docs/a.txt", "prepared alpha");
  write(out_ / "docs/new.txt", "only prepared");
  write(out_ / "@projects/p1/notes.md", "prepared note");

  EXPECT_EQ(call("file_text", {{"rel", "docs/a.txt"}}).value, "prepared alpha");
  // file_abs follows the same preference and answers the copy's path.
  EXPECT_EQ(call("file_abs", {{"rel", "docs/a.txt"}}).value, (out_ / "docs/a.txt").string());
  EXPECT_EQ(call("file_text", {{"rel", "docs/new.txt"}}).value, "only prepared");
  EXPECT_EQ(call("file_text", {{"rel", "@projects/p1/notes.md"}}).value, "prepared note");
  // The sandbox path written out names the file it will become.
  EXPECT_EQ(call("file_text", {{"rel", ".kestrune/sessions/" + session_ + "/out/docs/new.txt"}}).value,
            "only prepared");
  // Without a session the sandbox is another folder: the user's file shows.
  EXPECT_EQ(call("file_text", {{"rel", "docs/a.txt"}, {"scope", "@legacy"}}).value, "alpha");

  // After removal, a file that existed only as a copy becomes not found, while a removed copy of a
  // user's file uncovers the original.
  stdfs::remove(out_ / "docs/new.txt");
  EXPECT_EQ(call("file_text", {{"rel", "docs/new.txt"}}).error, "Файл не найден — возможно, его отклонили");
  stdfs::remove(out_ / "docs/a.txt");
  EXPECT_EQ(call("file_text", {{"rel", "docs/a.txt"}}).value, "alpha");
}

// Something planted where the sandbox keeps a prepared copy: a link at the session's sandbox, at its
// out folder, at a folder in it or at the copy itself, or a FIFO at the copy. The page's commands
// neither show what lies elsewhere nor fall back to the user's file: each answers with the
// hidden-folder text, hands nothing to the desktop, and nothing blocks.
TEST_F(Files, PreparedCopiesBehindALinkOrAFifoAreRefused) {
  // The sandbox is the session's own folder, the parent of out.
  const stdfs::path sandbox = out_.parent_path(), elsewhere = base_ / "elsewhere";
  struct Case {
    stdfs::path planted;  // a link to `elsewhere` (to its a.txt in the copy's place), or a FIFO
    bool fifo;
    stdfs::path named;       // what the file commands name
    stdfs::path named_open;  // what open_path names for the written path
  };
  // For links at the sandbox or at out, the file commands name out/docs while open_path names the
  // planted path itself; deeper plants are named the same way by both.
  const Case cases[] = {
      {sandbox, false, out_ / "docs", sandbox},
      {out_, false, out_ / "docs", out_},
      {out_ / "docs", false, out_ / "docs", out_ / "docs"},
      {out_ / "docs/a.txt", false, out_ / "docs/a.txt", out_ / "docs/a.txt"},
      {out_ / "docs/a.txt", true, out_ / "docs/a.txt", out_ / "docs/a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planted.string() + (c.fifo ? " FIFO" : " link"));
    // Each case starts from no sandbox and a fresh elsewhere, so nothing planted by the previous
    // case carries over.
    stdfs::remove_all(sandbox);
    stdfs::remove_all(elsewhere);
    // Whatever the link leads to holds a copy of that name at every depth.
    for (const char* at : {"a.txt", "docs/a.txt", "out/docs/a.txt"}) write(elsewhere / at, "elsewhere");
    stdfs::create_directories(c.planted.parent_path());
    if (c.fifo) {
      // mkfifo returns 0 on success. Opening a FIFO for reading blocks until a writer appears, so
      // a command that tried to read it would hang.
      ASSERT_EQ(::mkfifo(c.planted.c_str(), 0600), 0);
    } else {
      // A link in the copy's own place points to elsewhere/a.txt; a link at any folder points to
      // the elsewhere folder itself.
      stdfs::create_symlink(c.planted.filename() == "a.txt" ? elsewhere / "a.txt" : elsewhere, c.planted);
    }
    for (const char* command : {"file_text", "file_open", "file_reveal", "file_abs"}) {
      auto r = call(command, {{"rel", "docs/a.txt"}});
      EXPECT_FALSE(r.ok) << command;
      // The expected text comes from the same helper the program uses, given the path and ELOOP,
      // so the test follows its wording.
      EXPECT_EQ(r.error, session::hidden_folder_error(c.named, ELOOP)) << command;
    }
    auto opened = call("open_path", {{"path", (out_ / "docs/a.txt").string()}});
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.error, session::hidden_folder_error(c.named_open, ELOOP));
    // The user's file is unchanged after every case.
    EXPECT_EQ(read(ws_ / "docs/a.txt"), "alpha");
  }
  stdfs::remove_all(sandbox);
  // With the plants gone and an empty out folder, the user's file shows again, which ties the
  // refusals to the planted entries.
  stdfs::create_directories(out_);
  EXPECT_EQ(call("file_text", {{"rel", "docs/a.txt"}}).value, "alpha");
  // No start was recorded across all five cases.
  EXPECT_TRUE(stub_.settled().empty());
}

// A prepared copy that a second hard link reaches (a file of the user's elsewhere, linked in by a prepared
// workspace): the page neither shows its text nor hands it to another program that could change the file
// elsewhere; each such command answers with the hidden-folder text and nothing is opened. Its path and
// its folder stay reachable (file_abs, file_reveal), so the user can put it right; a plain copy in its
// place is shown again.
TEST_F(Files, APreparedCopyWithASecondNameIsNeitherShownNorOpened) {
  const stdfs::path copy = out_ / "docs/a.txt", elsewhere = base_ / "elsewhere" / "a.txt";
  write(elsewhere, "elsewhere");
  stdfs::create_directories(copy.parent_path());
  // link creates a hard link: the copy and elsewhere/a.txt become one file reached by two names.
  ASSERT_EQ(::link(elsewhere.c_str(), copy.c_str()), 0);
  // EMLINK is the error passed to the shared helper for a copy with a second name.
  const std::string refused = session::hidden_folder_error(copy, EMLINK);
  for (const char* command : {"file_text", "file_open", "file_browser"}) {
    auto r = call(command, {{"rel", "docs/a.txt"}});
    EXPECT_FALSE(r.ok) << command;
    EXPECT_EQ(r.error, refused) << command;
  }
  auto opened = call("open_path", {{"path", copy.string()}});
  EXPECT_FALSE(opened.ok);
  EXPECT_EQ(opened.error, refused);
  EXPECT_TRUE(stub_.settled().empty());
  // The path and the folder stay reachable, and revealing opens the copy's folder rather than the
  // file.
  EXPECT_EQ(call("file_abs", {{"rel", "docs/a.txt"}}).value, copy.string());
  ASSERT_TRUE(call("file_reveal", {{"rel", "docs/a.txt"}}).ok);
  EXPECT_EQ(next_opened(), copy.parent_path().string());
  EXPECT_EQ(read(elsewhere), "elsewhere");

  stdfs::remove(copy);
  // A newly written file has only one name, so it is shown.
  write(copy, "a copy of its own");
  EXPECT_EQ(call("file_text", {{"rel", "docs/a.txt"}}).value, "a copy of its own");
}

TEST_F(Files, ScopesAndAMissingWorkspace) {
  // A well-formed id that names no session is "not found", while one containing ".." is refused as
  // an invalid id. A missing rel is reported even when a scope is given.
  EXPECT_EQ(call("file_text", {{"rel", "docs/a.txt"}, {"scope", "20990101-000000-000"}}).error,
            "Нет такой сессии в рабочей папке");
  EXPECT_EQ(call("file_abs", {{"rel", "docs/a.txt"}, {"scope", "../x"}}).error, "неверный id сессии");
  EXPECT_EQ(call("file_text", {{"scope", "@legacy"}}).error,
            "invalid args `rel` for command `file_text`: command file_text missing required key rel");

  // A program started without configuration has no workspace, so even a plain relative path is
  // refused.
  Kestrune bare;
  EXPECT_EQ(bare.invoke("file_text", {{"rel", "a.txt"}}).error,
            "Рабочая папка Kestrune не выбрана или недоступна");
}

TEST_F(Files, FileTextLimitsAndContent) {
  // 524288 bytes is 512 × 1024, the largest size file_text accepts; one byte more is refused with
  // the size message.
  write(ws_ / "docs/exact.txt", std::string(524288, 'a'));
  write(ws_ / "docs/over.txt", std::string(524289, 'a'));
  auto exact = call("file_text", {{"rel", "docs/exact.txt"}});
  ASSERT_TRUE(exact.ok) << exact.error;
  EXPECT_EQ(exact.value.get<std::string>().size(), 524288u);
  EXPECT_EQ(call("file_text", {{"rel", "docs/over.txt"}}).error,
            "Файл больше 512 КБ — откройте его в приложении по умолчанию");
  EXPECT_EQ(call("file_text", {{"rel", "docs/empty.txt"}}).value, "");
  // The image file holds binary header bytes, so it is refused as not text even though it is
  // small.
  EXPECT_EQ(call("file_text", {{"rel", "docs/image.png"}}).error,
            "Это не текстовый файл — откройте его в приложении по умолчанию");
  EXPECT_EQ(call("file_text", {{"rel", "Мои файлы/a b.txt"}}).value, "пробел");
  EXPECT_EQ(call("file_text", {{"rel", "docs"}}).error, "Это папка (os error 21)");
}

TEST_F(Files, OpeningHandsExactlyOneCheckedArgumentToXdgOpen) {
  ASSERT_TRUE(call("file_open", {{"rel", "docs/a.txt"}}).ok);
  // Each accepted open starts xdg-open once with a single argument, and next_opened takes the
  // starts in order.
  EXPECT_EQ(next_opened(), (ws_ / "docs/a.txt").string());
  // A link is opened as what it points to, the path that was checked.
  ASSERT_TRUE(call("file_open", {{"rel", "docs/inner-link"}}).ok);
  EXPECT_EQ(next_opened(), (ws_ / "docs/a.txt").string());

  ASSERT_TRUE(call("file_browser", {{"rel", "Мои файлы/a b.txt"}}).ok);
  EXPECT_EQ(next_opened(),
            "file://" + (ws_).string() + "/%D0%9C%D0%BE%D0%B8%20%D1%84%D0%B0%D0%B9%D0%BB%D1%8B/a%20b.txt");

  // Revealing without a file manager on the bus opens the folder.
  ASSERT_TRUE(call("file_reveal", {{"rel", "@projects/p1/notes.md"}}).ok);
  EXPECT_EQ(next_opened(), p1_.string());

  // open_path accepts the workspace folder itself, a path inside it that does not exist yet, and a
  // prepared copy in the sandbox.
  ASSERT_TRUE(call("open_path", {{"path", ws_.string()}}).ok);
  EXPECT_EQ(next_opened(), ws_.string());
  ASSERT_TRUE(call("open_path", {{"path", (ws_ / "docs/not-yet.txt").string()}}).ok);
  EXPECT_EQ(next_opened(), (ws_ / "docs/not-yet.txt").string());
  write(out_ / "docs/prepared.txt", "p");
  ASSERT_TRUE(call("open_path", {{"path", (out_ / "docs/prepared.txt").string()}}).ok);
  EXPECT_EQ(next_opened(), (out_ / "docs/prepared.txt").string());

  // The URL reaches xdg-open exactly as given, space included.
  ASSERT_TRUE(call("open_external", {{"url", "https://example.org/a?b=c d"}}).ok);
  EXPECT_EQ(next_opened(), "https://example.org/a?b=c d");
  ASSERT_TRUE(call("open_external", {{"url", "mailto:a@b.c"}}).ok);
  EXPECT_EQ(next_opened(), "mailto:a@b.c");

  // No argument begins with "-", so xdg-open can never take one as an option.
  for (const auto& o : stub_.opened(seen_)) {
    for (const auto& a : o.args) EXPECT_FALSE(a.starts_with("-")) << a;
  }
}

TEST_F(Files, RunnableFilesAreRevealedNeverLaunched) {
  // For a script or a desktop entry, each of the three commands opens the containing folder
  // instead of the file.
  for (const std::string& name : {"docs/run.sh", "docs/app.desktop"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(call("file_open", {{"rel", name}}).ok);
    EXPECT_EQ(next_opened(), (ws_ / "docs").string());
    ASSERT_TRUE(call("file_browser", {{"rel", name}}).ok);
    EXPECT_EQ(next_opened(), (ws_ / "docs").string());
    ASSERT_TRUE(call("open_path", {{"path", (ws_ / name).string()}}).ok);
    EXPECT_EQ(next_opened(), (ws_ / "docs").string());
  }
  // An executable file with a binary header in the sandbox; open_path opens the out folder
  // instead.
  write(out_ / "tool.bin",
        "\x7f"
        "ELF",
        0700);
  ASSERT_TRUE(call("open_path", {{"path", (out_ / "tool.bin").string()}}).ok);
  EXPECT_EQ(next_opened(), out_.string());
}

TEST_F(Files, RefusalsStartNothing) {
  const std::string outside = (base_ / "outside/secret.txt").string();
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // "--help" is refused as an outside path, so it never reaches xdg-open. Upper-case "HTTP" is
  // refused, so the scheme check is case-sensitive. For open_path, a path through the outgoing
  // link gets the outside-path text, not file_open's link text.
  const std::vector<Case> cases = {
      {"open_path", {{"path", outside}}, "путь вне подключённых папок: " + outside},
      {"open_path", {{"path", ""}}, "путь вне подключённых папок: "},
      {"open_path", {{"path", "--help"}}, "путь вне подключённых папок: --help"},
      {"open_path",
       {{"path", (ws_ / "docs/out-link/secret.txt").string()}},
       "путь вне подключённых папок: " + (ws_ / "docs/out-link/secret.txt").string()},
      {"open_path",
       {{"path", (ws_ / ".kestrune/memory.md").string()}},
       "служебная папка .kestrune недоступна"},
      {"open_path",
       {{"path", (ws_ / "docs/../../outside").string()}},
       "`..` запрещён: " + (ws_ / "docs/../../outside").string()},
      {"open_external", {{"url", "HTTP://example.org"}}, "Только http(s)/mailto ссылки"},
      {"open_external", {{"url", "ftp://example.org"}}, "Только http(s)/mailto ссылки"},
      {"open_external", {{"url", "file:///etc/passwd"}}, "Только http(s)/mailto ссылки"},
      {"open_external", {{"url", "-https://x"}}, "Только http(s)/mailto ссылки"},
      {"open_external", {{"url", "http:/"}}, "Только http(s)/mailto ссылки"},
      {"open_external", {{"url", ""}}, "Только http(s)/mailto ссылки"},
      {"file_open", {{"rel", "docs/out-link/secret.txt"}}, "путь через ссылку выходит за подключённую папку"},
      {"file_reveal", {{"rel", "docs/missing"}}, "Файл не найден — возможно, его отклонили"},
      {"file_browser", {{"rel", ".kestrune/memory.md"}}, "служебная папка .kestrune недоступна"},
      {"open_external",
       {{"link", "https://x"}},
       "invalid args `url` for command `open_external`: command open_external missing required key url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto r = call(c.command, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
  // Nothing was started, now or later.
  EXPECT_TRUE(stub_.settled().empty());
  // The stub's log file was never created either.
  EXPECT_FALSE(stdfs::exists(stub_.log()));
}

// The program's pid, found by the configuration folder in its environment.
int program_pid(const stdfs::path& config_home) {
  // Entries in environ are separated by NUL, so matching the needle followed by '\0' rejects a
  // longer path that merely starts with config_home.
  const std::string needle = "XDG_CONFIG_HOME=" + config_home.string();
  for (const auto& e : stdfs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // Only numeric entries in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env = read(e.path() / "environ");
    std::string exe;
    std::error_code ec;
    // The error_code overload turns an exe link that cannot be read (another user's process, or
    // one that has exited) into an empty name instead of an exception.
    exe = stdfs::read_symlink(e.path() / "exe", ec).filename();
    if (exe == "kestrune" && env.find(needle + '\0') != std::string::npos) return std::stoi(name);
  }
  // -1 when no running kestrune has this configuration folder.
  return -1;
}

TEST_F(Files, StartedProgramsAreReaped) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(call("file_open", {{"rel", "docs/a.txt"}}).ok);
  ASSERT_EQ(stub_.opened(3).size(), 3u);
  int pid = program_pid(app_->config_home());
  ASSERT_GT(pid, 0);
  int zombies = 0;
  // Up to 40 tries, 50 ms apart (about two seconds), for the program to reap its finished
  // children.
  for (int attempt = 0; attempt < 40; ++attempt) {
    zombies = 0;
    for (const auto& e : stdfs::directory_iterator("/proc")) {
      std::string stat = read(e.path() / "stat");
      // In stat, the state and parent pid follow the command name in parentheses, and the name may
      // itself contain ")" or spaces. Taking the last ")" and skipping it and the following space
      // turns "12 (a b) Z 45 …" into state Z and ppid 45.
      auto close = stat.rfind(')');
      // A process that vanished gives empty text and is skipped.
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      int ppid = 0;
      rest >> state >> ppid;
      if (ppid == pid && state == 'Z') ++zombies;
    }
    if (zombies == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(zombies, 0);
}

TEST_F(Files, SkillsListWithoutAScanIsEmpty) {
  // This fresh program has run no scan, so the list comes back as an empty array.
  auto r = call("skills_list", Json::object());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, Json::array());
}

}  // namespace
}  // namespace kestrune::e2e
