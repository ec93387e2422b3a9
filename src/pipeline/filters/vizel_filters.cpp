/*
 * Constructors and setters for the saturation, monochrome, gamma, exposure and transform filters.
 * Each filter builds its program from a recipe that names a vertex stage and a fragment kernel. It
 * then sets its defaults through its own setters, so the stored field and the named uniform start
 * in step. Each setter stores its value and forwards it as a float, vector or matrix, under the
 * uniform name the kernel reads. The transform filter also derives its quad and orthographic
 * projection from the frame size and two flags, and rebuilds both when the size or a flag changes.
 */
#include <mutex>

#include "pipeline/filters/vizel_exposure_filter.h"
#include "pipeline/filters/vizel_gamma_filter.h"
#include "pipeline/filters/vizel_monochrome_filter.h"
#include "pipeline/filters/vizel_saturation_filter.h"
#include "pipeline/filters/vizel_transform_filter.h"
#include "pipeline/vizel_context.h"

namespace umbrix {

using umbrix::render::FragmentKernel;
using umbrix::render::ProgramRecipe;
using umbrix::render::VertexStage;

VizelSaturationFilter::VizelSaturationFilter()
    : VizelFilter(ProgramRecipe{VertexStage::Passthrough, FragmentKernel::Saturation}) {
  // Set explicitly because the processor back end's uniforms start at zero, and saturation 0 would
  // turn every frame grey.
  setSaturation(1.0);
}

void VizelSaturationFilter::setSaturation(double saturation) {
  saturation_ = saturation;
  // The processor back end finds this uniform by this exact name; a differently spelt name matches
  // nothing there.
  setFloat(static_cast<float>(saturation), "saturation");
}

VizelMonochromeFilter::VizelMonochromeFilter()
    : VizelFilter(ProgramRecipe{VertexStage::Passthrough, FragmentKernel::Monochrome}) {
  setIntensity(1.0);
  setColor({0.6f, 0.45f, 0.3f, 1.0f});
}

void VizelMonochromeFilter::setIntensity(double intensity) {
  intensity_ = intensity;
  setFloat(static_cast<float>(intensity), "intensity");
}

void VizelMonochromeFilter::setColor(VizelVector4 color) {
  color_ = color;
  // Only three components reach the kernel; the fourth stays in color_ alone.
  const float tint[3] = {color.one, color.two, color.three};
  setFloatVec3(tint, "filterColor");
}

void VizelMonochromeFilter::setColorRed(float red, float green, float blue) {
  setColor({red, green, blue, 1.0f});
}

VizelGammaFilter::VizelGammaFilter()
    : VizelFilter(ProgramRecipe{VertexStage::Passthrough, FragmentKernel::Gamma}) {
  setGamma(1.0);
}

void VizelGammaFilter::setGamma(double gamma) {
  gamma_ = gamma;
  setFloat(static_cast<float>(gamma), "gamma");
}

VizelExposureFilter::VizelExposureFilter()
    : VizelFilter(ProgramRecipe{VertexStage::Passthrough, FragmentKernel::Exposure}) {
  setExposure(0.0);
}

void VizelExposureFilter::setExposure(double exposure) {
  exposure_ = exposure;
  setFloat(static_cast<float>(exposure), "exposure");
}

// ---------------------------------------------------------------------------------------------

VizelTransformFilter::VizelTransformFilter()
    : VizelFilter(ProgramRecipe{VertexStage::Transform, FragmentKernel::Passthrough}) {
  // A square -1..1 projection until setupFilterForSize supplies a real frame size.
  orthographic_ = orthographicMatrix(-1, 1, -1, 1, -1, 1, false);
  setMatrix4f(orthographic_, "orthographicMatrix");
  setTransform3D(VizelTransform3D::identity());
}

platform::AffineTransform VizelTransformFilter::affineTransform() const {
  return transform3D().affine();
}

void VizelTransformFilter::setAffineTransform(const platform::AffineTransform& transform) {
  setTransform3D(VizelTransform3D::fromAffine(transform));
}

VizelTransform3D VizelTransformFilter::transform3D() const {
  // transform3D_ is read and written only under transformMutex_, so a caller on another thread
  // gets a whole transform, never a half-written one.
  std::lock_guard lock(transformMutex_);
  return transform3D_;
}

void VizelTransformFilter::setTransform3D(const VizelTransform3D& transform) {
  {
    std::lock_guard lock(transformMutex_);
    transform3D_ = transform;
  }
  // The uniform is taken from the argument after the lock is released, so the lock never covers
  // the uniform call.
  setMatrix4f(transform.glMatrix(), "transformMatrix");
}

void VizelTransformFilter::setIgnoreAspectRatio(bool ignore) {
  // The lambda captures `ignore` by reference, so it must run before this call returns; the flag
  // and the geometry built from it change together.
  runSynchronouslyOnVideoProcessingQueue([&] {
    ignoreAspectRatio_ = ignore;
    updateGeometry(sizeOfFBO());
  });
}

void VizelTransformFilter::setAnchorTopLeft(bool anchor) {
  runSynchronouslyOnVideoProcessingQueue([&] {
    anchorTopLeft_ = anchor;
    updateGeometry(sizeOfFBO());
  });
}

void VizelTransformFilter::setupFilterForSize(platform::Size filterFrameSize) {
  updateGeometry(filterFrameSize);
}

void VizelTransformFilter::updateGeometry(platform::Size size) {
  // A zero, negative or NaN size skips the aspect branch, which would otherwise divide by a zero
  // width.
  if (ignoreAspectRatio_ || !(size.width > 0 && size.height > 0)) {
    quad_ = {-1, -1, 1, -1, -1, 1, 1, 1};
    orthographic_ = orthographicMatrix(-1, 1, -1, 1, -1, 1, anchorTopLeft_);
  } else {
    // For example, a 1920x1080 frame gives 0.5625: the quad spans y = ±0.5625, and the
    // projection's m[5] = 2 / 1.125 ≈ 1.78 maps that range back onto ±1.
    const float normalizedHeight = static_cast<float>(size.height / size.width);
    quad_ = {-1, -normalizedHeight, 1, -normalizedHeight,
             -1, normalizedHeight,  1, normalizedHeight};
    orthographic_ =
        orthographicMatrix(-1, 1, -normalizedHeight, normalizedHeight, -1, 1, anchorTopLeft_);
  }
  setMatrix4f(orthographic_, "orthographicMatrix");
}

std::array<float, 16> VizelTransformFilter::currentOrthographicMatrix() const {
  std::array<float, 16> result;
  // const_cast because runOnQueueForRead is non-const; orthographic_ is read through it instead of
  // directly, since the setters rewrite it.
  const_cast<VizelTransformFilter*>(this)->runOnQueueForRead([&] { result = orthographic_; });
  return result;
}

std::array<float, 16> VizelTransformFilter::orthographicMatrix(float left, float right,
                                                               float bottom, float top, float near,
                                                               float far, bool anchorTopLeft) {
  // With the anchor, x over 0..1 maps to -1..1 (m[0] = 4 / 2 = 2, tx = -1), so half the quad in
  // each axis covers the output.
  const float scale = anchorTopLeft ? 4.0f : 2.0f;
  float tx = -(right + left) / (right - left);
  float ty = -(top + bottom) / (top - bottom);
  const float tz = -(far + near) / (far - near);
  if (anchorTopLeft) {
    tx = -1.0f;
    ty = -1.0f;
  }
  std::array<float, 16> m{};
  m[0] = scale / (right - left);
  m[3] = tx;
  m[5] = scale / (top - bottom);
  m[7] = ty;
  m[10] = 2.0f / (far - near);
  m[11] = tz;
  m[15] = 1.0f;
  return m;
}

}  // namespace umbrix
