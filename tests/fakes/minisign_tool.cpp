/*
 * Drives the real minisign program through process::run to make password-free key pairs, sign
 * files and check signatures, reading the files it writes back as text. run_minisign throws when
 * the program cannot start or exits non-zero, while minisign_verifies throws only on a failed
 * start and otherwise turns the exit code into a yes or no.
 */
#include "fakes/minisign_tool.hpp"

#include <sodium.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/process.hpp"

namespace kestrune::fakes {
namespace {

std::string read_all(const std::filesystem::path& p) {
  // Binary mode gives the text back byte for byte; a file that cannot be opened yields an empty
  // string.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void run_minisign(const std::vector<std::string>& args) {
  auto r = process::run({.program = "minisign", .args = args}, {.timeout = std::chrono::seconds(30)});
  if (!r) throw std::runtime_error("minisign could not start: " + r.error());
  // The tool's error output comes first in the message, then its standard output.
  if (r->exit_code != 0) throw std::runtime_error("minisign failed: " + r->err + r->out);
}

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace

MinisignKey make_minisign_key(const std::filesystem::path& stem) {
  MinisignKey key;
  key.public_file = stem.string() + ".pub";
  key.secret_file = stem.string() + ".key";
  // -f lets the new pair overwrite files left by an earlier run with the same stem.
  run_minisign({"-G", "-W", "-f", "-p", key.public_file.string(), "-s", key.secret_file.string()});
  key.public_text = read_all(key.public_file);
  // The whole .pub text is encoded, its comment line included, not just the key line.
  key.public_base64 = base64(key.public_text);
  return key;
}

std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file, bool legacy,
                          const std::string& trusted_comment) {
  const std::string sig = file.string() + ".minisig";
  std::vector<std::string> args = {"-S", "-s", key.secret_file.string(), "-m", file.string(), "-x", sig};
  if (legacy) args.push_back("-l");
  // Without -t, minisign writes its own trusted comment.
  if (!trusted_comment.empty()) {
    args.push_back("-t");
    args.push_back(trusted_comment);
  }
  run_minisign(args);
  return read_all(sig);
}

bool minisign_verifies(const MinisignKey& key, const std::filesystem::path& file,
                       const std::string& signature_text) {
  // A name of its own, so the .minisig that minisign_sign wrote next to the same file is left as
  // it is.
  const std::string sig = file.string() + ".checked.minisig";
  {
    std::ofstream out(sig, std::ios::binary | std::ios::trunc);
    out << signature_text;
  }
  auto r =
      process::run({.program = "minisign",
                    .args = {"-V", "-q", "-p", key.public_file.string(), "-m", file.string(), "-x", sig}},
                   {.timeout = std::chrono::seconds(30)});
  if (!r) throw std::runtime_error("minisign could not start: " + r.error());
  // A rejected signature is a non-zero exit and gives false rather than an exception.
  return r->exit_code == 0;
}

}  // namespace kestrune::fakes
