#pragma once
// Geometry checks for laid-out screens: what is visible stays on the screen and clear of other
// visible elements, and every text fits its frame at its font as the text renderer lays it out.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/ui/controls.h"
#include "platform/ui/render.h"
#include "platform/ui/view.h"

namespace screentest {

using platform::Rect;
using platform::View;

inline bool shown(const View* v) {
  for (; v; v = v->superview())
    if (v->isHidden() || v->alpha() <= 0.01) return false;
  return true;
}

inline bool insideControl(const View* v) {
  for (const View* p = v->superview(); p; p = p->superview())
    if (p->isKindOfClass<platform::Control>()) return true;
  return false;
}

inline Rect intersection(Rect a, Rect b) {
  const double x = std::max(a.minX(), b.minX()), y = std::max(a.minY(), b.minY());
  return Rect::make(x, y, std::max(0.0, std::min(a.maxX(), b.maxX()) - x),
                    std::max(0.0, std::min(a.maxY(), b.maxY()) - y));
}

inline bool contains(Rect outer, Rect inner) {
  return inner.minX() >= outer.minX() - 1e-6 && inner.maxX() <= outer.maxX() + 1e-6 &&
         inner.minY() >= outer.minY() - 1e-6 && inner.maxY() <= outer.maxY() + 1e-6;
}

// The part of `v` on the screen that the clipping views around it let through.
inline Rect visibleRect(const View* v) {
  Rect r = v->convertRectToView(v->bounds(), nullptr);
  for (const View* p = v->superview(); p; p = p->superview())
    if (p->clipsToBounds()) r = intersection(r, p->convertRectToView(p->bounds(), nullptr));
  return r;
}

// What the user sees and touches: controls, texts and pictures, outside other controls.
// `behind`: a panel drawn under another one, out of sight.
inline void collectVisible(View* v, const View* behind, std::vector<View*>& out) {
  for (auto& c : v->subviews()) {
    if (!shown(c.get()) || c.get() == behind) continue;
    const bool picture = c->isKindOfClass<platform::ImageView>() &&
                         static_cast<platform::ImageView*>(c.get())->image();
    if ((c->isKindOfClass<platform::Control>() || c->isKindOfClass<platform::Label>() || picture) &&
        !insideControl(c.get()))
      out.push_back(c.get());
    collectVisible(c.get(), behind, out);
  }
}

// Visible elements lie on the screen, and two of them overlap only where one is laid over the
// other on purpose (a caption on its button, the thumbnail's button): the one holds the other.
inline void expectClearOfEachOther(View* root, const View* behind = nullptr) {
  std::vector<View*> items;
  collectVisible(root, behind, items);
  const Rect screen = root->convertRectToView(root->bounds(), nullptr);
  std::vector<Rect> rects;
  std::vector<View*> seen;
  for (View* v : items) {
    const Rect r = visibleRect(v);
    if (r.width() <= 0 || r.height() <= 0) continue;
    rects.push_back(r);
    seen.push_back(v);
  }
  items = seen;
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_TRUE(contains(screen, rects[i])) << items[i]->description() << " leaves the screen";
    for (std::size_t j = i + 1; j < items.size(); ++j) {
      if (!platform::rectIntersects(rects[i], rects[j])) continue;
      if (items[i]->isDescendantOf(items[j]) || items[j]->isDescendantOf(items[i])) continue;
      if (contains(rects[i], rects[j]) || contains(rects[j], rects[i])) continue;
      ADD_FAILURE() << items[i]->description() << " overlaps " << items[j]->description();
    }
  }
}

// `text` at `font` fits `bounds` as drawn with `lines` lines (0: as many as the height allows):
// one line is as wide as the renderer makes it, wrapped text needs no more lines than it has.
inline void expectTextFits(const std::string& what, const std::string& text,
                           const platform::Font& font, Rect bounds, int lines) {
  if (text.empty()) return;
  const platform::Size one = platform::measureText(text, font);
  if (lines == 1) {
    EXPECT_LE(one.width, bounds.width() + 0.5)
        << what << ": \"" << text << "\" at " << font.pointSize << " pt is " << one.width
        << " wide in " << bounds.width();
    EXPECT_LE(one.height, bounds.height() + 0.5)
        << what << ": \"" << text << "\" is " << one.height << " high in " << bounds.height();
    return;
  }
  const platform::Size wrapped = platform::measureText(text, font, bounds.width(), 0);
  EXPECT_LE(wrapped.height, bounds.height() + 0.5)
      << what << ": \"" << text << "\" wraps to " << wrapped.height << " in " << bounds.height();
  if (lines > 1) {
    const platform::Size kept = platform::measureText(text, font, bounds.width(), lines);
    EXPECT_GE(kept.height, wrapped.height - 0.5)
        << what << ": \"" << text << "\" needs more than " << lines << " lines";
  }
}

// Every visible label and button title under `root` fits its frame.
inline void expectTextsFit(View* root) {
  for (auto& c : root->subviews()) {
    if (!shown(c.get())) continue;
    if (auto* label = dynamic_cast<platform::Label*>(c.get())) {
      expectTextFits(label->description(), label->text(), label->font(), label->bounds(),
                     label->numberOfLines());
    } else if (auto* button = dynamic_cast<platform::Button*>(c.get())) {
      // A title beside an image shares the width with it; titles alone are checked here.
      if (!button->currentImage())
        expectTextFits(button->description(), button->currentTitle(), button->titleLabel()->font(),
                       button->bounds(), 1);
    }
    expectTextsFit(c.get());
  }
}

}  // namespace screentest
