/*
 * Implements rational media time: building it from ticks or from seconds, turning it into seconds
 * and text, ordering it, and adding and subtracting while keeping the invalid, infinite and
 * indefinite states apart. subtract negates its second operand and hands the work to add. add puts
 * both values on a common timescale through commonScale and narrows the sum with fromWide.
 * Products are formed in 128 bits so no step in between overflows, and a sum outside the 64-bit
 * range becomes the matching infinity.
 */
#include "platform/media/media_time.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

namespace platform {

MediaTime MediaTime::make(std::int64_t value, std::int32_t timescale) {
  // A zero or negative timescale gives the invalid time, whose all-zero flags lack Valid.
  if (timescale <= 0) return invalid();
  return {value, timescale, Valid, 0};
}

MediaTime MediaTime::makeWithSeconds(double seconds, std::int32_t preferredTimescale) {
  if (std::isnan(seconds)) return invalid();
  if (std::isinf(seconds)) return seconds > 0 ? positiveInfinity() : negativeInfinity();
  if (preferredTimescale <= 0) return invalid();
  const double scaled = seconds * preferredTimescale;
  // The threshold sits just below the 64-bit maximum of about 9.22e18, so the cast below cannot
  // overflow; 1e17 seconds at 600 scales to 6e19 and becomes positive infinity.
  if (std::fabs(scaled) >= 9.2e18) return seconds > 0 ? positiveInfinity() : negativeInfinity();
  const double rounded = std::round(scaled);
  MediaTime time{static_cast<std::int64_t>(rounded), preferredTimescale, Valid, 0};
  // Example: 0.0001 s at 600 scales to 0.06, rounds to 0 ticks and is flagged as rounded; 1.5 s
  // gives exactly 900 ticks and is not flagged.
  if (rounded != scaled) time.flags |= HasBeenRounded;
  return time;
}

bool MediaTime::isNumeric() const {
  return isValid() && !(flags & (PositiveInfinity | NegativeInfinity | Indefinite)) &&
         timescale > 0;
}

double MediaTime::seconds() const {
  if (!isValid() || (flags & Indefinite)) return std::numeric_limits<double>::quiet_NaN();
  if (flags & PositiveInfinity) return std::numeric_limits<double>::infinity();
  if (flags & NegativeInfinity) return -std::numeric_limits<double>::infinity();
  // The infinities and indefinite are built with timescale 0, so the flag checks above must come
  // before this guard.
  if (timescale <= 0) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(value) / timescale;
}

std::string MediaTime::description() const {
  if (!isValid()) return "{INVALID}";
  if (flags & Indefinite) return "{INDEFINITE}";
  if (flags & PositiveInfinity) return "{+INFINITY}";
  if (flags & NegativeInfinity) return "{-INFINITY}";
  char text[96];
  std::snprintf(text, sizeof text, "{%lld/%d = %.3f%s}", static_cast<long long>(value), timescale,
                seconds(), (flags & HasBeenRounded) ? ", rounded" : "");
  return text;
}

namespace {
// Orders the categories for compare: invalid 0, negative infinity 1, numeric 2, positive infinity
// 3, indefinite 4; only rank 2 needs its value examined.
int rank(const MediaTime& t) {
  if (!t.isValid()) return 0;
  if (t.flags & MediaTime::NegativeInfinity) return 1;
  if (t.flags & MediaTime::PositiveInfinity) return 3;
  if (t.flags & MediaTime::Indefinite) return 4;
  return 2;
}

// Both numeric: brings them to a common timescale, or to the larger one when the exact common
// multiple would overflow.
bool commonScale(const MediaTime& a, const MediaTime& b, __int128& av, __int128& bv,
                 std::int32_t& scale) {
  const std::int64_t lcm = std::lcm<std::int64_t>(a.timescale, b.timescale);
  // Exact path example: timescales 600 and 44100 share the multiple 88200, so the values are
  // multiplied by 147 and by 2.
  if (lcm <= std::numeric_limits<std::int32_t>::max()) {
    scale = static_cast<std::int32_t>(lcm);
    av = static_cast<__int128>(a.value) * (lcm / a.timescale);
    bv = static_cast<__int128>(b.value) * (lcm / b.timescale);
    return true;
  }
  // Fallback example: 2147483647 and 2 have a common multiple above the int32 range, so both move
  // to 2147483647 and the second product is divided by 2 with truncation, which is why false is
  // returned.
  scale = std::max(a.timescale, b.timescale);
  av = static_cast<__int128>(a.value) * scale / a.timescale;
  bv = static_cast<__int128>(b.value) * scale / b.timescale;
  return false;
}

MediaTime fromWide(__int128 value, std::int32_t scale, bool rounded) {
  if (value > std::numeric_limits<std::int64_t>::max()) return MediaTime::positiveInfinity();
  if (value < std::numeric_limits<std::int64_t>::min()) return MediaTime::negativeInfinity();
  MediaTime out{static_cast<std::int64_t>(value), scale, MediaTime::Valid, 0};
  if (rounded) out.flags |= MediaTime::HasBeenRounded;
  return out;
}
}  // namespace

int compare(const MediaTime& a, const MediaTime& b) {
  const int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  // Two non-numeric times of the same rank compare equal, whatever their fields hold.
  if (ra != 2) return 0;
  // Epoch outranks value: a time in a later epoch is greater even when its seconds are fewer.
  if (a.epoch != b.epoch) return a.epoch < b.epoch ? -1 : 1;
  // Exact cross-multiplication in 128 bits.
  const __int128 left = static_cast<__int128>(a.value) * b.timescale;
  const __int128 right = static_cast<__int128>(b.value) * a.timescale;
  return left < right ? -1 : (left > right ? 1 : 0);
}

MediaTime add(const MediaTime& a, const MediaTime& b) {
  if (!a.isValid() || !b.isValid()) return MediaTime::invalid();
  // Indefinite is checked before the infinities, so indefinite plus an infinity stays indefinite.
  if (a.isIndefinite() || b.isIndefinite()) return MediaTime::indefinite();
  const bool aPos = a.isPositiveInfinity(), aNeg = a.isNegativeInfinity();
  const bool bPos = b.isPositiveInfinity(), bNeg = b.isNegativeInfinity();
  if ((aPos && bNeg) || (aNeg && bPos)) return MediaTime::invalid();  // +inf + -inf
  if (aPos || bPos) return MediaTime::positiveInfinity();
  if (aNeg || bNeg) return MediaTime::negativeInfinity();
  // This guard keeps a zero divisor out of commonScale.
  if (a.timescale <= 0 || b.timescale <= 0) return MediaTime::invalid();
  __int128 av, bv;
  std::int32_t scale;
  const bool exact = commonScale(a, b, av, bv, scale);
  MediaTime out = fromWide(av + bv, scale, !exact);
  // The sum keeps the first operand's epoch; an infinity made by fromWide keeps epoch 0.
  if (out.isNumeric()) out.epoch = a.epoch;
  return out;
}

MediaTime subtract(const MediaTime& a, const MediaTime& b) {
  if (!b.isValid()) return MediaTime::invalid();
  MediaTime negated = b;
  if (b.isPositiveInfinity()) {
    negated = MediaTime::negativeInfinity();
  } else if (b.isNegativeInfinity()) {
    negated = MediaTime::positiveInfinity();
  } else if (b.isNumeric()) {
    // The most negative 64-bit value has no positive counterpart, so it gives invalid instead of
    // being negated.
    if (b.value == std::numeric_limits<std::int64_t>::min()) return MediaTime::invalid();
    negated.value = -b.value;
  }
  // An indefinite b passes through unchanged, and add then returns indefinite; an invalid a is
  // caught there too.
  return add(a, negated);
}

}  // namespace platform
