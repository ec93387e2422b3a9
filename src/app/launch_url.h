#pragma once
// Launch URLs: "umbrix-korvane://" (the scheme in any case) followed by photo, video or selfie.
// One rule wherever a URL comes in: a URL of our scheme is carried out or refused with a
// message, and a URL of any other scheme is refused.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace umbrix {

inline constexpr std::string_view kLaunchScheme = "umbrix-korvane://";
// Longer launch URLs are refused: the requests are single words.
inline constexpr std::size_t kLongestLaunchURL = 4096;

// Whether a command-line word is written as a URL: a scheme (a letter, then letters, digits,
// "+", "-" or "."), then a colon; or anything holding "://".
bool looksLikeURL(std::string_view text);
// The launch request a URL holds: the URL with every occurrence of the scheme (in any case)
// taken out, a known request in lower case; none when the scheme occurs nowhere in it.
std::optional<std::string> launchRequestOf(std::string_view url);
// Whether the camera screen carries the request out: photo, video or selfie.
bool isKnownLaunchRequest(std::string_view request);
// Why a launch URL given on the command line is refused, or none when it is carried out.
std::optional<std::string> launchURLProblem(std::string_view url);

}  // namespace umbrix
