// How the program shows texts in its lines.
//
// debug_quote: a text inside the program's error forms, e.g. InvalidKey("…"): double quotes around
// it; backslash, double quote, tab, CR and LF escaped as \\ \" \t \r \n, NUL as \0; other control
// characters as \u{XX} (lower-case hex, no leading zeros); everything else as is.
//
// escape_unprintable: a text that may carry bytes a remote peer chose (the libp2p layer's error
// texts quote what a peer sent), made printable ASCII before it goes into a log line: printable
// ASCII stays as it is, so a text that is all printable ASCII comes out unchanged; tab, CR, LF and
// NUL become \t \r \n \0; other control characters and DEL \u{X}; every character outside ASCII
// (C1 controls, bidirectional marks and all others alike) \u{X} with its code point; each byte that
// is not part of a well-formed UTF-8 character \xHH (two lower-case hex digits).
#pragma once
#include <string>
#include <string_view>

namespace pelun {

std::string debug_quote(std::string_view s);
std::string escape_unprintable(std::string_view s);

}  // namespace pelun
