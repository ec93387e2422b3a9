/*
 * Keeps decoded images under a byte budget in least-recently-used order: order_ is a list with the
 * newest entry in front, and index_ maps each key to its list node, so lookups and moves take
 * constant time. Every public method takes mutex_, and evictToFitLocked expects it to be held
 * already. bytes_ is the sum of the listed entries' costs, kept in step by put, remove and
 * eviction.
 */
#include "platform/image/image_cache.h"

#include <malloc.h>

namespace platform {

ImageCache::ImageCache(std::size_t budgetBytes) : budget_(budgetBytes) {}

std::size_t ImageCache::costOf(const Image& image) {
  // Counts any row padding too, since a wrapped image's bytesPerRow may exceed width * 4.
  return image.bytesPerRow() * static_cast<std::size_t>(image.pixelHeight());
}

ImagePtr ImageCache::get(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // splice moves the node to the front without invalidating the iterator stored in index_.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->image;
}

bool ImageCache::contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return index_.count(key) > 0;
}

void ImageCache::put(const std::string& key, ImagePtr image) {
  if (!image) return;
  const std::size_t cost = costOf(*image);
  std::lock_guard lock(mutex_);
  // Dropping an old entry for the key first keeps its bytes from being counted twice.
  if (auto it = index_.find(key); it != index_.end()) {
    bytes_ -= it->second->cost;
    order_.erase(it->second);
    index_.erase(it);
  }
  // When the picture is over budget the key ends up absent, since its old entry was already
  // removed.
  if (cost > budget_) return;
  // Evicting down to budget - cost leaves room for the new entry; with budget 100, 80 held and
  // cost 30, entries go until at most 70 remain.
  evictToFitLocked(budget_ - cost);
  order_.push_front({key, std::move(image), cost});
  index_[key] = order_.begin();
  bytes_ += cost;
}

void ImageCache::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return;
  bytes_ -= it->second->cost;
  order_.erase(it->second);
  index_.erase(it);
}

void ImageCache::clear() {
  std::lock_guard lock(mutex_);
  // Every cost is positive, as images have positive sizes, so evicting to zero removes every
  // entry.
  evictToFitLocked(0);
}

std::size_t ImageCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t ImageCache::count() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

std::size_t ImageCache::budget() const {
  std::lock_guard lock(mutex_);
  return budget_;
}

void ImageCache::setBudget(std::size_t budgetBytes) {
  std::lock_guard lock(mutex_);
  budget_ = budgetBytes;
  evictToFitLocked(budget_);
}

void ImageCache::evictToFitLocked(std::size_t budget) {
  // The back of the list is the least recently used.
  while (bytes_ > budget && !order_.empty()) {
    bytes_ -= order_.back().cost;
    index_.erase(order_.back().key);
    order_.pop_back();
  }
}

void releaseFreedMemory() {
  // An argument of 0 asks glibc to keep no extra padding at the top of the heap.
  malloc_trim(0);
}

}  // namespace platform
