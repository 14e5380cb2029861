// Importing picked, dropped and pasted files through the real program.
#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "e2e/harness.hpp"

namespace kestrune::e2e {
namespace {

class ImportCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = stdfs::canonical(tmp_.path());
    ws_ = base_ / "ws";
    p1_ = base_ / "p1";
    write_text(ws_ / "docs/a.txt", "inside");
    write_text(p1_ / "src/x.txt", "project");
    write_text(base_ / "outside/report.pdf", "pdf");
    Json cfg = {{"workspace", ws_.string()},
                {"project_folders", Json::array({{{"id", "p1"}, {"path", p1_.string()}}})}};
    LaunchOptions options;
    options.config_text = cfg.dump();
    app_ = std::make_unique<Kestrune>(options);
  }

  TempDir tmp_;
  stdfs::path base_, ws_, p1_;
  std::unique_ptr<Kestrune> app_;
};

TEST_F(ImportCommands, CopiesOutsideFilesAndNamesInsideOnes) {
  const std::string report = (base_ / "outside/report.pdf").string();
  auto r = app_->invoke("import_files",
                        {{"paths",
                          {report, (ws_ / "docs/a.txt").string(), report, (p1_ / "src/x.txt").string(),
                           (base_ / "outside/none.txt").string(), (base_ / "outside").string()}}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, (Json{{"files", {"inbox/report.pdf", "docs/a.txt", "@projects/p1/src/x.txt"}},
                           {"errors",
                            {"none.txt — Нет такого файла или папки (os error 2)",
                             "outside — можно приложить только файл"}}}));
  EXPECT_EQ(read_text(ws_ / "inbox/report.pdf"), "pdf");

  r = app_->invoke("import_files", {{"paths", {report}}});
  EXPECT_EQ(r.value["files"], Json::array({"inbox/report-1.pdf"}));

  auto res = app_->client().Post("/ipc/import_files", app_->auth(), R"({"paths": []})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":true,"value":{"files":[],"errors":[]}})");
}

TEST_F(ImportCommands, PastedBytesLandInTheInboxUnderASafeName) {
  auto r = app_->invoke("import_bytes", {{"name", "..\\x:y?.png"}, {"data", {104, 105}}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "inbox/xy.png");
  EXPECT_EQ(read_text(ws_ / "inbox/xy.png"), "hi");
  EXPECT_EQ(app_->invoke("import_bytes", {{"name", "xy.png"}, {"data", Json::array()}}).value,
            "inbox/xy-1.png");
  EXPECT_EQ(app_->invoke("import_bytes", {{"name", "..."}, {"data", {0}}}).value, "inbox/clipboard.bin");
}

std::string base64(const std::string& bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

// Bytes that are not all alike, so a misplaced block would show.
std::string pattern_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 2654435761u) >> 13);
  return out;
}

constexpr std::size_t kLimit = 64u * 1024 * 1024;
const std::string kTooBig = "Файл больше 64 МБ — приложите его кнопкой со скрепкой";

// A command body with `data` as base64 text, written out directly: the library's writer escapes a
// text of tens of megabytes a character at a time.
std::string base64_body(const std::string& name, const std::string& data_base64) {
  return R"({"name":)" + Json(name).dump() + R"(,"data":")" + data_base64 + R"("})";
}

// The base64 text of `n` zero bytes, without encoding them.
std::string zeros_base64(std::size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  out.append(n / 3 * 4, 'A');
  if (n % 3 == 1) out += "AA==";
  if (n % 3 == 2) out += "AAA=";
  return out;
}

// The page sends a pasted file as the request's own body, with its name in X-Kestrune-Args.
TEST_F(ImportCommands, PastedFilesTravelAsTheBodyItselfUpToTheLimit) {
  const std::string full = pattern_bytes(kLimit + 1);
  const std::string limit = full.substr(0, kLimit);
  auto r = app_->invoke_bytes("import_bytes", {{"name", "limit.bin"}}, limit);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "inbox/limit.bin");
  EXPECT_TRUE(read_text(ws_ / "inbox/limit.bin") == limit);

  r = app_->invoke_bytes("import_bytes", {{"name", "over.bin"}}, full);
  EXPECT_EQ(r.error, kTooBig);
  EXPECT_FALSE(stdfs::exists(ws_ / "inbox/over.bin"));

  // The name travels in the header with its non-ASCII letters escaped, and is made safe as ever.
  r = app_->invoke_bytes("import_bytes", {{"name", "..\\снимок: экрана?.png"}}, "");
  EXPECT_EQ(r.value, "inbox/снимок экрана.png");
  EXPECT_EQ(stdfs::file_size(ws_ / "inbox/снимок экрана.png"), 0u);

  const std::string prefix = "invalid args `name` for command `import_bytes`: ";
  EXPECT_EQ(app_->invoke_bytes("import_bytes", Json::object(), "x").error,
            prefix + "command import_bytes missing required key name");
  EXPECT_EQ(app_->invoke_bytes("import_bytes", Json::array({"a.bin"}), "x").error,
            "X-Kestrune-Args: invalid type: sequence, expected an object");
}

TEST_F(ImportCommands, PastesUpToTheLimitTravelAsBase64AndBiggerOnesGetTheLimitText) {
  const std::string some = pattern_bytes(3u * 1024 * 1024 + 1);
  auto r = app_->invoke_raw("import_bytes", base64_body("some.bin", base64(some)));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "inbox/some.bin");
  EXPECT_TRUE(read_text(ws_ / "inbox/some.bin") == some);

  r = app_->invoke_raw("import_bytes", base64_body("over.bin", zeros_base64(kLimit + 1)));
  EXPECT_EQ(r.error, kTooBig);
  EXPECT_FALSE(stdfs::exists(ws_ / "inbox/over.bin"));

  // A paste over the limit is refused from its size alone, before any of it is read.
  r = app_->invoke("import_bytes", {{"name", "huge.bin"}, {"data", ""}, {"size", 300u * 1024 * 1024}});
  EXPECT_EQ(r.error, kTooBig);
  r = app_->invoke("import_bytes", {{"name", "huge.bin"}, {"data", base64("head")}, {"size", kLimit + 1}});
  EXPECT_EQ(r.error, kTooBig);
  // A part of a paste that would fit is never saved.
  r = app_->invoke("import_bytes", {{"name", "part.bin"}, {"data", base64("head")}, {"size", 5}});
  EXPECT_EQ(r.error, "Вставленный файл пришёл не целиком");
  EXPECT_FALSE(stdfs::exists(ws_ / "inbox/part.bin"));

  const std::string prefix = "invalid args `data` for command `import_bytes`: ";
  struct Case {
    Json data;
    std::string error;
  };
  const Case cases[] = {
      {"aGk", prefix + "invalid value: not base64 at character 3, expected base64 text or a sequence"},
      {"a?k=", prefix + "invalid value: not base64 at character 1, expected base64 text or a sequence"},
      {"aG=k", prefix + "invalid value: not base64 at character 2, expected base64 text or a sequence"},
      {5, prefix + "invalid type: integer `5`, expected a sequence"},
      {{1, 256}, prefix + "invalid value: integer `256`, expected u8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app_->invoke("import_bytes", {{"name", "x.bin"}, {"data", c.data}}).error, c.error)
        << c.data.dump();
  }
  r = app_->invoke("import_bytes", {{"name", "hi.txt"}, {"data", "aGk="}});
  EXPECT_EQ(r.value, "inbox/hi.txt");
  EXPECT_EQ(read_text(ws_ / "inbox/hi.txt"), "hi");
}

TEST_F(ImportCommands, ABigPasteDoesNotHoldTheImmediateCommands) {
  const std::string body = base64_body("big.bin", zeros_base64(kLimit));
  auto import = std::async(std::launch::async, [&] { return app_->invoke_raw("import_bytes", body); });
  // Once the file exists the paste is being written; an immediate command asked now must answer.
  while (!stdfs::exists(ws_ / "inbox/big.bin") &&
         import.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
  }
  auto other = app_->invoke("skills_list");
  EXPECT_TRUE(other.ok) << other.error;
  auto saved = import.get();
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(stdfs::file_size(ws_ / "inbox/big.bin"), kLimit);
}

// A paste sent by hand over its own connection, so that a test can stop halfway, go on or break off.
class RawPaste {
 public:
  RawPaste(const Kestrune& app, const std::string& name, std::size_t length) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(app.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot connect");
    }
    // An answer that never comes ends the read after kPatienceMs, and answer() says so.
    timeval patience{kPatienceMs / 1000, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    send("POST /ipc/import_bytes HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.port()) +
         "\r\nX-Kestrune-Token: " + app.token() + "\r\nContent-Type: application/octet-stream\r\n" +
         "X-Kestrune-Args: " + Json{{"name", name}}.dump() + "\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n");
  }
  ~RawPaste() { close(); }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The whole answer, read until the program closes the connection or it holds the envelope.
  Json answer() {
    std::string got;
    char buf[4096];
    for (;;) {
      std::size_t head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        try {
          return Json::parse(got.substr(head_end + 4));
        } catch (const std::exception&) {
        }
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        throw std::runtime_error("no answer to the paste within " + std::to_string(kPatienceMs / 1000) +
                                 " s: " + got);
      if (n <= 0) throw std::runtime_error("no answer: " + got);
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Whether the program holds a file of `folder` open (a nameless one included): a paste being written.
bool writes_into(int pid, const stdfs::path& folder) {
  std::error_code ec;
  for (const auto& fd : stdfs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = stdfs::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind(folder.string() + "/", 0) == 0) return true;
  }
  return false;
}

template <typename Check>
void wait_until(Check check, const char* what) {
  for (int i = 0; i < 60000 && !check(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(check()) << what;
}

// The body is written into the inbox as it arrives; an immediate command asked meanwhile answers,
// nothing in the inbox has the paste's name until its last byte is there, and the bytes are whole.
TEST_F(ImportCommands, AStreamedPasteIsWrittenAsItArrivesAndNamedOnlyWhenWhole) {
  const std::string bytes = pattern_bytes(8u * 1024 * 1024 + 3);
  RawPaste paste(*app_, "streamed.bin", bytes.size());
  paste.send(std::string_view(bytes).substr(0, bytes.size() / 2));
  wait_until([&] { return writes_into(app_->pid(), ws_ / "inbox"); }, "the paste is not being written");
  auto other = app_->invoke("skills_list");
  EXPECT_TRUE(other.ok) << other.error;
  EXPECT_FALSE(stdfs::exists(ws_ / "inbox/streamed.bin"));
  paste.send(std::string_view(bytes).substr(bytes.size() / 2));
  EXPECT_EQ(paste.answer(), (Json{{"ok", true}, {"value", "inbox/streamed.bin"}}));
  EXPECT_TRUE(read_text(ws_ / "inbox/streamed.bin") == bytes);
}

// A connection that breaks halfway leaves nothing in the inbox, and the next paste of that name
// gets it.
TEST_F(ImportCommands, AStreamedPasteCutOffLeavesNothingBehind) {
  const std::string bytes = pattern_bytes(6u * 1024 * 1024);
  {
    RawPaste paste(*app_, "cut.bin", bytes.size());
    paste.send(std::string_view(bytes).substr(0, bytes.size() / 3));
    wait_until([&] { return writes_into(app_->pid(), ws_ / "inbox"); }, "the paste is not being written");
    paste.close();
  }
  wait_until([&] { return !writes_into(app_->pid(), ws_ / "inbox"); }, "the cut paste is still open");
  EXPECT_TRUE(stdfs::is_empty(ws_ / "inbox"));

  auto r = app_->invoke_bytes("import_bytes", {{"name", "cut.bin"}}, bytes);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "inbox/cut.bin");
  EXPECT_TRUE(read_text(ws_ / "inbox/cut.bin") == bytes);
}

// A body sent in chunks has no announced length: the limit is counted as it arrives.
TEST_F(ImportCommands, AChunkedPasteIsCountedAgainstTheLimit) {
  auto c = app_->client();
  c.set_keep_alive(true);
  c.set_read_timeout(24 * 3600, 0);
  c.set_write_timeout(24 * 3600, 0);
  auto post_chunked = [&](const std::string& name, std::size_t size) {
    auto headers = app_->auth();
    headers.emplace("X-Kestrune-Args", Json{{"name", name}}.dump());
    const std::string block = pattern_bytes(1024 * 1024);
    auto res = c.Post(
        "/ipc/import_bytes", headers,
        [&, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
          std::size_t n = std::min(block.size(), size - sent);
          if (n > 0) sink.write(block.data(), n);
          sent += n;
          if (sent == size) sink.done();
          return true;
        },
        "application/octet-stream");
    if (!res) throw std::runtime_error("no answer to a chunked paste");
    return Json::parse(res->body);
  };
  EXPECT_EQ(post_chunked("chunked.bin", 3u * 1024 * 1024 + 5),
            (Json{{"ok", true}, {"value", "inbox/chunked.bin"}}));
  EXPECT_EQ(stdfs::file_size(ws_ / "inbox/chunked.bin"), 3u * 1024 * 1024 + 5);
  EXPECT_EQ(post_chunked("over.bin", kLimit + 1), (Json{{"ok", false}, {"error", kTooBig}}));
  EXPECT_FALSE(stdfs::exists(ws_ / "inbox/over.bin"));
  // The refused body was read to its end: the next call on the same connection is understood.
  auto next =
      c.Post("/ipc/file_abs", app_->auth(), R"({"rel": "docs/a.txt", "scope": null})", "application/json");
  ASSERT_TRUE(next);
  EXPECT_EQ(Json::parse(next->body)["ok"], true);
}

TEST(ImportWithoutWorkspace, RefusesAndTouchesNothing) {
  TempDir tmp;
  stdfs::path file = tmp.path() / "f.txt";
  write_text(file, "f");
  Kestrune app;
  const std::string no_workspace = "Рабочая папка Kestrune не выбрана или недоступна";
  EXPECT_EQ(app.invoke("import_files", {{"paths", {file.string()}}}).error, no_workspace);
  EXPECT_EQ(app.invoke("import_bytes", {{"name", "a.txt"}, {"data", {1}}}).error, no_workspace);
  EXPECT_EQ(
      app.invoke("import_files", {{"paths", "x"}}).error,
      "invalid args `paths` for command `import_files`: invalid type: string \"x\", expected a sequence");
}

// Files the inbox refused are named in one line as one list of names: a file "a, b.txt" is one name
// there, never the two that "a" and "b.txt" would be.
TEST_F(ImportCommands, TheInboxRefusalNamesItsFilesAsOneList) {
  for (const char* name : {"a, b.txt", "a", "b.txt", "c.txt"}) write_text(base_ / "outside" / name, "x");
  stdfs::remove_all(ws_ / "inbox");
  write_text(ws_ / "inbox", "не папка");
  auto names_of = [&](const std::vector<std::string>& files) {
    Json paths = Json::array();
    for (const auto& f : files) paths.push_back((base_ / "outside" / f).string());
    auto r = app_->invoke("import_files", {{"paths", paths}});
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["errors"].size(), 1u) << r.value.dump();
    const std::string line = r.value["errors"].empty() ? "" : r.value["errors"][0].get<std::string>();
    EXPECT_NE(line.find(" — Папка вложений"), std::string::npos) << line;
    return line.substr(0, line.find(" — "));
  };
  EXPECT_EQ(names_of({"a, b.txt", "c.txt"}), "a\\x2C b.txt, c.txt");
  EXPECT_EQ(names_of({"a", "b.txt", "c.txt"}), "a, b.txt, c.txt");
}

}  // namespace
}  // namespace kestrune::e2e
