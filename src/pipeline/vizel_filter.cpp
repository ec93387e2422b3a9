/*
 * Draws one input framebuffer through the filter's program into an output framebuffer fetched from
 * the shared context's cache, then hands that output to the filter's targets. Framebuffer lock
 * counts carry the holds: setInputFramebuffer locks the input, a draw or drop releases it, and
 * informTargetsAboutNewFrameAtTime lets go of the output only after every target has taken it.
 * Uniform values are recorded under a mutex and pushed into the program just before each draw.
 * setInputSize turns the incoming size, rotation and any forced size into inputTextureSize_, from
 * which sizeOfFBO gives the draw size. drawChainInOnePass draws a straight chain of filters as one
 * fused back-end draw when no one looks at the frames in between.
 */
#include "pipeline/vizel_filter.h"

#include <cstring>

#include "pipeline/vizel_context.h"
#include "pipeline/vizel_framebuffer_cache.h"
#include "platform/base/log.h"

namespace umbrix {

VizelFilter::VizelFilter(umbrix::render::ProgramRecipe recipe) {
  // The program is built on the shared context's queue, where all drawing runs; a program that
  // fails to build stops the process here.
  runSynchronouslyOnVideoProcessingQueue([&] {
    program_ = createProgramOrStop(VizelContext::sharedImageProcessingContext().backend(), recipe);
  });
}

VizelFilter::~VizelFilter() {
  // An input taken but never drawn goes back to its cache.
  if (firstInputFramebuffer_) {
    // The framebuffer is moved into the task, so it is still alive when the queue runs the unlock
    // after the filter is gone.
    runAsynchronouslyOnVideoProcessingQueue(
        [framebuffer = std::move(firstInputFramebuffer_)] { framebuffer->unlock(); });
  }
}

void VizelFilter::releaseInputFramebuffer() {
  if (firstInputFramebuffer_) {
    // Taken out of the member first, so the filter no longer refers to the input by the time its
    // count drops.
    VizelFramebufferPtr framebuffer = std::move(firstInputFramebuffer_);
    firstInputFramebuffer_.reset();
    framebuffer->unlock();
  }
}

void VizelFilter::setInputFramebuffer(const VizelFramebufferPtr& framebuffer, int) {
  // Lock the new one before letting go of a previous one that was never drawn: it may be the
  // same framebuffer, and its count must not touch zero in between.
  if (framebuffer) framebuffer->lock();
  // With the same framebuffer at count 1, locking first gives 2 and the unlock returns it to 1;
  // unlocking first would pass through 0.
  VizelFramebufferPtr previous = std::move(firstInputFramebuffer_);
  firstInputFramebuffer_ = framebuffer;
  if (previous) previous->unlock();
}

void VizelFilter::setInputRotation(VizelRotationMode rotation, int) {
  // setInputSize rotates the size with this value, so the rotation must arrive before the size it
  // applies to.
  inputRotation_ = rotation;
}

void VizelFilter::setInputSize(platform::Size size, int) {
  if (preventRendering_) return;
  const platform::Size rotated = VizelRotatedSize(size, inputRotation_);
  if (overrideInputSize_) {
    if (forcedRespectingAspectRatio_) {
      // An empty size stays empty, so the next renderToTexture fetches no framebuffer and drops
      // the input.
      const bool empty = rotated.width <= 0 || rotated.height <= 0;
      inputTextureSize_ = empty ? platform::Size{}
                                : VizelRectWithAspectRatioInsideRect(
                                      rotated, platform::Rect{{0, 0}, forcedMaximumSize_})
                                      .size;
    }
    // A plain forced size stays whatever arrives.
  } else {
    inputTextureSize_ = rotated;
  }
  // Called with the final draw size on every accepted size change; the base version does nothing.
  setupFilterForSize(sizeOfFBO());
}

void VizelFilter::setupFilterForSize(platform::Size) {}

platform::Size VizelFilter::sizeOfFBO() const {
  const platform::Size maximum = maximumOutputSize();
  // Only the widths are compared: a maximum of 640x480 replaces a 1280x720 input, while a 320x240
  // input is kept.
  if (maximum.width > 0 && maximum.height > 0 && maximum.width < inputTextureSize_.width) {
    return maximum;
  }
  return inputTextureSize_;
}

void VizelFilter::forceProcessingAtSize(platform::Size frameSize) {
  runSynchronouslyOnVideoProcessingQueue([&] {
    forcedRespectingAspectRatio_ = false;
    // A non-positive size turns the override off but keeps the last inputTextureSize_ until the
    // next setInputSize replaces it.
    if (frameSize.width <= 0 || frameSize.height <= 0) {
      overrideInputSize_ = false;
    } else {
      overrideInputSize_ = true;
      // Fixed here, since setInputSize leaves inputTextureSize_ alone while a plain forced size is
      // on.
      inputTextureSize_ = frameSize;
      forcedMaximumSize_ = {};
    }
  });
}

void VizelFilter::forceProcessingAtSizeRespectingAspectRatio(platform::Size frameSize) {
  runSynchronouslyOnVideoProcessingQueue([&] {
    if (frameSize.width <= 0 || frameSize.height <= 0) {
      overrideInputSize_ = false;
      forcedRespectingAspectRatio_ = false;
      forcedMaximumSize_ = {};
    } else {
      overrideInputSize_ = true;
      forcedRespectingAspectRatio_ = true;
      // Only the bound is stored; the fitted size is worked out at the next setInputSize.
      forcedMaximumSize_ = frameSize;
    }
  });
}

const float* VizelFilter::quadVertices() const {
  return VizelFullQuadVertices();
}

void VizelFilter::setBackgroundColorRed(float red, float green, float blue, float alpha) {
  runSynchronouslyOnVideoProcessingQueue([&] { backgroundColor_ = {red, green, blue, alpha}; });
}

void VizelFilter::newFrameReadyAtTime(const platform::MediaTime& frameTime, int) {
  if (preventRendering_) {
    // A filter that does not draw still lets go of its input, so the upstream framebuffer is not
    // held.
    releaseInputFramebuffer();
    return;
  }
  renderToTexture(quadVertices(), VizelFilterTextureCoordinates(inputRotation_));
  informTargetsAboutNewFrameAtTime(frameTime);
}

void VizelFilter::renderToTexture(const float* vertices, const float* textureCoordinates) {
  // Cleared first, so a draw that is skipped leaves informTargetsAboutNewFrameAtTime nothing to
  // pass on.
  outputFramebuffer_.reset();
  if (!firstInputFramebuffer_) return;
  VizelContext& context = VizelContext::sharedImageProcessingContext();
  const platform::Size size = sizeOfFBO();
  VizelFramebufferPtr output =
      context.framebufferCache().fetchFramebufferForSize(size, outputTextureOptions_, false);
  if (!output) {
    // An empty size (the input was just removed) or one the back end cannot store: drop it.
    if (size.width >= 1 && size.height >= 1) {
      platform::log("Unable to make a framebuffer of size %.1fx%.1f", size.width, size.height);
    }
    releaseInputFramebuffer();
    return;
  }
  const bool capturing = usingNextFrameForImageCapture_;
  // The extra lock outlives the unlock in informTargetsAboutNewFrameAtTime, keeping the output for
  // the image capture.
  if (capturing) output->lock();

  // Pushes every value recorded since the last draw into the program before it runs.
  applyUniforms();
  umbrix::render::QuadDraw draw;
  draw.target = &output->texture();
  draw.clearColor = backgroundColor_;
  draw.program = program_.get();
  draw.input = &firstInputFramebuffer_->texture();
  // The sampler follows the input framebuffer's own texture options.
  draw.sampler.minFilter = firstInputFramebuffer_->textureOptions().minFilter;
  draw.sampler.magFilter = firstInputFramebuffer_->textureOptions().magFilter;
  draw.vertices = vertices;
  draw.textureCoordinates = textureCoordinates;
  context.backend().draw(draw);

  releaseInputFramebuffer();
  outputFramebuffer_ = output;
  if (capturing) retainFramebufferForImageCapture(output);
}

void VizelFilter::informTargetsAboutNewFrameAtTime(const platform::MediaTime& frameTime) {
  if (frameProcessingCompletionBlock_) frameProcessingCompletionBlock_(this, frameTime);
  // Copied, because the member is reset below while the targets are still being told.
  VizelFramebufferPtr output = outputFramebuffer_;
  if (!output) return;  // nothing was drawn; the frame ends here
  const platform::Size size = outputFrameSize();
  // Every target receives the framebuffer and size before any of them draws.
  forEachTargetExceptIgnored([&](const VizelInputPtr& target, int index) {
    setInputFramebufferForTarget(target, index);
    target->setInputSize(size, index);
  });
  // The targets hold their own locks now; a capture frame holds the extra one.
  output->unlock();
  outputFramebuffer_.reset();
  forEachTargetExceptIgnored([&](const VizelInputPtr& target, int index) {
    target->newFrameReadyAtTime(frameTime, index);
  });
}

void VizelFilter::endProcessing() {
  // Runs once per filter: the flag keeps a second call from reaching the targets again.
  if (isEndProcessing_) return;
  isEndProcessing_ = true;
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    VizelInputPtr target = targets_[i];
    target->endProcessing();
  }
}

void VizelFilter::record(std::string_view uniformName, const float* values, int count) {
  const int index = program_->uniformIndex(uniformName);
  // A name the program lacks (index -1) is ignored.
  if (index < 0) return;
  std::lock_guard lock(uniformMutex_);
  UniformValue* slot = nullptr;
  for (std::size_t i = 0; i < uniformCount_; ++i) {
    // One slot per uniform index: setting a name again overwrites its slot.
    if (uniforms_[i].index == index) slot = &uniforms_[i];
  }
  if (!slot) {
    // When the fixed table is full, a uniform not already present is dropped.
    if (uniformCount_ == uniforms_.size()) return;
    slot = &uniforms_[uniformCount_++];
    slot->index = index;
  }
  slot->count = count;
  std::memcpy(slot->values, values, sizeof(float) * static_cast<std::size_t>(count));
}

void VizelFilter::applyUniforms() {
  std::lock_guard lock(uniformMutex_);
  for (std::size_t i = 0; i < uniformCount_; ++i) {
    const UniformValue& u = uniforms_[i];
    // The count picks the setter: 1, 3 and 4 map to float, vec3 and vec4, and any other count (16
    // from setMatrix4f) is sent as a 4x4 matrix.
    switch (u.count) {
      case 1:
        program_->setFloat(u.index, u.values[0]);
        break;
      case 3:
        program_->setVec3(u.index, u.values);
        break;
      case 4:
        program_->setVec4(u.index, u.values);
        break;
      default:
        program_->setMat4(u.index, u.values);
        break;
    }
  }
}

void VizelFilter::setFloat(float value, std::string_view uniformName) {
  record(uniformName, &value, 1);
}

void VizelFilter::setFloatVec3(const float value[3], std::string_view uniformName) {
  record(uniformName, value, 3);
}

void VizelFilter::setFloatVec4(const float value[4], std::string_view uniformName) {
  record(uniformName, value, 4);
}

void VizelFilter::setMatrix4f(const std::array<float, 16>& matrix, std::string_view uniformName) {
  record(uniformName, matrix.data(), 16);
}

// Returns false with nothing drawn whenever the chain from first to last cannot be fused, and the
// caller then draws the filters one by one.
bool VizelFilter::drawChainInOnePass(VizelFilter& first, VizelFilter& last,
                                     const platform::MediaTime& frameTime,
                                     bool (*fusable)(const VizelFilter&)) {
  constexpr int kMaxChain = 8;
  VizelFilter* chain[kMaxChain];
  int count = 0;
  for (VizelFilter* filter = &first;;) {
    // At most eight filters, each accepted by `fusable` and none with rendering prevented.
    if (count == kMaxChain || !fusable(*filter) || filter->preventRendering_) return false;
    chain[count++] = filter;
    if (filter == &last) break;
    // Nobody may look at the frames in between.
    if (filter->frameProcessingCompletionBlock_ || filter->usingNextFrameForImageCapture_ ||
        filter->targetToIgnoreForUpdates_ || filter->targets_.size() != 1 ||
        filter->targetTextureIndices_[0] != 0) {
      return false;
    }
    // Follows each filter's only target; a target that is not a VizelFilter ends the attempt.
    filter = dynamic_cast<VizelFilter*>(filter->targets_[0].get());
    if (!filter) return false;
  }
  // Fusing needs at least two filters and an input to the first.
  if (count < 2 || !first.firstInputFramebuffer_) return false;

  // The sizes each filter would be told as the frame passes; all stages must draw one size.
  for (int i = 1; i < count; ++i) chain[i]->setInputSize(chain[i - 1]->outputFrameSize(), 0);
  const platform::Size size = last.sizeOfFBO();
  for (int i = 0; i < count; ++i) {
    // A 1280x720 first stage and a last stage capped at 640x480 differ, so the chain is not fused.
    if (chain[i]->sizeOfFBO() != size) return false;
  }

  umbrix::render::FusedStage stages[kMaxChain];
  for (int i = 0; i < count; ++i) {
    VizelFilter& filter = *chain[i];
    filter.applyUniforms();
    // Each stage samples with the options of what it reads: the real input for the first, the
    // previous filter's output options after that.
    const VizelTextureOptions& options = i == 0 ? first.firstInputFramebuffer_->textureOptions()
                                                : chain[i - 1]->outputTextureOptions_;
    umbrix::render::FusedStage& stage = stages[i];
    stage.program = filter.program_.get();
    stage.clearColor = filter.backgroundColor_;
    stage.sampler.minFilter = options.minFilter;
    stage.sampler.magFilter = options.magFilter;
    stage.vertices = filter.quadVertices();
    stage.textureCoordinates = VizelFilterTextureCoordinates(filter.inputRotation_);
  }

  VizelContext& context = VizelContext::sharedImageProcessingContext();
  VizelFramebufferPtr output =
      context.framebufferCache().fetchFramebufferForSize(size, last.outputTextureOptions_, false);
  if (!output) return false;  // the filters say why, one by one
  umbrix::render::FusedDraw draw;
  draw.target = &output->texture();
  draw.input = &first.firstInputFramebuffer_->texture();
  draw.stages = stages;
  draw.stageCount = count;
  if (!context.backend().drawFused(draw)) {
    // Drops the hold on the output, as informTargetsAboutNewFrameAtTime does after a normal draw.
    output->unlock();
    return false;
  }
  const bool capturing = last.usingNextFrameForImageCapture_;
  if (capturing) output->lock();
  // Ends the same way as renderToTexture, but on the chain's ends: the first filter lets go of its
  // input and the last hands the output on.
  first.releaseInputFramebuffer();
  last.outputFramebuffer_ = output;
  if (capturing) last.retainFramebufferForImageCapture(output);
  last.informTargetsAboutNewFrameAtTime(frameTime);
  return true;
}

}  // namespace umbrix
