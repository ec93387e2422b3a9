#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "app/capture_commands.h"
#include "app/command_line.h"
#include "app/launch_url.h"
#include "app/scripting/script_runner.h"
#include "camera/camera_controller.h"
#include "camera/noise_reduction_setting.h"
#include "pipeline/render/backend_selection.h"
#include "pipeline/vizel_view.h"
#include "platform/base/device.h"
#include "platform/base/dispatch.h"
#include "platform/base/log.h"
#include "platform/base/log_debug.h"
#include "platform/base/paths.h"
#include "platform/base/run_loop.h"
#include "platform/base/single_instance.h"
#include "platform/base/stop_signals.h"
#include "platform/photos/photo_library.h"
#include "platform/photos/photo_library_alerts.h"
#include "platform/ui/application.h"
#include "platform/ui/host.h"
#include "screens/camera/view_controller.h"
#include "screens/gallery/gallery_view_controller.h"
#include "screens/gallery/preview_view_controller.h"

namespace umbrix {
namespace {

// UMBRIX_RENDER asking for a back end that cannot be used (or naming none) stops the program
// with the reason before anything is shown or captured; auto tells what it took with --verbose.
bool renderBackendUsable() {
  umbrix::render::BackendSelection selection = umbrix::render::selectBackendFromEnvironment();
  if (!selection.backend) {
    std::fprintf(stderr, "umbrix: %s\n", selection.error.c_str());
    return false;
  }
  if (!selection.note.empty()) platform::debug("Drawing with %s", selection.note.c_str());
  return true;
}

// Hands the window system's application events to the application's own delegate.
class LaunchDelegate : public platform::ApplicationDelegate {
 public:
  bool didFinishLaunchingWithOptions(platform::Application& application,
                                     const platform::LaunchOptions&) override {
    const bool launched = AppDelegate::shared().didFinishLaunching();
    application.setStatusBarHidden(AppDelegate::shared().statusBarHidden(), true);
    return launched;
  }
  bool openURL(platform::Application&, const std::string& url) override {
    return AppDelegate::shared().openURL(url);
  }
  void willTerminate(platform::Application&) override {
    auto controller = CameraController::sharedController();
    if (controller->isRecording()) {
      // A recording running at quit is finished and filed like any other, not lost.
      bool finished = false;
      controller->recordVideo(nullptr, [&](const CameraController::CaptureResult& result) {
        finished = true;
        if (!result.fileName.empty() && !result.error) {
          std::fprintf(stderr, "umbrix: saved %s\n", result.fileName.c_str());
        } else if (!result.fileName.empty()) {
          std::fprintf(stderr, "umbrix: saved %s, but not copied into the photo library: %s\n",
                       result.fileName.c_str(), result.error->c_str());
        } else {
          std::fprintf(stderr, "umbrix: the recording could not be saved: %s\n",
                       result.error.value_or("unknown error").c_str());
          exitStatus = 1;
        }
      });
      if (!platform::RunLoop::main().runUntil([&] { return finished; }, 60)) {
        std::fprintf(stderr, "umbrix: the recording was not saved in time\n");
        exitStatus = 1;
      }
    }
    // Recordings filed at launch may still be on their way into the photo library.
    platform::RunLoop::main().runUntil(
        [] { return !AppDelegate::shared().isRecoveringRecordings(); }, 60);
    // The camera's threads must be quiet before the process's own objects go away.
    if (auto camera = controller->videoCamera()) camera->stopCameraCaptureAndWait();
  }
  // 1 when a recording running at quit could not be filed.
  int exitStatus = 0;

  platform::InterfaceOrientationMask supportedInterfaceOrientationsForWindow(
      platform::Application&, platform::Window*) override {
    return static_cast<platform::InterfaceOrientationMask>(
        AppDelegate::shared().supportedInterfaceOrientations());
  }
};

// A launch request another launch handed over: carried out as the application becomes active
// again, as when the desktop opens a URL with a running application.
void carryOutForwardedRequest(const std::string& request) {
  if (request.empty()) return;
  if (!umbrix::launchRequestOf(request)) {
    platform::log("The launch request %@ is refused: only umbrix-korvane:// URLs are opened",
                  request);
    return;
  }
  platform::Application& app = platform::Application::shared();
  if (!app.handleOpenURL(request)) {
    platform::log("The launch request %@ cannot be carried out", request);
    return;
  }
  app.resignActive();
  app.becomeActive();
}

// How long the listening thread waits for the main thread to take a handed-over request. A
// main thread that does not come in that time is stuck: the request is withdrawn, and the
// launch that sent it takes this window's place.
constexpr auto kHandOverWait = std::chrono::seconds(10);

// Hands a request to the main thread; true once the main thread took it.
bool handOverToMainThread(const std::string& request) {
  struct HandOver {
    std::mutex mutex;
    std::condition_variable taken;
    bool started = false;
    bool withdrawn = false;
  };
  auto handOver = std::make_shared<HandOver>();
  platform::DispatchQueue::main().async([handOver, request] {
    {
      std::lock_guard lock(handOver->mutex);
      if (handOver->withdrawn) return;
      handOver->started = true;
    }
    handOver->taken.notify_all();
    carryOutForwardedRequest(request);
  });
  std::unique_lock lock(handOver->mutex);
  if (handOver->taken.wait_for(lock, kHandOverWait, [&] { return handOver->started; })) return true;
  handOver->withdrawn = true;
  return false;
}

}  // namespace
}  // namespace umbrix

int main(int argc, char** argv) {
  // Past a file-size limit a write then fails (EFBIG) and the recording's failure path keeps what
  // was written, instead of the process being killed mid-recording.
  std::signal(SIGXFSZ, SIG_IGN);
  // A display that goes away, or a reader that stops reading, is an error to handle (the window
  // still files a recording in progress), not a reason to die writing to its socket.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  const platform::Result<umbrix::CommandLine> parsed = umbrix::parseCommandLine(arguments);
  if (!parsed) {
    std::fprintf(stderr, "umbrix: %s\n\n%s", parsed.error().message.c_str(),
                 umbrix::usageText().c_str());
    return 2;
  }
  const umbrix::CommandLine& options = *parsed;
  if (options.verbose) platform::setVerboseLogging(true);
  if (options.help) {
    std::fputs(umbrix::usageText().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("umbrix %s\n", UMBRIX_VERSION);
    return 0;
  }
  // The commands that need no display.
  if (!options.command.empty()) {
    if (options.command.front() == "capture") {
      return umbrix::renderBackendUsable() ? umbrix::runCaptureCommand(options) : 1;
    }
    if (options.command.front() == "library") return umbrix::runLibraryCommand(options);
    if (options.command.front() == "devices") return umbrix::runDevicesCommand(options);
  }
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!options.headless && !(display && *display) && !(wayland && *wayland)) {
    std::fprintf(stderr,
                 "umbrix: no display found. Without one, 'umbrix capture photo|video' takes a "
                 "capture with the camera, 'umbrix library' lists the captures, 'umbrix devices' "
                 "the cameras and microphones, and "
                 "--headless --screenshot FILE.png renders the screen into a picture; see "
                 "--help.\n");
    // Nothing was shown or run.
    return 1;
  }
  if (!umbrix::renderBackendUsable()) return 1;
  // Without a named profile a window on a laptop's or desktop's display is a desktop window; a
  // headless run (nothing to measure) and a phone's portrait screen keep the phone's.
  const std::string profile =
      umbrix::profileToRun(options, options.headless || options.device || options.windowSize
                                        ? std::nullopt
                                        : platform::primaryDisplay());
  if (!platform::Device::configure(profile)) {
    std::fprintf(stderr, "umbrix: unknown device profile \"%s\"\n", profile.c_str());
    return 2;
  }
  if (!options.device) platform::debug("Device profile %@ (none named)", profile);
  if (options.windowSize) platform::Device::setWindowSize(*options.windowSize);
  const platform::Result<std::string> home = platform::Paths::resolveHome(options.home);
  if (!home) {
    std::fprintf(stderr, "umbrix: %s\n", home.error().message.c_str());
    return 1;
  }
  platform::Paths::setHome(*home);
  // One window per home: a later window launch hands its URL to the running one and ends. The
  // headless runs (screenshots, scripts) are one-off jobs and stay out of it.
  std::unique_ptr<platform::SingleInstance> instance;
  if (!options.headless && !options.script && !options.screenshot) {
    auto claim = platform::SingleInstance::claim(
        platform::SingleInstance::socketPathFor(platform::Paths::home()),
        options.launchUrl.value_or(""), umbrix::handOverToMainThread);
    if (claim.forwarded) return 0;
    if (!claim.refused.empty()) {
      std::fprintf(stderr, "umbrix: %s\n", claim.refused.c_str());
      return 2;
    }
    if (!claim.notice.empty()) std::fprintf(stderr, "umbrix: %s\n", claim.notice.c_str());
    if (!claim.error.empty())
      std::fprintf(stderr, "umbrix: %s; starting a window of its own\n", claim.error.c_str());
    instance = std::move(claim.instance);
  }
  if (const auto devices = umbrix::setUpCaptureDevices(options); !devices) {
    std::fprintf(stderr, "umbrix: %s\n", devices.error().message.c_str());
    return 1;
  }
  // The camera screen is the "Main" layout's root; the host launches the application with it.
  umbrix::ViewController::registerLayoutClass();
  umbrix::GalleryViewController::registerLayoutClass();
  umbrix::PreviewViewController::registerLayoutClass();
  umbrix::LaunchDelegate delegate;
  platform::Application::shared().setDelegate(&delegate);
  platform::HostOptions host;
  host.screenshot = options.screenshot;
  host.fitDesktopWindowToDisplay = !options.windowSize;
  // A screenshot shows the live picture: wait for a camera frame drawn at the view's size.
  host.contentReady = [] {
    const auto& view = umbrix::CameraController::sharedController()->renderView();
    if (!view) return false;
    const auto frame = view->presentedFrame();
    const platform::Size size = view->maximumOutputSize();
    return frame && frame->width == static_cast<int>(std::lround(size.width)) &&
           frame->height == static_cast<int>(std::lround(size.height));
  };
  host.contentReadyDescription = "the first camera frame";
  if (options.launchUrl) host.launch.url = *options.launchUrl;
  host.exitStatus = [&delegate] { return delegate.exitStatus; };
  if (options.noiseReduction) umbrix::setNoiseReductionForThisRun(options.noiseReduction);
  // None chosen: photos in the Pictures folder, videos in the Videos folder.
  platform::PhotoLibrary::setSharedRoot(options.photoLibrary.value_or(""));
  // Without an answer on the command line, the library asks the user the first time, with an
  // alert over the screen (a script answers it with its `alert` step); deletions of copies in
  // the Pictures folder are always confirmed that way unless a script answers for the user.
  platform::PhotoLibrary& photoLibrary = platform::PhotoLibrary::sharedPhotoLibrary();
  photoLibrary.setAccessPrompt(
      options.photoAccess
          ? platform::PhotoLibrary::fixedAccessAnswer(*options.photoAccess == "allow")
          : platform::alertAccessPrompt(options.photoLibrary.value_or("")));
  photoLibrary.setDeletePrompt(platform::alertDeletePrompt(options.photoLibrary.value_or("")));
  if (options.script) {
    // A scripted run: launch, carry out the steps on the live screen, and end.
    if (!platform::Application::shared().launch(host.launch)) return 1;
    platform::catchStopSignals();
    const int status = umbrix::runScriptFile(*options.script, std::cout, std::cerr);
    platform::Application::shared().terminate();
    return status != 0 ? status : delegate.exitStatus;
  }
  const int status = options.headless ? platform::runHeadless(host) : platform::runWindow(host);
  return status != 0 ? status : delegate.exitStatus;
}
