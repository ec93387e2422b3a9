/*
 * Recognises and checks launch URLs. Case-insensitive helpers compare and search byte by byte, and
 * looksLikeURL decides which command-line words are treated as URLs. launchRequestOf strips every
 * occurrence of the scheme and maps known requests to lower case. launchURLProblem combines
 * length, prefix and request checks into a message, using shown() to escape and shorten the URL.
 */
#include "app/launch_url.h"

#include <cctype>

#include "platform/base/escape.h"

namespace umbrix {

namespace {

char lower(char c) {
  // tolower on a negative char is undefined, hence the cast through unsigned char.
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::size_t findIgnoringCase(std::string_view text, std::string_view word, std::size_t from) {
  // Comparing at + word.size() with text.size() keeps the substring inside the text; an empty word
  // matches at from.
  for (std::size_t at = from; at + word.size() <= text.size(); ++at)
    if (equalsIgnoringCase(text.substr(at, word.size()), word)) return at;
  return std::string_view::npos;
}

// The URL as a message shows it: escaped, and cut short when long.
std::string shown(std::string_view url) {
  // Past 80 bytes the first 80 are shown followed by "...", so a 4096-byte URL cannot flood the
  // message.
  constexpr std::size_t kShown = 80;
  std::string text = platform::escapeControlCharacters(url.substr(0, kShown));
  if (url.size() > kShown) text += "...";
  return text;
}

constexpr std::string_view kKnownRequests[] = {"photo", "video", "selfie"};

}  // namespace

// "mailto:x" and "C:x" count as URLs; "a/b:c" does not, because '/' ends the scheme before the
// colon, and "photo" has no colon.
bool looksLikeURL(std::string_view text) {
  if (text.find("://") != std::string_view::npos) return true;
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (const char c : text) {
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return false;
}

std::optional<std::string> launchRequestOf(std::string_view url) {
  std::size_t at = findIgnoringCase(url, kLaunchScheme, 0);
  if (at == std::string_view::npos) return std::nullopt;
  // Every occurrence goes, left to right, without rescanning what is left.
  std::string request;
  std::size_t from = 0;
  for (; at != std::string_view::npos; at = findIgnoringCase(url, kLaunchScheme, from)) {
    request.append(url.substr(from, at - from));
    from = at + kLaunchScheme.size();
  }
  request.append(url.substr(from));
  for (const std::string_view known : kKnownRequests)
    if (equalsIgnoringCase(request, known)) return std::string(known);
  return request;
}

bool isKnownLaunchRequest(std::string_view request) {
  // The comparison is case-sensitive, relying on launchRequestOf having lower-cased known
  // requests.
  for (const std::string_view known : kKnownRequests)
    if (request == known) return true;
  return false;
}

std::optional<std::string> launchURLProblem(std::string_view url) {
  // Built by appending: GCC 12 at -O3 warns falsely about a literal added to a std::string.
  std::string problem;
  // The length is checked first, so an oversized URL is never searched or copied into a message.
  if (url.size() > kLongestLaunchURL) {
    problem = "the launch URL is too long (";
    problem += std::to_string(url.size());
    problem += " bytes; at most ";
    problem += std::to_string(kLongestLaunchURL);
    problem += ")";
    return problem;
  }
  // substr clamps a short URL, so "abc" compares unequal rather than failing.
  if (!equalsIgnoringCase(url.substr(0, kLaunchScheme.size()), kLaunchScheme)) {
    problem = "'";
    problem += shown(url);
    problem +=
        "' is not a launch request: only umbrix-korvane://photo, video and selfie are opened";
    return problem;
  }
  const std::optional<std::string> request = launchRequestOf(url);
  if (request && isKnownLaunchRequest(*request)) return std::nullopt;
  problem = "unknown launch request '";
  problem += shown(url);
  problem += "' (umbrix-korvane://photo, umbrix-korvane://video or umbrix-korvane://selfie)";
  return problem;
}

}  // namespace umbrix
