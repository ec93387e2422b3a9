#include "media/media_path_order.h"

#include <unicode/ucol.h>
#include <unicode/uloc.h>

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

}  // namespace

int localizedCaseInsensitiveCompare(const std::string& a, const std::string& b) {
  Collator collator = openCollator();
  return compareWith(collator.get(), a, b);
}

std::vector<std::string> sortedNewestFirst(std::vector<std::string> paths) {
  // One collator per sort: opening is cheap next to a folder walk, and nothing is shared
  // between threads.
  Collator collator = openCollator();
  std::sort(paths.begin(), paths.end(), [&](const std::string& a, const std::string& b) {
    const int order = compareWith(collator.get(), a, b);
    return order != 0 ? order < 0 : a < b;
  });
  std::reverse(paths.begin(), paths.end());
  return paths;
}

}  // namespace umbrix
