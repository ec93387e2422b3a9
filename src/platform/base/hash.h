#pragma once
// A small stable hash for names derived from paths: the same in every build and process.

#include <cstdint>
#include <string_view>

namespace platform {

inline constexpr std::uint64_t kFnv1aOffsetBasis = 14695981039346656037ull;

// 64-bit FNV-1a of the bytes of `text`, starting from `basis`.
inline std::uint64_t fnv1a64(std::string_view text, std::uint64_t basis = kFnv1aOffsetBasis) {
  std::uint64_t hash = basis;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace platform
