// The Python environment: the real archive built beside the program, unpacked by the real binary,
// and the interpreter detection that follows every set-up.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "e2e/harness.hpp"

namespace kestrune::e2e {
namespace {

constexpr const char* kUnpacking = "Kestrune ещё не готов: распаковывается Python";

stdfs::path built_dir() {
  return stdfs::path(KESTRUNE_BINARY).parent_path();
}

std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(0, 1);
  return s;
}

bool running(const Json& status) {
  const Json& s = status["py_setup"];
  return s.is_object() && s.value("state", "") == "running";
}

class PythonEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(resources());
    stdfs::create_directories(data());
    for (const char* name : {"pyenv.tar.gz", "pyenv.id", "pyenv.freeze"}) {
      ASSERT_TRUE(stdfs::exists(built_dir() / name)) << "build the pyenv target first";
      stdfs::copy_file(built_dir() / name, resources() / name);
    }
  }

  stdfs::path resources() const { return root_.path() / "resources"; }
  stdfs::path data() const { return root_.path() / "data"; }
  stdfs::path base() const { return data() / "kestrune"; }
  stdfs::path env() const { return base() / "py"; }

  // The same data folder and resources at every start, so starts see each other's work.
  LaunchOptions options(std::map<std::string, std::string> extra = {}) const {
    LaunchOptions o;
    o.wait_for_python = false;
    o.env = std::move(extra);
    o.env["KESTRUNE_RESOURCE_DIR"] = resources();
    o.env["XDG_DATA_HOME"] = data();
    return o;
  }

  // Waits until the set-up has ended and the detection has stored an interpreter.
  static Json wait_settled(Kestrune& app, int timeout_ms = 90000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    Json s;
    while (std::chrono::steady_clock::now() < deadline) {
      s = app.invoke("get_status").value;
      if (!running(s) && !s["python"]["source"].get<std::string>().empty()) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the set-up did not end: " << s.dump();
    return s;
  }

  // The records of the set-up log, each one's time stamp checked and taken off. A record's text may
  // span lines (pip's error output does); lines without a time stamp continue the record before.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::string text = read_text(base() / "py-install.log");
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "a record without its line end";
    static const std::regex stamped(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
    std::size_t start = 0;
    while (start < text.size()) {
      auto lf = text.find('\n', start);
      if (lf == std::string::npos) lf = text.size();
      std::string l = text.substr(start, lf - start);
      std::smatch m;
      if (std::regex_match(l, m, stamped)) {
        out.push_back(m[1]);
      } else {
        EXPECT_FALSE(out.empty()) << l;
        if (!out.empty()) out.back() += "\n" + l;
      }
      start = lf + 1;
    }
    return out;
  }

  std::string unpack_line() const {
    return "распаковка " + (resources() / "pyenv.tar.gz").string() + " → " + env().string();
  }

  // Installs the built archive once and stops the program.
  void install() {
    Kestrune app(options());
    Json s = wait_settled(app);
    ASSERT_EQ(s["python"]["source"], "bundled") << s.dump();
    ASSERT_TRUE(s["py_setup"].is_null()) << s.dump();
  }

  TempDir root_;
};

TEST_F(PythonEnv, FirstStartUnpacksWithProgressAndRefusesRunsMeanwhile) {
  // Slowed down, so that the unpacking can be seen under way.
  Kestrune app(options({{"KESTRUNE_TEST_UNPACK_DELAY_MS", "30"}}));
  EventStream events(app);
  ASSERT_TRUE(events.wait_ready());

  Json s;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    s = app.invoke("get_status").value;
  } while (!running(s) && std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(running(s)) << s.dump();
  EXPECT_EQ(s["py_setup"].size(), 2u);
  auto run = app.invoke("agent_run", {{"task", "hi"}, {"attachments", Json::array()}, {"mode", "agent"}});
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.error, kUnpacking);

  s = wait_settled(app);
  EXPECT_TRUE(s["py_setup"].is_null()) << s.dump();
  EXPECT_EQ(s["python"]["source"], "bundled");
  EXPECT_EQ(s["python"]["path"], (env() / "bin" / "python3").string());
  EXPECT_EQ(s["python"]["version"].get<std::string>().rfind("Python 3.", 0), 0u) << s.dump();

  // Every frame up to the detection's, which comes after the set-up has stored null, is in.
  ASSERT_TRUE(events.wait_event("status", [](const Json& f) {
    return f["py_setup"].is_null() && !f["python"]["source"].get<std::string>().empty();
  }));
  // The unpacking sends a snapshot at every fifth per cent it does not skip, carrying that per cent. A
  // snapshot sent for another reason meanwhile carries whatever per cent is current then: here only the
  // one the seeding of the built-in skills sends when it ends, since nobody acts. So the page hears
  // the unpacking under way in well-formed frames, in rising order, and at most one of them off the
  // fifths.
  std::vector<int> seen;
  std::set<int> fifths;
  int off_fifths = 0;
  for (const auto& f : events.wait_frames(0, 0)) {
    if (f.event != "status") continue;
    Json setup = Json::parse(f.data)["py_setup"];
    if (!setup.is_object()) continue;
    EXPECT_EQ(setup.dump().rfind("{\"pct\":", 0), 0u) << setup.dump();
    EXPECT_EQ(setup.size(), 2u) << setup.dump();
    EXPECT_EQ(setup["state"], "running");
    int pct = setup["pct"];
    EXPECT_GE(pct, 1);
    EXPECT_LE(pct, 100);
    if (pct % 5 == 0) {
      fifths.insert(pct);
    } else {
      ++off_fifths;
    }
    if (!seen.empty()) {
      EXPECT_GE(pct, seen.back());
    }
    seen.push_back(pct);
  }
  EXPECT_LE(off_fifths, 1) << ::testing::PrintToString(seen);
  EXPECT_GE(fifths.size(), 3u) << ::testing::PrintToString(seen);

  EXPECT_EQ(read_text(env() / ".pyenv-id"), trimmed(read_text(resources() / "pyenv.id")));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{unpack_line(), "готово"}));
  EXPECT_FALSE(stdfs::exists(base() / "py.new"));
  EXPECT_FALSE(stdfs::exists(base() / "py.old"));
  // conda-unpack pointed the scripts at the folder the environment now lives in.
  std::string pip = read_text(env() / "bin" / "pip");
  EXPECT_EQ(pip.substr(0, pip.find('\n')), "#!" + (env() / "bin" / "python3").string());
  app.terminate();

  // The same archive again: nothing is touched.
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(env().c_str(), &before), 0);
  std::string log_before = read_text(base() / "py-install.log");
  Kestrune again(options());
  s = wait_settled(again);
  EXPECT_EQ(s["python"]["source"], "bundled");
  EXPECT_TRUE(s["py_setup"].is_null());
  ASSERT_EQ(::stat(env().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(read_text(base() / "py-install.log"), log_before);
}

TEST_F(PythonEnv, ChangeDuringTheUnpackingRunsTheSetUpAgainAfterIt) {
  Kestrune app(options({{"KESTRUNE_TEST_UNPACK_DELAY_MS", "20"}}));
  Json s;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    s = app.invoke("get_status").value;
  } while (!running(s) && std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(running(s)) << s.dump();

  Json config = s["config"];
  stdfs::create_directories(root_.path() / "work");
  config["workspace"] = (root_.path() / "work").string();
  config["python_path"] = "/usr/bin/python3";
  auto saved = app.invoke("save_config", {{"config", config}});
  ASSERT_TRUE(saved.ok) << saved.error;

  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((running(s) || s["python"]["source"] != "custom") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s = app.invoke("get_status").value;
  }
  EXPECT_EQ(s["python"]["source"], "custom") << s.dump();
  EXPECT_TRUE(s["py_setup"].is_null()) << s.dump();
  // One unpacking, undisturbed; the second set-up found the archive installed.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{unpack_line(), "готово"}));
  EXPECT_EQ(read_text(env() / ".pyenv-id"), trimmed(read_text(resources() / "pyenv.id")));
}

TEST_F(PythonEnv, NewArchiveReplacesTheEnvironment) {
  install();
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(env().c_str(), &before), 0);
  // Surrounding blanks and the line end do not count.
  write_text(resources() / "pyenv.id", "  next-build\n");

  Kestrune app(options());
  Json s = wait_settled(app);
  EXPECT_TRUE(s["py_setup"].is_null()) << s.dump();
  EXPECT_EQ(s["python"]["source"], "bundled");
  ASSERT_EQ(::stat(env().c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(read_text(env() / ".pyenv-id"), "next-build");
  // The old environment held only what the archive ships: nothing to carry over, py.old removed.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{unpack_line(), "готово", unpack_line(), "готово"}));
  EXPECT_FALSE(stdfs::exists(base() / "py.old"));
  EXPECT_FALSE(stdfs::exists(base() / "user-packages.txt"));
}

// The environment sees Debian's packages too. One installed on the machine after the build is
// missing from the shipped list, and still it is the system's, not a package the user added.
TEST_F(PythonEnv, SystemPackageMissingFromTheShippedListIsNotCarriedOver) {
  install();
  std::string shipped = read_text(resources() / "pyenv.freeze");
  auto first_end = shipped.find('\n');
  ASSERT_NE(first_end, std::string::npos) << "the build's environment lists no system package";
  write_text(resources() / "pyenv.freeze", shipped.substr(first_end + 1));
  write_text(resources() / "pyenv.id", "next-build");

  Kestrune app(options());
  Json s = wait_settled(app);
  EXPECT_TRUE(s["py_setup"].is_null()) << s.dump();
  EXPECT_EQ(log_lines(), (std::vector<std::string>{unpack_line(), "готово", unpack_line(), "готово"}));
  EXPECT_FALSE(stdfs::exists(base() / "user-packages.txt"));
  EXPECT_FALSE(stdfs::exists(base() / "py.old"));
}

TEST_F(PythonEnv, BrokenArchiveKeepsThePreviousEnvironment) {
  install();
  std::string id = read_text(env() / ".pyenv-id");
  stdfs::resize_file(resources() / "pyenv.tar.gz", stdfs::file_size(resources() / "pyenv.tar.gz") / 2);
  write_text(resources() / "pyenv.id", "broken-build");

  Kestrune app(options());
  Json s = wait_settled(app);
  ASSERT_TRUE(s["py_setup"].is_object()) << s.dump();
  EXPECT_EQ(s["py_setup"]["state"], "error");
  std::string message = s["py_setup"]["message"];
  EXPECT_EQ(message.rfind("ошибка распаковки: ", 0), 0u) << message;
  EXPECT_GT(message.size(), std::string("ошибка распаковки: ").size());
  EXPECT_EQ(s["py_setup"].size(), 2u);

  // The environment that worked is back in place and still found.
  EXPECT_EQ(s["python"]["source"], "bundled");
  EXPECT_EQ(s["python"]["path"], (env() / "bin" / "python3").string());
  EXPECT_EQ(read_text(env() / ".pyenv-id"), id);
  EXPECT_FALSE(stdfs::exists(base() / "py.new"));
  EXPECT_FALSE(stdfs::exists(base() / "py.old"));
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[2], unpack_line());
  EXPECT_EQ(lines[3], message);
}

TEST_F(PythonEnv, UserPackageThatCannotBeInstalledKeepsTheOldEnvironment) {
  install();
  // A package the user added after the unpacking, as pip records it.
  auto site = *stdfs::directory_iterator(env() / "lib");
  auto info = site.path() / "site-packages" / "kestrune_probe-1.0.dist-info";
  write_text(info / "METADATA", "Metadata-Version: 2.1\nName: kestrune-probe\nVersion: 1.0\n");
  write_text(info / "INSTALLER", "pip\n");
  write_text(resources() / "pyenv.id", "next-build");

  // No package index on this machine: pip's index is a closed port on loopback.
  std::string index = "http://127.0.0.1:" + std::to_string(free_port()) + "/simple";
  Kestrune app(
      options({{"PIP_INDEX_URL", index}, {"PIP_CONFIG_FILE", "/dev/null"}, {"PIP_NO_CACHE_DIR", "1"}}));
  Json s = wait_settled(app);
  EXPECT_TRUE(s["py_setup"].is_null()) << s.dump();
  EXPECT_EQ(s["python"]["source"], "bundled");

  EXPECT_EQ(read_text(base() / "user-packages.txt"), "kestrune-probe==1.0\n");
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[2], "пользовательских пакетов к переносу: 1");
  EXPECT_EQ(lines[3], unpack_line());
  EXPECT_EQ(lines[4], "перенос пользовательских pip-пакетов…");
  const std::string failed =
      "перенос пакетов не удался (код 1); старое окружение сохранено в py.old, список в user-packages.txt: ";
  EXPECT_EQ(lines[5].rfind(failed, 0), 0u) << lines[5];
  EXPECT_GT(lines[5].size(), failed.size());
  EXPECT_EQ(lines[6], "готово");
  // The old environment, with the user's package, waits in py.old.
  EXPECT_TRUE(stdfs::exists(base() / "py.old" / info.lexically_relative(env()) / "METADATA"));
  EXPECT_FALSE(stdfs::exists(info));
  EXPECT_EQ(read_text(env() / ".pyenv-id"), "next-build");
}

// The user's package of the stop tests: installed by pip from a wheel made here, with no index.
class UserPackagesAcrossStops : public PythonEnv {
 protected:
  stdfs::path wheels() const { return root_.path() / "wheels"; }

  // A real wheel of kestrune-probe 1.0, for pip to install from a local folder.
  void make_wheel() {
    stdfs::create_directories(wheels());
    write_text(root_.path() / "make_wheel.py", R"(import base64, hashlib, sys, zipfile
files = {
    "kestrune_probe/__init__.py": b"VALUE = 42\n",
    "kestrune_probe-1.0.dist-info/METADATA": b"Metadata-Version: 2.1\nName: kestrune-probe\nVersion: 1.0\n",
    "kestrune_probe-1.0.dist-info/WHEEL": b"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
}
record = ""
for name, data in files.items():
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    record += f"{name},sha256={digest},{len(data)}\n"
record += "kestrune_probe-1.0.dist-info/RECORD,,\n"
with zipfile.ZipFile(sys.argv[1] + "/kestrune_probe-1.0-py3-none-any.whl", "w") as z:
    for name, data in files.items():
        z.writestr(name, data)
    z.writestr("kestrune_probe-1.0.dist-info/RECORD", record)
)");
    std::string cmd =
        "/usr/bin/python3 '" + (root_.path() / "make_wheel.py").string() + "' '" + wheels().string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // The installed archive with a package the user added by hand; the next start finds a new archive
  // build. Each case is a test of its own with its own folders, so nothing needs to be kept aside.
  void prepare() {
    make_wheel();
    install();
    auto site = *stdfs::directory_iterator(env() / "lib");
    auto info = site.path() / "site-packages" / "kestrune_probe-1.0.dist-info";
    write_text(info / "METADATA", "Metadata-Version: 2.1\nName: kestrune-probe\nVersion: 1.0\n");
    write_text(info / "INSTALLER", "pip\n");
    write_text(resources() / "pyenv.id", "next-build");
  }

  static std::map<std::string, std::string> pip_from(const std::string& links) {
    return {{"PIP_NO_INDEX", "1"},
            {"PIP_FIND_LINKS", links},
            {"PIP_CONFIG_FILE", "/dev/null"},
            {"PIP_NO_CACHE_DIR", "1"}};
  }

  static bool has_dist_info(const stdfs::path& folder) {
    if (!stdfs::is_directory(folder / "lib")) return false;
    auto site = *stdfs::directory_iterator(folder / "lib");
    return stdfs::exists(site.path() / "site-packages" / "kestrune_probe-1.0.dist-info" / "METADATA");
  }

  // Installed by pip from the wheel, not only the hand-made record.
  static bool installed_in(const stdfs::path& folder) {
    if (!has_dist_info(folder)) return false;
    auto site = *stdfs::directory_iterator(folder / "lib");
    return stdfs::exists(site.path() / "site-packages" / "kestrune_probe" / "__init__.py");
  }

  // Wherever the program stopped, the package survives: installed in py, or still in py.old together
  // with the list that names it.
  void expect_package_survives(const std::string& when) const {
    bool in_new = installed_in(env()) && read_text(env() / ".pyenv-id") == "next-build";
    bool kept = has_dist_info(base() / "py.old") &&
                read_text(base() / "py.old" / ".user-packages") == "kestrune-probe==1.0\n";
    bool still_in_py = has_dist_info(env()) && !stdfs::exists(base() / "py.old");
    EXPECT_TRUE(in_new || kept || still_in_py) << when;
  }

  // The start after the stop carries the package over and cleans up.
  void expect_carried_over(const std::string& when) {
    Kestrune app(options(pip_from(wheels())));
    Json s = wait_settled(app);
    EXPECT_TRUE(s["py_setup"].is_null()) << when << s.dump();
    EXPECT_EQ(s["python"]["source"], "bundled") << when;
    EXPECT_TRUE(installed_in(env())) << when;
    EXPECT_EQ(read_text(env() / ".pyenv-id"), "next-build") << when;
    EXPECT_FALSE(stdfs::exists(base() / "py.old")) << when;
    EXPECT_FALSE(stdfs::exists(base() / "py.new")) << when;
    EXPECT_EQ(read_text(base() / "user-packages.txt"), "kestrune-probe==1.0\n") << when;
  }

  // No pip process of this test's environment is left running.
  bool pip_running() const {
    std::string needle = (base() / "user-packages.txt").string();
    for (const auto& entry : stdfs::directory_iterator("/proc")) {
      std::string name = entry.path().filename();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      std::string cmdline = read_text(entry.path() / "cmdline");
      if (cmdline.find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

// One case per point where the program is killed, so that each start-and-kill cycle has its own
// time limit however slow the machine.
class UserPackagesKilledAt : public UserPackagesAcrossStops, public ::testing::WithParamInterface<const char*> {};

TEST_P(UserPackagesKilledAt, KeepsThePackageAndTheNextStartCarriesItOver) {
  const std::string point = GetParam();
  prepare();
  auto env_vars = pip_from(wheels());
  env_vars["KESTRUNE_TEST_SETUP_STOP"] = point;
  try {
    Kestrune app(options(env_vars));
    EXPECT_EQ(app.wait_exit(120000), 128 + SIGKILL) << point;
  } catch (const std::runtime_error&) {
    // Killed before it printed its address: stopped all the same.
  }
  expect_package_survives("stopped when " + point);
  expect_carried_over("after the stop when " + point);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, UserPackagesKilledAt,
                         ::testing::Values("recorded", "moved", "unpacked", "checked", "installed", "cleared"));

TEST_F(UserPackagesAcrossStops, QuitWhilePipInstallsKeepsThePackageAndTheNextStartCarriesItOver) {
  prepare();
  // pip's package source: a loopback port that accepts and never answers, so pip is seen at work.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string links = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/links/";

  int conn = -1;
  {
    Kestrune app(options(pip_from(links)));
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 120000), 1) << "pip never asked for the package";
    conn = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    // A normal quit while pip is installing.
    EXPECT_EQ(app.terminate(), 0);
  }
  // The pip left behind fails once its source goes away; wait for it to end.
  ::close(conn);
  ::close(listener);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pip_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(pip_running());

  expect_package_survives("quit during pip install");
  EXPECT_TRUE(has_dist_info(base() / "py.old"));
  expect_carried_over("after the quit");
}

TEST_F(PythonEnv, WithoutArchiveNothingIsWrittenAndTheSystemInterpreterIsFound) {
  stdfs::remove(resources() / "pyenv.tar.gz");
  Kestrune app(options());
  Json s = wait_settled(app);
  EXPECT_TRUE(s["py_setup"].is_null());
  EXPECT_EQ(s["python"]["source"], "system");
  std::string path = s["python"]["path"];
  EXPECT_TRUE(stdfs::is_regular_file(path)) << path;
  EXPECT_EQ(s["python"]["version"].get<std::string>().rfind("Python 3.", 0), 0u) << s.dump();
  EXPECT_FALSE(stdfs::exists(base()));
}

TEST_F(PythonEnv, ConfiguredInterpreterComesFirstAndAChangeDetectsAgain) {
  stdfs::remove(resources() / "pyenv.tar.gz");
  struct Case {
    const char* name;
    std::string python_path;
    const char* source;
  };
  const Case cases[] = {
      {"configured, blanks around", "  /usr/bin/python3\t", "custom"},
      {"a folder", "/usr/bin", "system"},
      {"a missing file", "/nonexistent/python3", "system"},
      {"a program that fails --version", "/bin/false", "system"},
  };
  for (const auto& c : cases) {
    LaunchOptions o = options();
    o.config_text = Json{{"python_path", c.python_path}}.dump();
    Kestrune app(o);
    Json s = wait_settled(app);
    EXPECT_EQ(s["python"]["source"], c.source) << c.name;
    if (std::string(c.source) == "custom") {
      EXPECT_EQ(s["python"]["path"], "/usr/bin/python3") << c.name;
    }
    EXPECT_EQ(s["python"]["version"].get<std::string>().rfind("Python 3.", 0), 0u) << c.name << s.dump();
  }

  // Saving another interpreter runs the detection again in the background.
  Kestrune app(options());
  Json s = wait_settled(app);
  ASSERT_EQ(s["python"]["source"], "system");
  Json config = s["config"];
  stdfs::create_directories(root_.path() / "work");
  config["workspace"] = (root_.path() / "work").string();
  config["python_path"] = "/usr/bin/python3";
  auto saved = app.invoke("save_config", {{"config", config}});
  ASSERT_TRUE(saved.ok) << saved.error;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (s["python"]["source"] != "custom" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s = app.invoke("get_status").value;
  }
  EXPECT_EQ(s["python"]["source"], "custom");
  EXPECT_EQ(s["python"]["path"], "/usr/bin/python3");
}

}  // namespace
}  // namespace kestrune::e2e
