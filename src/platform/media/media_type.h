#pragma once
// The kinds of media a track or a capture input carries, shared by capture and writing.

namespace platform {

enum class MediaType { Video, Audio };

}  // namespace platform
