#pragma once
// The diagnostic log: one timestamped line per call, a fixed text with printf-style arguments,
// to standard error. "%@" prints an object's description: a string, or anything with a
// description() member. These lines always show; diagnostic lines (log_debug.h) only when
// asked for (--verbose or UMBRIX_LOG=debug).

#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace platform {

struct LogArg {
  std::variant<std::int64_t, std::uint64_t, double, std::string, const void*> value;
};

template <typename T>
concept Describable = requires(const T& object) {
  { object.description() } -> std::convertible_to<std::string>;
};

template <typename T>
LogArg toLogArg(const T& value) {
  using V = std::decay_t<T>;
  if constexpr (std::is_same_v<V, bool>) {
    return {std::int64_t(value ? 1 : 0)};
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    return {std::int64_t(value)};
  } else if constexpr (std::is_integral_v<V>) {
    return {std::uint64_t(value)};
  } else if constexpr (std::is_enum_v<V>) {
    return {std::int64_t(value)};
  } else if constexpr (std::is_floating_point_v<V>) {
    return {double(value)};
  } else if constexpr (std::is_convertible_v<V, std::string_view>) {
    return {std::string(std::string_view(value))};
  } else if constexpr (Describable<V>) {
    return {std::string(value.description())};
  } else if constexpr (std::is_pointer_v<V>) {
    if constexpr (Describable<std::remove_pointer_t<V>>) {
      return {value ? std::string(value->description()) : std::string("(null)")};
    } else {
      return {static_cast<const void*>(value)};
    }
  } else {
    static_assert(sizeof(V) == 0, "this type cannot be logged");
  }
}

// Formats like printf with the extra "%@" conversion; a conversion without an argument prints
// nothing rather than reading past the arguments.
std::string formatLog(std::string_view format, const std::vector<LogArg>& args);

void logLine(const std::string& text);

template <typename... Args>
void log(std::string_view format, const Args&... args) {
  logLine(formatLog(format, std::vector<LogArg>{toLogArg(args)...}));
}

// Collects the log lines written while it lives (tests); lines still go to standard error too.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() const;  // texts without the time stamp
  bool contains(std::string_view text) const;
  void clear();

 private:
  std::size_t id_;
};

}  // namespace platform
