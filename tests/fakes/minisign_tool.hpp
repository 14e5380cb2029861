#pragma once
// Key pairs and signatures made by the real `minisign` tool (Debian package minisign), for the
// tests of update packages.
//
//   auto key = fakes::make_minisign_key(dir / "release");   // release.pub, release.key
//   std::string sig = fakes::minisign_sign(key, package_path);  // the .minisig text
#include <filesystem>
#include <string>

namespace kestrune::fakes {

struct MinisignKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string public_text;    // the .pub file's text
  std::string public_base64;  // that text in base64, on one line
};

// A new key pair without a password (minisign -G -W). Throws when the tool fails.
MinisignKey make_minisign_key(const std::filesystem::path& stem);

// Signs `file` (minisign -S; -l for the legacy form) and gives the signature file's text.
std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file, bool legacy = false,
                          const std::string& trusted_comment = "");

// Whether `minisign -V` accepts `signature_text` (written to a file of its own) for `file` with the
// key's public file. Throws when the tool cannot be started.
bool minisign_verifies(const MinisignKey& key, const std::filesystem::path& file,
                       const std::string& signature_text);

}  // namespace kestrune::fakes
