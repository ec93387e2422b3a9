#pragma once
// Named notifications with observers; delivered on the main queue.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace platform {

struct Notification {
  std::string name;
  std::any object;
  std::map<std::string, std::string> userInfo;
};

class NotificationCenter {
 public:
  using ObserverId = std::uint64_t;
  using Callback = std::function<void(const Notification&)>;

  static NotificationCenter& defaultCenter();

  ObserverId addObserver(const std::string& name, Callback callback);
  void removeObserver(ObserverId id);
  // Observers are called on the main thread: at once when posting from it, else soon after.
  void post(const Notification& notification);
  void post(const std::string& name) { post(Notification{name, {}, {}}); }

 private:
  void deliver(const Notification& notification);
  std::mutex mutex_;
  std::map<ObserverId, std::pair<std::string, Callback>> observers_;
  ObserverId next_ = 1;
};

}  // namespace platform
