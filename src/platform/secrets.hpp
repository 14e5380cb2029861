#pragma once
// Credentials the program has sent, kept so that texts coming back from servers can be masked.
//
// A server that answers an error by repeating the request's Authorization header would otherwise
// put the platform token or a provider's API key into a session's event log, the application log
// and the page. The HTTP client remembers every credential it sends; every place that turns a
// server's words into a text of ours passes them through `mask` first.
#include <string>
#include <string_view>

namespace kestrune::secrets {

inline constexpr std::string_view kMask = "***";

// Remembers a credential for masking. Values shorter than 8 bytes are not taken: masking them would
// mangle ordinary words, and no real token or key is that short.
void remember(std::string_view credential);

// The credential carried by an Authorization header's value: what follows the scheme ("Bearer",
// "Basic", ...), or the whole value when it has none.
std::string_view credential_of_authorization(std::string_view value);

// `text` with every remembered credential replaced by "***": as written, and in every form a reader
// could turn back into it (percent-encoded in full or in part, in either hex case, "+" for a blank;
// string escapes of JSON, JavaScript, Rust or C, octal ones too; HTML character references, by
// number or by name; any of these mixed, or one inside another). The whole encoded piece is replaced.
// Linear in the text's size.
std::string mask(std::string text);

}  // namespace kestrune::secrets
