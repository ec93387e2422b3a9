// The decoded-picture cache: its byte budget holds whatever passes through, the least recently
// used pictures go first, and it is safe to share between loader threads.

#include "platform/image/image_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::ImageCache;
using platform::ImagePtr;

// A picture of `side` x `side` pixels: side * side * 4 bytes.
ImagePtr square(int side) {
  return platform::Image::make(
      side, side, std::vector<std::uint8_t>(static_cast<std::size_t>(side) * side * 4));
}

TEST(ImageCacheTest, KeepsWithinItsBudgetDroppingTheLeastRecentlyUsedFirst) {
  // 10x10 pictures cost 400 bytes; the budget holds three of them.
  struct Step {
    const char* action;             // "put KEY SIDE", "get KEY"
    std::vector<std::string> held;  // afterwards, in any order
  };
  const Step steps[] =
      {
          {"put a 10", {"a"}},           {"put b 10", {"a", "b"}},
          {"put c 10", {"a", "b", "c"}}, {"get a", {"a", "b", "c"}},
          {"put d 10", {"a", "c", "d"}},  // b was the least recently used
          {"put c 10", {"a", "c", "d"}},  // replacing keeps one copy
          {"put e 14", {"c", "e"}},       // 784 bytes: a and d make room
          {"put huge 20", {"c", "e"}},    // larger than the whole budget: not kept
          {"put e 5", {"c", "e"}},        // a smaller replacement
      };
  ImageCache cache(1200);
  std::map<std::string, std::size_t> sizes;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.action);
    std::string verb, key;
    int side = 0;
    std::istringstream(step.action) >> verb >> key >> side;
    if (verb == "put") {
      cache.put(key, square(side));
      sizes[key] = std::size_t(side) * side * 4;
    } else {
      EXPECT_TRUE(cache.get(key));
    }
    std::size_t bytes = 0;
    for (const std::string& k : step.held) {
      ASSERT_TRUE(cache.contains(k)) << k;
      bytes += sizes[k];
    }
    EXPECT_EQ(cache.count(), step.held.size());
    EXPECT_EQ(cache.bytes(), bytes);
    EXPECT_LE(cache.bytes(), cache.budget());
  }

  // c (400 bytes) and e (100) no longer fit: c, the older, goes.
  cache.setBudget(450);
  EXPECT_EQ(cache.bytes(), 100u);
  EXPECT_TRUE(cache.contains("e"));
  cache.clear();
  EXPECT_EQ(cache.bytes(), 0u);
  EXPECT_FALSE(cache.get("e"));
  cache.put("none", nullptr);
  EXPECT_EQ(cache.count(), 0u);
}

// Loader threads put and take pictures at once, as the grid's and the pager's do.
TEST(ImageCacheTest, ThreadsSharingItKeepItWithinItsBudget) {
  ImageCache cache(40'000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string key = std::to_string((t * 7 + i) % 60);
        if (ImagePtr held = cache.get(key)) {
          EXPECT_EQ(held->pixelWidth(), 20);
        } else {
          cache.put(key, square(20));
        }
        EXPECT_LE(cache.bytes(), 40'000u);
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_LE(cache.bytes(), cache.budget());
  EXPECT_EQ(cache.bytes(), cache.count() * 1600);
}

}  // namespace
