#pragma once
// The on-screen end of the frame graph, a view of the UI layer. Each frame is drawn, on the
// processing queue, into the view's own RGBA drawing surface (sizeInPixels = bounds x the screen
// scale) with the fill mode's quad over a black clear, and then presented: the surface is
// copied, upright (top row first), into the presented frame, which the view hands the UI layer
// as its content pixels.
//
// The view's geometry belongs to the main thread like every view's; the drawing side keeps its
// own copy of the bounds size, taken whenever the bounds change.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/render/render_backend.h"
#include "pipeline/vizel_input.h"
#include "platform/base/geometry.h"
#include "platform/ui/view.h"

namespace umbrix {

// The last presented picture: RGBA rows, top row first. Immutable once handed out.
struct VizelPresentedFrame {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  std::uint64_t frameNumber = 0;
  // Unique in the process: tells the window's drawing a new picture from one drawn before.
  std::uint64_t generation = 0;
  std::size_t bytesPerRow() const { return static_cast<std::size_t>(width) * 4; }
};

class VizelView : public platform::View, public VizelInput {
 public:
  // Adopts the main screen's scale factor.
  explicit VizelView(platform::Rect frame = {});
  ~VizelView() override;

  std::string typeName() const override { return "VizelView"; }

  // A bounds change to a non-zero size (View::setBounds or setFrame) rebuilds the drawing
  // surface and the quad on the processing queue.
  double contentScaleFactor() const;
  void setContentScaleFactor(double scale);

  // The drawing surface's size, or bounds x scale before there is one.
  platform::Size sizeInPixels() const;

  VizelFillMode fillMode() const;
  void setFillMode(VizelFillMode mode);
  void setBackgroundColorRed(float red, float green, float blue, float alpha);
  // The quad's corners (bottom-left, bottom-right, top-left, top-right) for the current fill.
  std::array<float, 8> imageVertices() const;

  // Thread-safe: the latest presented frame (nullptr before the first one).
  std::shared_ptr<const VizelPresentedFrame> presentedFrame() const;
  // The latest presented frame for the UI layer to composite; it already has the view's size,
  // fill mode and rotation, so it is drawn stretched over the bounds.
  std::optional<platform::PixelBuffer> contentPixels() override;
  // Called on the processing queue after every presented frame (for the UI to redraw).
  void setPresentationHandler(std::function<void()> handler);
  // Thread-safe: the arriving picture's size, turned as it is shown (0 x 0 before the first).
  platform::Size inputImageSize() const;
  // Called on the processing queue whenever the arriving picture's size changes (a screen that
  // shapes the view after the camera's picture).
  void setInputSizeHandler(std::function<void(platform::Size)> handler);

  // VizelInput
  void newFrameReadyAtTime(const platform::MediaTime& frameTime, int textureIndex) override;
  void setInputFramebuffer(const VizelFramebufferPtr& framebuffer, int textureIndex) override;
  int nextAvailableTextureIndex() const override { return 0; }
  void setInputSize(platform::Size size, int textureIndex) override;
  void setInputRotation(VizelRotationMode rotation, int textureIndex) override;
  platform::Size maximumOutputSize() const override;
  void endProcessing() override {}
  bool shouldIgnoreUpdatesToThisTarget() const override { return false; }
  bool enabled() const override { return true; }
  bool wantsMonochromeInput() const override { return false; }
  void setCurrentlyReceivingMonochromeInput(bool) override {}

 protected:
  void boundsSizeChanged(platform::Size oldSize) override;

 private:
  // Processing queue.
  void rebuildDisplayFramebuffer();
  void createDisplayFramebuffer();
  void recalculateViewGeometry();
  void present();
  void releaseInputFramebuffer();

  mutable std::mutex stateMutex_;  // bounds size, scale, fill mode, colours (read on the queue)
  platform::Size boundsSize_;
  double scale_ = 1.0;
  VizelFillMode fillMode_ = kVizelFillModePreserveAspectRatio;
  std::array<float, 4> backgroundColor_{0, 0, 0, 1};
  platform::Size boundsSizeAtFramebufferEpoch_;

  // Processing queue only.
  std::unique_ptr<umbrix::render::Program> program_;
  std::unique_ptr<umbrix::render::Texture> surface_;
  VizelFramebufferPtr inputFramebuffer_;
  VizelRotationMode inputRotation_ = kVizelNoRotation;
  platform::Size inputImageSize_;
  std::array<float, 8> imageVertices_{-1, -1, 1, -1, -1, 1, 1, 1};
  std::function<void()> presentationHandler_;
  std::function<void(platform::Size)> inputSizeHandler_;
  platform::Size shownInputSize_;  // inputImageSize_ for other threads, under stateMutex_
  std::uint64_t frameNumber_ = 0;

  mutable std::mutex presentMutex_;
  std::shared_ptr<VizelPresentedFrame> front_;
  std::shared_ptr<VizelPresentedFrame> spare_;
  std::vector<std::uint8_t>
      readBack_;  // the surface's pixels when the back end keeps them elsewhere
};

using VizelViewPtr = std::shared_ptr<VizelView>;

}  // namespace umbrix
