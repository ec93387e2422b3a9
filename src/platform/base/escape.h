#pragma once
// Text from outside (file names, URLs) made safe to print on a terminal.

#include <string>
#include <string_view>

namespace platform {

// The text with backslashes and control characters in C style (\\, \n, \t, \r, \x1B), C1
// controls as \u0080..\u009F and bytes that are not UTF-8 as \xNN; other UTF-8 stays as it is.
// Every log line goes through it, so that a line stays one line and never drives the terminal.
std::string escapeControlCharacters(std::string_view text);

}  // namespace platform
