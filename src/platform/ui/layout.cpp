/*
 * Builds views and view controllers from JSON layout files. A process-wide registry, guarded by
 * one mutex, caches each parsed file by full path and maps class names to view factories and
 * controller factories. findScene turns a layout name into a file for the current device, loads it
 * and picks a scene. A Builder then walks that scene's "view" element recursively: common
 * properties first, then the class's own property table through Element, then gestures,
 * constraints, subviews and the outlet. Outlets and actions are bound to an owner through a
 * binding table. Only the first failure is kept as the error, and any key nobody read makes the
 * element fail.
 */
#include "platform/ui/layout.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "platform/base/device.h"
#include "platform/base/log.h"
#include "platform/base/paths.h"
#include "platform/image/image_resources.h"
#include "platform/ui/controls.h"
#include "platform/ui/demo.h"
#include "platform/ui/layout_properties.h"
#include "platform/ui/scroll.h"
#include "platform/ui/text_field.h"

namespace platform {

using nlohmann::json;

// Message is "file: element: fault", or "file: fault" when element is empty; e.g. file
// "Main.json", element "scene \"A\"", fault "no such scene" gives Main.json: scene "A": no such
// scene.
Error layoutError(LayoutErrorCode code, const std::string& file, const std::string& element,
                  const std::string& fault) {
  std::string text = file;
  if (!element.empty()) {
    text += ": ";
    text += element;
  }
  text += ": ";
  text += fault;
  return Error{kLayoutErrorDomain, code, std::move(text)};
}

namespace {

// bindings and ownerOf are set only through registerViewClass; built-in classes leave them empty,
// so they can never become the owner of a scene's outlets.
struct ViewClass {
  std::function<ViewPtr()> factory;
  const BindingTableBase* bindings = nullptr;
  std::function<void*(View*)> ownerOf;
};

// The mutex guards all four members. files is keyed by the full path that was loaded, and an empty
// directory means the default resources directory.
struct Registry {
  std::mutex mutex;
  std::string directory;
  std::map<std::string, std::shared_ptr<const json>> files;
  std::map<std::string, ViewClass> views;
  std::map<std::string, Layout::ControllerFactory> controllers;
};

// A factory for a default-constructed T with no bindings and no owner function.
template <typename T>
ViewClass builtin() {
  return {[] { return std::static_pointer_cast<View>(std::make_shared<T>()); }, nullptr, {}};
}

Registry& registry() {
  // Function-local statics are initialised once, even across threads. The registry is
  // heap-allocated and never deleted, so later calls during static destruction still find it.
  static Registry* r = [] {
    auto* reg = new Registry;
    reg->views["View"] = builtin<View>();
    reg->views["Label"] = builtin<Label>();
    reg->views["Button"] = builtin<Button>();
    reg->views["ImageView"] = builtin<ImageView>();
    reg->views["Slider"] = builtin<Slider>();
    reg->views["TextField"] = builtin<TextField>();
    reg->views["BusyIndicator"] = builtin<BusyIndicator>();
    reg->views["ScrollView"] = builtin<ScrollView>();
    reg->views["CollectionView"] = builtin<CollectionView>();
    reg->views["CollectionViewCell"] = builtin<CollectionViewCell>();
    reg->controllers["ViewController"] = Layout::ControllerFactory{
        [] { return std::make_shared<ViewController>(); },
        [](ViewController* c) -> void* { return c; }, &Bindings<ViewController>::shared()};
    return reg;
  }();
  // Runs once, after r exists. It registers the demo controller's bindings and its factory so the
  // fallback root can always be instantiated by name.
  static const bool demo = [] {
    // The demo screen is the fallback root; it is always known.
    DemoViewController::registerBindings();
    r->controllers["DemoViewController"] = Layout::ControllerFactory{
        [] {
          return std::static_pointer_cast<ViewController>(std::make_shared<DemoViewController>());
        },
        [](ViewController* c) -> void* { return static_cast<DemoViewController*>(c); },
        &Bindings<DemoViewController>::shared()};
    return true;
  }();
  (void)demo;
  return *r;
}

// Loads and parses a layout file once; the error's message says what went wrong, without
// naming the file.
Result<std::shared_ptr<const json>> loadFile(const std::string& path) {
  // Only the cache lookup and the store hold the lock; reading and parsing happen outside it. If
  // two threads load the same path at once, the later store replaces the earlier entry.
  Registry& reg = registry();
  {
    std::lock_guard lock(reg.mutex);
    if (auto it = reg.files.find(path); it != reg.files.end()) return it->second;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return Error{kLayoutErrorDomain, kLayoutFileUnreadable,
                 "the layout file does not exist or cannot be read"};
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions disabled, a parse failure yields a discarded value instead of throwing.
  json parsed = json::parse(text.str(), nullptr, false);
  if (parsed.is_discarded()) {
    std::string error = "not valid JSON";
    try {
      // The text is parsed a second time with exceptions enabled, only so the library's
      // parse_error message can be added to the error.
      json again = json::parse(text.str());
      (void)again;
    } catch (const json::parse_error& e) {
      error += ": ";
      error += e.what();
    }
    return Error{kLayoutErrorDomain, kLayoutFileMalformed, std::move(error)};
  }
  // Only documents that are objects with a "scenes" object reach the cache, so a broken file is
  // read again on the next load.
  if (!parsed.is_object() || !parsed.contains("scenes") || !parsed["scenes"].is_object())
    return Error{kLayoutErrorDomain, kLayoutFileMalformed, "the file has no \"scenes\" object"};
  auto shared = std::make_shared<const json>(std::move(parsed));
  std::lock_guard lock(reg.mutex);
  reg.files[path] = shared;
  return shared;
}

// Unknown names give nullopt; callers turn that into a layout error.
std::optional<ControlEvent> eventNamed(const std::string& name) {
  static const std::map<std::string, ControlEvent> events = {
      {"touchDown", ControlEvent::TouchDown},
      {"touchUpInside", ControlEvent::TouchUpInside},
      {"touchUpOutside", ControlEvent::TouchUpOutside},
      {"touchCancel", ControlEvent::TouchCancel},
      {"valueChanged", ControlEvent::ValueChanged},
      {"editingDidBegin", ControlEvent::EditingDidBegin},
      {"editingChanged", ControlEvent::EditingChanged},
      {"editingDidEnd", ControlEvent::EditingDidEnd},
      {"editingDidEndOnExit", ControlEvent::EditingDidEndOnExit},
  };
  if (auto it = events.find(name); it != events.end()) return it->second;
  return std::nullopt;
}

// Words separated by '|' are OR'd together, and "normal" adds nothing. "highlighted|selected"
// gives Highlighted|Selected, and an empty name gives Normal. "|selected" fails because its first
// word is empty, and any unknown word fails the whole name.
std::optional<unsigned> stateNamed(const std::string& name) {
  unsigned state = ControlStateNormal;
  std::stringstream words(name);
  std::string word;
  while (std::getline(words, word, '|')) {
    if (word == "normal") continue;
    if (word == "highlighted") {
      state |= ControlStateHighlighted;
    } else if (word == "selected") {
      state |= ControlStateSelected;
    } else if (word == "disabled") {
      state |= ControlStateDisabled;
    } else {
      return std::nullopt;
    }
  }
  return state;
}

ImagePtr loadImage(const std::string& name) {
  return imageNamed(name);
}

// Builds the view tree of one scene. owner_ and bindings_ are where outlets, actions and
// constraint outlets go, and error holds the first failure recorded.
class Builder {
 public:
  Builder(std::string file, std::string scene, void* owner, const BindingTableBase* bindings,
          std::string ownerName)
      : file_(std::move(file)),
        scene_(std::move(scene)),
        owner_(owner),
        bindings_(bindings),
        ownerName_(std::move(ownerName)) {}

  std::optional<Error> error;

  ViewPtr build(const json& e, const std::string& path, bool isRoot);
  // Clears any earlier error so this message is the one reported; used when an exception aborted
  // the build.
  void failWith(const std::string& path, const std::string& message) {
    error.reset();
    fail(path, message);
  }
  // Why the scene gave no view.
  Error failure() const {
    if (error) return *error;
    return layoutError(kLayoutInvalidScene, file_, "scene \"" + scene_ + "\"",
                       "the view could not be built");
  }

 private:
  // Keeps only the first error and always returns false, so callers can write return fail(...).
  // The element part reads like: scene "X" > view > subviews[0] (outlet name).
  bool fail(const std::string& path, const std::string& message) {
    if (!error)
      error =
          layoutError(kLayoutInvalidScene, file_, "scene \"" + scene_ + "\" > " + path, message);
    return false;
  }
  bool rect(const json& v, Rect& out);
  bool size(const json& v, Size& out);
  bool color(const json& v, Color& out, const std::string& path, const std::string& key);
  bool font(const json& v, Font base, Font& out, const std::string& path);
  // Applies {state: value} tables or a single value for the normal state.
  template <typename F>
  bool perState(const json& v, const std::string& path, const std::string& key, F apply);
  bool bindActions(Control& control, const json& e, const std::string& path,
                   std::set<std::string>& used);
  bool addGestures(View& view, const json& list, const std::string& path);
  // Element forwards to the private helpers: fail, color, font, size, rect, perState and
  // bindActions.
  friend class Element;
  bool addConstraints(View& view, const json& list, const std::string& path);

  std::string file_;
  std::string scene_;
  void* owner_;
  const BindingTableBase* bindings_;
  std::string ownerName_;
};

// One element as its class's property table reads it.
class Element final : public LayoutElement {
 public:
  // Holds references to the element, its path and the used-key set. All of them are locals of
  // Builder::build and must outlive this object.
  Element(Builder& builder, const json& e, const std::string& path, std::set<std::string>& used)
      : b_(builder), e_(e), path_(path), used_(used) {}

  // Marking the key as used keeps build's final check from reporting it as an unknown property.
  bool has(const std::string& key) override {
    if (!e_.contains(key)) return false;
    used_.insert(key);
    return true;
  }
  // Same pattern for every accessor below: an absent key leaves out untouched and succeeds, and a
  // value of the wrong type records an error and returns false.
  bool number(const std::string& key, double& out) override {
    if (!has(key)) return true;
    if (!e_[key].is_number()) return fail("\"" + key + "\" is not a number");
    out = e_[key].get<double>();
    return true;
  }
  bool boolean(const std::string& key, bool& out) override {
    if (!has(key)) return true;
    if (!e_[key].is_boolean()) return fail("\"" + key + "\" is not true/false");
    out = e_[key].get<bool>();
    return true;
  }
  bool text(const std::string& key, std::string& out) override {
    if (!has(key)) return true;
    if (!e_[key].is_string()) return fail("\"" + key + "\" is not a text");
    out = e_[key].get<std::string>();
    return true;
  }
  // out is assigned only after the colour parsed; Builder::color has already recorded any error.
  bool color(const std::string& key, std::optional<Color>& out) override {
    if (!has(key)) return true;
    Color c;
    if (!b_.color(e_[key], c, path_, key)) return false;
    out = c;
    return true;
  }
  bool font(const std::string& key, const Font& base, std::optional<Font>& out) override {
    if (!has(key)) return true;
    Font f;
    if (!b_.font(e_[key], base, f, path_)) return false;
    out = f;
    return true;
  }
  // shape is the whole error message used when the value is not a two-number array; Builder::size
  // records nothing itself.
  bool size(const std::string& key, std::optional<Size>& out, const std::string& shape) override {
    if (!has(key)) return true;
    Size s;
    if (!b_.size(e_[key], s)) return fail(shape);
    out = s;
    return true;
  }
  bool rect(const std::string& key, std::optional<Rect>& out, const std::string& shape) override {
    if (!has(key)) return true;
    Rect r;
    if (!b_.rect(e_[key], r)) return fail(shape);
    out = r;
    return true;
  }
  // The value is either one text for the normal state or a {state: text} table. notText is the
  // message for any entry that is not a string.
  bool perStateText(const std::string& key, const std::string& notText,
                    const std::function<void(const std::string&, unsigned)>& apply) override {
    if (!has(key)) return true;
    return b_.perState(e_[key], path_, key, [&](const json& v, unsigned s) {
      if (!v.is_string()) return fail(notText);
      apply(v.get<std::string>(), s);
      return true;
    });
  }
  bool perStateColor(const std::string& key,
                     const std::function<void(const Color&, unsigned)>& apply) override {
    if (!has(key)) return true;
    return b_.perState(e_[key], path_, key, [&](const json& v, unsigned s) {
      Color c;
      if (!b_.color(v, c, path_, key)) return false;
      apply(c, s);
      return true;
    });
  }
  // Image names are read as per-state texts, and each one is handed to apply as whatever loadImage
  // returns for it.
  bool perStateImage(const std::string& key,
                     const std::function<void(ImagePtr, unsigned)>& apply) override {
    return perStateText(key, "an image name is not a text",
                        [&](const std::string& name, unsigned s) { apply(loadImage(name), s); });
  }
  // Accepts only an object of name to text. Pairs are appended in the JSON object's iteration
  // order, which for nlohmann::json's default object type is sorted by key.
  bool textTable(const std::string& key, const std::string& shape,
                 const std::function<std::string(const std::string&)>& notText,
                 std::vector<std::pair<std::string, std::string>>& out) override {
    if (!has(key)) return true;
    if (!e_[key].is_object()) return fail(shape);
    for (auto& [name, value] : e_[key].items()) {
      if (!value.is_string()) return fail(notText(name));
      out.emplace_back(name, value.get<std::string>());
    }
    return true;
  }
  ImagePtr image(const std::string& name) override { return loadImage(name); }
  bool bindActions(Control& control) override { return b_.bindActions(control, e_, path_, used_); }
  bool fail(const std::string& message) override { return b_.fail(path_, message); }

 private:
  Builder& b_;
  const json& e_;
  const std::string& path_;
  std::set<std::string>& used_;
};

// Needs exactly four numbers, x, y, width and height. The result is refused when its width or
// height is negative. No error is recorded here; the caller reports the shape.
bool Builder::rect(const json& v, Rect& out) {
  if (!v.is_array() || v.size() != 4) return false;
  for (auto& n : v)
    if (!n.is_number()) return false;
  out = Rect::make(v[0].get<double>(), v[1].get<double>(), v[2].get<double>(), v[3].get<double>());
  return out.width() >= 0 && out.height() >= 0;
}

// Exactly two numbers, with no sign check; like rect, it records no error of its own.
bool Builder::size(const json& v, Size& out) {
  if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !v[1].is_number()) return false;
  out = {v[0].get<double>(), v[1].get<double>()};
  return true;
}

// Unlike rect and size, this records its own error. A string goes through Color::parse. An array
// of three or four numbers has alpha defaulting to 1, so [1, 0, 0] gives (1, 0, 0, 1).
bool Builder::color(const json& v, Color& out, const std::string& path, const std::string& key) {
  if (v.is_string()) {
    if (auto c = Color::parse(v.get<std::string>())) {
      out = *c;
      return true;
    }
  } else if (v.is_array() && (v.size() == 3 || v.size() == 4)) {
    double c[4] = {0, 0, 0, 1};
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_number()) return fail(path, "\"" + key + "\" is not a colour");
      c[i] = v[i].get<double>();
    }
    out = {c[0], c[1], c[2], c[3]};
    return true;
  }
  return fail(
      path, "\"" + key + "\" is not a colour (\"#RRGGBB\", \"#RRGGBBAA\", a name or [r, g, b, a])");
}

// A bare number changes only the point size of base. An object may override name, size or both, so
// {} yields base unchanged.
bool Builder::font(const json& v, Font base, Font& out, const std::string& path) {
  out = base;
  if (v.is_number()) {
    out.pointSize = v.get<double>();
    return true;
  }
  if (!v.is_object()) return fail(path, "\"font\" is not {\"name\", \"size\"}");
  if (v.contains("name")) {
    if (!v["name"].is_string()) return fail(path, "the font's name is not a text");
    out.name = v["name"].get<std::string>();
  }
  if (v.contains("size")) {
    if (!v["size"].is_number()) return fail(path, "the font's size is not a number");
    out.pointSize = v["size"].get<double>();
  }
  return true;
}

// A non-object value applies to the normal state. Otherwise every key is a state name: {"normal":
// "A", "highlighted": "B"} applies "A" with Normal and then "B" with Highlighted. Stops at the
// first failure.
template <typename F>
bool Builder::perState(const json& v, const std::string& path, const std::string& key, F apply) {
  if (!v.is_object()) return apply(v, ControlStateNormal);
  for (auto& [name, value] : v.items()) {
    auto state = stateNamed(name);
    if (!state) return fail(path, "\"" + key + "\" names an unknown state \"" + name + "\"");
    if (!apply(value, *state)) return false;
  }
  return true;
}

// Every wanted action is gathered and checked first, so a malformed "actions" entry fails before
// any target is added. Names are resolved only after that, in order.
bool Builder::bindActions(Control& control, const json& e, const std::string& path,
                          std::set<std::string>& used) {
  std::vector<std::pair<ControlEvent, std::string>> wanted;
  const ControlEvent defaultEvent =
      control.isKindOfClass<Slider>() ? ControlEvent::ValueChanged : ControlEvent::TouchUpInside;
  if (e.contains("action")) {
    used.insert("action");
    if (!e["action"].is_string()) return fail(path, "\"action\" is not a text");
    wanted.emplace_back(defaultEvent, e["action"].get<std::string>());
  }
  if (e.contains("actions")) {
    used.insert("actions");
    if (!e["actions"].is_array()) return fail(path, "\"actions\" is not a list");
    for (auto& a : e["actions"]) {
      if (!a.is_object() || !a.contains("action") || !a["action"].is_string())
        return fail(path, "an entry of \"actions\" lacks its \"action\"");
      ControlEvent event = defaultEvent;
      if (a.contains("event")) {
        auto ev = a["event"].is_string() ? eventNamed(a["event"].get<std::string>()) : std::nullopt;
        if (!ev) return fail(path, "unknown control event " + a["event"].dump());
        event = *ev;
      }
      wanted.emplace_back(event, a["action"].get<std::string>());
    }
  }
  for (auto& [event, name] : wanted) {
    // A scene element with actions needs bindings. Without them, the first wanted action fails the
    // element.
    if (!bindings_) return fail(path, "action \"" + name + "\" has no owner to go to");
    auto action = bindings_->controlAction(owner_, name);
    if (!action) return fail(path, ownerName_ + " has no action \"" + name + "\"");
    control.addTarget(event, std::move(action));
  }
  return true;
}

// Only "tap" and "longPress" exist. A "taps" that is not an integer, or a "minimumDuration" that
// is not a number, is ignored rather than reported.
bool Builder::addGestures(View& view, const json& list, const std::string& path) {
  if (!list.is_array()) return fail(path, "\"gestures\" is not a list");
  for (auto& g : list) {
    if (!g.is_object() || !g.contains("type") || !g["type"].is_string())
      return fail(path, "a gesture lacks its \"type\" (tap or longPress)");
    const std::string type = g["type"].get<std::string>();
    std::shared_ptr<GestureRecognizer> recognizer;
    if (type == "tap") {
      auto tap = std::make_shared<TapGestureRecognizer>();
      if (g.contains("taps") && g["taps"].is_number_integer())
        tap->setNumberOfTapsRequired(g["taps"].get<int>());
      recognizer = tap;
    } else if (type == "longPress") {
      auto press = std::make_shared<LongPressGestureRecognizer>();
      if (g.contains("minimumDuration") && g["minimumDuration"].is_number())
        press->setMinimumPressDuration(g["minimumDuration"].get<double>());
      recognizer = press;
    } else {
      return fail(path, "unknown gesture type \"" + type + "\"");
    }
    // Only a JSON true turns these on; any other value, including "true" as text, sets false.
    if (g.contains("delaysTouches")) recognizer->setDelaysTouchesBegan(g["delaysTouches"] == true);
    if (g.contains("cancelsTouches"))
      recognizer->setCancelsTouchesInView(g["cancelsTouches"] == true);
    if (g.contains("action")) {
      if (!g["action"].is_string()) return fail(path, "a gesture's \"action\" is not a text");
      const std::string name = g["action"].get<std::string>();
      if (!bindings_) return fail(path, "gesture action \"" + name + "\" has no owner to go to");
      auto action = bindings_->gestureAction(owner_, name);
      if (!action) return fail(path, ownerName_ + " has no gesture action \"" + name + "\"");
      recognizer->addTarget(std::move(action));
    }
    // The recognizer is added even when it names no action.
    view.addGestureRecognizer(recognizer);
  }
  return true;
}

// Each constraint is added to the view before its outlet is bound. When binding fails, the build
// fails and the view is discarded anyway.
bool Builder::addConstraints(View& view, const json& list, const std::string& path) {
  if (!list.is_array()) return fail(path, "\"constraints\" is not a list");
  for (auto& c : list) {
    if (!c.is_object()) return fail(path, "a constraint is not an object");
    for (const char* key : {"outlet", "identifier"})
      if (c.contains(key) && !c[key].is_string())
        return fail(path, std::string("a constraint's \"") + key + "\" is not a text");
    // The type checks above keep value() from throwing here. The identifier defaults to the outlet
    // name, and a constant that is not a number is treated as 0.
    const std::string name = c.value("outlet", std::string());
    const double constant =
        c.contains("constant") && c["constant"].is_number() ? c["constant"].get<double>() : 0.0;
    auto constraint = std::make_shared<LayoutConstraint>(c.value("identifier", name), constant);
    view.addConstraint(constraint);
    if (name.empty()) continue;
    if (!bindings_) return fail(path, "constraint outlet \"" + name + "\" has no owner");
    auto outcome = bindings_->bindConstraint(owner_, name, constraint.get());
    if (outcome != BindingTableBase::Outcome::Bound)
      return fail(path, ownerName_ + " has no constraint outlet \"" + name + "\"");
  }
  return true;
}

// Order: check the element, look up the class, create the view, maybe adopt an owner, then common
// properties, the class table, gestures, constraints, subviews, the outlet, and finally the
// unknown-key check. Returns null on failure with the reason in error.
ViewPtr Builder::build(const json& e, const std::string& pathIn, bool isRoot) {
  if (!e.is_object()) {
    fail(pathIn, "an element is not an object");
    return nullptr;
  }
  std::string path = pathIn;
  // Error paths name the outlet so a maintainer can find the element, e.g. view > subviews[2]
  // (outlet shutter).
  if (e.contains("outlet") && e["outlet"].is_string())
    path += " (outlet " + e["outlet"].get<std::string>() + ")";
  // "class" and "comment" are accepted on every element without being read through Element.
  std::set<std::string> used{"class", "comment"};
  if (e.contains("class") && !e["class"].is_string()) {
    fail(path, "\"class\" is not a class name");
    return nullptr;
  }
  const std::string className = e.value("class", std::string("View"));
  ViewClass cls;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto it = reg.views.find(className);
    if (it == reg.views.end()) {
      fail(path, "unknown class \"" + className + "\"");
      return nullptr;
    }
    cls = it->second;
  }
  ViewPtr view = cls.factory();
  if (!view) {
    fail(path, "class \"" + className + "\" made no view");
    return nullptr;
  }
  // Only the root of instantiateView with no owner given qualifies. A registered class with
  // bindings then becomes the owner of its own subtree, and its outlets and actions bind to that
  // view. instantiateController passes isRoot false, so this never happens there.
  if (isRoot && !owner_ && cls.bindings && cls.ownerOf) {
    owner_ = cls.ownerOf(view.get());
    bindings_ = cls.bindings;
    ownerName_ = "class " + className;
  }
  Element element(*this, e, path, used);
  auto has = [&](const char* key) { return element.has(key); };
  auto number = [&](const char* key, double& out) { return element.number(key, out); };
  auto boolean = [&](const char* key, bool& out) { return element.boolean(key, out); };
  auto colorKey = [&](const char* key, std::optional<Color>& out) {
    return element.color(key, out);
  };

  // Common view properties.
  if (has("frame")) {
    Rect f;
    if (!rect(e["frame"], f)) {
      fail(path, "\"frame\" is not [x, y, width, height]");
      return nullptr;
    }
    view->setFrame(f);
  }
  // These are the values used when a key is absent. interaction starts from the view's own
  // setting, so leaving the key out keeps the class default.
  double tag = 0, alpha = 1, cornerRadius = 0, borderWidth = 0, rotation = 0;
  bool hidden = false, masks = false, clips = false, interaction = view->isUserInteractionEnabled();
  std::optional<Color> background, border;
  // Stops at the first bad key; each accessor has already recorded why.
  if (!number("tag", tag) || !number("alpha", alpha) || !number("cornerRadius", cornerRadius) ||
      !number("borderWidth", borderWidth) || !number("rotation", rotation) ||
      !boolean("hidden", hidden) || !boolean("masksToBounds", masks) ||
      !boolean("clipsToBounds", clips) || !boolean("userInteraction", interaction) ||
      !colorKey("backgroundColor", background) || !colorKey("borderColor", border))
    return nullptr;
  view->setTag(static_cast<long>(tag));
  view->setAlpha(alpha);
  view->setHidden(hidden);
  view->setUserInteractionEnabled(interaction);
  if (background) view->setBackgroundColor(background);
  view->layer().setCornerRadius(cornerRadius);
  view->layer().setBorderWidth(borderWidth);
  if (border) view->layer().setBorderColor(*border);
  // Either key turns masking on. When both are false, the layer's existing setting is left alone.
  if (masks || clips) view->layer().setMasksToBounds(true);
  // rotation is in degrees, so 90 becomes π/2 radians. Zero leaves the transform untouched.
  if (rotation != 0) view->setTransform(AffineTransform::makeRotation(rotation * M_PI / 180.0));
  if (has("autoresizing")) {
    static const std::map<std::string, unsigned> bits = {
        {"flexibleLeftMargin", AutoresizingFlexibleLeftMargin},
        {"flexibleWidth", AutoresizingFlexibleWidth},
        {"flexibleRightMargin", AutoresizingFlexibleRightMargin},
        {"flexibleTopMargin", AutoresizingFlexibleTopMargin},
        {"flexibleHeight", AutoresizingFlexibleHeight},
        {"flexibleBottomMargin", AutoresizingFlexibleBottomMargin},
    };
    // Parts are OR'd together. An empty list sets a mask of 0, and any non-text or unknown entry
    // fails the element.
    unsigned mask = 0;
    if (!e["autoresizing"].is_array()) {
      fail(path, "\"autoresizing\" is not a list of flexible parts");
      return nullptr;
    }
    for (auto& part : e["autoresizing"]) {
      auto it = part.is_string() ? bits.find(part.get<std::string>()) : bits.end();
      if (it == bits.end()) {
        fail(path, "unknown autoresizing part " + part.dump());
        return nullptr;
      }
      mask |= it->second;
    }
    view->setAutoresizingMask(mask);
  }
  if (has("contentMode")) {
    static const std::map<std::string, ContentMode> modes = {
        {"scaleToFill", ContentMode::ScaleToFill},
        {"aspectFit", ContentMode::ScaleAspectFit},
        {"aspectFill", ContentMode::ScaleAspectFill},
        {"center", ContentMode::Center},
    };
    auto it = e["contentMode"].is_string() ? modes.find(e["contentMode"].get<std::string>())
                                           : modes.end();
    if (it == modes.end()) {
      fail(path, "unknown content mode " + e["contentMode"].dump());
      return nullptr;
    }
    view->setContentMode(it->second);
  }

  // The class's own properties, from its table.
  if (!view->layoutProperties().apply(*view, element)) return nullptr;

  // has() marks the key as used before the helper validates it, so an invalid list is reported by
  // the helper, not as an unknown property.
  if (has("gestures") && !addGestures(*view, e["gestures"], path)) return nullptr;
  if (has("constraints") && !addConstraints(*view, e["constraints"], path)) return nullptr;

  if (has("subviews")) {
    if (!e["subviews"].is_array()) {
      fail(path, "\"subviews\" is not a list");
      return nullptr;
    }
    // Children go into whatever view the class's table names as its container, which need not be
    // the view itself.
    View* parent = view->layoutProperties().container(*view);
    int index = 0;
    for (auto& child : e["subviews"]) {
      // index counts every entry, so the path points at the right one, e.g. view > subviews[1] >
      // subviews[0]. The first child that fails stops the whole build.
      ViewPtr sub = build(child, path + " > subviews[" + std::to_string(index++) + "]", false);
      if (!sub) return nullptr;
      parent->addSubview(sub);
    }
  }

  // The outlet is bound only after all subviews have been added, so the owner receives the
  // complete subtree.
  if (has("outlet")) {
    if (!e["outlet"].is_string()) {
      fail(path, "\"outlet\" is not a name");
      return nullptr;
    }
    const std::string name = e["outlet"].get<std::string>();
    if (!bindings_) {
      fail(path, "outlet \"" + name + "\" has no owner to bind to");
      return nullptr;
    }
    // WrongType means the owner has the outlet but it cannot hold this class; the message names
    // the class.
    switch (bindings_->bindOutlet(owner_, name, view.get())) {
      case BindingTableBase::Outcome::Bound:
        break;
      case BindingTableBase::Outcome::Unknown:
        fail(path, ownerName_ + " has no outlet \"" + name + "\"");
        return nullptr;
      case BindingTableBase::Outcome::WrongType:
        fail(path, "outlet \"" + name + "\" of " + ownerName_ + " cannot hold a " + className);
        return nullptr;
    }
  }

  // Any key that no step read is rejected, so a misspelt property such as "colour" fails instead
  // of being silently ignored.
  for (auto& [key, value] : e.items()) {
    if (!used.count(key)) {
      fail(path, "unknown property \"" + key + "\" for a " + className);
      return nullptr;
    }
  }
  return view;
}

// A value of the wrong JSON type somewhere the builder reads with a default ("class": 5)
// makes the JSON library throw; that is a broken layout like any other, not a crash.
ViewPtr buildGuarded(Builder& builder, const json& view, bool isRoot) {
  try {
    return builder.build(view, "view", isRoot);
  } catch (const json::exception& e) {
    builder.failWith("view", std::string("a value has the wrong type (\"class\", \"outlet\", "
                                         "\"identifier\" are texts): ") +
                                 e.what());
    return nullptr;
  }
}

// doc keeps the parsed document alive, so the scene pointer into it stays valid as long as this
// object.
struct SceneRef {
  std::string file;
  std::string stem;
  std::shared_ptr<const json> doc;
  const json* scene = nullptr;
  std::string identifier;
};

// The file is the resolved stem plus ".json". With no identifier, the file's "initial" scene is
// used, else its only scene; a file with several scenes and no "initial" fails.
Result<void> findScene(const std::string& layout, const std::string& identifier, SceneRef& out) {
  out.stem = Layout::resolveName(layout);
  out.file = out.stem + ".json";
  auto loaded = loadFile(Layout::directory() + "/" + out.file);
  if (!loaded)
    return layoutError(static_cast<LayoutErrorCode>(loaded.error().code), out.file, "",
                       loaded.error().message);
  out.doc = *std::move(loaded);
  const json& scenes = (*out.doc)["scenes"];
  std::string id = identifier;
  if (id.empty()) {
    if (out.doc->contains("initial") && (*out.doc)["initial"].is_string()) {
      id = (*out.doc)["initial"].get<std::string>();
    } else if (scenes.size() == 1) {
      id = scenes.begin().key();
    } else {
      return layoutError(kLayoutNoSuchScene, out.file, "",
                         "no scene named and the file has no \"initial\" scene");
    }
  }
  out.identifier = id;
  if (!scenes.contains(id) || !scenes[id].is_object())
    return layoutError(kLayoutNoSuchScene, out.file, "scene \"" + id + "\"", "no such scene");
  out.scene = &scenes[id];
  // A navigation scene has no view of its own: it shows its root scene.
  const bool navigation =
      out.scene->contains("controller") && (*out.scene)["controller"] == "NavigationController";
  if (!navigation && !out.scene->contains("view"))
    return layoutError(kLayoutInvalidScene, out.file, "scene \"" + id + "\"",
                       "the scene has no \"view\"");
  return {};
}

}  // namespace

// Also drops every cached file, so later loads read from the new directory.
void Layout::setDirectory(const std::string& directory) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.directory = directory;
  reg.files.clear();
}

std::string Layout::directory() {
  Registry& reg = registry();
  {
    std::lock_guard lock(reg.mutex);
    if (!reg.directory.empty()) return reg.directory;
  }
  // Used whenever no directory was set, or it was set to an empty string.
  return Paths::resourcesDirectory() + "/layouts";
}

// A name that already contains '~' is used as is. Otherwise name plus Device::layoutSuffix() is
// tried, then "~iPad" or "~iPhone" by device kind; the first existing file wins, else the bare
// name is returned. Filesystem errors count as a missing file.
std::string Layout::resolveName(const std::string& name) {
  if (name.find('~') != std::string::npos) return name;
  std::error_code ec;
  // A desktop window without a layout of its own uses the tablet's.
  for (const char* suffix : {Device::layoutSuffix(), Device::isPad() ? "~iPad" : "~iPhone"}) {
    const std::string suffixed = name + suffix;
    if (std::filesystem::exists(directory() + "/" + suffixed + ".json", ec)) return suffixed;
  }
  return name;
}

bool Layout::exists(const std::string& name) {
  std::error_code ec;
  // Uses the same resolution as loading, so the answer matches what instantiation would open.
  return std::filesystem::exists(directory() + "/" + resolveName(name) + ".json", ec);
}

// The next load reads the file from disk again; documents already handed out stay alive through
// their shared pointers.
void Layout::clearCache() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.files.clear();
}

// Replaces any earlier entry of the same name, built-in classes included. bindings and ownerOf
// together let the class own its subtree in instantiateView.
void Layout::registerViewClass(const std::string& name, std::function<ViewPtr()> factory,
                               const BindingTableBase* bindings,
                               std::function<void*(View*)> ownerOf) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.views[name] = ViewClass{std::move(factory), bindings, std::move(ownerOf)};
}

// Replaces any earlier factory of the same name, including the demo's.
void Layout::registerControllerClass(const std::string& name, ControllerFactory factory) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.controllers[name] = std::move(factory);
}

// Navigation scenes recurse into their "root" scene within the same layout; a scene naming itself
// as root is refused.
Result<std::shared_ptr<ViewController>> Layout::instantiateController(
    const std::string& layout, const std::string& identifier) {
  SceneRef ref;
  if (auto found = findScene(layout, identifier, ref); !found) return found.error();
  const json& scene = *ref.scene;
  const std::string where = "scene \"" + ref.identifier + "\"";
  for (const char* key : {"controller", "root"})
    if (scene.contains(key) && !scene[key].is_string())
      return layoutError(kLayoutInvalidScene, ref.file, where,
                         std::string("\"") + key + "\" is not a text");
  const std::string className = scene.value("controller", std::string("ViewController"));
  if (className == "NavigationController") {
    const std::string root = scene.value("root", std::string());
    if (root.empty())
      return layoutError(kLayoutInvalidScene, ref.file, where,
                         "a navigation scene needs its \"root\" scene");
    if (root == ref.identifier)
      return layoutError(kLayoutInvalidScene, ref.file, where,
                         "a navigation scene cannot hold itself");
    auto rootResult = instantiateController(layout, root);
    if (!rootResult) return rootResult;
    // The navigation controller wraps the root's controller but records the navigation scene as
    // its layout source.
    auto nav = std::make_shared<NavigationController>(*rootResult);
    nav->setLayoutSource(ref.stem, ref.identifier);
    return std::shared_ptr<ViewController>(nav);
  }
  ControllerFactory factory;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto it = reg.controllers.find(className);
    if (it == reg.controllers.end())
      return layoutError(kLayoutInvalidScene, ref.file, where,
                         "unknown controller class \"" + className + "\"");
    factory = it->second;
  }
  // The controller is the owner of the scene's outlets and actions, using the factory's owner cast
  // and bindings.
  auto controller = factory.make();
  Builder builder(ref.file, ref.identifier, factory.owner(controller.get()), factory.bindings,
                  "controller " + className);
  // findScene has already ensured that a non-navigation scene has a "view".
  ViewPtr root = buildGuarded(builder, scene["view"], false);
  if (!root) return builder.failure();
  controller->setView(root);
  controller->setLayoutSource(ref.stem, ref.identifier);
  // A missing title, or one that is not text, leaves the controller's title unset.
  if (scene.contains("title") && scene["title"].is_string())
    controller->setTitle(scene["title"].get<std::string>());
  return controller;
}

Result<std::shared_ptr<ViewController>> Layout::instantiateInitialController(
    const std::string& layout) {
  // An empty identifier makes findScene pick the file's initial or only scene.
  return instantiateController(layout, {});
}

Result<ViewPtr> Layout::instantiateView(const std::string& layout, const std::string& identifier,
                                        void* owner, const BindingTableBase* bindings) {
  SceneRef ref;
  if (auto found = findScene(layout, identifier, ref); !found) return found.error();
  // findScene lets navigation scenes through without a view, so that case is refused here.
  if (!ref.scene->contains("view"))
    return layoutError(kLayoutInvalidScene, ref.file, "scene \"" + ref.identifier + "\"",
                       "the scene has no \"view\"");
  // owner and bindings may be null. The root view's own registered class can then take ownership,
  // and any outlet or action left without an owner fails the build.
  Builder builder(ref.file, ref.identifier, owner, bindings, "the owner");
  ViewPtr root = buildGuarded(builder, (*ref.scene)["view"], true);
  if (!root) return builder.failure();
  return root;
}

}  // namespace platform
