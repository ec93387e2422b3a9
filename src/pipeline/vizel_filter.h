#pragma once
// The base of every filter: one input slot, one per-pixel program, frames drawn into
// framebuffers from the shared cache and handed on to the targets. Parameter setters record
// the value per uniform at once; the recorded values are applied to the program on the
// processing queue before each draw, so a change takes effect from the next frame.

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

#include "pipeline/render/render_backend.h"
#include "pipeline/vizel_input.h"
#include "pipeline/vizel_output.h"

namespace umbrix {

class VizelFilter : public VizelOutput, public VizelInput {
 public:
  // Builds the program on the processing queue; a program that cannot be built stops the
  // process ("Filter shader link failed").
  explicit VizelFilter(umbrix::render::ProgramRecipe recipe = {});
  ~VizelFilter() override;

  // VizelInput
  void newFrameReadyAtTime(const platform::MediaTime& frameTime, int textureIndex) override;
  void setInputFramebuffer(const VizelFramebufferPtr& framebuffer, int textureIndex) override;
  int nextAvailableTextureIndex() const override { return 0; }
  void setInputSize(platform::Size size, int textureIndex) override;
  void setInputRotation(VizelRotationMode rotation, int textureIndex) override;
  platform::Size maximumOutputSize() const override { return {}; }
  void endProcessing() override;
  bool enabled() const override { return VizelOutput::enabled(); }

  // Size handling.
  platform::Size sizeOfFBO() const;
  platform::Size outputFrameSize() const { return inputTextureSize_; }
  void forceProcessingAtSize(platform::Size frameSize) override;
  void forceProcessingAtSizeRespectingAspectRatio(platform::Size frameSize) override;
  // Called on the processing queue whenever the input size is set.
  virtual void setupFilterForSize(platform::Size filterFrameSize);

  // Drawing steps (processing queue).
  virtual void renderToTexture(const float* vertices, const float* textureCoordinates);
  virtual void informTargetsAboutNewFrameAtTime(const platform::MediaTime& frameTime);
  // The quad drawn by newFrameReadyAtTime (the full frame unless a subclass says otherwise).
  virtual const float* quadVertices() const;

  bool preventRendering() const { return preventRendering_; }
  void setPreventRendering(bool prevent) { preventRendering_ = prevent; }
  VizelRotationMode inputRotation() const { return inputRotation_; }
  void setBackgroundColorRed(float red, float green, float blue, float alpha);

  // Uniform setters: record now, apply on the queue before the next draw.
  void setFloat(float value, std::string_view uniformName);
  void setFloatVec3(const float value[3], std::string_view uniformName);
  void setFloatVec4(const float value[4], std::string_view uniformName);
  void setMatrix4f(const std::array<float, 16>& matrix, std::string_view uniformName);

  umbrix::render::Program& program() { return *program_; }

 protected:
  void releaseInputFramebuffer();

  VizelFramebufferPtr firstInputFramebuffer_;
  VizelRotationMode inputRotation_ = kVizelNoRotation;
  std::atomic<bool> preventRendering_{false};
  bool isEndProcessing_ = false;
  bool forcedRespectingAspectRatio_ = false;
  std::array<float, 4> backgroundColor_{0, 0, 0, 0};

 private:
  friend class VizelFilterGroup;
  // Draws the chain first -> ... -> last (each filter's one target the next) in one pass of the
  // back end and hands the frame to last's targets. False, with nothing drawn, when the chain
  // is not a plain run of filters that `fusable` accepts or the back end cannot fuse it: then
  // the frame goes through the filters one by one.
  static bool drawChainInOnePass(VizelFilter& first, VizelFilter& last,
                                 const platform::MediaTime& frameTime,
                                 bool (*fusable)(const VizelFilter&));

  struct UniformValue {
    int index = -1;
    int count = 0;  // 1, 3, 4 or 16 floats
    float values[16] = {};
  };
  void record(std::string_view uniformName, const float* values, int count);
  void applyUniforms();

  std::unique_ptr<umbrix::render::Program> program_;
  std::mutex uniformMutex_;
  std::array<UniformValue, 8> uniforms_;
  std::size_t uniformCount_ = 0;
};

using VizelFilterPtr = std::shared_ptr<VizelFilter>;

}  // namespace umbrix
