#pragma once
// Small file helpers shared by the platform layer.

#include <string>
#include <string_view>

namespace platform {

// Writes the bytes to `path` atomically: a temporary file in the same folder, fsync, rename.
// On failure nothing is left behind and `error` (when given) says why.
bool writeFileAtomically(const std::string& path, std::string_view bytes,
                         std::string* error = nullptr);
// Reads a whole file; false when it cannot be read.
bool readFile(const std::string& path, std::string& bytes, std::string* error = nullptr);
// Creates the folder and its parents; true when it exists afterwards.
bool makeDirectories(const std::string& path);

}  // namespace platform
