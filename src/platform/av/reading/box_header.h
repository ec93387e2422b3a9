#pragma once
// The header of a box of an MP4 / QuickTime file: what walks over a movie's boxes read first,
// before trusting anything in it.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

inline std::uint64_t readBigEndian(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

struct BoxHeader {
  std::array<unsigned char, 4> type{};
  std::uint64_t length = 0;        // the whole box, its header included
  std::uint64_t headerLength = 8;  // 16 with a 64-bit length
  // Its length is one a box can have and fits in what is left of its container.
  bool fits = false;

  bool is(std::string_view name) const {
    return name.size() == 4 && std::equal(type.begin(), type.end(), name.begin());
  }
  // Four printable characters, as every box type has: anything else is a torn write or the
  // zeros a disk left.
  bool hasPrintableType() const {
    return std::all_of(type.begin(), type.end(),
                       [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
  }
};

// The header of the box at `offset` of a container ending at `end` (a length of 0 runs to the
// end); nullopt when fewer than eight bytes can be read there.
inline std::optional<BoxHeader> readBoxHeader(int fd, std::uint64_t offset, std::uint64_t end) {
  if (offset + 8 > end) return std::nullopt;
  unsigned char bytes[16];
  const std::uint64_t available = std::min<std::uint64_t>(sizeof bytes, end - offset);
  if (::pread(fd, bytes, available, static_cast<off_t>(offset)) != static_cast<ssize_t>(available))
    return std::nullopt;
  BoxHeader header;
  std::copy(bytes + 4, bytes + 8, header.type.begin());
  header.length = readBigEndian(bytes, 4);
  if (header.length == 1) {
    if (available < 16) return header;
    header.length = readBigEndian(bytes + 8, 8);
    header.headerLength = 16;
  } else if (header.length == 0) {
    header.length = end - offset;
  }
  header.fits = header.length >= header.headerLength && header.length <= end - offset;
  return header;
}

}  // namespace platform
