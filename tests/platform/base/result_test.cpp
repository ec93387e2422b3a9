/*
 * Checks platform::Result, which holds either a value or an Error carrying a domain, a code and a
 * message. Two helpers build both outcomes, parse for a move-only value and check for void. The
 * tests read each outcome through ok(), the boolean conversion, the error fields, description()
 * and valueOr. They also move the value out, hand an error to a Result of another type, and show
 * that dereferencing a failure aborts with its message.
 */
#include "platform/base/result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

namespace {

using platform::Error;
using platform::Result;

Result<std::unique_ptr<int>> parse(const std::string& text) {
  // Empty text is the only failure; any other text goes to std::stoi, which throws on non-numbers,
  // so the tests pass only "42" or "".
  if (text.empty()) return Error{"file", ENOENT, "nothing to read"};
  return std::make_unique<int>(std::stoi(text));
}

Result<void> check(bool good) {
  if (!good) return Error{"mail", 3, "no recipient"};
  return {};
}

TEST(Result, CarriesEitherTheValueOrTheWholeError) {
  Result<std::unique_ptr<int>> good = parse("42");
  ASSERT_TRUE(good.ok());
  ASSERT_TRUE(good);
  EXPECT_EQ(**good, 42);
  // A move-only value leaves the result intact for the caller to take.
  std::unique_ptr<int> taken = std::move(good).value();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 42);

  Result<std::unique_ptr<int>> bad = parse("");
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().domain, "file");
  EXPECT_EQ(bad.error().code, ENOENT);
  EXPECT_EQ(bad.error().message, "nothing to read");
  // description() joins the three fields as "domain code: message", e.g. "file " then ENOENT's
  // number then ": nothing to read".
  EXPECT_EQ(bad.error().description(), "file " + std::to_string(ENOENT) + ": nothing to read");
  EXPECT_EQ(parse("").valueOr(nullptr), nullptr);

  // An error passes unchanged into a result of another type.
  auto forward = [&]() -> Result<std::string> { return bad.error(); };
  EXPECT_EQ(forward().error().message, "nothing to read");
  EXPECT_EQ(Result<std::string>(std::string("x")).valueOr("fallback"), "x");
}

TEST(Result, VoidResultIsSuccessOrError) {
  EXPECT_TRUE(check(true).ok());
  const Result<void> failed = check(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().domain, "mail");
  EXPECT_EQ(failed.error().code, 3);
  EXPECT_EQ(failed.error().message, "no recipient");
}

TEST(ResultDeathTest, TakingTheValueOfAFailureStopsNamingTheError) {
  // The death message must contain the error's message, so the abort names what went wrong.
  EXPECT_DEATH((void)*parse(""), "nothing to read");
}

}  // namespace
