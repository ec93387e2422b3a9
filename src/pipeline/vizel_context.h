#pragma once
// The processing context: one serial queue on which all drawing, framebuffer-cache work and
// graph changes run, the framebuffer cache and the render back end. The shared context serves
// the whole frame graph; a movie writer makes a context of its own for its own queue.

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/base/dispatch.h"
#include "platform/base/log.h"

namespace umbrix {

namespace render {
class Backend;
class Program;
struct ProgramRecipe;
}  // namespace render
class VizelFramebufferCache;

class VizelContext {
 public:
  // A context with its own serial queue and the render back end UMBRIX_RENDER chooses.
  explicit VizelContext(std::string queueLabel);
  ~VizelContext();
  VizelContext(const VizelContext&) = delete;
  VizelContext& operator=(const VizelContext&) = delete;

  // The process-wide context of the frame graph (made on first use, never destroyed).
  static VizelContext& sharedImageProcessingContext();

  platform::SerialQueue& contextQueue() { return *queue_; }
  bool isCurrentQueue() const { return queue_->isCurrent(); }
  VizelFramebufferCache& framebufferCache() { return *cache_; }
  umbrix::render::Backend& backend() { return *backend_; }

  // Runs the work at once when already on this context's queue, else waits for it there.
  template <typename F>
  void runSynchronously(F&& work) {
    if (queue_->isCurrent()) {
      std::forward<F>(work)();  // no std::function here: the per-frame path must not allocate
    } else {
      queue_->sync(platform::Task(std::forward<F>(work)));
    }
  }
  // Runs the work at once when already on this context's queue, else enqueues it.
  template <typename F>
  void runAsynchronously(F&& work) {
    if (queue_->isCurrent()) {
      std::forward<F>(work)();
    } else {
      queue_->async(platform::Task(std::forward<F>(work)));
    }
  }

 private:
  std::unique_ptr<umbrix::render::Backend> backend_;
  std::shared_ptr<VizelFramebufferCache> cache_;
  std::unique_ptr<platform::SerialQueue> queue_;  // last member: joined first on destruction
};

// The two queue operations on the shared context.
template <typename F>
void runSynchronouslyOnVideoProcessingQueue(F&& work) {
  VizelContext::sharedImageProcessingContext().runSynchronously(std::forward<F>(work));
}
template <typename F>
void runAsynchronouslyOnVideoProcessingQueue(F&& work) {
  VizelContext::sharedImageProcessingContext().runAsynchronously(std::forward<F>(work));
}
template <typename F>
void runSynchronouslyOnContextQueue(VizelContext& context, F&& work) {
  context.runSynchronously(std::forward<F>(work));
}
template <typename F>
void runAsynchronouslyOnContextQueue(VizelContext& context, F&& work) {
  context.runAsynchronously(std::forward<F>(work));
}

// Logs the fixed text and stops the process (programming errors of the frame pipeline).
template <typename... Args>
[[noreturn]] void VizelFatal(std::string_view format, const Args&... args) {
  platform::log(format, args...);
  std::abort();
}

// A program the pipeline cannot run without. Its recipes are ours, so a back end that cannot
// build one is a programming error: the logs are written and the process stops.
std::unique_ptr<umbrix::render::Program> createProgramOrStop(
    umbrix::render::Backend& backend, const umbrix::render::ProgramRecipe& recipe);

}  // namespace umbrix
