#pragma once
// Log levels: platform::log() is for errors and warnings and always shows; platform::debug() is
// for diagnostic lines (exposure set, frames dropped, sizes), shown only when verbose logging is
// on (--verbose, or UMBRIX_LOG=debug in the environment). LogCapture collects both.

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/log.h"

namespace platform {

// Whether debug() lines reach standard error: off unless UMBRIX_LOG=debug, until set.
bool verboseLogging();
void setVerboseLogging(bool verbose);
// Forgets the setting, so that the next line reads UMBRIX_LOG again (tests).
void resetVerboseLoggingForTesting();

void debugLine(const std::string& text);

template <typename... Args>
void debug(std::string_view format, const Args&... args) {
  debugLine(formatLog(format, std::vector<LogArg>{toLogArg(args)...}));
}

}  // namespace platform
