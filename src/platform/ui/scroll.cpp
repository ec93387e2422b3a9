/*
 * Scrolls by moving a view's bounds origin, and builds a grid of reusable cells on top of that.
 * ScrollView turns wheel steps, drags and page turns into a clamped content offset, animating
 * releases and telling its delegate when scrolling starts, moves and ends. CollectionView asks its
 * data source for counts and lets FlowLayout compute a frame for every item in justified rows. In
 * layoutSubviews it shows cells only for frames that meet the bounds, moving the rest into
 * per-identifier pools that dequeueReusableCell draws from. Touches select items, and layout
 * elements configure both views through property tables.
 */
#include "platform/ui/scroll.h"

#include <algorithm>
#include <cmath>

#include "platform/base/clock.h"
#include "platform/base/log.h"
#include "platform/base/run_loop.h"
#include "platform/ui/layout.h"
#include "platform/ui/layout_properties.h"

namespace platform {

// ---- ScrollView ---------------------------------------------------------------------------

ScrollView::ScrollView(Rect frame) : View(frame) {
  // Content outside the bounds is clipped, since scrolling only shifts which part of the content
  // the bounds show.
  setClipsToBounds(true);
}

ScrollView::~ScrollView() {
  *alive_ = false;
}

// Zero on an axis where the content is no larger than the bounds; 1000 points of content in a
// 300-point view scroll up to 700.
Point ScrollView::maximumContentOffset() const {
  return {std::max(0.0, contentSize_.width - bounds().width()),
          std::max(0.0, contentSize_.height - bounds().height())};
}

// Offsets from the wheel, drags, page turns and releases pass through here, so they stay between 0
// and the maximum on each axis.
Point ScrollView::clampOffset(Point p) const {
  const Point max = maximumContentOffset();
  return {std::clamp(p.x, 0.0, max.x), std::clamp(p.y, 0.0, max.y)};
}

// Turns horizontally when the content is wider than the bounds, else vertically. The offset is
// first rounded to a page and then moved one page: at width 300 and offset 430, round(1.43) = 1,
// so a forward turn goes to 600. It refuses while dragging, with paging off or an empty view, and
// gives false when clamping leaves it in place at either end. The move is not animated, so the end
// of deceleration is reported at once.
bool ScrollView::turnPage(int direction) {
  const double w = bounds().width(), h = bounds().height();
  if (!paging_ || w <= 0 || h <= 0 || direction == 0 || dragging_) return false;
  const bool horizontal = contentSize_.width > w;
  Point target = contentOffset();
  if (horizontal) {
    target.x = (std::round(target.x / w) + (direction > 0 ? 1 : -1)) * w;
  } else {
    target.y = (std::round(target.y / h) + (direction > 0 ? 1 : -1)) * h;
  }
  target = clampOffset(target);
  if (target == contentOffset()) return false;
  decelerating_ = false;
  setContentOffset(target);
  if (delegate_) delegate_->scrollViewDidEndDecelerating(this);
  return true;
}

// Disabled scrolling or a drag in progress ignores the wheel. Without paging, each unit moves
// kWheelStep points on its axis; the result is false when the clamped offset would not change, as
// at an edge.
bool ScrollView::scrollWheel(double dx, double dy) {
  if (!scrollEnabled_ || dragging_) return false;
  if (paging_) {
    // A horizontal pager turns with the ordinary (vertical) wheel too.
    const double along = dx != 0 ? dx : dy;
    return along != 0 && turnPage(along > 0 ? 1 : -1);
  }
  const Point target =
      clampOffset({contentOffset().x + dx * kWheelStep, contentOffset().y + dy * kWheelStep});
  if (target == contentOffset()) return false;
  setContentOffset(target);
  return true;
}

void ScrollView::setContentOffset(Point offset, bool animated) {
  if (offset == contentOffset()) return;
  Rect b = bounds();
  b.origin = offset;
  if (animated) {
    // The completions hold only a weak reference to alive_, which expires with the view, so they
    // return early once the view is gone.
    std::weak_ptr<bool> alive = alive_;
    View::animate(
        0.3, 0, AnimationCurve::EaseInOut, [&] { setBounds(b); },
        [this, alive](bool) {
          if (alive.expired()) return;
          if (delegate_) delegate_->scrollViewDidEndScrollingAnimation(this);
        });
  } else {
    setBounds(b);
  }
  didChangeContentOffset();
  if (delegate_) delegate_->scrollViewDidScroll(this);
}

Point ScrollView::toSuperview(Point windowLocation) const {
  // The superview's coordinates do not move while this view scrolls.
  return superview() ? superview()->convertPointFromView(windowLocation, nullptr) : windowLocation;
}

// Any running animation, a deceleration included, is stopped so the drag starts from where the
// content stands. The start time is capped at now, so a start time in the future cannot keep the
// next samples from measuring velocity.
void ScrollView::beginDragging(Point windowLocation, double startTime) {
  dragging_ = true;
  decelerating_ = false;
  removeAllAnimations();
  dragStart_ = toSuperview(windowLocation);
  lastLocation_ = dragStart_;
  lastTime_ = std::min(startTime, clock().now());
  velocity_ = {};
  offsetAtStart_ = contentOffset();
  if (delegate_) delegate_->scrollViewWillBeginDragging(this);
}

// Velocity is the movement since the previous sample in points per second, and keeps its old value
// when no time has passed. Only axes along which the content overflows move, and the offset moves
// against the finger: a finger 50 points left of its start puts the offset 50 points right of its
// starting value, before clamping.
void ScrollView::continueDragging(Point windowLocation) {
  if (!dragging_) return;
  const Point p = toSuperview(windowLocation);
  const double now = clock().now();
  if (now > lastTime_)
    velocity_ = {(p.x - lastLocation_.x) / (now - lastTime_),
                 (p.y - lastLocation_.y) / (now - lastTime_)};
  lastLocation_ = p;
  lastTime_ = now;
  const bool horizontal = contentSize_.width > bounds().width();
  const bool vertical = contentSize_.height > bounds().height();
  Point target = offsetAtStart_;
  if (horizontal) target.x -= p.x - dragStart_.x;
  if (vertical) target.y -= p.y - dragStart_.y;
  setContentOffset(clampOffset(target));
}

void ScrollView::endDragging(Point windowLocation, bool cancelled) {
  if (!dragging_) return;
  // A cancelled drag keeps its last position instead of moving to the release point.
  if (!cancelled) continueDragging(windowLocation);
  dragging_ = false;
  Point target = contentOffset();
  const double w = bounds().width(), h = bounds().height();
  // Paging picks the nearest page but stays within one page of the page the drag began on, and a
  // fling faster than 200 points per second goes at least one page in its direction. Width 300,
  // drag begun at 300, released at 380 moving left at 500: round(1.27) = 1, raised to 2, so the
  // target is 600. Without paging the content coasts for 0.15 s at the release velocity: 1000
  // points per second leftwards adds 150.
  if (paging_ && w > 0 && h > 0) {
    auto page = [](double offset, double start, double size, double v) {
      double p = std::round(offset / size);
      const double startPage = std::round(start / size);
      if (v < -200) p = std::max(p, startPage + 1);  // a fling to the left shows the next page
      if (v > 200) p = std::min(p, startPage - 1);
      return std::clamp(p, startPage - 1, startPage + 1) * size;
    };
    target = {page(target.x, offsetAtStart_.x, w, velocity_.x),
              page(target.y, offsetAtStart_.y, h, velocity_.y)};
  } else {
    target = {target.x - velocity_.x * 0.15, target.y - velocity_.y * 0.15};
  }
  target = clampOffset(target);
  // With no movement left to make there is no deceleration; a pager still reports the end of
  // deceleration, as turnPage does.
  const bool decelerate = target != contentOffset();
  if (delegate_) delegate_->scrollViewDidEndDragging(this, decelerate);
  if (!decelerate) {
    if (paging_ && delegate_) delegate_->scrollViewDidEndDecelerating(this);
    return;
  }
  decelerating_ = true;
  Rect b = bounds();
  b.origin = target;
  std::weak_ptr<bool> alive = alive_;
  View::animate(
      0.3, 0, AnimationCurve::EaseOut, [&] { setBounds(b); },
      [this, alive](bool) {
        // A drag begun during the animation clears decelerating_, and then this end is not
        // reported.
        if (alive.expired() || !decelerating_) return;
        decelerating_ = false;
        if (delegate_) delegate_->scrollViewDidEndDecelerating(this);
      });
  didChangeContentOffset();
  if (delegate_) delegate_->scrollViewDidScroll(this);
}

// ---- cells and the flow layout ------------------------------------------------------------

CollectionViewCell::CollectionViewCell(Rect frame)
    : View(frame), contentView_(std::make_shared<View>(Rect{{0, 0}, frame.size})) {
  // The content view fills the cell and follows its size; subviews from layout elements go into
  // it.
  contentView_->setAutoresizingMask(AutoresizingFlexibleWidth | AutoresizingFlexibleHeight);
  addSubview(contentView_);
}

// Sections stack top to bottom across the collection view's width. Each section's inset and
// spacings come from the delegate when it gives them, else from the layout's own values. Items
// join a row while they fit between the insets with the minimum spacing, within a tiny tolerance;
// an item that does not fit closes the row, and an item wider than the whole row still gets a row
// to itself. With 300 available, items 80 wide and spacing 10, three fit (260) and a fourth would
// need 350.
void FlowLayout::prepare(CollectionView& cv) {
  frames_.clear();
  const double width = cv.bounds().width();
  auto* d = cv.collectionDelegate();
  double y = 0;
  const int sections = cv.numberOfSections();
  for (int section = 0; section < sections; ++section) {
    const EdgeInsets inset =
        (d ? d->insetForSectionAtIndex(&cv, this, section) : std::nullopt).value_or(inset_);
    const double spacing =
        (d ? d->minimumInteritemSpacingForSectionAtIndex(&cv, this, section) : std::nullopt)
            .value_or(interitem_);
    const double lineSpacing =
        (d ? d->minimumLineSpacingForSectionAtIndex(&cv, this, section) : std::nullopt)
            .value_or(line_);
    const double available = std::max(0.0, width - inset.left - inset.right);
    y += inset.top;
    const int count = cv.numberOfItemsInSection(section);
    std::vector<std::pair<IndexPath, Size>> row;
    double rowWidth = 0;
    bool firstRow = true;
    double fullRowSpacing = spacing;
    // Rows are separated by the line spacing, and each item is centred vertically in the height of
    // the row's tallest item. A closed row of several items is justified by sharing the spare
    // width between its gaps: three items of 80 in 300 get gaps of 30. The section's last row
    // takes the gap of its last justified row, or the minimum spacing if there was none, so equal
    // items line up with the columns above.
    auto flush = [&](bool lastRow) {
      if (row.empty()) return;
      if (!firstRow) y += lineSpacing;
      double sum = 0, height = 0;
      for (auto& [ip, s] : row) {
        sum += s.width;
        height = std::max(height, s.height);
      }
      double gap = spacing;
      if (row.size() > 1 && !lastRow) {
        gap = (available - sum) / double(row.size() - 1);
        fullRowSpacing = gap;
      } else if (row.size() > 1) {
        gap = std::min(fullRowSpacing, std::max(spacing, fullRowSpacing));
      }
      double x = inset.left;
      for (auto& [ip, s] : row) {
        frames_[ip] = Rect::make(x, y + (height - s.height) / 2, s.width, s.height);
        x += s.width + gap;
      }
      y += height;
      row.clear();
      rowWidth = 0;
      firstRow = false;
    };
    for (int item = 0; item < count; ++item) {
      const IndexPath ip{section, item};
      Size s = (d ? d->sizeForItemAtIndexPath(&cv, this, ip) : std::nullopt).value_or(itemSize_);
      // Negative sizes count as 0.
      s = {std::max(0.0, s.width), std::max(0.0, s.height)};
      const double needed = row.empty() ? s.width : rowWidth + spacing + s.width;
      if (!row.empty() && needed > available + 1e-9) flush(false);
      rowWidth = row.empty() ? s.width : rowWidth + spacing + s.width;
      row.emplace_back(ip, s);
    }
    flush(true);
    y += inset.bottom;
  }
  // The content is exactly as wide as the view, so there is no horizontal scrolling.
  contentSize_ = {width, y};
  valid_ = true;
}

// Only items placed by the last prepare have a frame.
std::optional<Rect> FlowLayout::frameForItem(IndexPath ip) const {
  if (auto it = frames_.find(ip); it != frames_.end()) return it->second;
  return std::nullopt;
}

// ---- CollectionView -----------------------------------------------------------------------

CollectionView::CollectionView(Rect frame) : ScrollView(frame) {}

// The same object is installed as the scroll delegate, so one delegate hears both scrolling and
// item events.
void CollectionView::setCollectionDelegate(CollectionViewDelegate* d) {
  collectionDelegate_ = d;
  setDelegate(d);
}

// The factory makes a fresh cell from the named layout each time the identifier's pool is empty; a
// failed load or a root that is not a cell is logged and gives null, which dequeueReusableCell
// replaces with a plain cell. Registering again under the same identifier replaces the factory.
void CollectionView::registerCellLayout(const std::string& layoutName,
                                        const std::string& reuseIdentifier,
                                        const std::string& scene) {
  factories_[reuseIdentifier] = [layoutName, scene, reuseIdentifier]() -> CollectionViewCellPtr {
    auto result = Layout::instantiateView(layoutName, scene);
    if (!result) {
      log("Could not make a cell: %@", result.error().message);
      return nullptr;
    }
    auto cell = std::dynamic_pointer_cast<CollectionViewCell>(*result);
    if (!cell) log("The layout %@ does not hold a collection cell at its root", layoutName);
    return cell;
  };
}

void CollectionView::registerCellFactory(std::function<CollectionViewCellPtr()> factory,
                                         const std::string& reuseIdentifier) {
  factories_[reuseIdentifier] = std::move(factory);
}

// Takes the most recently pooled cell of that identifier and calls prepareForReuse on it;
// otherwise the registered factory makes one. A missing factory or a null result still yields a
// plain cell, so a cell is always returned. New cells get the identifier, so recycle sends them
// back to the right pool.
CollectionViewCellPtr CollectionView::dequeueReusableCell(const std::string& reuseIdentifier,
                                                          IndexPath) {
  auto& pool = pool_[reuseIdentifier];
  if (!pool.empty()) {
    auto cell = pool.back();
    pool.pop_back();
    cell->prepareForReuse();
    return cell;
  }
  CollectionViewCellPtr cell;
  if (auto it = factories_.find(reuseIdentifier); it != factories_.end() && it->second) {
    cell = it->second();
  } else {
    log("No cell is registered under the reuse identifier %@", reuseIdentifier);
  }
  if (!cell) cell = std::make_shared<CollectionViewCell>();
  cell->setReuseIdentifier(reuseIdentifier);
  return cell;
}

// No data source means no sections, and negative counts from the data source count as 0.
int CollectionView::numberOfSections() {
  return dataSource_ ? std::max(0, dataSource_->numberOfSectionsInCollectionView(this)) : 0;
}

int CollectionView::numberOfItemsInSection(int section) {
  return dataSource_ ? std::max(0, dataSource_->numberOfItemsInSection(this, section)) : 0;
}

// Takes the cell off screen, puts it into its pool and tells the delegate; an index path without a
// visible cell is ignored.
void CollectionView::recycle(IndexPath ip) {
  auto it = visible_.find(ip);
  if (it == visible_.end()) return;
  auto cell = it->second;
  visible_.erase(it);
  cell->removeFromSuperview();
  pool_[cell->reuseIdentifier()].push_back(cell);
  if (collectionDelegate_) collectionDelegate_->didEndDisplayingCell(this, cell.get(), ip);
}

void CollectionView::reloadData() {
  // Copied first, because recycle erases from visible_ while the loop walks it.
  auto shown = visible_;
  for (auto& [ip, cell] : shown) recycle(ip);
  layout_.invalidateLayout();
  setNeedsLayout();
}

// The updates run first and layout follows at once; the completion waits for a later turn of the
// main run loop and is always told true.
void CollectionView::performBatchUpdates(const std::function<void()>& updates,
                                         std::function<void(bool)> completion) {
  if (updates) updates();
  layout_.invalidateLayout();
  setNeedsLayout();
  layoutIfNeeded();
  if (completion) RunLoop::main().performAfter(0, [completion] { completion(true); });
}

// A new size can change how rows wrap, so the frames are computed again at the next layout pass.
void CollectionView::boundsSizeChanged(Size oldSize) {
  ScrollView::boundsSizeChanged(oldSize);
  layout_.invalidateLayout();
}

// Three passes: after a rebuild, cells whose item has no frame are recycled; then cells whose
// frame left the visible bounds; then cells are fetched from the data source for frames meeting
// the bounds that show none. Kept cells take their new frame. New cells go beneath the other
// subviews, and an item whose cell comes back null stays empty until the next layout asks again.
void CollectionView::layoutSubviews() {
  if (!layout_.isValid()) {
    layout_.prepare(*this);
    setContentSize(layout_.contentSize());
    // Cells whose items are gone or moved get placed afresh.
    auto shown = visible_;
    for (auto& [ip, cell] : shown)
      if (!layout_.frameForItem(ip)) recycle(ip);
  }
  const Rect visibleRect = bounds();
  auto shown = visible_;
  for (auto& [ip, cell] : shown) {
    auto f = layout_.frameForItem(ip);
    if (!f || !rectIntersects(*f, visibleRect)) recycle(ip);
  }
  if (!dataSource_) return;
  for (auto& [ip, f] : layout_.frames()) {
    if (!rectIntersects(f, visibleRect)) continue;
    auto it = visible_.find(ip);
    if (it != visible_.end()) {
      if (it->second->frame() != f) it->second->setFrame(f);
      continue;
    }
    CollectionViewCellPtr cell = dataSource_->cellForItemAtIndexPath(this, ip);
    if (!cell) continue;
    cell->setFrame(f);
    insertSubview(cell, 0);
    visible_[ip] = cell;
  }
}

// The point is in this view's bounds coordinates, which include the content offset. Layout is
// brought up to date first, then the frames are searched in turn; a point in a gap gives none.
std::optional<IndexPath> CollectionView::indexPathForItemAtPoint(Point p) {
  if (!layout_.isValid()) layoutIfNeeded();
  for (auto& [ip, f] : layout_.frames())
    if (f.contains(p)) return ip;
  return std::nullopt;
}

CollectionViewCell* CollectionView::cellForItemAtIndexPath(IndexPath ip) {
  auto it = visible_.find(ip);
  return it == visible_.end() ? nullptr : it->second.get();
}

std::optional<IndexPath> CollectionView::indexPathForCell(const CollectionViewCell* cell) const {
  for (auto& [ip, c] : visible_)
    if (c.get() == cell) return ip;
  return std::nullopt;
}

std::vector<CollectionViewCell*> CollectionView::visibleCells() const {
  std::vector<CollectionViewCell*> out;
  for (auto& [ip, c] : visible_) out.push_back(c.get());
  return out;
}

std::vector<IndexPath> CollectionView::indexPathsForVisibleItems() const {
  std::vector<IndexPath> out;
  for (auto& [ip, c] : visible_) out.push_back(ip);
  return out;
}

std::vector<IndexPath> CollectionView::indexPathsForSelectedItems() const {
  return {selected_.begin(), selected_.end()};
}

// With single selection any earlier selection is dropped first. Every visible cell's selected
// state is refreshed, and no delegate is told.
void CollectionView::selectItemAtIndexPath(IndexPath ip, bool) {
  if (!allowsMultiple_) selected_.clear();
  selected_.insert(ip);
  for (auto& [p, c] : visible_) c->setSelected(selected_.count(p) > 0);
}

// Only a visible cell shows the change at once.
void CollectionView::deselectItemAtIndexPath(IndexPath ip, bool) {
  selected_.erase(ip);
  if (auto* c = cellForItemAtIndexPath(ip)) c->setSelected(false);
}

// Remembers the item the touch began on; with selection off nothing is remembered, so the touch
// selects nothing when it ends.
void CollectionView::touchesBegan(const std::vector<const Touch*>& touches) {
  touchedItem_.reset();
  if (touches.empty() || !allowsSelection_) return;
  touchedItem_ = indexPathForItemAtPoint(touches.front()->locationInView(this));
}

// A tap counts only if it ends on the item it began on. With multiple selection, tapping a
// selected item deselects it. Otherwise the other selected items are collected before
// selectItemAtIndexPath clears them, so the delegate hears each deselection before the selection;
// in single selection, tapping the selected item reports it selected again.
void CollectionView::touchesEnded(const std::vector<const Touch*>& touches) {
  if (touches.empty() || !touchedItem_) return;
  auto ip = indexPathForItemAtPoint(touches.front()->locationInView(this));
  const IndexPath touched = *touchedItem_;
  touchedItem_.reset();
  if (!ip || *ip != touched) return;
  if (allowsMultiple_ && selected_.count(touched)) {
    deselectItemAtIndexPath(touched);
    if (collectionDelegate_) collectionDelegate_->didDeselectItemAtIndexPath(this, touched);
    return;
  }
  std::vector<IndexPath> dropped;
  if (!allowsMultiple_)
    for (auto& p : selected_)
      if (p != touched) dropped.push_back(p);
  selectItemAtIndexPath(touched);
  for (auto& p : dropped)
    if (collectionDelegate_) collectionDelegate_->didDeselectItemAtIndexPath(this, p);
  if (collectionDelegate_) collectionDelegate_->didSelectItemAtIndexPath(this, touched);
}

void CollectionView::touchesCancelled(const std::vector<const Touch*>&) {
  touchedItem_.reset();
}

// ---- Layout properties --------------------------------------------------------------------

const LayoutProperties& ScrollView::layoutProperties() const {
  // Built once on first use, extending View's table; a reader that returns false makes the
  // element's read fail. Paging and scrolling are always set from what was read, starting from off
  // and on; contentSize is set only when given.
  static const auto& table =
      LayoutPropertiesOf<ScrollView>::extending(View::layoutProperties())
          .read([](ScrollView& scroll, LayoutElement& e) {
            bool paging = false, enabled = true;
            std::optional<Size> content;
            if (!e.boolean("paging", paging) || !e.boolean("scrollEnabled", enabled)) return false;
            scroll.setPagingEnabled(paging);
            scroll.setScrollEnabled(enabled);
            if (!e.size("contentSize", content, "\"contentSize\" is not [width, height]"))
              return false;
            if (content) scroll.setContentSize(*content);
            return true;
          });
  return table;
}

const LayoutProperties& CollectionViewCell::layoutProperties() const {
  // Subviews given to a cell in a layout go into its contentView, not into the cell itself.
  static const auto& table =
      LayoutPropertiesOf<CollectionViewCell>::extending(View::layoutProperties())
          .subviewsGoInto(&CollectionViewCell::contentView);
  return table;
}

const LayoutProperties& CollectionView::layoutProperties() const {
  // The spacings are read into variables that start at the layout's current values. sectionInset
  // is read as the four numbers of a Rect and passed on in the same order: top, left, bottom,
  // right. Each entry of cells registers its layout name under its reuse identifier.
  static const auto& table =
      LayoutPropertiesOf<CollectionView>::extending(ScrollView::layoutProperties())
          .read([](CollectionView& grid, LayoutElement& e) {
            FlowLayout& flow = grid.collectionViewLayout();
            bool multiple = false;
            double interitem = flow.minimumInteritemSpacing();
            double line = flow.minimumLineSpacing();
            if (!e.boolean("multipleSelection", multiple) ||
                !e.number("interitemSpacing", interitem) || !e.number("lineSpacing", line))
              return false;
            grid.setAllowsMultipleSelection(multiple);
            flow.setMinimumInteritemSpacing(interitem);
            flow.setMinimumLineSpacing(line);
            std::optional<Size> item;
            if (!e.size("itemSize", item, "\"itemSize\" is not [width, height]")) return false;
            if (item) flow.setItemSize(*item);
            std::optional<Rect> inset;
            if (!e.rect("sectionInset", inset,
                        "\"sectionInset\" is not [top, left, bottom, right]"))
              return false;
            if (inset)
              flow.setSectionInset({inset->minX(), inset->minY(), inset->width(), inset->height()});
            std::vector<std::pair<std::string, std::string>> cells;
            if (!e.textTable(
                    "cells", "\"cells\" is not {reuse identifier: layout name}",
                    [](const std::string& reuse) {
                      return "the cell layout for \"" + reuse + "\" is not a name";
                    },
                    cells))
              return false;
            for (auto& [reuse, layout] : cells) grid.registerCellLayout(layout, reuse);
            return true;
          });
  return table;
}

}  // namespace platform
