#pragma once
// What the gallery screens work with: the application (the captures), the photo
// library and the user defaults. By default the process's own; tests hand in their own, and a
// screen hands its set on to the screens it opens.

#include "platform/base/user_defaults.h"
#include "platform/photos/photo_library.h"
#include "screens/gallery/gallery_app.h"

namespace umbrix {

class MediaServices {
 public:
  void setApp(GalleryApp* app) { app_ = app; }
  void setPhotoLibrary(platform::PhotoLibrary* library) { library_ = library; }
  void setUserDefaults(platform::UserDefaults* defaults) { defaults_ = defaults; }
  void shareMediaServicesWith(MediaServices& other) const { other = *this; }

 protected:
  GalleryApp& app() const { return app_ ? *app_ : GalleryApp::shared(); }
  platform::PhotoLibrary& library() const {
    return library_ ? *library_ : platform::PhotoLibrary::sharedPhotoLibrary();
  }
  platform::UserDefaults& defaults() const {
    return defaults_ ? *defaults_ : platform::UserDefaults::standard();
  }

 private:
  GalleryApp* app_ = nullptr;
  platform::PhotoLibrary* library_ = nullptr;
  platform::UserDefaults* defaults_ = nullptr;
};

}  // namespace umbrix
