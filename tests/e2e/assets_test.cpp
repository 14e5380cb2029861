// The page from the embedded assets, and file previews on their own listener.
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "e2e/harness.hpp"

namespace kestrune::e2e {
namespace {

TEST(Assets, PageComesFromTheEmbeddedBuild) {
  Kestrune app;
  auto cl = app.client();
  auto page = cl.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<title>Kestrune</title>"), std::string::npos);
  std::string csp = page->get_header_value("Content-Security-Policy");
  EXPECT_NE(csp.find("default-src 'self'"), std::string::npos);
  EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);
  // A client that takes Brotli gets the stored bytes, which decode to the page; they are decoded
  // here, not by the HTTP client, which the program builds without compression.
  cl.set_decompress(false);
  auto br = cl.Get("/index.html", {{"Accept-Encoding", "gzip, br"}});
  ASSERT_TRUE(br);
  EXPECT_EQ(br->get_header_value("Content-Encoding"), "br");
  std::string decoded(page->body.size(), '\0');
  std::size_t decoded_size = decoded.size();
  ASSERT_EQ(BrotliDecoderDecompress(br->body.size(), reinterpret_cast<const uint8_t*>(br->body.data()),
                                    &decoded_size, reinterpret_cast<uint8_t*>(decoded.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  decoded.resize(decoded_size);
  EXPECT_EQ(decoded, page->body);
  EXPECT_EQ(cl.Get("/assets/missing.js")->status, 404);
}

TEST(Assets, AClientWithoutBrotliGetsThePagePlainNotCompressedAgain) {
  // The window's view takes gzip but not Brotli over plain http: it gets the decoded bytes as they
  // are, never compressed anew for each load.
  Kestrune app;
  auto cl = app.client();
  auto page = cl.Get("/");
  ASSERT_TRUE(page);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page->body, m, std::regex(R"re(src="(/assets/[^"]+\.js)")re")));
  for (const std::string path : {std::string("/index.html"), m[1].str()}) {
    SCOPED_TRACE(path);
    auto plain = cl.Get(path, {{"Accept-Encoding", "identity"}});
    auto gz = cl.Get(path, {{"Accept-Encoding", "gzip, deflate"}});
    ASSERT_TRUE(plain);
    ASSERT_TRUE(gz);
    EXPECT_EQ(gz->status, 200);
    EXPECT_FALSE(gz->has_header("Content-Encoding"));
    EXPECT_EQ(gz->get_header_value("Content-Length"), std::to_string(plain->body.size()));
    EXPECT_EQ(gz->body, plain->body);
  }
}

TEST(Assets, PreviewsServeOnlyFilesInsideTheScope) {
  TempDir root;
  auto ws = root.path() / "ws";
  stdfs::create_directories(ws / "docs");
  std::ofstream(ws / "docs" / "a.txt") << "0123456789";
  std::ofstream(ws / "page.html") << "<p>x</p>";
  std::ofstream(root.path() / "secret.txt") << "secret";
  stdfs::create_symlink(root.path() / "secret.txt", ws / "link.txt");
  Kestrune app({.config_text = Json{{"workspace", ws.string()}}.dump()});

  auto boot = app.client().Get("/bootstrap", app.auth());
  ASSERT_TRUE(boot);
  std::string base = Json::parse(boot->body)["asset_base"];
  std::smatch m;
  ASSERT_TRUE(std::regex_match(base, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/[0-9a-f]{64}/))")));
  httplib::Client assets("127.0.0.1", std::stoi(m[1]));
  std::string prefix = m[2];

  auto file = assets.Get(prefix + encode_component((ws / "docs" / "a.txt").string()));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, "0123456789");
  EXPECT_EQ(file->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(file->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(file->get_header_value("Content-Type").rfind("text/plain", 0), 0u);

  auto part = assets.Get(prefix + encode_component((ws / "docs" / "a.txt").string()), {{"Range", "bytes=2-4"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "234");

  auto html = assets.Get(prefix + encode_component((ws / "page.html").string()));
  ASSERT_TRUE(html);
  EXPECT_EQ(html->get_header_value("Content-Security-Policy"), "sandbox allow-scripts allow-popups allow-forms");

  const std::vector<std::pair<const char*, std::string>> refused = {
      {"outside the scope", prefix + encode_component((root.path() / "secret.txt").string())},
      {"through ..", prefix + encode_component((ws / ".." / "secret.txt").string())},
      {"a link out", prefix + encode_component((ws / "link.txt").string())},
      {"a folder", prefix + encode_component((ws / "docs").string())},
      {"a missing file", prefix + encode_component((ws / "none.txt").string())},
      {"no token", "/" + encode_component((ws / "docs" / "a.txt").string())},
      {"wrong token", "/" + std::string(64, '0') + "/" + encode_component((ws / "docs" / "a.txt").string())},
  };
  for (const auto& [name, path] : refused) {
    SCOPED_TRACE(name);
    auto res = assets.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body.find("secret"), std::string::npos);
  }
}

// The preview origin for the files of a workspace `ws`: the client and the path prefix.
struct Previews {
  std::unique_ptr<httplib::Client> client;
  std::string prefix;
  int port = 0;
};

Previews previews_of(Kestrune& app) {
  auto boot = app.client().Get("/bootstrap", app.auth());
  EXPECT_TRUE(boot);
  std::string base = Json::parse(boot->body)["asset_base"];
  std::smatch m;
  EXPECT_TRUE(std::regex_match(base, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/[0-9a-f]{64}/))")));
  Previews p;
  p.port = std::stoi(m[1]);
  p.client = std::make_unique<httplib::Client>("127.0.0.1", p.port);
  p.prefix = m[2];
  return p;
}

TEST(Assets, RangesPastTheEndAreRefused) {
  TempDir root;
  auto ws = root.path() / "ws";
  stdfs::create_directories(ws);
  std::ofstream(ws / "a.txt") << "0123456789";
  std::ofstream(ws / "empty.txt");
  Kestrune app({.config_text = Json{{"workspace", ws.string()}}.dump()});
  auto p = previews_of(app);
  struct Case {
    const char* file;
    const char* range;
    int status;
    const char* content_range;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"a.txt", "bytes=2-4", 206, "bytes 2-4/10", "234"},
      {"a.txt", "bytes=7-", 206, "bytes 7-9/10", "789"},
      {"a.txt", "bytes=-3", 206, "bytes 7-9/10", "789"},
      {"a.txt", "bytes=5-999", 206, "bytes 5-9/10", "56789"},
      {"a.txt", "bytes=10-", 416, "bytes */10", ""},
      {"a.txt", "bytes=20-30", 416, "bytes */10", ""},
      {"empty.txt", "bytes=0-", 416, "bytes */0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.range);
    auto res = p.client->Get(p.prefix + encode_component((ws / c.file).string()), {{"Range", c.range}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(std::string(c.body).size()));
  }
  // The connection is still good for the next request.
  auto whole = p.client->Get(p.prefix + encode_component((ws / "a.txt").string()));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, "0123456789");
}

TEST(Assets, DocumentsThatCanRunScriptAreSandboxed) {
  TempDir root;
  auto ws = root.path() / "ws";
  stdfs::create_directories(ws);
  const std::vector<std::pair<const char*, bool>> files = {
      {"page.html", true}, {"page.HTM", true}, {"pic.svg", true}, {"data.xml", true},
      {"note.txt", false}, {"pic.png", false}, {"data.json", false},
  };
  for (const auto& [name, _] : files) std::ofstream(ws / name) << "<svg xmlns='http://www.w3.org/2000/svg'/>";
  Kestrune app({.config_text = Json{{"workspace", ws.string()}}.dump()});
  auto p = previews_of(app);
  for (const auto& [name, sandboxed] : files) {
    SCOPED_TRACE(name);
    auto res = p.client->Get(p.prefix + encode_component((ws / name).string()));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
              sandboxed ? "sandbox allow-scripts allow-popups allow-forms" : "");
  }
}

TEST(Assets, ANulInThePathServesNothing) {
  TempDir root;
  auto ws = root.path() / "ws";
  stdfs::create_directories(ws / "docs");
  std::ofstream(ws / "docs" / "a.txt") << "0123456789";
  Kestrune app({.config_text = Json{{"workspace", ws.string()}}.dump()});
  auto p = previews_of(app);
  const std::string file = (ws / "docs" / "a.txt").string();
  for (const std::string& path : {file + std::string(1, '\0') + ".png", file + std::string(1, '\0'),
                                  (ws / "docs").string() + std::string(1, '\0') + "/a.txt"}) {
    SCOPED_TRACE(encode_component(path));
    auto res = p.client->Get(p.prefix + encode_component(path));
    ASSERT_TRUE(res);
    EXPECT_TRUE(res->status == 404 || res->status == 400) << res->status;
    EXPECT_EQ(res->body.find("0123456789"), std::string::npos);
  }
  // The same file without the NUL is there to be had.
  EXPECT_EQ(p.client->Get(p.prefix + encode_component(file))->status, 200);
}

// A preview is asked for by the address the program gave the page (its `abs`), in the one form every
// name is shown in: each twin gets its own bytes, with the type read from its name without the white
// space it ends with, and a NUL written as an escape serves nothing.
TEST(Assets, PreviewsReadTheAddressTheProgramShows) {
  TempDir root;
  auto ws = root.path() / "ws";
  stdfs::create_directories(ws / "a");
  std::ofstream(ws / "notes.txt") << "без пробела";
  std::ofstream(ws / " notes.txt") << "с пробелом впереди";
  std::ofstream(ws / "twin.txt ") << "с пробелом в конце";
  std::ofstream(ws / "a" / "xFF.txt") << "не тот файл";
  std::ofstream(ws / "a\\xFF.txt") << "буквально";
  std::ofstream(ws / "back\\slash.txt") << "с чертой";
  std::ofstream(ws / "a\xFF.txt") << "байт FF";
  Kestrune app({.config_text = Json{{"workspace", ws.string()}}.dump()});
  auto p = previews_of(app);

  // address below the workspace, its text, its type
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"notes.txt", "без пробела", "text/plain"},
      {"\\x20notes.txt", "с пробелом впереди", "text/plain"},
      {"twin.txt\\x20", "с пробелом в конце", "text/plain"},
      {"a\\xFF.txt", "байт FF", "text/plain"},
      {"a\\xff.txt", "байт FF", "text/plain"},
      {"a\\\\xFF.txt", "буквально", "text/plain"},
      {"back\\\\slash.txt", "с чертой", "text/plain"},
      {"a/xFF.txt", "не тот файл", "text/plain"},
  };
  for (const auto& [address, text, type] : cases) {
    SCOPED_TRACE(address);
    auto res = p.client->Get(p.prefix + encode_component(ws.string() + "/" + address));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, text);
    EXPECT_EQ(res->get_header_value("Content-Type").rfind(type, 0), 0u)
        << res->get_header_value("Content-Type");
  }
  for (const std::string address : {"a\\x00.txt", "notes.txt\\x00"}) {
    SCOPED_TRACE(address);
    auto res = p.client->Get(p.prefix + encode_component(ws.string() + "/" + address));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
  }
}

// A preview of a file in the hidden folder, where the sandboxes keep the prepared copies, is served
// only for a plain file reached with no link at any part: a link there is refused even when it leads
// to a file the previews may show anyway, and a FIFO is refused without blocking. The user's own
// links keep their rule.
TEST(Assets, PreviewsBelowTheHiddenFolderPassNoLink) {
  TempDir root;
  const auto ws = root.path() / "ws", elsewhere = root.path() / "elsewhere";
  stdfs::create_directories(ws / "docs");
  std::ofstream(ws / "docs" / "a.txt") << "inside";
  stdfs::create_symlink("a.txt", ws / "docs" / "in-link");
  stdfs::create_directories(elsewhere / "out");
  std::ofstream(elsewhere / "out" / "plain.txt") << "elsewhere";
  std::ofstream(elsewhere / "secret.txt") << "elsewhere";
  Kestrune app({.config_text = Json{{"workspace", ws.string()}}.dump()});
  const std::string session = app.invoke("get_status").value["session"];
  const auto sandbox = ws / ".kestrune" / "sessions" / session, out = sandbox / "out";
  stdfs::create_directories(out);
  std::ofstream(out / "plain.txt") << "prepared";
  stdfs::create_symlink(ws / "docs" / "a.txt", out / "inner.txt");
  stdfs::create_symlink(elsewhere / "secret.txt", out / "leak.txt");
  stdfs::create_directory_symlink(ws / "docs", out / "sub");
  ASSERT_EQ(::mkfifo((out / "pipe.txt").c_str(), 0600), 0);
  auto p = previews_of(app);
  auto get = [&](const stdfs::path& file) {
    return p.client->Get(p.prefix + encode_component(file.string()));
  };

  const std::vector<std::pair<stdfs::path, int>> cases = {
      {out / "plain.txt", 200},       {ws / "docs" / "a.txt", 200},
      {ws / "docs" / "in-link", 200}, {out / "inner.txt", 404},
      {out / "leak.txt", 404},        {out / "sub" / "a.txt", 404},
      {out / "pipe.txt", 404},        {out, 404},
  };
  for (const auto& [file, status] : cases) {
    SCOPED_TRACE(file.string());
    auto res = get(file);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status);
    if (status == 200) EXPECT_NE(res->body, "elsewhere");
    if (status != 200) EXPECT_EQ(res->body, "");
  }
  // The session's sandbox itself a link: what lies where it leads is not served by the sandbox's path.
  stdfs::remove_all(sandbox);
  stdfs::create_directory_symlink(elsewhere, sandbox);
  auto res = get(out / "plain.txt");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST(Assets, ScopeFollowsTheConfiguration) {
  TempDir root;
  auto ws = root.path() / "ws", p1 = root.path() / "p1";
  stdfs::create_directories(ws);
  stdfs::create_directories(p1);
  std::ofstream(p1 / "x.txt") << "x";
  Json cfg = {{"workspace", ws.string()}, {"project_folders", {{{"id", "p1"}, {"path", p1.string()}}}}};
  Kestrune app({.config_text = cfg.dump()});
  std::string base = Json::parse(app.client().Get("/bootstrap", app.auth())->body)["asset_base"];
  std::smatch m;
  ASSERT_TRUE(std::regex_match(base, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/[0-9a-f]{64}/))")));
  httplib::Client assets("127.0.0.1", std::stoi(m[1]));
  std::string url = std::string(m[2]) + encode_component((p1 / "x.txt").string());
  EXPECT_EQ(assets.Get(url)->status, 200);
  // Disconnecting the folder takes it out of the scope at once.
  cfg["project_folders"] = Json::array();
  ASSERT_TRUE(app.invoke("save_config", {{"config", cfg}}).ok);
  EXPECT_EQ(assets.Get(url)->status, 404);
}

}  // namespace
}  // namespace kestrune::e2e
