/*
 * Shows frames from the graph on screen. Each frame is drawn into an offscreen surface the size of
 * the bounds times the scale, and the surface is then copied into an immutable presented frame for
 * readers. Bounds, scale, fill mode, background colour and the shown size sit under `stateMutex_`
 * for the UI thread. The surface, program, input framebuffer and quad geometry change only on the
 * processing queue. The latest picture is swapped under `presentMutex_`. setInputFramebuffer locks
 * a frame, newFrameReadyAtTime draws, presents and releases it, and setInputRotation must come
 * before setInputSize for the size to be turned.
 */
#include "pipeline/vizel_view.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "pipeline/render/pixel_rows.h"
#include "pipeline/vizel_context.h"
#include "platform/base/device.h"
#include "platform/ui/render.h"

namespace umbrix {

VizelView::VizelView(platform::Rect frame) : platform::View(frame) {
  // The surface already has the view's size and fill; the UI layer only stretches it over the
  // (possibly animated) bounds.
  setContentMode(platform::ContentMode::ScaleToFill);
  scale_ = platform::Device::mainScreenScale();
  // The program is built on the queue because the shared back end is used there.
  runSynchronouslyOnVideoProcessingQueue([&] {
    program_ = createProgramOrStop(VizelContext::sharedImageProcessingContext().backend(), {});
  });
  {
    std::lock_guard lock(stateMutex_);
    boundsSize_ = frame.size;
  }
  // With a zero size no surface is built; the first nonzero boundsSizeChanged builds it.
  if (frame.size.width > 0 && frame.size.height > 0) {
    runSynchronouslyOnVideoProcessingQueue([this] { rebuildDisplayFramebuffer(); });
  }
}

// Gives back the lock taken by setInputFramebuffer on the queue, where lock counts live.
VizelView::~VizelView() {
  if (inputFramebuffer_) {
    runAsynchronouslyOnVideoProcessingQueue(
        [framebuffer = std::move(inputFramebuffer_)] { framebuffer->unlock(); });
  }
}

void VizelView::boundsSizeChanged(platform::Size oldSize) {
  platform::View::boundsSizeChanged(oldSize);
  const platform::Size size = bounds().size;
  bool rebuild = false;
  {
    std::lock_guard lock(stateMutex_);
    boundsSize_ = size;
    // Compared with the size at the last build, so repeated calls with that size rebuild nothing
    // and a zero size keeps the old surface.
    rebuild = size.width > 0 && size.height > 0 && size != boundsSizeAtFramebufferEpoch_;
  }
  if (rebuild) runSynchronouslyOnVideoProcessingQueue([this] { rebuildDisplayFramebuffer(); });
}

void VizelView::rebuildDisplayFramebuffer() {
  // Reset first so that, if creation fails, the check in createDisplayFramebuffer sees null and
  // not the old surface.
  surface_.reset();
  createDisplayFramebuffer();
  recalculateViewGeometry();
}

double VizelView::contentScaleFactor() const {
  std::lock_guard lock(stateMutex_);
  return scale_;
}

void VizelView::setContentScaleFactor(double scale) {
  bool rebuild = false;
  {
    std::lock_guard lock(stateMutex_);
    // `!(scale > 0)` also rejects NaN. An unchanged scale does nothing.
    if (!(scale > 0) || scale == scale_) return;
    scale_ = scale;
    rebuild = boundsSize_.width > 0 && boundsSize_.height > 0;
  }
  if (rebuild) runSynchronouslyOnVideoProcessingQueue([this] { rebuildDisplayFramebuffer(); });
}

void VizelView::createDisplayFramebuffer() {
  platform::Size points;
  double scale;
  {
    std::lock_guard lock(stateMutex_);
    points = boundsSize_;
    scale = scale_;
    // Recorded here so boundsSizeChanged can tell whether this surface is stale.
    boundsSizeAtFramebufferEpoch_ = points;
  }
  // For example, 375×667 points at scale 3 give a 1125×2001 surface, which must be at least 1 and
  // at most the back end's texture limit on both sides.
  const double width = std::round(points.width * scale);
  const double height = std::round(points.height * scale);
  auto& backend = VizelContext::sharedImageProcessingContext().backend();
  const double limit = backend.maximumTextureSize();
  if (width >= 1 && height >= 1 && width <= limit && height <= limit) {
    surface_ = backend.createTexture(static_cast<int>(width), static_cast<int>(height),
                                     VizelTextureOptions{}, false);
  }
  if (!surface_) {
    VizelFatal("Failure with display framebuffer generation for display of size: %f, %f", width,
               height);
  }
}

platform::Size VizelView::maximumOutputSize() const {
  std::lock_guard lock(stateMutex_);
  // The pixel size the view can show, for sources that honour an input's size limit.
  return {boundsSize_.width * scale_, boundsSize_.height * scale_};
}

platform::Size VizelView::sizeInPixels() const {
  platform::Size size;
  bool haveSurface = false;
  runSynchronouslyOnVideoProcessingQueue([&] {
    if (surface_) {
      size = {static_cast<double>(surface_->width()), static_cast<double>(surface_->height())};
      haveSurface = true;
    }
  });
  // Falls back to bounds times scale until a surface exists.
  return haveSurface ? size : maximumOutputSize();
}

VizelFillMode VizelView::fillMode() const {
  std::lock_guard lock(stateMutex_);
  return fillMode_;
}

void VizelView::setFillMode(VizelFillMode mode) {
  {
    std::lock_guard lock(stateMutex_);
    fillMode_ = mode;
  }
  runSynchronouslyOnVideoProcessingQueue([this] { recalculateViewGeometry(); });
}

void VizelView::setBackgroundColorRed(float red, float green, float blue, float alpha) {
  std::lock_guard lock(stateMutex_);
  backgroundColor_ = {red, green, blue, alpha};
}

std::array<float, 8> VizelView::imageVertices() const {
  std::array<float, 8> result;
  runSynchronouslyOnVideoProcessingQueue([&] { result = imageVertices_; });
  return result;
}

void VizelView::recalculateViewGeometry() {
  platform::Rect bounds;
  VizelFillMode mode;
  {
    std::lock_guard lock(stateMutex_);
    bounds = {{0, 0}, boundsSize_};
    mode = fillMode_;
  }
  // For example, bounds 400×300 and input 1920×1080 give scale min(0.208, 0.278), so the inset is
  // 400×225.
  const platform::Rect inset = VizelRectWithAspectRatioInsideRect(inputImageSize_, bounds);
  double widthScaling = 1.0, heightScaling = 1.0;
  // Without a picture or a place for it the quad simply covers the view.
  if (inset.size.width > 0 && inset.size.height > 0) {
    switch (mode) {
      case kVizelFillModeStretch:
        break;
      // For that example: width 1 and height 225/300 = 0.75, giving bands above and below.
      case kVizelFillModePreserveAspectRatio:
        widthScaling = inset.size.width / bounds.size.width;
        heightScaling = inset.size.height / bounds.size.height;
        break;
      // The ratios are turned over and swapped. For that example: width 300/225 ≈ 1.33 and height
      // 400/400 = 1, so the quad overhangs left and right and the sides are cropped.
      case kVizelFillModePreserveAspectRatioAndFill:
        widthScaling = bounds.size.height / inset.size.height;
        heightScaling = bounds.size.width / inset.size.width;
        break;
      default:
        break;
    }
  }
  const float x = static_cast<float>(widthScaling), y = static_cast<float>(heightScaling);
  // The corners are bottom-left, bottom-right, top-left, top-right, the order of the
  // texture-coordinate tables.
  imageVertices_ = {-x, -y, x, -y, -x, y, x, y};
}

void VizelView::setPresentationHandler(std::function<void()> handler) {
  runSynchronouslyOnVideoProcessingQueue([&] { presentationHandler_ = std::move(handler); });
}

platform::Size VizelView::inputImageSize() const {
  std::lock_guard lock(stateMutex_);
  return shownInputSize_;
}

void VizelView::setInputSizeHandler(std::function<void(platform::Size)> handler) {
  runSynchronouslyOnVideoProcessingQueue([&] { inputSizeHandler_ = std::move(handler); });
}

std::shared_ptr<const VizelPresentedFrame> VizelView::presentedFrame() const {
  std::lock_guard lock(presentMutex_);
  return front_;
}

// The buffer points into the frame's pixels; `keepAlive` holds the frame, so they stay valid while
// the caller keeps it.
std::optional<platform::PixelBuffer> VizelView::contentPixels() {
  auto frame = presentedFrame();
  if (!frame || frame->width <= 0 || frame->height <= 0) return std::nullopt;
  platform::PixelBuffer pixels;
  pixels.width = frame->width;
  pixels.height = frame->height;
  pixels.bytesPerRow = frame->bytesPerRow();
  pixels.rgba = frame->rgba.data();
  // The frame is immutable once presented; holding it keeps the pixels valid.
  pixels.keepAlive = std::const_pointer_cast<VizelPresentedFrame>(frame);
  pixels.generation = frame->generation;
  return pixels;
}

void VizelView::releaseInputFramebuffer() {
  if (inputFramebuffer_) {
    // Moved out first, so the member is already null when the unlock runs.
    VizelFramebufferPtr framebuffer = std::move(inputFramebuffer_);
    inputFramebuffer_.reset();
    framebuffer->unlock();
  }
}

void VizelView::setInputFramebuffer(const VizelFramebufferPtr& framebuffer, int) {
  // The new frame is locked before the old one is unlocked, so handing in the same framebuffer
  // twice never drops its count to zero.
  if (framebuffer) framebuffer->lock();
  VizelFramebufferPtr previous = std::move(inputFramebuffer_);
  inputFramebuffer_ = framebuffer;
  if (previous) previous->unlock();
}

void VizelView::setInputRotation(VizelRotationMode rotation, int) {
  inputRotation_ = rotation;
}

void VizelView::setInputSize(platform::Size size, int) {
  runSynchronouslyOnVideoProcessingQueue([&] {
    // For example, 1920×1080 under rotate-right is stored as 1080×1920. The geometry and handler
    // are touched only when the turned size changes.
    const platform::Size rotated = VizelRotatedSize(size, inputRotation_);
    if (rotated != inputImageSize_) {
      inputImageSize_ = rotated;
      {
        std::lock_guard lock(stateMutex_);
        shownInputSize_ = rotated;
      }
      recalculateViewGeometry();
      if (inputSizeHandler_) inputSizeHandler_(rotated);
    }
  });
}

void VizelView::newFrameReadyAtTime(const platform::MediaTime&, int) {
  runSynchronouslyOnVideoProcessingQueue([this] {
    // Without a surface nothing is drawn, but the input is still released below, so the upstream
    // frame always goes back after each notification.
    if (!inputFramebuffer_) return;
    if (surface_) {
      umbrix::render::QuadDraw draw;
      draw.target = surface_.get();
      {
        std::lock_guard lock(stateMutex_);
        draw.clearColor = backgroundColor_;
      }
      draw.program = program_.get();
      draw.input = &inputFramebuffer_->texture();
      draw.sampler.minFilter = inputFramebuffer_->textureOptions().minFilter;
      draw.sampler.magFilter = inputFramebuffer_->textureOptions().magFilter;
      draw.vertices = imageVertices_.data();
      // The view table turns t over, so the frame is shown upright on a display whose first row is
      // at the bottom.
      draw.textureCoordinates = VizelViewTextureCoordinates(inputRotation_);
      VizelContext::sharedImageProcessingContext().backend().draw(draw);
      present();
    }
    releaseInputFramebuffer();
    if (presentationHandler_) presentationHandler_();
  });
}

void VizelView::present() {
  const int width = surface_->width(), height = surface_->height();
  // Reuse the spare picture unless a reader still holds it (then it is theirs to keep).
  if (!spare_ || spare_.use_count() > 1 || spare_->width != width || spare_->height != height) {
    spare_ = std::make_shared<VizelPresentedFrame>();
    spare_->width = width;
    spare_->height = height;
    spare_->rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  }
  // The surface's first row is the bottom of the display; readers get the top row first.
  const auto [source, stride] = umbrix::render::rgbaRows(*surface_, readBack_);
  for (int y = 0; y < height; ++y) {
    std::memcpy(spare_->rgba.data() + static_cast<std::size_t>(y) * spare_->bytesPerRow(),
                source + static_cast<std::size_t>(height - 1 - y) * stride, spare_->bytesPerRow());
  }
  // The frame number counts this view's presents; the generation comes from one counter shared by
  // every view.
  spare_->frameNumber = ++frameNumber_;
  static std::atomic<std::uint64_t> generations{0};
  spare_->generation = ++generations;
  {
    std::lock_guard lock(presentMutex_);
    // The old front becomes the next spare, so two buffers take turns while no reader holds one.
    std::swap(front_, spare_);
  }
  platform::setNeedsDisplay();
}

}  // namespace umbrix
