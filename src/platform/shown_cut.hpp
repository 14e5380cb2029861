#pragma once
// The short form in which a refusal quotes a text from outside: a text of any length (a path of 8 MB
// the page or the model sent) is never repeated whole, only its beginning and how long it was, so no
// refusal is longer than a few hundred bytes whatever it was asked.
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::fs {

// The most bytes of a text a refusal quotes: a name (255 bytes at most), and one a little over that
// limit, is quoted whole.
inline constexpr std::size_t kQuotedBytesMax = 320;

// typed_text of `text`, or of its first kQuotedBytesMax bytes (cut between characters) followed by
// "…[обрезано: всего N байт]".
std::string typed_text_cut(std::string_view text);
// shown_name of `raw`, or of its first kQuotedBytesMax bytes (cut between characters) followed by the
// same note.
std::string shown_name_cut(std::string_view raw);

}  // namespace kestrune::fs
