#include "media/media_path_order.h"

#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <memory>

#include "platform/base/log.h"

namespace umbrix {

namespace {

struct CollatorCloser {
  void operator()(UCollator* collator) const { ucol_close(collator); }
};
using Collator = std::unique_ptr<UCollator, CollatorCloser>;

Collator openCollator() {
  UErrorCode status = U_ZERO_ERROR;
  // "" asks for ICU's default locale, which it takes from the environment.
  Collator collator(ucol_open("", &status));
  if (U_FAILURE(status) || !collator) {
    platform::log("cannot open a collator: %@", u_errorName(status));
    return nullptr;
  }
  // Secondary strength: case differences are ignored, accents are not.
  ucol_setStrength(collator.get(), UCOL_SECONDARY);
  return collator;
}

int compareWith(const UCollator* collator, const std::string& a, const std::string& b) {
  if (!collator) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  UErrorCode status = U_ZERO_ERROR;
  UCollationResult result = ucol_strcollUTF8(collator, a.data(), static_cast<int32_t>(a.size()),
                                             b.data(), static_cast<int32_t>(b.size()), &status);
  if (U_FAILURE(status)) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  return result == UCOL_LESS ? -1 : (result == UCOL_EQUAL ? 0 : 1);
}

// The collation key of a path (bytes that are not UTF-8 become replacement characters, as the
// comparison takes them); `text` is scratch space kept between calls.
std::string sortKey(const UCollator* collator, const std::string& path, std::vector<UChar>& text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  text.resize(path.size() + 1);
  u_strFromUTF8WithSub(text.data(), static_cast<int32_t>(text.size()), &length, path.data(),
                       static_cast<int32_t>(path.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return path;
  std::string key(static_cast<std::size_t>(length) * 4 + 16, '\0');
  int32_t size =
      ucol_getSortKey(collator, text.data(), length, reinterpret_cast<uint8_t*>(key.data()),
                      static_cast<int32_t>(key.size()));
  if (size > static_cast<int32_t>(key.size())) {
    key.resize(static_cast<std::size_t>(size));
    size = ucol_getSortKey(collator, text.data(), length, reinterpret_cast<uint8_t*>(key.data()),
                           size);
  }
  // The key ends in a zero byte; without it a key that is a prefix of another sorts first.
  key.resize(size > 0 ? static_cast<std::size_t>(size - 1) : 0);
  return key;
}

}  // namespace

int localizedCaseInsensitiveCompare(const std::string& a, const std::string& b) {
  Collator collator = openCollator();
  return compareWith(collator.get(), a, b);
}

std::vector<std::string> sortedNewestFirst(std::vector<std::string> paths) {
  // One collator per sort: opening is cheap next to a folder walk, and nothing is shared
  // between threads.
  Collator collator = openCollator();
  if (!collator) {
    std::sort(paths.begin(), paths.end());
    std::reverse(paths.begin(), paths.end());
    return paths;
  }
  // Each path's sort key once, compared as bytes: a library of thousands costs a key per item
  // rather than a collation per comparison (the keys order exactly as the collation does).
  struct Keyed {
    std::string key;
    std::string* path;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(paths.size());
  std::vector<UChar> text;
  for (std::string& path : paths) {
    keyed.push_back({sortKey(collator.get(), path, text), &path});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    const int order = a.key.compare(b.key);
    return order != 0 ? order < 0 : *a.path < *b.path;
  });
  std::vector<std::string> sorted;
  sorted.reserve(paths.size());
  for (auto it = keyed.rbegin(); it != keyed.rend(); ++it) sorted.push_back(std::move(*it->path));
  return sorted;
}

}  // namespace umbrix
