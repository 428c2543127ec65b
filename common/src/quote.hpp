// Debug quoting of texts as the program prints them inside its error forms, e.g. InvalidKey("…"):
// double quotes around the text; backslash, double quote, tab, CR and LF escaped as \\ \" \t \r \n,
// NUL as \0; every other character outside printable ASCII as \u{X} (its code point in lower-case
// hex, no leading zeros: control characters, DEL, C1 controls, bidirectional marks and every other
// non-ASCII character alike); each byte that is not part of a well-formed UTF-8 character as \xHH.
// The result is printable ASCII only, whatever the text holds, so a text from a remote peer can
// neither break a log line nor carry terminal controls or reordering marks into it.
#pragma once
#include <string>
#include <string_view>

namespace pelun {

std::string debug_quote(std::string_view s);

}  // namespace pelun
