#pragma once
// Where a save registers the media path it has just written: the application delegate's
// media-path cache. The delegate lives in the application library, above this one, so the
// saver reaches it through this interface and a process-wide pointer that the delegate sets.

#include <string>

namespace umbrix {

class MediaPathRegistry {
 public:
  virtual ~MediaPathRegistry() = default;
  // Appends a media path; may be called from any thread.
  virtual void addPathToAssetPaths(const std::string& path) = 0;

  // The process's registry (the shared application delegate), or null before it exists.
  static MediaPathRegistry* shared();
  static void setShared(MediaPathRegistry* registry);
};

}  // namespace umbrix
