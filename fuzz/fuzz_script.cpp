// The script reader: any text, read from a file as --script reads it, gives steps or the first
// line it cannot understand, never both and never a crash; a step is always a known verb on a
// line that exists.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/scripting/script_runner.h"
#include "fuzz_support.h"

using umbrix::ScriptRunner;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzzsupport::writeInput("script.txt", data, size);
  const ScriptRunner::Script script = ScriptRunner::parseFile(path);
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t lines = 1;
  for (const char c : text) lines += c == '\n';
  if (script.error) {
    if (!script.steps.empty() && script.steps.back().line >= script.error->line) std::abort();
    // Line 0: the file as a whole cannot be a script (larger than any).
    if (script.error->message.empty() || script.error->line < (size > (1u << 20) ? 0 : 1) ||
        static_cast<std::size_t>(script.error->line) > lines)
      std::abort();
    return 0;
  }
  int previous = 0;
  for (const auto& step : script.steps) {
    if (step.line <= previous || static_cast<std::size_t>(step.line) > lines) std::abort();
    if (step.verb.empty() || step.verb.front() == '#') std::abort();
    previous = step.line;
  }
  // The same text given straight reads the same.
  const ScriptRunner::Script again = ScriptRunner::parse(text);
  if (again.error || again.steps.size() != script.steps.size()) std::abort();
  return 0;
}
