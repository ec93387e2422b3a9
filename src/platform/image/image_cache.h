#pragma once
// A small cache of decoded pictures under a byte budget, so that turning back to a page or
// scrolling back over a row shows its picture again without decoding it, while the memory it
// holds stays bounded however many pictures pass through. The least recently used pictures go
// first; a picture larger than the whole budget is never kept. Any thread.

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/image/image.h"

namespace platform {

class ImageCache {
 public:
  explicit ImageCache(std::size_t budgetBytes);
  ImageCache(const ImageCache&) = delete;
  ImageCache& operator=(const ImageCache&) = delete;

  // The picture, now the most recently used one.
  ImagePtr get(const std::string& key);
  // Whether the key is held, leaving the order alone.
  bool contains(const std::string& key) const;
  void put(const std::string& key, ImagePtr image);
  void remove(const std::string& key);
  void clear();

  std::size_t bytes() const;
  std::size_t count() const;
  std::size_t budget() const;
  // Lowering the budget drops pictures until the rest fits.
  void setBudget(std::size_t budgetBytes);

  // What a picture's pixels take in memory.
  static std::size_t costOf(const Image& image);

 private:
  struct Entry {
    std::string key;
    ImagePtr image;
    std::size_t cost;
  };
  void evictToFitLocked(std::size_t budget);

  mutable std::mutex mutex_;
  std::size_t budget_;
  std::size_t bytes_ = 0;
  // Most recently used first.
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// Hands the heap's free memory back to the system. A large decode leaves big freed blocks that
// the allocator would otherwise keep for good; cheap next to such a decode.
void releaseFreedMemory();

}  // namespace platform
