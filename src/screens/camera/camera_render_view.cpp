/*
 * Hosts a VizelView made with this view, keeps it the size of this view's bounds, and hands the
 * frame it last presented to drawing as pixels.
 */
#include "screens/camera/camera_render_view.h"

#include "platform/ui/layout.h"

CameraRenderView::CameraRenderView(platform::Rect frame)
    : platform::View(frame), vizelView_(std::make_shared<VizelView>(frame)) {
  // The frame already fills the view exactly as its fill mode asks.
  setContentMode(platform::ContentMode::ScaleToFill);
}

void CameraRenderView::registerLayoutClass() {
  // Under the name "VizelView" the layouts make this class.
  platform::Layout::registerViewClass("VizelView", [] {
    return std::static_pointer_cast<platform::View>(create<CameraRenderView>());
  });
}

void CameraRenderView::boundsSizeChanged(platform::Size oldSize) {
  platform::View::boundsSizeChanged(oldSize);
  // The origin stays at zero, so the hosted view covers exactly this view's bounds.
  vizelView_->setBounds({{0, 0}, bounds().size});
}

std::optional<platform::PixelBuffer> CameraRenderView::contentPixels() {
  auto frame = vizelView_->presentedFrame();
  // No presented frame yet, or an empty one, gives no pixels.
  if (!frame || frame->width <= 0 || frame->height <= 0) return std::nullopt;
  platform::PixelBuffer pixels;
  pixels.width = frame->width;
  pixels.height = frame->height;
  pixels.bytesPerRow = frame->bytesPerRow();
  pixels.rgba = frame->rgba.data();
  // keepAlive shares ownership of the frame, so the rgba pointer into it stays valid as long as
  // the buffer is kept.
  pixels.keepAlive = std::const_pointer_cast<VizelPresentedFrame>(frame);
  return pixels;
}
