/*
 * Observers are kept by increasing id together with the name each one watches. post moves delivery
 * onto the main queue, and deliver calls every observer whose name matches, in id order. The mutex
 * guards only the observer map and is never held while a callback runs.
 */
#include "platform/base/notification_center.h"

#include <vector>

#include "platform/base/dispatch.h"

namespace platform {

NotificationCenter& NotificationCenter::defaultCenter() {
  // Never destroyed, so that a post from a thread still running at exit finds it.
  static NotificationCenter* center = new NotificationCenter;
  return *center;
}

NotificationCenter::ObserverId NotificationCenter::addObserver(const std::string& name,
                                                               Callback callback) {
  std::lock_guard lock(mutex_);
  ObserverId id = next_++;
  // Names are not deduplicated, so adding the same name and callback twice means two calls per
  // post.
  observers_[id] = {name, std::move(callback)};
  return id;
}

void NotificationCenter::removeObserver(ObserverId id) {
  std::lock_guard lock(mutex_);
  observers_.erase(id);
}

void NotificationCenter::post(const Notification& notification) {
  // The notification is captured by value, so the caller's copy may go away before delivery.
  DispatchQueue::main().asyncOrRunHere([this, notification] { deliver(notification); });
}

void NotificationCenter::deliver(const Notification& notification) {
  // Matching callbacks are copied out and the lock is released before any of them runs. This lets
  // callbacks add or remove observers; observers added during delivery are not called for this
  // notification.
  std::vector<std::pair<ObserverId, Callback>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, observer] : observers_)
      if (observer.first == notification.name) targets.emplace_back(id, observer.second);
  }
  for (auto& [id, callback] : targets) {
    bool stillObserving;
    {
      std::lock_guard lock(mutex_);
      stillObserving = observers_.count(id) != 0;  // an earlier observer may have removed it
    }
    if (stillObserving) callback(notification);
  }
}

}  // namespace platform
