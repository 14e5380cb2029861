// The platform client of the media tool against a loopback fake of the platform API: request shape,
// the one error text of a failed exchange, where the credential goes, which addresses a download may
// take, the body caps, saving into the sandbox's media folder and reading source pictures.
#include "tools/media/platform_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fakes/chat_server.hpp"
#include "fakes/platform.hpp"
#include "platform/text.hpp"
#include "session/hidden_folder.hpp"
#include "session/review.hpp"
#include "test_support.hpp"

namespace kestrune::tools::media {
namespace {

using json::Json;
using kestrune::testing::ScopedEnv;
using kestrune::testing::slurp;
using kestrune::testing::spit;
using kestrune::testing::TempDir;
namespace stdfs = std::filesystem;

// Turns a Result into one string, the value or the error prefixed "ОШИБКА: ", so that success and
// failure can be compared with a single EXPECT_EQ.
std::string answer(const Result<std::string>& r) {
  return r ? *r : "ОШИБКА: " + r.error();
}

// Fixture with a loopback fake of the platform, an environment setting that points the client at
// it for the test's lifetime, and a canonical workspace in a temporary folder with session "s1".
class PlatformClient : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(tmp.path() / "ws");
    workspace.root = stdfs::canonical(tmp.path() / "ws");
  }
  // The session's sandbox output folder, which does not exist until something is saved; media
  // files go into its "media" subfolder.
  stdfs::path out() const { return session::sandbox_out_dir(workspace); }
  stdfs::path media_dir() const { return out() / "media"; }

  fakes::ChatServer platform;
  // Declared after platform on purpose: members are built in declaration order, and this one reads
  // platform.base_url() while being built.
  ScopedEnv base{"KESTRUNE_PLATFORM_URL", platform.base_url()};
  TempDir tmp;
  // Root left empty here and set in SetUp, no connected projects, session id "s1".
  session::WorkspaceContext workspace{"", {}, std::string("s1")};
};

// The extension is taken after the last dot once the query and fragment are dropped, and must be 2
// to 4 ASCII letters or digits, returned in lower case; "jpeg2000", "b_c", "p", "%2F" and Cyrillic
// fall back to the given default.
TEST(UrlExtension, TakesTwoToFourLettersOrDigitsAfterTheLastDot) {
  struct Case {
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      {"https://cdn.example/a/b.JPEG?x=1#y", "jpeg"},
      {"https://cdn.example/clip.mp4", "mp4"},
      {"https://cdn.example/x.tar.gz", "gz"},
      {"https://cdn.example/photo.jpeg2000", "png"},
      {"https://cdn.example/a.b_c", "png"},
      {"https://cdn.example/noext", "png"},  // the host's last dot leaves a slash behind it
      {"https://cdn.example.com", "com"},    // only a host: its last label counts
      {"https://cdn.example/a.png#frag.x", "png"},
      {"https://cdn.example/a.p", "png"},
      {"https://cdn.example/a.%2F", "png"},
      {"https://cdn.example/a.мп4", "png"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_extension(c.url, "png"), c.expected) << c.url;
  // The fallback is whatever the caller passes, not a fixed "png".
  EXPECT_EQ(url_extension("https://cdn.example/a.b_c", "mp4"), "mp4");
}

// The path is appended to the base that ends in /v1; the request carries "Bearer <token>", a JSON
// content type, and a compact body whose keys come out in sorted order.
TEST_F(PlatformClient, PostCarriesTheCredentialAndCompactJson) {
  platform.push("POST", "/v1/images/generations", fakes::json_reply({{"ok", true}}));
  auto reply =
      ulvo_post_json("tok-1", "/images/generations", Json{{"prompt", "кот"}, {"model", "m"}, {"n", 1}},
                     std::chrono::seconds(5), 1000);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->head.status, 200);
  EXPECT_EQ(reply->body, R"({"ok":true})");
  auto seen = platform.requests_to("/v1/images/generations");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"model":"m","n":1,"prompt":"кот"})");
}

// The error text is the status, then the string code or else the type, then the message; with a
// message present an empty slot still leaves two spaces, and with no message, or a body that is
// not JSON or empty, nothing follows the last present part.
TEST_F(PlatformClient, AFailedExchangeGivesOneErrorText) {
  struct Case {
    const char* name;
    fakes::Reply reply;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"code and message", fakes::platform_error(402, "insufficient_funds", "мало денег"),
       "ULVO HTTP 402 insufficient_funds мало денег"},
      {"type when there is no code", fakes::error_reply(401, R"({"error":{"message":"m","type":"t"}})"),
       "ULVO HTTP 401 t m"},
      {"a numeric code hides the type",
       fakes::error_reply(401, R"({"error":{"message":"m","type":"t","code":7}})"), "ULVO HTTP 401  m"},
      {"message without a code", fakes::platform_error(400, "", "плохо"), "ULVO HTTP 400  плохо"},
      {"a body that is not JSON", fakes::error_reply(500, "<html>oops</html>", "text/html"), "ULVO HTTP 500"},
      {"no body", fakes::error_reply(503, ""), "ULVO HTTP 503"},
      {"code without a message", fakes::platform_error(429, "slow_down", ""), "ULVO HTTP 429 slow_down"},
  };
  for (const auto& c : cases) {
    // push queues one reply, so each case's single GET receives its own error.
    platform.push("GET", "/v1/images/models", c.reply);
    auto r = ulvo_get_json("tok", "/images/models");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
  }
}

// Nothing listens on loopback port 1, so the connection fails; the error is the full request
// address followed by the HTTP client's own non-empty description.
TEST(PlatformClientNoServer, NoAnswerGivesTheClientsDescriptionWithTheAddress) {
  ScopedEnv base{"KESTRUNE_PLATFORM_URL", "http://127.0.0.1:1/v1"};
  auto r = ulvo_get_json("tok", "/images/models");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("http://127.0.0.1:1/v1/images/models: ")) << r.error();
  EXPECT_GT(r.error().size(), std::string("http://127.0.0.1:1/v1/images/models: ").size());
}

// A body labelled JSON that does not parse fails with the JSON reader's text after "Failed to read
// JSON: ".
TEST_F(PlatformClient, AReplyThatIsNotJsonFailsWithTheReadersText) {
  platform.push("GET", "/v1/videos/j1", fakes::bytes_reply("not json", "application/json"));
  auto r = ulvo_get_json("tok", "/videos/j1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to read JSON: ")) << r.error();
}

// The credential stays with the platform's address: a redirect to another port or host name drops it.
TEST_F(PlatformClient, ARedirectElsewhereDropsTheCredential) {
  fakes::ChatServer elsewhere;
  elsewhere.set_default("GET", "/v1/moved", fakes::json_reply({{"data", Json::array()}}));
  // The platform serves the moved path as well, for the redirect that stays on the same address.
  platform.set_default("GET", "/v1/moved", fakes::json_reply({{"data", Json::array()}}));
  struct Case {
    const char* name;
    std::string location;
    fakes::ChatServer* target;
    std::optional<std::string> authorization;
  };
  // Each case redirects the first request with 302; the Authorization header reaches the new
  // address only when it is the platform's own host and port.
  const std::vector<Case> cases = {
      {"same address keeps it", platform.url() + "/v1/moved", &platform, "Bearer tok"},
      {"another port", elsewhere.url() + "/v1/moved", &elsewhere, std::nullopt},
      {"another host name", "http://localhost:" + std::to_string(elsewhere.port()) + "/v1/moved", &elsewhere,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.clear_requests();
    elsewhere.clear_requests();
    platform.push("GET", "/v1/images/models", fakes::redirect_reply(302, c.location));
    auto r = media_models("tok", "image");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "[]");
    auto seen = c.target->requests_to("/v1/moved");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Authorization"), c.authorization);
    // The first request, before the redirect, always carries the credential.
    EXPECT_EQ(platform.requests_to("/v1/images/models").at(0).header("Authorization"), "Bearer tok");
  }
}

// A download is allowed over https, or over http only while the platform base itself is http;
// every other scheme, a bare path, a missing scheme and the empty string give kBadResultAddress.
TEST_F(PlatformClient, DownloadsTakeOnlyHttpsOrTheLoopbackPlatformsHttp) {
  platform.set_default("GET", "/files/a.png", fakes::bytes_reply("PNG!", "image/png"));
  const std::string local = platform.url() + "/files/a.png";
  {
    // The platform base is http here (a loopback fake): http downloads are allowed.
    auto r = ulvo_download(local);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "PNG!");
    // Even on the platform's own address, a download carries no Authorization header.
    EXPECT_FALSE(platform.requests_to("/files/a.png").at(0).header("Authorization"));
  }
  const char* refused[] = {"file:///etc/passwd",
                           "ftp://127.0.0.1/a.png",
                           "data:image/png;base64,AAAA",
                           "gopher://x",
                           "/etc/passwd",
                           "127.0.0.1:1/a.png",
                           ""};
  for (const char* url : refused) {
    auto r = ulvo_download(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), kBadResultAddress) << url;
  }
  {
    // With a real https base, plain http is refused before anything is sent.
    ScopedEnv https{"KESTRUNE_PLATFORM_URL", "https://api.example.invalid/v1"};
    platform.clear_requests();
    auto r = ulvo_download(local);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kBadResultAddress);
    // The refusal comes before any request is sent, so the fake records nothing.
    EXPECT_TRUE(platform.requests().empty());
    // The scheme is compared without regard to case.
    EXPECT_TRUE(result_address_allowed("HTTPS://cdn.example/a.png"));
    EXPECT_FALSE(result_address_allowed("http://cdn.example/a.png"));
  }
}

// A body of exactly the cap is returned in full, while one byte over fails as a whole rather than
// returning the first 1000 bytes; the default cap of 524,288,000 bytes is 500 × 1024 × 1024.
TEST_F(PlatformClient, ADownloadPastItsCapFailsInsteadOfBeingCut) {
  platform.push("GET", "/files/exact", fakes::bytes_reply(std::string(1000, 'x')).cut(100));
  platform.push("GET", "/files/over", fakes::bytes_reply(std::string(1001, 'x')).cut(100));
  auto exact = ulvo_download(platform.url() + "/files/exact", 1000);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), 1000u);
  auto over = ulvo_download(platform.url() + "/files/over", 1000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "ответ ULVO больше 1000 байт: загрузка прервана, ничего не сохранено");
  EXPECT_EQ(kDownloadCap, 524'288'000u);
}

// An address counts only if it starts with the whole base and the base is followed by the end, "/"
// or "?"; a shorter prefix, "evil" glued onto "/v1", or "localhost" in place of the base's host
// all fail.
TEST_F(PlatformClient, OnlyAddressesBelowTheBaseCountAsThePlatforms) {
  const std::string base = platform.base_url();
  const std::string port = std::to_string(platform.port());
  EXPECT_TRUE(on_platform_address(base + "/videos/j1/content"));
  EXPECT_TRUE(on_platform_address(base));
  EXPECT_TRUE(on_platform_address(base + "?x=1"));
  EXPECT_FALSE(on_platform_address(base.substr(0, base.size() - 1)));  // shorter than the base
  EXPECT_FALSE(on_platform_address(base + "evil/x"));
  EXPECT_FALSE(on_platform_address("http://localhost:" + port + "/v1/videos/j1/content"));
  {
    // A base without a path: another port or a user-info trick must not match by its text alone.
    ScopedEnv bare{"KESTRUNE_PLATFORM_URL", "http://127.0.0.1:80"};
    EXPECT_FALSE(on_platform_address("http://127.0.0.1:8080/x"));
    EXPECT_FALSE(on_platform_address("http://127.0.0.1:80@evil.example/x"));
    EXPECT_TRUE(on_platform_address("http://127.0.0.1:80/x"));
  }
}

// Names are media/<stamp>.<ext>; a clash adds -2, then -3, and the missing sandbox and media
// folders are created on the first save.
TEST_F(PlatformClient, SavedFilesGetTheTimeAndANumberOnAClash) {
  ASSERT_FALSE(stdfs::exists(out()));  // the sandbox does not exist yet
  std::vector<std::string> names;
  for (const char* bytes : {"a", "b", "c"}) {
    auto r = save_media_file_stamped(workspace, "20250102-030405", "png", bytes);
    ASSERT_TRUE(r) << r.error();
    names.push_back(*r);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"media/20250102-030405.png", "media/20250102-030405-2.png",
                                             "media/20250102-030405-3.png"}));
  EXPECT_EQ(slurp(out() / names[1]), "b");
  // Another extension does not clash.
  EXPECT_EQ(answer(save_media_file_stamped(workspace, "20250102-030405", "mp3", "d")),
            "media/20250102-030405.mp3");
  // The review offers them like any prepared file.
  std::vector<std::string> listed;
  // The review lists the saved files by their paths relative to the sandbox output folder.
  for (const auto& item : session::collect_review_items(workspace)) listed.push_back(item.rel);
  // Sorted so the comparison does not depend on the order of the listing.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"media/20250102-030405-2.png", "media/20250102-030405-3.png",
                                              "media/20250102-030405.mp3", "media/20250102-030405.png"}));
}

// save_media_file stamps the name with the current local time, so only its shape is checked:
// "media/" fills indexes 0 to 5, digits sit at 6 to 13 and 15 to 20, with "-" at 14.
TEST_F(PlatformClient, TheNameIsTheTimeInTheLocalPattern) {
  auto r = save_media_file(workspace, "wav", "x");
  ASSERT_TRUE(r) << r.error();
  // media/YYYYMMDD-HHMMSS.wav
  ASSERT_EQ(r->size(), std::string("media/20250102-030405.wav").size()) << *r;
  for (std::size_t i : {6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 15u, 16u, 17u, 18u, 19u, 20u})
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>((*r)[i]))) << *r;
  EXPECT_EQ((*r)[14], '-');
}

TEST_F(PlatformClient, NeitherALinkInTheSandboxNorAnExtensionSteersTheFile) {
  // A script may leave links in the sandbox: a link named media, or a dangling link at the first name.
  stdfs::path outside = tmp.path() / "outside";
  stdfs::create_directories(outside);
  stdfs::create_directories(out());
  // With media itself a link to an outside folder, the save fails and nothing is written through
  // the link.
  stdfs::create_directory_symlink(outside, media_dir());
  auto r = save_media_file_stamped(workspace, "20250102-030405", "png", "x");
  EXPECT_FALSE(r);
  EXPECT_TRUE(stdfs::is_empty(outside));

  stdfs::remove(media_dir());
  stdfs::create_directories(media_dir());
  // A dangling link at the first name is not followed: the name counts as taken, the file becomes
  // -2, and the link's target is never created.
  stdfs::create_symlink(outside / "victim.png", media_dir() / "20250102-030405.png");
  auto second = save_media_file_stamped(workspace, "20250102-030405", "png", "x");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, "media/20250102-030405-2.png");
  EXPECT_FALSE(stdfs::exists(outside / "victim.png"));

  // Refused: separators, a leading dot, the empty string, one letter, seven letters and capitals.
  for (const char* bad : {"../x", "p/ng", "", "a", "toolong", "PNG", ".png"}) {
    auto refused = save_media_file_stamped(workspace, "20250102-030405", bad, "x");
    EXPECT_FALSE(refused) << bad;
  }
}

// The MIME type comes from the extension regardless of case: JPG gives jpeg and webp stays webp,
// while gif and a name with no extension get image/png; a missing file and ".." fail with the path
// rules' texts.
TEST_F(PlatformClient, SourcePicturesBecomeDataUrlsByTheirExtension) {
  spit(workspace.root / "photo.JPG", "jpg-bytes");
  spit(workspace.root / "scan.gif", "g");
  spit(workspace.root / "noext", "n");
  spit(workspace.root / "x.webp", "w");
  EXPECT_EQ(answer(load_source_image(workspace, "photo.JPG")),
            "data:image/jpeg;base64," + fakes::base64("jpg-bytes"));
  EXPECT_EQ(answer(load_source_image(workspace, "scan.gif")), "data:image/png;base64,Zw==");
  EXPECT_EQ(answer(load_source_image(workspace, "noext")), "data:image/png;base64,bg==");
  EXPECT_EQ(answer(load_source_image(workspace, "x.webp")), "data:image/webp;base64,dw==");
  EXPECT_EQ(answer(load_source_image(workspace, "missing.png")), "ОШИБКА: нет файла missing.png");
  EXPECT_EQ(answer(load_source_image(workspace, "../x.png")), "ОШИБКА: `..` запрещён: ../x.png");
  // The session's prepared copy wins.
  stdfs::create_directories(out());
  spit(out() / "photo.JPG", "new");
  EXPECT_EQ(answer(load_source_image(workspace, "photo.JPG")),
            "data:image/jpeg;base64," + fakes::base64("new"));
  // A link or a FIFO in the copy's place is neither followed nor opened, and the workspace file is not
  // shown in its stead: the place is refused.
  spit(tmp.path() / "secret.png", "secret");
  spit(workspace.root / "pic.png", "pic");
  spit(workspace.root / "pipe.png", "pipe");
  stdfs::create_symlink(tmp.path() / "secret.png", out() / "pic.png");
  ASSERT_EQ(::mkfifo((out() / "pipe.png").c_str(), 0600), 0);
  // The link and the FIFO both give the hidden_folder_error text for ELOOP at the copy's place.
  for (const char* name : {"pic.png", "pipe.png"}) {
    EXPECT_EQ(answer(load_source_image(workspace, name)),
              std::string("ОШИБКА: ") + session::hidden_folder_error(out() / name, ELOOP));
  }
}

// Exactly the cap is accepted, giving the prefix plus 4 base64 characters per started 3 bytes (10
// bytes would give (10+2)/3*4 = 16); one byte more is refused.
TEST_F(PlatformClient, ASourcePictureIsMeasuredBeforeItIsRead) {
  const std::size_t cap = kSourceImageCap;
  spit(workspace.root / "exact.png", std::string(cap, 'x'));
  spit(workspace.root / "over.png", std::string(cap + 1, 'x'));
  auto exact = load_source_image(workspace, "exact.png");
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), std::string("data:image/png;base64,").size() + (cap + 2) / 3 * 4);
  EXPECT_EQ(answer(load_source_image(workspace, "over.png")), "ОШИБКА: картинка больше 10 МБ");
  // A sparse file of 64 GiB: reading it first would take minutes and all memory; it is refused at once.
  {
    int fd = ::open((workspace.root / "huge.png").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate sets a size of off_t(64) << 30, which is 64 GiB, without writing any data, so only
    // a check of the size can refuse the file quickly.
    ASSERT_EQ(::ftruncate(fd, off_t(64) << 30), 0);
    ::close(fd);
  }
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(answer(load_source_image(workspace, "huge.png")), "ОШИБКА: картинка больше 10 МБ");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// Each entry keeps only its known keys, in sorted order: here "secret" is dropped and a null
// "voices" kept, entries that are not objects become {}, and a missing or non-array "data" gives
// [].
TEST_F(PlatformClient, ModelListsKeepTheirKnownKeysAndAreCut) {
  Json entry = {{"id", "z-image-turbo"}, {"label", "Z"}, {"sizes", {"1024x1024"}}, {"price_rub", 1.5},
                {"secret", "x"},         {"max_n", 4},   {"voices", nullptr},      {"durations", {5, 10}}};
  platform.set_default("GET", "/v1/images/models", fakes::json_reply({{"data", {entry, 5, "s"}}}));
  platform.set_default("GET", "/v1/audio/models", fakes::json_reply({{"data", {{"id", "a"}}}}));
  platform.set_default("GET", "/v1/videos/models", fakes::json_reply({{"object", "list"}}));
  EXPECT_EQ(answer(media_models("tok", "image")),
            R"([{"durations":[5,10],"id":"z-image-turbo","label":"Z","max_n":4,"price_rub":1.5,)"
            R"("sizes":["1024x1024"],"voices":null},{},{}])");
  EXPECT_EQ(answer(media_models("tok", "speech")), "[]");  // `data` not an array
  EXPECT_EQ(answer(media_models("tok", "video")), "[]");   // no `data`
  // The kind is matched with case: "Speech" is not "speech" and is answered from the image models,
  // which the single request to audio models confirms.
  EXPECT_EQ(answer(media_models("tok", "Speech")), answer(media_models("tok", "image")));
  EXPECT_EQ(platform.requests_to("/v1/audio/models").size(), 1u);
  EXPECT_EQ(platform.requests_to("/v1/videos/models").size(), 1u);

  // Cut at 20,000 characters (Cyrillic letters count one each) with "…".
  Json many = Json::array();
  for (int i = 0; i < 400; ++i)
    many.push_back({{"id", std::string(30, 'a')}, {"label", "Ярлык модели номер"}});
  platform.set_default("GET", "/v1/images/models", fakes::json_reply({{"data", many}}));
  std::string cut = answer(media_models("tok", "image"));
  EXPECT_EQ(text::scalar_count(cut), 20001u);
  EXPECT_TRUE(cut.ends_with("…"));
  EXPECT_TRUE(cut.starts_with(R"([{"id":"aaaa)"));
}

// ulvo_billed_rub decides whenever it is present, even as null; only when it is absent is
// ulvo_reserved_rub used; a number or a numeric string prints, while a boolean or a reply that is
// not an object gives "".
TEST(PlatformNotes, BillingAndSize) {
  struct Case {
    Json reply;
    const char* expected;
  };
  const Case cases[] = {
      {{{"ulvo_billed_rub", nullptr}, {"ulvo_reserved_rub", 12}}, ""},
      {{{"ulvo_billed_rub", 12.5}}, ", списано 12.5 ₽"},
      {{{"ulvo_billed_rub", "3"}}, ", списано 3 ₽"},
      {{{"ulvo_reserved_rub", 12}}, ", списано 12 ₽"},
      {{{"ulvo_billed_rub", true}}, ""},
      {Json::object(), ""},
      {Json::array(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(billing_fields(c.reply), c.expected) << c.reply.dump();
  // size_note wraps a given size and passes nullopt through.
  EXPECT_EQ(size_note(std::string("1024x1024")), ", размер 1024x1024");
  EXPECT_EQ(size_note(std::nullopt), std::nullopt);
  // The error value is written as JSON text, quotes escaped; a null pointer gives nullopt.
  Json s = "a\"b";
  EXPECT_EQ(format_media_error(&s), R"("a\"b")");
  EXPECT_EQ(format_media_error(nullptr), std::nullopt);
}

// Encoding uses the standard alphabet with padding and no line breaks; decoding rejects "=" before
// the end and characters outside the alphabet, naming the byte value and offset, and rejects a
// length that is not a multiple of 4, while the empty string decodes to empty.
TEST(PlatformBase64, StrictDecodingAndPlainEncoding) {
  EXPECT_EQ(encode_base64(std::string("\x00\xff\x10", 3)), "AP8Q");
  EXPECT_EQ(encode_base64("ab"), "YWI=");
  EXPECT_EQ(encode_base64(std::string(100, 'x')).find('\n'), std::string::npos);
  EXPECT_EQ(answer(decode_base64("YWI=")), "ab");
  EXPECT_EQ(answer(decode_base64("")), "");
  EXPECT_EQ(answer(decode_base64("YW=I")), "ОШИБКА: Invalid symbol 61, offset 2.");
  EXPECT_EQ(answer(decode_base64("YW-I")), "ОШИБКА: Invalid symbol 45, offset 2.");
  EXPECT_EQ(answer(decode_base64("YWI")), "ОШИБКА: Invalid input length.");
}

}  // namespace
}  // namespace kestrune::tools::media
