#pragma once
// minisign signatures, checked with libsodium.
//
// A public key is "Ed", an 8-byte key id and a 32-byte Ed25519 key, in base64. A signature file
// has four lines (read as minisign reads them: whatever follows the fourth is ignored): an untrusted comment,
// the signature in base64 (its algorithm, the key id and 64 bytes of Ed25519), the trusted comment, and the
// global signature in base64: Ed25519 over the signature's 64 bytes followed by the trusted comment, so the
// comment cannot be swapped. The signature covers the file itself in the legacy form "Ed", and the file's
// BLAKE2b-512 hash in the prehashed form "ED" (what minisign writes by default).
#include <array>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kestrune::shell::updater {

// The build carries no key: nothing could ever be checked, so updates are off.
inline constexpr const char* kNotSetUp =
    "Обновления в этой сборке не настроены: в неё не встроен ключ, которым проверяется подпись обновлений.";
inline constexpr const char* kBadKey =
    "Ключ проверки обновлений в этой сборке повреждён, поэтому обновления недоступны.";
inline constexpr const char* kNotASignature = "Подпись обновления не читается: это не подпись minisign.";

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"; "Ed" is the legacy form
  KeyId key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// Accepts the .pub file's text, that text in base64 (one line), or the bare key line ("RW...").
Result<PublicKey> parse_public_key(std::string_view text);
// Accepts the .minisig file's text or that text in base64.
Result<Signature> parse_signature(std::string_view text);

// The key id as minisign shows it: upper-case hexadecimal, last byte first, no leading zeros.
std::string key_id_text(const KeyId& id);

// Checks the whole content of the open file `fd` (read from offset 0, whatever its position)
// against the signature: the key id, the signature of the content and the global signature.
Status verify_file(int fd, const Signature& signature, const PublicKey& key);
// The same for bytes in memory.
Status verify_bytes(std::string_view data, const Signature& signature, const PublicKey& key);

}  // namespace kestrune::shell::updater
