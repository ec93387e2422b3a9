#pragma once
// The view of the camera screen that shows the live picture: it hosts the frame pipeline's
// VizelView, keeps its size in step, and draws the latest frame the pipeline presented. Known to
// the layouts as "VizelView".

#include <memory>

#include "pipeline/vizel_view.h"
#include "platform/ui/view.h"

class CameraRenderView : public platform::View {
 public:
  explicit CameraRenderView(platform::Rect frame = {});
  std::string typeName() const override { return "VizelView"; }
  static void registerLayoutClass();

  // The pipeline's end; made with the view.
  const std::shared_ptr<VizelView>& vizelView() const { return vizelView_; }
  void setFillMode(VizelFillMode mode) { vizelView_->setFillMode(mode); }
  VizelFillMode fillMode() const { return vizelView_->fillMode(); }

  std::optional<platform::PixelBuffer> contentPixels() override;

 protected:
  void boundsSizeChanged(platform::Size oldSize) override;

 private:
  std::shared_ptr<VizelView> vizelView_;
};
