#include "pipeline/vizel_context.h"

#include "pipeline/render/backend_selection.h"
#include "pipeline/render/render_backend.h"
#include "pipeline/vizel_framebuffer_cache.h"

namespace umbrix {

VizelContext::VizelContext(std::string queueLabel)
    : backend_(umbrix::render::makeSelectedBackend()),
      cache_(std::make_shared<VizelFramebufferCache>(*backend_)),
      queue_(std::make_unique<platform::SerialQueue>(std::move(queueLabel))) {}

VizelContext::~VizelContext() {
  queue_.reset();  // finish queued work while the cache and back end still exist
}

VizelContext& VizelContext::sharedImageProcessingContext() {
  // Never destroyed: frames may still be in flight on the queue while the process exits.
  static VizelContext* const shared = new VizelContext("org.umbrix.pipeline.processing");
  return *shared;
}

std::unique_ptr<umbrix::render::Program> createProgramOrStop(
    umbrix::render::Backend& backend, const umbrix::render::ProgramRecipe& recipe) {
  umbrix::render::ProgramLogs logs;
  auto program = backend.createProgram(recipe, logs);
  if (!program) {
    platform::log("Program link log: %@", logs.program);
    platform::log("Fragment shader compile log: %@", logs.fragment);
    platform::log("Vertex shader compile log: %@", logs.vertex);
    VizelFatal("Filter shader link failed");
  }
  return program;
}

}  // namespace umbrix
