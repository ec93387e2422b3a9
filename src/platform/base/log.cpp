/*
 * Formats printf-style log text from type-erased LogArg values, escapes control characters, and
 * writes timestamped lines to standard error. Debug lines are printed only when verbose logging is
 * on. A single mutex guards the verbosity setting, the write to standard error and the capture
 * map. Each live LogCapture registers an id in that map and receives every written line and every
 * suppressed debug line. formatLog walks the format and hands each directive, with the next
 * argument, to formatOne.
 */
#include "platform/base/log.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <string_view>

#include "platform/base/escape.h"
#include "platform/base/log_debug.h"

namespace platform {

namespace {
std::mutex gLogMutex;
// Keyed by capture id, one entry per live LogCapture; the entries hold lines without time stamps.
std::map<std::size_t, std::vector<std::string>> gCaptures;
std::size_t gNextCapture = 1;

// The directive runs from '%' through the conversion letter, e.g. "%5ld".
std::string formatOne(const std::string& directive, const LogArg& arg) {
  char conversion = directive.back();
  std::string plainDirective = directive;
  // Normalise length modifiers: the value is already widened to 64 bits.
  std::string flags;
  // Length modifiers are dropped here and the right one is added back per case: "%5ld" gives flags
  // "%5", which is then printed as "%5lld".
  for (char c : directive.substr(0, directive.size() - 1))
    if (c != 'l' && c != 'h' && c != 'q' && c != 'z' && c != 'j' && c != 't' && c != 'L')
      flags += c;
  // snprintf cuts any longer result to 511 characters.
  char buffer[512];
  auto print = [&](const std::string& fmt, auto value) {
    std::snprintf(buffer, sizeof buffer, fmt.c_str(), value);
    return std::string(buffer);
  };
  return std::visit(
      [&](const auto& value) -> std::string {
        using V = std::decay_t<decltype(value)>;
        switch (conversion) {
          case 'd':
          case 'i':
          case 'u':
          case 'x':
          case 'X':
          case 'o':
          case 'c': {
            // Strings and pointers format as 0 under integer conversions, and doubles are
            // truncated toward zero.
            long long integer = 0;
            if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, std::uint64_t>)
              integer = static_cast<long long>(value);
            else if constexpr (std::is_same_v<V, double>)
              integer = static_cast<long long>(value);
            // %c expects an int, so the value is narrowed instead of being passed as long long.
            if (conversion == 'c') return print(flags + "c", static_cast<int>(integer));
            return print(flags + "ll" + conversion, integer);
          }
          case 'f':
          case 'F':
          case 'e':
          case 'E':
          case 'g':
          case 'G':
          case 'a':
          case 'A': {
            double real = 0;
            if constexpr (std::is_same_v<V, double>)
              real = value;
            else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, std::uint64_t>)
              real = static_cast<double>(value);
            // Integers are widened to double; strings and pointers print as 0.
            return print(flags + conversion, real);
          }
          case 's':
          case '@': {
            if constexpr (std::is_same_v<V, std::string>) {
              // "%@" returns the string as is, with no flags and no 511-character cut; "%s"
              // applies the directive's flags.
              return conversion == 's' ? print(flags + "s", value.c_str()) : value;
            } else if constexpr (std::is_same_v<V, double>) {
              // For %s and %@, a double always prints as "%g" and an integer through to_string,
              // whatever flags the directive has.
              return print("%g", value);
            } else if constexpr (std::is_same_v<V, const void*>) {
              return value ? print("%p", value) : std::string("(null)");
            } else {
              return std::to_string(value);
            }
          }
          case 'p': {
            if constexpr (std::is_same_v<V, const void*>) return print("%p", value);
            return "(ptr)";
          }
          default:
            // For an unknown conversion letter the directive text is echoed back, and the argument
            // is still consumed.
            return plainDirective;
        }
      },
      arg.value);
}
}  // namespace

std::string formatLog(std::string_view format, const std::vector<LogArg>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // "%%" prints one percent sign and uses no argument.
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    // Skips flags, width, precision, length modifiers and '*', leaving j on the conversion letter.
    while (j < format.size() &&
           std::string_view("-+ #0123456789.lhqzjtL*").find(format[j]) != std::string_view::npos)
      ++j;
    // A format that ends inside a directive, such as "50%", is copied through unchanged.
    if (j >= format.size()) {
      out += format.substr(i);
      break;
    }
    std::string directive(format.substr(i, j - i + 1));
    // Stars are removed, so a '*' width takes no argument of its own; the next argument goes to
    // the conversion.
    if (directive.find('*') != std::string::npos)
      directive.erase(std::remove(directive.begin(), directive.end(), '*'), directive.end());
    if (next < args.size()) out += formatOne(directive, args[next++]);
    // Scanning resumes after the conversion letter.
    i = j;
  }
  return out;
}

namespace {
void writeLine(const std::string& text);
}  // namespace

std::string escapeControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [&out](const char* format, unsigned value) {
    char code[8];
    std::snprintf(code, sizeof code, format, value);
    out += code;
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            hex("\\x%02X", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A whole UTF-8 sequence is kept, unless it is a C1 control (which some terminals obey).
    const std::size_t length = c > 0xF4 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    bool whole = length > 0 && i + length <= text.size();
    // Each byte after the lead must have the form 10xxxxxx.
    for (std::size_t k = 1; whole && k < length; ++k)
      whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    // Only the lead byte is escaped here; the bytes after it are examined on their own on the next
    // passes.
    if (!whole) {
      hex("\\x%02X", c);
      ++i;
      continue;
    }
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (c == 0xC2 && second < 0xA0) {
      hex("\\u%04X", second);
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

namespace {
int gVerbose = -1;  // -1: not decided yet, read from the environment on first use

// The caller must hold gLogMutex. The environment is read only once, and only the exact value
// "debug" turns verbose logging on.
bool verboseLocked() {
  if (gVerbose < 0) {
    const char* level = std::getenv("UMBRIX_LOG");
    gVerbose = level && std::string_view(level) == "debug" ? 1 : 0;
  }
  return gVerbose == 1;
}
}  // namespace

bool verboseLogging() {
  std::lock_guard lock(gLogMutex);
  return verboseLocked();
}

void setVerboseLogging(bool verbose) {
  std::lock_guard lock(gLogMutex);
  gVerbose = verbose ? 1 : 0;
}

void resetVerboseLoggingForTesting() {
  std::lock_guard lock(gLogMutex);
  gVerbose = -1;
}

void debugLine(const std::string& raw) {
  // Escaping is done before the lock is taken.
  const std::string text = escapeControlCharacters(raw);
  {
    // Diagnostics nobody asked for are only collected, never printed.
    std::lock_guard lock(gLogMutex);
    if (!verboseLocked()) {
      for (auto& [id, lines] : gCaptures) lines.push_back(text);
      return;
    }
  }
  // writeLine takes gLogMutex itself, and std::mutex is not recursive, so the scoped lock above
  // must already be released.
  writeLine(text);
}

void logLine(const std::string& text) {
  writeLine(escapeControlCharacters(text));
}

namespace {
void writeLine(const std::string& text) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  // The sub-second remainder of the epoch time, in milliseconds.
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  // The print and the capture appends share one lock, so lines from different threads neither
  // interleave nor reach captures in a different order.
  std::lock_guard lock(gLogMutex);
  std::fprintf(stderr, "%s.%03lld umbrix[%d] %s\n", stamp, static_cast<long long>(millis),
               static_cast<int>(getpid()), text.c_str());
  for (auto& [id, lines] : gCaptures) lines.push_back(text);
}
}  // namespace

LogCapture::LogCapture() {
  std::lock_guard lock(gLogMutex);
  id_ = gNextCapture++;
  // operator[] creates an empty entry, so lines start collecting at once.
  gCaptures[id_];
}

LogCapture::~LogCapture() {
  std::lock_guard lock(gLogMutex);
  gCaptures.erase(id_);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(gLogMutex);
  // Returns a copy made under the lock, since other threads may append meanwhile.
  return gCaptures[id_];
}

bool LogCapture::contains(std::string_view text) const {
  // lines() returns a copy, so the search runs without holding the lock.
  for (const auto& line : lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

void LogCapture::clear() {
  std::lock_guard lock(gLogMutex);
  gCaptures[id_].clear();
}

}  // namespace platform
