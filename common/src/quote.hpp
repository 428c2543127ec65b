// Debug quoting of texts as the program prints them inside its error forms, e.g. InvalidKey("…"):
// double quotes around the text; backslash, double quote, tab, CR and LF escaped as \\ \" \t \r \n;
// other control characters as \u{XX} (lower-case hex, no leading zeros); everything else as is.
#pragma once
#include <string>
#include <string_view>

namespace pelun {

std::string debug_quote(std::string_view s);

}  // namespace pelun
