#pragma once
// The layout properties of a view class. Each class keeps a table of what it reads from a
// layout element (a base class's table is read first), so the layout loader needs no list of
// classes and a new class touches only its own files:
//
//   const LayoutProperties& Label::layoutProperties() const {
//     static const auto& table = LayoutPropertiesOf<Label>::extending(View::layoutProperties())
//         .read([](Label& label, LayoutElement& e) { ...; return true; });
//     return table;
//   }

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/image/image.h"
#include "platform/ui/view.h"

namespace platform {

class Control;

// One element of a layout file, read key by key. A reader returns true when the key is absent
// (leaving `out` as it was) or holds a value of the right kind; false when it is wrong, with the
// element's error naming the key. Reading a key marks it as known to the element's class.
class LayoutElement {
 public:
  virtual ~LayoutElement() = default;
  virtual bool has(const std::string& key) = 0;
  virtual bool number(const std::string& key, double& out) = 0;
  virtual bool boolean(const std::string& key, bool& out) = 0;
  virtual bool text(const std::string& key, std::string& out) = 0;
  virtual bool color(const std::string& key, std::optional<Color>& out) = 0;
  // {"name", "size"} or a size alone, on top of `base`.
  virtual bool font(const std::string& key, const Font& base, std::optional<Font>& out) = 0;
  // [width, height]; `shape` is the error when it is something else.
  virtual bool size(const std::string& key, std::optional<Size>& out, const std::string& shape) = 0;
  // Four numbers; `shape` is the error when it is something else.
  virtual bool rect(const std::string& key, std::optional<Rect>& out, const std::string& shape) = 0;
  // {state: value} tables or a single value for the normal state. `notText` is the error for a
  // value that is not a text.
  virtual bool perStateText(const std::string& key, const std::string& notText,
                            const std::function<void(const std::string&, unsigned)>& apply) = 0;
  virtual bool perStateColor(const std::string& key,
                             const std::function<void(const Color&, unsigned)>& apply) = 0;
  // Image names per state, loaded from the artwork.
  virtual bool perStateImage(const std::string& key,
                             const std::function<void(ImagePtr, unsigned)>& apply) = 0;
  // {name: text}; `shape` is the error when it is no object, `notText(name)` for an entry.
  virtual bool textTable(const std::string& key, const std::string& shape,
                         const std::function<std::string(const std::string&)>& notText,
                         std::vector<std::pair<std::string, std::string>>& out) = 0;
  virtual ImagePtr image(const std::string& name) = 0;
  // Connects the element's "action"/"actions" to the owner of the scene.
  virtual bool bindActions(Control& control) = 0;
  // Records `message` as the element's error; returns false.
  virtual bool fail(const std::string& message) = 0;
};

class LayoutProperties {
 public:
  using Reader = std::function<bool(View&, LayoutElement&)>;
  virtual ~LayoutProperties() = default;

  // The base classes' properties, this class's, then what runs after every class's properties
  // (in the reverse order).
  bool apply(View& view, LayoutElement& element) const {
    return applyOwn(view, element) && applyLast(view, element);
  }
  // The view that takes the element's subviews (a cell's content view).
  View* container(View& view) const {
    for (const LayoutProperties* p = this; p; p = p->base_)
      if (p->container_) return p->container_(view);
    return &view;
  }

 protected:
  explicit LayoutProperties(const LayoutProperties* base) : base_(base) {}
  const LayoutProperties* base_;
  std::vector<Reader> readers_;
  std::vector<Reader> last_;
  std::function<View*(View&)> container_;

 private:
  bool applyOwn(View& view, LayoutElement& element) const {
    if (base_ && !base_->applyOwn(view, element)) return false;
    for (auto& read : readers_)
      if (!read(view, element)) return false;
    return true;
  }
  bool applyLast(View& view, LayoutElement& element) const {
    for (auto& read : last_)
      if (!read(view, element)) return false;
    return !base_ || base_->applyLast(view, element);
  }
};

// The table of class T; it is only ever applied to views of class T or derived from it.
template <typename T>
class LayoutPropertiesOf final : public LayoutProperties {
 public:
  static LayoutPropertiesOf& extending(const LayoutProperties& base) {
    return *new LayoutPropertiesOf(&base);
  }
  static LayoutPropertiesOf& root() { return *new LayoutPropertiesOf(nullptr); }

  // Reads a group of keys; the values are checked before any is set.
  template <typename F>
  LayoutPropertiesOf& read(F reader) {
    readers_.push_back(
        [reader](View& v, LayoutElement& e) { return reader(static_cast<T&>(v), e); });
    return *this;
  }
  // Runs after the properties of every derived class.
  template <typename F>
  LayoutPropertiesOf& readLast(F reader) {
    last_.push_back([reader](View& v, LayoutElement& e) { return reader(static_cast<T&>(v), e); });
    return *this;
  }
  LayoutPropertiesOf& subviewsGoInto(View* (T::*container)() const) {
    container_ = [container](View& v) { return (static_cast<T&>(v).*container)(); };
    return *this;
  }

 private:
  using LayoutProperties::LayoutProperties;
};

}  // namespace platform
