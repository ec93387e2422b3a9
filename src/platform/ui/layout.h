#pragma once
// Layout resources: JSON files under resources/layouts/ describing scenes by identifier (a
// view tree, and for screens the controller class). Outlets and actions are bound by name to
// the owner (the screen controller, or a view such as a cell) through a registration table
// per owner class. See LAYOUT_FORMAT.md for the format.

#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/result.h"
#include "platform/ui/controller.h"
#include "platform/ui/gestures.h"
#include "platform/ui/view.h"

namespace platform {

// Layout errors are of this domain. Their message names the file, the scene and the element
// path, then the fault: `Main~iPhone.json: scene "X" > view > subviews[2]: unknown class "Gizmo"`.
inline constexpr const char* kLayoutErrorDomain = "layout";
enum LayoutErrorCode : int {
  kLayoutFileUnreadable = 1,    // missing or unreadable
  kLayoutFileMalformed,         // not JSON, or without its "scenes"
  kLayoutNoSuchScene,           // the scene asked for, or the one to start with, is not there
  kLayoutInvalidScene,          // an element, value, class or binding the loader cannot build
  kLayoutWrongControllerClass,  // the scene's controller is not of the class asked for
};
// `element` is where in the file ("scene \"X\" > view"), empty for the file as a whole.
Error layoutError(LayoutErrorCode code, const std::string& file, const std::string& element,
                  const std::string& fault);

// The outlets and actions of one owner class, type-erased for the loader.
class BindingTableBase {
 public:
  virtual ~BindingTableBase() = default;
  enum class Outcome { Bound, Unknown, WrongType };
  virtual Outcome bindOutlet(void* owner, const std::string& name, View* view) const = 0;
  virtual Outcome bindConstraint(void* owner, const std::string& name,
                                 LayoutConstraint* constraint) const = 0;
  // Empty when the owner has no such action (or none for this kind of sender).
  virtual std::function<void(View*)> controlAction(void* owner, const std::string& name) const = 0;
  virtual std::function<void(GestureRecognizer&)> gestureAction(void* owner,
                                                                const std::string& name) const = 0;
};

// The registration table of owner class `Owner`:
//   Bindings<CameraScreen>::shared()
//       .outlet("btnNorm", &CameraScreen::btnNorm)        // Button* btnNorm;
//       .action("btnNormTap:", &CameraScreen::btnNormTap);  // void btnNormTap(View* sender);
template <typename Owner>
class Bindings final : public BindingTableBase {
 public:
  static Bindings& shared() {
    static Bindings table;
    return table;
  }

  template <typename V, typename B>
  requires std::derived_from<Owner, B> Bindings& outlet(const std::string& name, V* B::*member) {
    if constexpr (std::is_same_v<V, LayoutConstraint>) {
      constraints_[name] = [member](Owner* o, LayoutConstraint* c) { o->*member = c; };
    } else {
      static_assert(std::derived_from<V, View>, "outlets point at views or constraints");
      outlets_[name] = [member](Owner* o, View* v) {
        auto* typed = dynamic_cast<V*>(v);
        if (!typed) return false;
        o->*member = typed;
        return true;
      };
    }
    return *this;
  }
  template <typename B>
  requires std::derived_from<Owner, B> Bindings& action(const std::string& name,
                                                        void (B::*method)(View*)) {
    controlActions_[name] = [method](Owner* o) {
      return std::function<void(View*)>([o, method](View* sender) { (o->*method)(sender); });
    };
    return *this;
  }
  template <typename B>
  requires std::derived_from<Owner, B> Bindings& action(const std::string& name,
                                                        void (B::*method)()) {
    controlActions_[name] = [method](Owner* o) {
      return std::function<void(View*)>([o, method](View*) { (o->*method)(); });
    };
    gestureActions_[name] = [method](Owner* o) {
      return std::function<void(GestureRecognizer&)>(
          [o, method](GestureRecognizer&) { (o->*method)(); });
    };
    return *this;
  }
  template <typename B>
  requires std::derived_from<Owner, B> Bindings& action(const std::string& name,
                                                        void (B::*method)(GestureRecognizer*)) {
    gestureActions_[name] = [method](Owner* o) {
      return std::function<void(GestureRecognizer&)>(
          [o, method](GestureRecognizer& g) { (o->*method)(&g); });
    };
    return *this;
  }

  Outcome bindOutlet(void* owner, const std::string& name, View* view) const override {
    auto it = outlets_.find(name);
    if (it == outlets_.end()) return Outcome::Unknown;
    return it->second(static_cast<Owner*>(owner), view) ? Outcome::Bound : Outcome::WrongType;
  }
  Outcome bindConstraint(void* owner, const std::string& name,
                         LayoutConstraint* constraint) const override {
    auto it = constraints_.find(name);
    if (it == constraints_.end()) return Outcome::Unknown;
    it->second(static_cast<Owner*>(owner), constraint);
    return Outcome::Bound;
  }
  std::function<void(View*)> controlAction(void* owner, const std::string& name) const override {
    auto it = controlActions_.find(name);
    return it == controlActions_.end() ? nullptr : it->second(static_cast<Owner*>(owner));
  }
  std::function<void(GestureRecognizer&)> gestureAction(void* owner,
                                                        const std::string& name) const override {
    auto it = gestureActions_.find(name);
    return it == gestureActions_.end() ? nullptr : it->second(static_cast<Owner*>(owner));
  }

 private:
  std::map<std::string, std::function<bool(Owner*, View*)>> outlets_;
  std::map<std::string, std::function<void(Owner*, LayoutConstraint*)>> constraints_;
  std::map<std::string, std::function<std::function<void(View*)>(Owner*)>> controlActions_;
  std::map<std::string, std::function<std::function<void(GestureRecognizer&)>(Owner*)>>
      gestureActions_;
};

class Layout {
 public:
  // Where the layout files are: resources/layouts (tests may point elsewhere; empty resets).
  static void setDirectory(const std::string& directory);
  static std::string directory();
  // The file stem for `name`: "<name>~iPad" or "<name>~iPhone" when such a file exists for the
  // device class ("<name>~Desktop" first for a desktop window), else `name` itself.
  static std::string resolveName(const std::string& name);
  static bool exists(const std::string& name);
  static void clearCache();

  // View classes by the name the layouts use. A class registered with its own type can own the
  // outlets of the scene it is the root of (cells, pages).
  static void registerViewClass(const std::string& name, std::function<ViewPtr()> factory,
                                const BindingTableBase* bindings = nullptr,
                                std::function<void*(View*)> ownerOf = {});
  template <typename T>
  static void registerViewClass(const std::string& name) {
    registerViewClass(
        name, [] { return std::static_pointer_cast<View>(std::make_shared<T>()); },
        &Bindings<T>::shared(), [](View* v) -> void* { return static_cast<T*>(v); });
  }

  // Screen controller classes by name; their outlets and actions come from Bindings<T>.
  struct ControllerFactory {
    std::function<std::shared_ptr<ViewController>()> make;
    std::function<void*(ViewController*)> owner;
    const BindingTableBase* bindings = nullptr;
  };
  static void registerControllerClass(const std::string& name, ControllerFactory factory);
  template <typename T>
  static void registerControllerClass(const std::string& name) {
    registerControllerClass(
        name,
        ControllerFactory{
            [] { return std::static_pointer_cast<ViewController>(std::make_shared<T>()); },
            [](ViewController* c) -> void* { return static_cast<T*>(c); }, &Bindings<T>::shared()});
  }

  // A screen by scene identifier, its view built and bound (viewDidLoad comes with the first
  // access to the view).
  static Result<std::shared_ptr<ViewController>> instantiateController(
      const std::string& layout, const std::string& identifier);
  template <typename T>
  static Result<std::shared_ptr<T>> instantiate(const std::string& layout,
                                                const std::string& identifier) {
    auto made = instantiateController(layout, identifier);
    if (!made) return made.error();
    auto typed = std::dynamic_pointer_cast<T>(*made);
    if (!typed) {
      std::string fault = "the scene's controller is a ";
      fault += (*made)->typeName();
      fault += ", not the class asked for";
      std::string scene = "scene \"";
      scene += identifier;
      scene += '"';
      return layoutError(kLayoutWrongControllerClass, resolveName(layout) + ".json", scene, fault);
    }
    return typed;
  }
  // The scene named "initial" in the file.
  static Result<std::shared_ptr<ViewController>> instantiateInitialController(
      const std::string& layout);

  // A view scene (the first scene when `identifier` is empty). The owner of its outlets is
  // `owner` with `bindings`, else its root view when that class has a table.
  static Result<ViewPtr> instantiateView(const std::string& layout,
                                         const std::string& identifier = {}, void* owner = nullptr,
                                         const BindingTableBase* bindings = nullptr);
  template <typename Owner>
  static Result<ViewPtr> instantiateViewWithOwner(const std::string& layout,
                                                  const std::string& identifier, Owner* owner) {
    return instantiateView(layout, identifier, owner, &Bindings<Owner>::shared());
  }
};

}  // namespace platform
