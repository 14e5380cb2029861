#pragma once
// A recording xdg-open for the tests that open things: put first on the program's PATH, it notes each
// start (its arguments, whether it has a process group of its own and where its standard streams go)
// in a log file instead of opening anything.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::e2e {

struct Opened {
  std::vector<std::string> args;
  bool own_group = false;
  bool quiet_streams = false;  // stdin, stdout and stderr on /dev/null
};

class XdgOpenStub {
 public:
  explicit XdgOpenStub(const std::filesystem::path& dir)
      : dir_(dir / "stub-bin"), log_(dir / "xdg-open.log") {
    std::filesystem::create_directories(dir_);
    const auto script = dir_ / "xdg-open";
    // The stub looks at its streams before its own redirection changes them.
    std::ofstream(script, std::ios::binary | std::ios::trunc)
        << "#!/bin/sh\n"
           "pgrp=$(cut -d' ' -f5 /proc/$$/stat)\n"
           "fds=\"$(readlink /proc/$$/fd/0)$(readlink /proc/$$/fd/1)$(readlink /proc/$$/fd/2)\"\n"
           "if [ \"$pgrp\" = \"$$\" ]; then grp=own; else grp=shared; fi\n"
           // The whole record goes out in one write that ends with its own end line, so a reader
           // never takes a record whose arguments are still being written for a finished one.
           "rec=\"open $# $grp $fds\"\n"
           "for a in \"$@\"; do rec=\"$rec\narg $a\"; done\n"
           "printf '%s\\nend\\n' \"$rec\" >> '"
        << log_.string() << "'\n";
    ::chmod(script.c_str(), 0755);
  }

  // PATH for the program: the stub first.
  std::string path_env() const { return dir_.string() + ":" + std::getenv("PATH"); }
  const std::filesystem::path& log() const { return log_; }

  // Waits (up to a minute, for a loaded machine) until `n` starts are recorded; gives all finished
  // records so far.
  std::vector<Opened> opened(std::size_t n) const {
    std::vector<Opened> out;
    for (int i = 0; i < 1200; ++i) {
      out = parse();
      if (out.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return out;
  }

  // Every record once no start of the stub is running any more (up to a minute). The program starts
  // it before it answers the command that opens something, so after the answers every start the
  // commands made has run to its end here: what is not recorded then was never started.
  std::vector<Opened> settled() const {
    for (int i = 0; i < 1200 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return parse();
  }

 private:
  // Whether a process runs the stub: the shell that runs it names the script in its command line (an
  // ended one that is not yet reaped has none).
  bool running() const {
    const std::string script = (dir_ / "xdg-open").string();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "cmdline", std::ios::binary);
      std::string cmdline((std::istreambuf_iterator<char>(in)), {});
      if (cmdline.find(script + '\0') != std::string::npos) return true;
    }
    return false;
  }

  std::vector<Opened> parse() const {
    std::vector<Opened> out;
    std::ifstream in(log_, std::ios::binary);
    std::string line;
    Opened o;
    bool open = false;
    while (std::getline(in, line)) {
      if (line.starts_with("open ")) {
        o = Opened{};
        o.own_group = line.find(" own ") != std::string::npos;
        o.quiet_streams = line.ends_with("/dev/null/dev/null/dev/null");
        open = true;
      } else if (line.starts_with("arg ") && open) {
        o.args.push_back(line.substr(4));
      } else if (line == "end" && open) {
        out.push_back(o);
        open = false;
      }
    }
    return out;
  }

  std::filesystem::path dir_;
  std::filesystem::path log_;
};

}  // namespace kestrune::e2e
