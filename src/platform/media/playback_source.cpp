/*
 * Announces a source's end of play on the default notification centre, with the source as object.
 */
#include "platform/media/playback_source.h"

#include "platform/base/notification_center.h"

namespace platform {

void PlaybackSource::didPlayToEnd() {
  NotificationCenter::defaultCenter().post(
      Notification{kPlayerItemDidPlayToEndTimeNotification, this, {}});
}

}  // namespace platform
