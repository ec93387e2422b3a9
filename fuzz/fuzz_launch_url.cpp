// A launch URL as it reaches the program: as the command line's positional argument and through
// the application delegate, which keeps the launch request the camera screen then carries out.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "app/command_line.h"

using namespace umbrix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  // The whole input as the URL, and split at NUL bytes as a whole command line.
  std::vector<std::string> words;
  std::size_t from = 0;
  for (std::size_t at; (at = input.find('\0', from)) != std::string::npos; from = at + 1)
    words.push_back(input.substr(from, at - from));
  words.push_back(input.substr(from));
  for (const auto& arguments : {std::vector<std::string>{"umbrix", input}, [&] {
                                  std::vector<std::string> all{"umbrix"};
                                  all.insert(all.end(), words.begin(), words.end());
                                  return all;
                                }()}) {
    const auto parsed = umbrix::parseCommandLine(arguments);
    // Either options or a reason, never neither.
    if (!parsed && parsed.error().message.empty()) std::abort();
  }

  AppDelegate app;
  if (!app.openURL(input)) std::abort();  // every URL counts as handled
  // The request is the URL with the scheme taken out: never longer than the URL.
  if (app.widgetType().size() > input.size()) std::abort();
  app.setWidgetType("");
  return 0;
}
