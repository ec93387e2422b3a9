#pragma once
// Shared by the fuzz targets: a private scratch folder for the inputs that only come in as files.

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzsupport {

// A folder of this process's own, made on first use.
const std::string& scratchFolder();
// Writes the input to `name` in the scratch folder and returns its path.
std::string writeInput(const std::string& name, const std::uint8_t* data, std::size_t size);
}  // namespace fuzzsupport
