#pragma once
// Rational media time: value / timescale seconds, with validity and infinity flags.

#include <cstdint>
#include <string>

namespace platform {

struct MediaTime {
  enum Flags : std::uint32_t {
    Valid = 1,
    HasBeenRounded = 2,
    PositiveInfinity = 4,
    NegativeInfinity = 8,
    Indefinite = 16,
  };

  std::int64_t value = 0;
  std::int32_t timescale = 0;
  std::uint32_t flags = 0;
  std::int64_t epoch = 0;

  static MediaTime invalid() { return {}; }
  static MediaTime zero() { return {0, 1, Valid, 0}; }
  static MediaTime positiveInfinity() { return {0, 0, Valid | PositiveInfinity, 0}; }
  static MediaTime negativeInfinity() { return {0, 0, Valid | NegativeInfinity, 0}; }
  static MediaTime indefinite() { return {0, 0, Valid | Indefinite, 0}; }
  static MediaTime make(std::int64_t value, std::int32_t timescale);
  // Seconds rounded to the given timescale (600 by default, which divides the common frame rates).
  static MediaTime makeWithSeconds(double seconds, std::int32_t preferredTimescale = 600);

  bool isValid() const { return (flags & Valid) != 0; }
  bool isNumeric() const;  // valid and neither infinite nor indefinite
  bool isPositiveInfinity() const { return isValid() && (flags & PositiveInfinity); }
  bool isNegativeInfinity() const { return isValid() && (flags & NegativeInfinity); }
  bool isIndefinite() const { return isValid() && (flags & Indefinite); }

  // NaN for invalid and indefinite times, +/- infinity for the infinities.
  double seconds() const;
  std::string description() const;
};

// -1, 0 or 1. Invalid sorts before everything else, then negative infinity, numbers, positive
// infinity and last indefinite; two times of different epochs compare by epoch first.
int compare(const MediaTime& a, const MediaTime& b);
MediaTime add(const MediaTime& a, const MediaTime& b);
MediaTime subtract(const MediaTime& a, const MediaTime& b);

inline bool operator==(const MediaTime& a, const MediaTime& b) {
  return compare(a, b) == 0;
}
inline bool operator<(const MediaTime& a, const MediaTime& b) {
  return compare(a, b) < 0;
}
inline bool operator>(const MediaTime& a, const MediaTime& b) {
  return compare(a, b) > 0;
}

}  // namespace platform
