/*
 * Turns cameras, microphones, pipeline descriptions and movie files into video and audio sources,
 * each read through a pipeline that ends in the appsink named kSinkName. SinkPipeline owns one
 * such pipeline: factories check it by prerolling, start plays it with handlers run on GStreamer's
 * streaming threads, and a watcher thread turns bus errors and stream ends into one end call or,
 * for movies, a restart. Video samples are copied into pooled 4:2:0 buffers with their levels
 * converted. Audio becomes mono 16-bit samples on a continuous timeline, and both are stamped with
 * process-clock times. A device monitor lists devices and, on its own thread, updates sources
 * recorded for hot-plug.
 */
#include "platform/av/capture/gst_capture.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <thread>

#include "platform/av/capture/capture_session.h"
#include "platform/av/capture/v4l2_controls.h"
#include "platform/base/clock.h"
#include "platform/base/log.h"
#include "platform/base/notification_center.h"

namespace platform::gst {

namespace {

// Each tail and the movie probe give their appsink this name, and wrap finds the sink by it; a
// pipeline without an element of this name is rejected.
constexpr const char* kSinkName = "umbrixsink";
// The audio tail resamples to this rate, and deliver and the timeline count samples at it.
constexpr int kAudioRate = 44100;
// Buffers per pixel-buffer pool; when the pool hands out no buffer, deliver drops that frame
// instead of waiting.
constexpr std::size_t kPoolCapacity = 6;
// How long a description or a movie may take to show its first picture or sound when it is
// checked.
constexpr GstClockTime kPrerollTimeout = 10 * GST_SECOND;

// Pipeline and file failures all use the not-connected code in the media domain whatever the
// cause; only the message differs.
CaptureError failure(std::string message) {
  return {kMediaErrorDomain, kMediaErrorDeviceNotConnected, std::move(message)};
}

// Takes ownership of `error` and frees it; a null error or a null message yields the text unknown
// error.
std::string takeError(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// The first error on a pipeline's bus, if one is waiting.
std::string pendingBusError(GstElement* pipeline) {
  // Pops only error messages, without waiting, and releases the bus reference it took. Empty text
  // means no error was queued, and callers then put their own words in its place.
  GstBus* bus = gst_element_get_bus(pipeline);
  std::string text;
  if (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    GError* error = nullptr;
    gst_message_parse_error(m, &error, nullptr);
    text = takeError(error);
    gst_message_unref(m);
  }
  gst_object_unref(bus);
  return text;
}

std::string videoTail(int width, int height) {
  // A camera of another shape is cropped evenly to the frame's shape first, as the preview crops
  // a frame to the screen's: the picture fills the frame (scaling alone would add black bands).
  // What the crop cannot take in whole pixels of a tiny picture is scaled, not banded.
  // Scaled before converting: a smaller picture is converted faster. NV12 and YUY2 are what
  // cameras give and what the copy below takes; the camera's own format passes untouched.
  const int common = std::gcd(std::max(width, 1), std::max(height, 1));
  // Example: 1280 x 720 gives gcd 80 and aspect-ratio=16/9; max(…, 1) keeps a zero side away from
  // gcd and the division. The appsink holds at most two samples and drops old ones when the
  // handler lags; sync=true releases each at its clock time.
  return "aspectratiocrop aspect-ratio=" + std::to_string(std::max(width, 1) / common) + "/" +
         std::to_string(std::max(height, 1) / common) +
         " ! videoscale add-borders=false ! videoconvert ! "
         "video/x-raw,format=(string){NV12,YUY2},width=" +
         std::to_string(width) + ",height=" + std::to_string(height) +
         ",pixel-aspect-ratio=1/1 ! appsink name=" + kSinkName +
         " max-buffers=2 drop=true sync=true";
}

// Mono signed 16-bit little-endian at kAudioRate. Unlike video, drop=false with up to 64 queued
// buffers, so a slow handler holds the stream back rather than losing sound.
std::string audioTail() {
  return "audioconvert ! audioresample ! audio/x-raw,format=S16LE,layout=interleaved,channels=1,"
         "rate=" +
         std::to_string(kAudioRate) + " ! appsink name=" + kSinkName +
         " max-buffers=64 drop=false sync=true";
}

std::string fileUri(const std::string& path) {
  GError* error = nullptr;
  gchar* uri = gst_filename_to_uri(path.c_str(), &error);
  if (!uri) {
    g_clear_error(&error);
    return "file://" + path;
  }
  std::string text = uri;
  g_free(uri);
  return text;
}

// Quotes a value for a description.
std::string quoted(const std::string& text) {
  // Escapes only double quotes and backslashes, then wraps the text in quotes: a"b\c becomes
  // "a\"b\\c". A path with spaces thus stays one property value.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// ---- a pipeline ending in our appsink

class SinkPipeline {
 public:
  using SampleHandler = std::function<void(GstSample*, GstElement* sink)>;
  using EndHandler = std::function<void(const std::string& why)>;

  // From a whole description with the sink in it; nullptr and `error` when it does not build.
  static std::unique_ptr<SinkPipeline> parse(const std::string& description, std::string* error) {
    // gst_parse_launch can return an element together with an error; any error counts as failure
    // here, and the partial pipeline is released.
    GError* parseError = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &parseError);
    if (parseError) {
      *error = takeError(parseError);
      if (pipeline) gst_object_unref(pipeline);
      return nullptr;
    }
    // wrap takes over the pipeline reference and releases it when no sink is found.
    return wrap(pipeline, error);
  }

  // A device's own element followed by a description that ends in the sink.
  static std::unique_ptr<SinkPipeline> fromElement(GstElement* source, const std::string& tail,
                                                   std::string* error) {
    // Takes ownership of a non-null `source`. Each failure below releases it, either directly or
    // with the pipeline it was added to.
    if (!source) {
      *error = "the device gave no element to read from";
      return nullptr;
    }
    GError* parseError = nullptr;
    // TRUE ghosts the bin's unlinked pads, which gives it the sink pad that source links to.
    GstElement* bin = gst_parse_bin_from_description(tail.c_str(), TRUE, &parseError);
    if (parseError || !bin) {
      *error = takeError(parseError);
      if (bin) gst_object_unref(bin);
      gst_object_unref(source);
      return nullptr;
    }
    GstElement* pipeline = gst_pipeline_new(nullptr);
    gst_bin_add_many(GST_BIN(pipeline), source, bin, nullptr);
    // Once added, both elements belong to the pipeline, so releasing the pipeline alone frees
    // them.
    if (!gst_element_link(source, bin)) {
      *error = "the device's output cannot be linked";
      gst_object_unref(pipeline);
      return nullptr;
    }
    return wrap(pipeline, error);
  }

  // Stops first, so the watcher and streaming threads are done before the sink's own reference
  // (taken in wrap) and the pipeline are released.
  ~SinkPipeline() {
    stop();
    gst_object_unref(sink_);
    gst_object_unref(pipeline_);
  }

  // Prerolls (or finds the source live) within the time-out: the check that a description or a
  // movie gives anything at all.
  // With `size`, also the prerolled picture's size in square pixels (left alone when the
  // sink's caps do not say).
  bool preroll(std::string* error, std::pair<int, int>* size = nullptr) {
    // ASYNC means the sink is still waiting for its first buffer, and this waits up to
    // kPrerollTimeout for it. NO_PREROLL means a live source that makes nothing while paused, and
    // it also counts as success. A result still ASYNC after the wait means nothing came in time.
    GstStateChangeReturn r = gst_element_set_state(pipeline_, GST_STATE_PAUSED);
    if (r == GST_STATE_CHANGE_ASYNC)
      r = gst_element_get_state(pipeline_, nullptr, nullptr, kPrerollTimeout);
    bool ok = r == GST_STATE_CHANGE_SUCCESS || r == GST_STATE_CHANGE_NO_PREROLL;
    if (!ok) {
      *error = pendingBusError(pipeline_);
      if (error->empty())
        *error = r == GST_STATE_CHANGE_ASYNC ? "nothing came within 10 s" : "it does not start";
    } else if (size) {
      readPictureSize(*size);
    }
    // Returns to NULL whatever the outcome, so nothing keeps running after the check.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    return ok;
  }

  // Example: 720 x 576 with pixel aspect 16/15 gives a width of 720·16/15 = 768 (halved, rounded
  // and doubled), so 768 x 576; a height of 481 becomes 480. Both sides are at least 2. A missing
  // or non-positive pixel aspect counts as 1/1, and a sink without current caps leaves `size` as
  // it was.
  void readPictureSize(std::pair<int, int>& size) const {
    GstPad* pad = gst_element_get_static_pad(sink_, "sink");
    if (!pad) return;
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
      const GstStructure* s = gst_caps_get_structure(caps, 0);
      int w = 0, h = 0, parN = 1, parD = 1;
      if (s && gst_structure_get_int(s, "width", &w) && gst_structure_get_int(s, "height", &h) &&
          w > 0 && h > 0) {
        if (!gst_structure_get_fraction(s, "pixel-aspect-ratio", &parN, &parD) || parN <= 0 ||
            parD <= 0)
          parN = parD = 1;
        // Even sides, as the frames' 4:2:0 layout needs.
        const int width = static_cast<int>(std::lround(double(w) * parN / parD / 2)) * 2;
        size = {std::max(2, width), std::max(2, h / 2 * 2)};
      }
      gst_caps_unref(caps);
    }
    gst_object_unref(pad);
  }

  bool play(SampleHandler onSample, EndHandler onEnd, bool loop, std::string* error) {
    // Handlers are stored before the state change, because samples may arrive on a streaming
    // thread as soon as it begins. The sink's callbacks point at this object until stop clears
    // them; the destructor calls stop for that reason.
    onSample_ = std::move(onSample);
    onEnd_ = std::move(onEnd);
    loop_ = loop;
    ended_ = false;
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink* sink, gpointer data) -> GstFlowReturn {
      auto* self = static_cast<SinkPipeline*>(data);
      GstSample* sample = gst_app_sink_pull_sample(sink);
      // A pull that gives nothing is reported to the sink as end of stream. The sample is released
      // right after the handler, so handlers must copy whatever they keep.
      if (!sample) return GST_FLOW_EOS;
      self->onSample_(sample, self->sink_);
      gst_sample_unref(sample);
      return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink_), &callbacks, this, nullptr);
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      *error = pendingBusError(pipeline_);
      if (error->empty()) *error = "it does not start";
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      return false;
    }
    // The watcher exists only after a successful start, and stop and the destructor test for it. A
    // failed start leaves the pipeline in NULL with no thread.
    stopping_ = false;
    watcher_ = std::thread([this] { watchBus(); });
    return true;
  }

  // Joins the watcher first; it notices stopping_ within its 100 ms bus time-out, and any end
  // handler it is running finishes before the join returns. A second call, or a call after a
  // failed play, does nothing.
  void stop() {
    if (!watcher_.joinable()) return;
    stopping_ = true;
    watcher_.join();
    // Waits for the streaming threads: no sample arrives after this.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    GstAppSinkCallbacks none{};
    gst_app_sink_set_callbacks(GST_APP_SINK(sink_), &none, nullptr, nullptr);
  }

  GstElement* pipeline() const { return pipeline_; }

 private:
  // gst_bin_get_by_name returns a new reference to the sink, kept in sink_ and released by the
  // destructor. Without a sink, the pipeline reference is dropped.
  static std::unique_ptr<SinkPipeline> wrap(GstElement* pipeline, std::string* error) {
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), kSinkName);
    if (!sink) {
      *error = "the pipeline has no sink";
      gst_object_unref(pipeline);
      return nullptr;
    }
    auto made = std::unique_ptr<SinkPipeline>(new SinkPipeline);
    made->pipeline_ = pipeline;
    made->sink_ = sink;
    return made;
  }

  // ended_ lets only the first end of a play reach onEnd, even if an error follows an end of
  // stream.
  void end(const std::string& why) {
    if (!ended_.exchange(true) && onEnd_) onEnd_(why);
  }

  // Errors always end the source, looping or not. An end of stream ends it only without loop_;
  // otherwise a flushing seek to the start replays the movie. After an end, the loop keeps
  // draining the bus until stop.
  void watchBus() {
    GstBus* bus = gst_element_get_bus(pipeline_);
    while (!stopping_) {
      GstMessage* m = gst_bus_timed_pop_filtered(
          bus, 100 * GST_MSECOND, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
      if (!m) continue;
      if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) {
        if (!loop_) {
          end("the stream ended");
        } else if (!gst_element_seek_simple(
                       pipeline_, GST_FORMAT_TIME,
                       GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), 0)) {
          end("the movie cannot start over");
        }
      } else {
        GError* error = nullptr;
        gst_message_parse_error(m, &error, nullptr);
        end(takeError(error));
      }
      gst_message_unref(m);
    }
    gst_object_unref(bus);
  }

  SinkPipeline() = default;
  GstElement* pipeline_ = nullptr;
  GstElement* sink_ = nullptr;
  SampleHandler onSample_;
  EndHandler onEnd_;
  bool loop_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ended_{false};
  std::thread watcher_;
};

// The process-clock time of a sample's start; nullopt when the pipeline does not say.
std::optional<double> sampleHostTime(GstSample* sample, GstElement* sink) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  const GstSegment* segment = gst_sample_get_segment(sample);
  // Needs a valid PTS, a segment and a clock on the sink; the running time maps the PTS through
  // the segment.
  if (!buffer || !segment || !GST_BUFFER_PTS_IS_VALID(buffer)) return std::nullopt;
  const guint64 running =
      gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
  GstClock* clock = gst_element_get_clock(sink);
  if (!clock || running == GST_CLOCK_TIME_NONE) {
    if (clock) gst_object_unref(clock);
    return std::nullopt;
  }
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  // The buffer's clock time is the base time plus the running time, and hostTimeOfBuffer moves the
  // process clock's now back by how long ago that was.
  return hostTimeOfBuffer(platform::clock().now(), now, gst_element_get_base_time(sink) + running);
}

// ---- frames

// Range conversion tables: limited (16-235, 16-240) to full range, and back.
struct RangeTables {
  // Examples: lumaToFull maps 16 to 0, 235 to 255 and 128 to 130 (112·255/219 = 130.4);
  // lumaToLimited maps 0 to 16 and 255 to 235; chroma keeps 128 at 128 both ways. Full-range
  // results are clamped, because input can lie below 16 or above 235.
  std::uint8_t lumaToFull[256], chromaToFull[256], lumaToLimited[256], chromaToLimited[256];
  RangeTables() {
    for (int v = 0; v < 256; ++v) {
      lumaToFull[v] = std::uint8_t(std::clamp(std::lround((v - 16) * 255.0 / 219), 0L, 255L));
      chromaToFull[v] =
          std::uint8_t(std::clamp(std::lround((v - 128) * 255.0 / 224 + 128), 0L, 255L));
      lumaToLimited[v] = std::uint8_t(std::lround(16 + v * 219.0 / 255));
      chromaToLimited[v] = std::uint8_t(std::lround(128 + (v - 128) * 224.0 / 255));
    }
  }
};

// Built on first use; the language makes concurrent first calls wait for the single construction,
// so streaming threads share one copy.
const RangeTables& rangeTables() {
  static const RangeTables tables;
  return tables;
}

// Copies a mapped NV12 or YUY2 frame into `out`. The camera source reads BT.601 pictures as
// full range and BT.709 ones as limited range, so the levels are brought to what `out` is.
void copyFrame(const GstVideoFrame& frame, bool sourceFullRange, MediaPixelBuffer& out) {
  // The size comes from `out`, whose pool deliver makes from the frame's own width and height.
  const int w = out.width(), h = out.height();
  const RangeTables& t = rangeTables();
  const std::uint8_t* luma = nullptr;
  const std::uint8_t* chroma = nullptr;
  // Tables are used only when the source and output levels differ; otherwise rows are copied byte
  // for byte.
  if (sourceFullRange != out.isFullRange()) {
    luma = out.isFullRange() ? t.lumaToFull : t.lumaToLimited;
    chroma = out.isFullRange() ? t.chromaToFull : t.chromaToLimited;
  }
  std::uint8_t* yOut = out.baseAddressOfPlane(0);
  std::uint8_t* cOut = out.baseAddressOfPlane(1);
  const std::size_t yBpr = out.bytesPerRowOfPlane(0), cBpr = out.bytesPerRowOfPlane(1);
  // Rounded up for odd sizes: a 5 x 3 picture has 3 x 2 chroma samples, each chroma row holding 6
  // interleaved Cb Cr bytes.
  const int chromaW = (w + 1) / 2, chromaH = (h + 1) / 2;
  if (GST_VIDEO_FRAME_FORMAT(&frame) == GST_VIDEO_FORMAT_NV12) {
    const auto* ySrc = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    const auto* cSrc = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 1));
    const int yStride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    const int cStride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 1);
    // Rows are read with the source stride and written with the buffer's bytes per row, since
    // either may hold padding past the visible width.
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* s = ySrc + std::size_t(y) * yStride;
      std::uint8_t* d = yOut + y * yBpr;
      if (luma) {
        for (int x = 0; x < w; ++x) d[x] = luma[s[x]];
      } else {
        std::memcpy(d, s, std::size_t(w));
      }
    }
    for (int y = 0; y < chromaH; ++y) {
      const std::uint8_t* s = cSrc + std::size_t(y) * cStride;
      std::uint8_t* d = cOut + y * cBpr;
      if (chroma) {
        for (int x = 0; x < 2 * chromaW; ++x) d[x] = chroma[s[x]];
      } else {
        std::memcpy(d, s, std::size_t(2 * chromaW));
      }
    }
    return;
  }
  // YUY2: Y0 U Y1 V for each pair of pixels; the chroma of the even rows serves both rows.
  const auto* src = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* s = src + std::size_t(y) * stride;
    std::uint8_t* d = yOut + y * yBpr;
    for (int x = 0; x < w; ++x) d[x] = luma ? luma[s[2 * x]] : s[2 * x];
    if (y % 2) continue;
    std::uint8_t* c = cOut + (y / 2) * cBpr;
    // In YUY2 each pair of pixels shares one U and one V, so a 6-pixel row has 3 groups of 4
    // bytes. Output column x takes group x, and min keeps it inside the row.
    for (int x = 0; x < chromaW; ++x) {
      const int pair = std::min(x, (w - 1) / 2);
      const std::uint8_t u = s[4 * pair + 1], v = s[4 * pair + 3];
      c[2 * x] = chroma ? chroma[u] : u;
      c[2 * x + 1] = chroma ? chroma[v] : v;
    }
  }
}

// ---- cameras

enum class Kind { Device, Description, File };

// One camera, description or movie. Its streaming thread runs deliver, which keeps the newest
// buffer for latestFrame and passes each frame on. runMutex_ serialises start and stop, while
// mutex_ guards the device and the latest buffer that other threads read or replace.
class GstVideoSource final : public VideoSource {
 public:
  GstVideoSource(Kind kind, std::string what, VideoSourceTraits traits)
      : kind_(kind), what_(std::move(what)), traits_(std::move(traits)) {}
  ~GstVideoSource() override { stop(); }

  const VideoSourceTraits& traits() const override { return traits_; }

  // The hot-plug watcher also calls this; the new device is used from the next start.
  void setDevice(const FoundDevice& device) {
    std::lock_guard lock(mutex_);
    device_ = device;
  }
  const std::string& what() const { return what_; }

  // The description of the pipeline for a picture of width x height.
  std::string description(int width, int height) const {
    if (kind_ == Kind::File) {
      return "uridecodebin uri=" + quoted(fileUri(what_)) +
             " expose-all-streams=false caps=\"video/x-raw(ANY)\" ! " + videoTail(width, height);
    }
    return what_ + " ! " + videoTail(width, height);
  }

  // When already running, this returns success and keeps the running size, whatever width and
  // height are asked. A device's element is followed by the size filter and decodebin, which takes
  // raw or JPEG pictures; only movies loop.
  Result<void> start(int width, int height, Handlers handlers) override {
    std::lock_guard run(runMutex_);
    if (pipeline_) return {};
    std::string why;
    std::unique_ptr<SinkPipeline> pipeline;
    if (kind_ == Kind::Device) {
      FoundDevice device;
      {
        std::lock_guard lock(mutex_);
        device = device_;
      }
      GstElement* element = gst_device_create_element(device.device.get(), nullptr);
      pipeline = SinkPipeline::fromElement(
          element, sizeFilter(device, width, height) + "decodebin ! " + videoTail(width, height),
          &why);
    } else {
      pipeline = SinkPipeline::parse(description(width, height), &why);
    }
    // Reset before play, because the streaming thread may call deliver as soon as the pipeline
    // plays.
    lastTime_ = -1;
    const bool ok =
        pipeline &&
        pipeline->play(
            [this, onFrame = handlers.onFrame](GstSample* sample, GstElement* sink) {
              deliver(sample, sink, onFrame);
            },
            [onEnd = handlers.onEnd](const std::string& reason) { onEnd(failure(reason)); },
            kind_ == Kind::File, &why);
    // On failure the unplayed pipeline is freed here, and the error message names the source.
    if (!ok) return failure(traits_.name + ": " + why);
    pipeline_ = std::move(pipeline);
    running_ = true;
    return {};
  }

  // Destroying the pipeline waits for its streaming and watcher threads, so no deliver is running
  // when latest_ is cleared. runMutex_ is always taken before mutex_, and deliver takes only
  // mutex_.
  void stop() override {
    std::lock_guard run(runMutex_);
    running_ = false;
    pipeline_.reset();
    std::lock_guard lock(mutex_);
    latest_.reset();
  }

  MediaPixelBufferPtr latestFrame() const override {
    std::lock_guard lock(mutex_);
    return latest_;
  }

  bool applyExposure(std::optional<std::pair<double, float>> manual) override {
    // Without controls, only the automatic request succeeds, since there is nothing to change; the
    // manual pair is passed on unchanged.
    if (!controls_) return !manual;
    const V4l2ControlValues values =
        manual ? v4l2ManualExposure(*controls_, manual->first, manual->second)
               : v4l2AutoExposure(*controls_);
    return write(values);
  }

  bool applyTorch(bool on) override {
    // With no controls or no torch, turning the torch off succeeds and turning it on fails.
    if (!controls_ || !traits_.torch) return !on;
    return write(v4l2Torch(*controls_, on));
  }

  // Focus points always fail here.
  bool applyFocusPoint(Point) override { return false; }

  void useControls(V4l2Controls controls, std::string path) {
    controls_ = std::move(controls);
    controlPath_ = std::move(path);
  }

 private:
  // A failed write is logged with the camera's name and reported as false.
  bool write(const V4l2ControlValues& values) {
    const Result<void> written = writeV4l2Controls(controlPath_, values);
    if (written) return true;
    log("Camera %@: %@", traits_.name, written.error().message);
    return false;
  }

  // Asks the camera for the size it has that is nearest to the wanted one; the tail scales the
  // rest of the way.
  static std::string sizeFilter(const FoundDevice& device, int width, int height) {
    if (device.sizes.empty()) return "";
    // Example: 1280 x 720 wanted from 640x480, 1920x1080 and 1280x960. 640x480 is too small (cost
    // 1); 1920x1080 has 1,152,000 pixels too many and 1280x960 has 307,200, so 1280x960 is asked
    // for. Ties keep the earlier size. Raw and JPEG are both allowed at that size, and a device
    // with no known sizes gets no filter.
    std::pair<int, int> best = device.sizes.front();
    auto cost = [&](const std::pair<int, int>& s) {
      // Enough pixels first, then as few extra as possible.
      const bool enough = s.first >= width && s.second >= height;
      return std::pair{enough ? 0 : 1, std::abs(s.first * s.second - width * height)};
    };
    for (const auto& s : device.sizes)
      if (cost(s) < cost(best)) best = s;
    const std::string size =
        ",width=" + std::to_string(best.first) + ",height=" + std::to_string(best.second);
    return "capsfilter caps=\"video/x-raw" + size + ";image/jpeg" + size + "\" ! ";
  }

  // Runs on the streaming thread. A BT.709 matrix selects the limited-range format and any other
  // matrix the full-range one, and copyFrame brings the levels to it. The pool is remade when the
  // size or format changes, and a null pool or buffer drops the frame.
  void deliver(GstSample* sample, GstElement* sink, const FrameHandler& onFrame) {
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstVideoInfo info;
    if (!caps || !buffer || !gst_video_info_from_caps(&info, caps)) return;
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return;
    const bool bt709 = info.colorimetry.matrix == GST_VIDEO_COLOR_MATRIX_BT709;
    const bool fullRange = info.colorimetry.range == GST_VIDEO_COLOR_RANGE_0_255;
    const PixelFormatType format =
        bt709 ? PixelFormatType::BiPlanar420VideoRange : PixelFormatType::BiPlanar420FullRange;
    if (!pool_ || pool_->width() != info.width || pool_->height() != info.height ||
        pool_->format() != format) {
      pool_ = PixelBufferPool::make(info.width, info.height, format, kPoolCapacity);
    }
    MediaPixelBufferPtr pixels = pool_ ? pool_->makeBuffer() : nullptr;
    if (!pixels) {  // every buffer is still being worked on: this frame is late
      gst_video_frame_unmap(&frame);
      return;
    }
    copyFrame(frame, fullRange, *pixels);
    gst_video_frame_unmap(&frame);
    pixels->attachments()[kYCbCrMatrixKey] =
        bt709 ? kYCbCrMatrixITU_R_709_2 : kYCbCrMatrixITU_R_601_4;

    // Without a sample time, the arrival time is used. Example of the nudge: with the last frame
    // at 10.0 s and a looped movie giving 9.5 s, the frame is stamped 10.000001 s.
    double time = sampleHostTime(sample, sink).value_or(platform::clock().now());
    if (time <= lastTime_) time = lastTime_ + 1e-6;  // never backwards, even across a loop
    lastTime_ = time;
    // A buffer without a duration is taken to last 1/30 s.
    const double duration = GST_BUFFER_DURATION_IS_VALID(buffer)
                                ? double(GST_BUFFER_DURATION(buffer)) / GST_SECOND
                                : 1.0 / 30;
    {
      // latest_ changes before onFrame runs, so the handler already sees this frame through
      // latestFrame.
      std::lock_guard lock(mutex_);
      latest_ = pixels;
    }
    VideoFrame captured;
    captured.pixels = pixels;
    // Times are kept at a nanosecond timescale.
    captured.time = MediaTime::makeWithSeconds(time, 1000000000);
    captured.duration = MediaTime::makeWithSeconds(duration, 1000000000);
    onFrame(captured);
  }

  const Kind kind_;
  const std::string what_;  // the description, the path or the device id
  const VideoSourceTraits traits_;
  // Set by the factory before the source is returned. Empty when the device has no path or its
  // controls could not be read.
  std::optional<V4l2Controls> controls_;
  std::string controlPath_;

  std::mutex runMutex_;  // start and stop
  std::unique_ptr<SinkPipeline> pipeline_;
  std::atomic<bool> running_{false};
  mutable std::mutex mutex_;
  FoundDevice device_;
  MediaPixelBufferPtr latest_;
  // The streaming thread's own.
  std::shared_ptr<PixelBufferPool> pool_;
  // The previous frame's time; -1 before the first frame of each start.
  double lastTime_ = -1;
};

// ---- microphones

class GstAudioSource final : public AudioSource {
 public:
  GstAudioSource(Kind kind, std::string what, std::string name)
      : kind_(kind), what_(std::move(what)), name_(std::move(name)) {}
  ~GstAudioSource() override { stop(); }

  const std::string& name() const override { return name_; }
  bool isLive() const override { return true; }
  const std::string& what() const { return what_; }

  void setDevice(const FoundDevice& device) {
    std::lock_guard lock(mutex_);
    device_ = device;
  }

  // Movie sound exposes only the streams that match audio caps.
  std::string description() const {
    if (kind_ == Kind::File) {
      return "uridecodebin uri=" + quoted(fileUri(what_)) +
             " expose-all-streams=false caps=\"audio/x-raw(ANY)\" ! " + audioTail();
    }
    return what_ + " ! " + audioTail();
  }

  // When already running, this returns success unchanged. A device's element feeds the audio tail
  // directly. The timeline restarts so that the first buffer sets its position, and only movies
  // loop.
  Result<void> start(BufferHandler onBuffer, EndHandler onEnd) override {
    std::lock_guard run(runMutex_);
    if (pipeline_) return {};
    std::string why;
    std::unique_ptr<SinkPipeline> pipeline;
    if (kind_ == Kind::Device) {
      std::shared_ptr<_GstDevice> device;
      {
        std::lock_guard lock(mutex_);
        device = device_.device;
      }
      pipeline = SinkPipeline::fromElement(gst_device_create_element(device.get(), nullptr),
                                           audioTail(), &why);
    } else {
      pipeline = SinkPipeline::parse(description(), &why);
    }
    timeline_ = AudioTimeline();
    const bool ok = pipeline && pipeline->play(
                                    [this, onBuffer](GstSample* sample, GstElement* sink) {
                                      deliver(sample, sink, onBuffer);
                                    },
                                    [onEnd](const std::string& reason) { onEnd(failure(reason)); },
                                    kind_ == Kind::File, &why);
    if (!ok) return failure(name_ + ": " + why);
    pipeline_ = std::move(pipeline);
    return {};
  }

  // Destroying the pipeline waits for its threads, so deliver is not running once this returns.
  void stop() override {
    std::lock_guard run(runMutex_);
    pipeline_.reset();
  }

 private:
  // Runs on the streaming thread. The sample count is bytes / 2, so a stray odd byte is left out,
  // and an empty buffer sends nothing. The start time comes from the sample or from the arrival
  // time, then goes through the timeline.
  void deliver(GstSample* sample, GstElement* sink, const BufferHandler& onBuffer) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    AudioSamples audio;
    audio.sampleRate = kAudioRate;
    audio.channels = 1;
    audio.samples.resize(map.size / sizeof(std::int16_t));
    std::memcpy(audio.samples.data(), map.data, audio.samples.size() * sizeof(std::int16_t));
    gst_buffer_unmap(buffer, &map);
    if (audio.samples.empty()) return;
    const double start = sampleHostTime(sample, sink).value_or(platform::clock().now());
    const MediaTime time = timeline_.next(start, audio.frameCount(), kAudioRate);
    onBuffer(std::move(audio), time);
  }

  const Kind kind_;
  const std::string what_;
  const std::string name_;
  std::mutex runMutex_;
  std::unique_ptr<SinkPipeline> pipeline_;
  std::mutex mutex_;
  FoundDevice device_;
  AudioTimeline timeline_;  // the streaming thread's own
};

// ---- what is made here, for hot-plug

struct Made {
  // Guards both lists; the watcher thread reads them while the factories add to them.
  std::mutex mutex;
  // Held weakly, so a source lives as long as its owners; expired entries are pruned each time a
  // source of the same kind is made.
  std::vector<std::weak_ptr<GstVideoSource>> cameras;
  std::vector<std::weak_ptr<GstAudioSource>> microphones;
};

Made& made() {
  static Made* m = new Made;  // never destroyed: the watcher thread may outlive main
  return *m;
}

// A missing structure or field gives an empty string. A non-string value is serialised to text, so
// a number comes back as its digits.
std::string stringProperty(const GstStructure* s, const char* key) {
  if (!s || !gst_structure_has_field(s, key)) return "";
  if (const gchar* text = gst_structure_get_string(s, key)) return text;
  gchar* serialised = gst_value_serialize(gst_structure_get_value(s, key));
  std::string text = serialised ? serialised : "";
  g_free(serialised);
  return text;
}

// The path is kept only for video, where it serves the V4L2 controls. A location containing both
// front and back ends as Back, because back is checked last. The id is the path, else the first
// non-empty listed property, else the display name; the hot-plug watcher matches sources by it and
// discover lists each id once.
FoundDevice describe(GstDevice* device, MediaType type) {
  FoundDevice f;
  f.type = type;
  gchar* name = gst_device_get_display_name(device);
  f.name = name ? name : "Camera";
  g_free(name);
  GstStructure* props = gst_device_get_properties(device);
  f.path = stringProperty(props, "device.path");
  if (f.path.empty()) f.path = stringProperty(props, "api.v4l2.path");
  if (type == MediaType::Audio) f.path.clear();
  std::string location = stringProperty(props, "api.libcamera.location");
  if (location.empty()) location = stringProperty(props, "api.libcamera.Location");
  std::transform(location.begin(), location.end(), location.begin(), ::tolower);
  if (location.find("front") != std::string::npos) f.position = CaptureDevicePosition::Front;
  if (location.find("back") != std::string::npos) f.position = CaptureDevicePosition::Back;
  f.id = f.path;
  for (const char* key : {"node.name", "object.path", "device.name", "alsa.card_name"}) {
    if (f.id.empty()) f.id = stringProperty(props, key);
  }
  if (f.id.empty()) f.id = f.name;
  if (props) gst_structure_free(props);

  // Each caps structure becomes one format entry, such as MJPG 1280x720 or S16LE 48000 Hz 2 ch,
  // listed once. Video structures without width and height are skipped, and each size is kept once
  // for the presets and the size filter.
  if (GstCaps* caps = gst_device_get_caps(device)) {
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
      const GstStructure* s = gst_caps_get_structure(caps, i);
      const std::string media = gst_structure_get_name(s);
      std::string format = media == "image/jpeg" ? "MJPG" : stringProperty(s, "format");
      if (type == MediaType::Audio) {
        int rate = 0, channels = 0;
        if (gst_structure_get_int(s, "rate", &rate) &&
            gst_structure_get_int(s, "channels", &channels))
          format += " " + std::to_string(rate) + " Hz " + std::to_string(channels) + " ch";
      } else {
        int w = 0, h = 0;
        if (!gst_structure_get_int(s, "width", &w) || !gst_structure_get_int(s, "height", &h))
          continue;
        format += " " + std::to_string(w) + "x" + std::to_string(h);
        if (std::find(f.sizes.begin(), f.sizes.end(), std::pair{w, h}) == f.sizes.end())
          f.sizes.emplace_back(w, h);
      }
      if (!format.empty() &&
          std::find(f.formats.begin(), f.formats.end(), format) == f.formats.end())
        f.formats.push_back(format);
    }
    gst_caps_unref(caps);
  }
  // An extra reference for the shared pointer, released by its deleter, so the device outlives the
  // monitor's list.
  gst_object_ref(device);
  f.device = std::shared_ptr<_GstDevice>(device, [](GstDevice* d) { gst_object_unref(d); });
  return f;
}

// True for devices whose device.class is monitor; discover leaves these out of the microphones.
bool isMonitorOfOutput(GstDevice* device) {
  GstStructure* props = gst_device_get_properties(device);
  const bool monitor = stringProperty(props, "device.class") == "monitor";
  if (props) gst_structure_free(props);
  return monitor;
}

// Presets a camera offers: the sizes it has, "High" its largest picture up to full HD, "Photo"
// its largest. A source that scales (a description, a movie) offers them all.
std::map<std::string, std::pair<int, int>> presetsFor(
    const std::vector<std::pair<int, int>>& sizes) {
  std::map<std::string, std::pair<int, int>> presets;
  // Without sizes (a scaling source), every listed preset except 4K is offered, with Photo and
  // High at 1920 x 1080.
  if (sizes.empty()) {
    presets = {{kCaptureSessionPresetPhoto, {1920, 1080}},
               {kCaptureSessionPresetHigh, {1920, 1080}},
               {kCaptureSessionPreset640x480, {640, 480}},
               {kCaptureSessionPreset1280x720, {1280, 720}},
               {kCaptureSessionPreset1920x1080, {1920, 1080}}};
    return presets;
  }
  const std::pair<const char*, std::pair<int, int>> named[] = {
      {kCaptureSessionPreset640x480, {640, 480}},
      {kCaptureSessionPreset1280x720, {1280, 720}},
      {kCaptureSessionPreset1920x1080, {1920, 1080}},
      {kCaptureSessionPreset3840x2160, {3840, 2160}}};
  // Example: sizes 640x480, 1280x720 and 2592x1944 give the two named presets found, Photo
  // 2592x1944, and High 1280x720 (the largest with at most 1920·1080 pixels). When every size is
  // larger than that, High falls back to the largest; ties keep the first size.
  for (const auto& [preset, size] : named) {
    if (std::find(sizes.begin(), sizes.end(), size) != sizes.end()) presets[preset] = size;
  }
  auto area = [](const std::pair<int, int>& s) { return s.first * s.second; };
  std::pair<int, int> largest = sizes.front(), high{0, 0};
  for (const auto& s : sizes) {
    if (area(s) > area(largest)) largest = s;
    if (area(s) <= 1920 * 1080 && area(s) > area(high)) high = s;
  }
  presets[kCaptureSessionPresetPhoto] = largest;
  presets[kCaptureSessionPresetHigh] = high.first ? high : largest;
  return presets;
}

// Sources that scale to any size are placed at the back and offer the full set of scaled presets.
VideoSourceTraits scalableTraits(std::string name) {
  VideoSourceTraits t;
  t.name = std::move(name);
  t.position = CaptureDevicePosition::Back;
  t.presetSizes = presetsFor({});
  t.formats = {"any size (scaled)"};
  return t;
}

// A movie's own picture, as it comes out of the decoder: what the camera's own preset gives.
std::string movieProbe(const std::string& uri) {
  return "uridecodebin uri=" + quoted(uri) +
         " expose-all-streams=false caps=\"video/x-raw(ANY)\" ! videoconvert ! appsink name=" +
         kSinkName + " sync=false";
}

}  // namespace

// Runs gst_init_check once and keeps the result and message, so a failure is returned again on
// each later call without another attempt.
Result<void> initialize() {
  static std::once_flag once;
  static bool ok = false;
  static std::string reason;
  std::call_once(once, [] {
    GError* e = nullptr;
    ok = gst_init_check(nullptr, nullptr, &e);
    if (!ok) reason = "GStreamer cannot start: " + takeError(e);
  });
  if (!ok) return Error{kMediaErrorDomain, kMediaErrorUnknown, reason};
  return {};
}

// Example: a process clock at 100.0 s, a GStreamer clock at 5.2 s and a buffer clock time of 5.0 s
// give an age of 0.2 s and a host time of 99.8 s. A buffer time later than now gives a time after
// hostNow.
double hostTimeOfBuffer(double hostNow, std::uint64_t clockNow, std::uint64_t bufferClockTime) {
  const double age = (double(clockNow) - double(bufferClockTime)) / double(GST_SECOND);
  return hostNow - age;
}

// Keeps consecutive buffers contiguous in samples and ignores jitter in their mapped starts.
// Example at 44100 Hz: a first 1024-frame buffer at 1.0 s returns 44100/44100 and moves position_
// to 45124. A next start of 1.0235 s maps to 45136, 12 samples off, so within tolerance_ it still
// returns 45124. The position restarts at the mapped start on the first call, on a rate change, or
// on a gap beyond tolerance_ seconds.
MediaTime AudioTimeline::next(double mappedStart, int frames, int sampleRate) {
  const std::int64_t mapped = std::llround(mappedStart * sampleRate);
  if (!started_ || sampleRate != rate_ ||
      std::llabs(mapped - position_) > std::llround(tolerance_ * sampleRate)) {
    started_ = true;
    rate_ = sampleRate;
    position_ = mapped;
  }
  const MediaTime time = MediaTime::make(position_, sampleRate);
  position_ += frames;
  return time;
}

// Empty when GStreamer cannot start or the monitor does not start. Output monitors are skipped for
// audio, and among devices sharing an id the first listed is kept.
std::vector<FoundDevice> discover(MediaType type) {
  std::vector<FoundDevice> found;
  if (!initialize()) return found;
  GstDeviceMonitor* monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, type == MediaType::Video ? "Video/Source" : "Audio/Source",
                                nullptr);
  if (gst_device_monitor_start(monitor)) {
    GList* devices = gst_device_monitor_get_devices(monitor);
    for (GList* l = devices; l; l = l->next) {
      auto* device = GST_DEVICE(l->data);
      if (type == MediaType::Audio && isMonitorOfOutput(device)) continue;
      FoundDevice f = describe(device, type);
      // One camera seen by two systems (V4L2 and PipeWire) is listed once.
      const bool seen = std::any_of(found.begin(), found.end(),
                                    [&](const FoundDevice& o) { return o.id == f.id; });
      if (!seen) found.push_back(std::move(f));
    }
    // The list's references are dropped here; describe took its own reference for each device it
    // described.
    g_list_free_full(devices, gst_object_unref);
    gst_device_monitor_stop(monitor);
  }
  gst_object_unref(monitor);
  return found;
}

// Starts, once per process, a detached thread that waits without time-out for devices being added
// or removed. Only devices whose id matches a live source made by the device factories are logged
// and posted. An added device also replaces that source's device for its next start.
void watchDevices() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!initialize()) return;
    std::thread([] {
      GstDeviceMonitor* monitor = gst_device_monitor_new();
      gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
      gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
      if (!gst_device_monitor_start(monitor)) {
        gst_object_unref(monitor);
        return;
      }
      GstBus* bus = gst_device_monitor_get_bus(monitor);
      while (true) {
        GstMessage* m = gst_bus_timed_pop_filtered(
            bus, GST_CLOCK_TIME_NONE,
            GstMessageType(GST_MESSAGE_DEVICE_ADDED | GST_MESSAGE_DEVICE_REMOVED));
        if (!m) continue;
        GstDevice* device = nullptr;
        const bool added = GST_MESSAGE_TYPE(m) == GST_MESSAGE_DEVICE_ADDED;
        if (added) {
          gst_message_parse_device_added(m, &device);
        } else {
          gst_message_parse_device_removed(m, &device);
        }
        gst_message_unref(m);
        if (!device) continue;
        // A device with a Video class is taken as video, and any other as audio.
        const MediaType type =
            gst_device_has_classes(device, "Video") ? MediaType::Video : MediaType::Audio;
        const FoundDevice f = describe(device, type);
        // describe holds its own reference, so the one from the message is dropped here.
        gst_object_unref(device);
        bool ours = false;
        {
          Made& m = made();
          std::lock_guard lock(m.mutex);
          for (auto& weak : m.cameras) {
            if (auto s = weak.lock(); s && s->what() == f.id) {
              ours = true;
              if (added) s->setDevice(f);
            }
          }
          for (auto& weak : m.microphones) {
            if (auto s = weak.lock(); s && s->what() == f.id) {
              ours = true;
              if (added) s->setDevice(f);
            }
          }
        }
        if (!ours) continue;
        log("Capture device %@ (%@) was %@", f.name, f.id, added ? "connected" : "disconnected");
        NotificationCenter::defaultCenter().post(
            Notification{added ? kCaptureDeviceWasConnectedNotification
                               : kCaptureDeviceWasDisconnectedNotification,
                         {},
                         {{"device", f.id}}});
      }
    }).detach();
  });
}

// The position comes from the caller. Controls are read only for a device with a path; if reading
// fails, the camera is still made, without exposure ranges or torch.
VideoSourcePtr makeDeviceVideoSource(const FoundDevice& device, CaptureDevicePosition position) {
  VideoSourceTraits traits;
  traits.name = device.name;
  traits.position = position;
  traits.presetSizes = presetsFor(device.sizes);
  traits.formats = device.formats;
  std::optional<V4l2Controls> controls;
  if (!device.path.empty()) {
    Result<V4l2Controls> read = readV4l2Controls(device.path);
    if (read)
      controls = std::move(read).value();
    else
      log("Camera %@: no controls: %@", device.name, read.error().message);
  }
  if (controls) {
    traits.exposure = v4l2ExposureRanges(*controls);
    traits.torch = v4l2HasTorch(*controls);
  }
  auto source = std::make_shared<GstVideoSource>(Kind::Device, device.id, traits);
  source->setDevice(device);
  if (controls) source->useControls(*controls, device.path);
  // Recorded for the hot-plug watcher, after pruning sources that are no longer owned.
  Made& m = made();
  std::lock_guard lock(m.mutex);
  std::erase_if(m.cameras, [](const auto& w) { return w.expired(); });
  m.cameras.push_back(source);
  return source;
}

AudioSourcePtr makeDeviceAudioSource(const FoundDevice& device) {
  // Microphones get no controls; the source is only recorded for the hot-plug watcher.
  auto source = std::make_shared<GstAudioSource>(Kind::Device, device.id, device.name);
  source->setDevice(device);
  Made& m = made();
  std::lock_guard lock(m.mutex);
  std::erase_if(m.microphones, [](const auto& w) { return w.expired(); });
  m.microphones.push_back(source);
  return source;
}

namespace {

// Builds the source's pipeline once and prerolls it: the check that it gives anything.
Result<void> check(const std::string& description, const char* what) {
  // The pipeline is built, prerolled once and then freed; start builds a new one.
  std::string why;
  auto pipeline = SinkPipeline::parse(description, &why);
  if (!pipeline || !pipeline->preroll(&why)) return failure("no " + std::string(what) + ": " + why);
  return {};
}

Result<void> checkFile(const std::string& path) {
  // The error_code form does not throw; an unreadable path or a directory counts as no movie.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return failure("there is no movie file " + path);
  return {};
}

}  // namespace

Result<VideoSourcePtr> makePipelineVideoSource(const std::string& description) {
  if (Result<void> ready = initialize(); !ready) return ready.error();
  auto source = std::make_shared<GstVideoSource>(Kind::Description, description,
                                                 scalableTraits("Pipeline " + description));
  // Checked at 320 x 240: the tail scales, so any size shows whether the description gives a
  // picture. Description sources are not recorded for hot-plug.
  if (Result<void> checked = check(source->description(320, 240), "picture"); !checked)
    return checked.error();
  return VideoSourcePtr(source);
}

Result<AudioSourcePtr> makePipelineAudioSource(const std::string& description) {
  if (Result<void> ready = initialize(); !ready) return ready.error();
  auto source =
      std::make_shared<GstAudioSource>(Kind::Description, description, "Pipeline " + description);
  if (Result<void> checked = check(source->description(), "sound"); !checked)
    return checked.error();
  return AudioSourcePtr(source);
}

Result<VideoSourcePtr> makeFileVideoSource(const std::string& path) {
  if (Result<void> ready = initialize(); !ready) return ready.error();
  if (Result<void> found = checkFile(path); !found) return found.error();
  // Made absolute so the stored path and its URI do not depend on the working directory at start.
  const std::string absolute = std::filesystem::absolute(path).string();
  VideoSourceTraits traits =
      scalableTraits("Movie " + std::filesystem::path(path).filename().string());
  {
    // The check that the movie has a picture at all, which also tells its size.
    std::string why;
    std::pair<int, int> size{0, 0};
    auto probe = SinkPipeline::parse(movieProbe(fileUri(absolute)), &why);
    if (!probe || !probe->preroll(&why, &size)) return failure("no picture: " + why);
    // The movie's own size is offered as the input-priority preset and as a format only when the
    // caps gave it.
    if (size.first > 0) {
      traits.presetSizes[kCaptureSessionPresetInputPriority] = size;
      traits.formats.push_back(std::to_string(size.first) + "x" + std::to_string(size.second));
    }
  }
  return VideoSourcePtr(std::make_shared<GstVideoSource>(Kind::File, absolute, std::move(traits)));
}

Result<AudioSourcePtr> makeFileAudioSource(const std::string& path) {
  // The file must exist and must preroll to some sound before the source is returned.
  if (Result<void> ready = initialize(); !ready) return ready.error();
  if (Result<void> found = checkFile(path); !found) return found.error();
  const std::string absolute = std::filesystem::absolute(path).string();
  auto source = std::make_shared<GstAudioSource>(
      Kind::File, absolute, "Sound of " + std::filesystem::path(path).filename().string());
  if (Result<void> checked = check(source->description(), "sound"); !checked)
    return checked.error();
  return AudioSourcePtr(source);
}

}  // namespace platform::gst
