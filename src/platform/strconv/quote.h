// Double-quoted text with backslash escapes, the way Go's %q prints it.
#pragma once

#include <string>
#include <string_view>

namespace quillon::platform::strconv {

// "..." with \" \\ \a \b \f \n \r \t \v escaped, other control characters,
// DEL and invalid UTF-8 bytes as \xNN, other non-printable code points as
// \uNNNN or \UNNNNNNNN; printable non-ASCII characters are kept.
std::string Quote(std::string_view text);

// Appends Quote(text) to out.
void AppendQuoted(std::string& out, std::string_view text);

// The simpler quoting used in time-span errors: \" and \\ escaped, and every
// byte below the space or at or above 0x80 written as \xNN.
std::string QuoteDurationText(std::string_view text);

// True when the code point counts as printable: letters, marks, numbers,
// punctuation, symbols and the ASCII space.
bool IsPrint(char32_t rune);

// Decodes one UTF-8 sequence at the front of `text`. Returns the code point
// and its length; invalid input gives U+FFFD with length 1 (0 for empty).
struct DecodedRune {
  char32_t rune;
  size_t size;
};
DecodedRune DecodeRune(std::string_view text);

}  // namespace quillon::platform::strconv
