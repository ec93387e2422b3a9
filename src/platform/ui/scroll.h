#pragma once
// Scroll view (content size and offset, paging, a delegate) and the collection view with its
// flow layout, cell registration by layout resource, reuse, selection and batch updates.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/view.h"

namespace platform {

class ScrollView;
class CollectionView;
class FlowLayout;

class ScrollViewDelegate {
 public:
  virtual ~ScrollViewDelegate() = default;
  virtual void scrollViewDidScroll(ScrollView*) {}
  virtual void scrollViewWillBeginDragging(ScrollView*) {}
  virtual void scrollViewDidEndDragging(ScrollView*, bool /*willDecelerate*/) {}
  virtual void scrollViewDidEndDecelerating(ScrollView*) {}
  virtual void scrollViewDidEndScrollingAnimation(ScrollView*) {}
};

class ScrollView : public View {
 public:
  explicit ScrollView(Rect frame = {});
  ~ScrollView() override;
  std::string typeName() const override { return "ScrollView"; }
  const LayoutProperties& layoutProperties() const override;

  Size contentSize() const { return contentSize_; }
  void setContentSize(Size size) { contentSize_ = size; }
  Point contentOffset() const { return bounds().origin; }
  void setContentOffset(Point offset, bool animated = false);
  bool isPagingEnabled() const { return paging_; }
  void setPagingEnabled(bool p) { paging_ = p; }
  bool isScrollEnabled() const { return scrollEnabled_; }
  void setScrollEnabled(bool e) { scrollEnabled_ = e; }
  bool showsScrollIndicators() const { return indicators_; }
  void setShowsScrollIndicators(bool s) { indicators_ = s; }
  ScrollViewDelegate* delegate() const { return delegate_; }
  void setDelegate(ScrollViewDelegate* d) { delegate_ = d; }
  bool isDragging() const { return dragging_; }
  bool isDecelerating() const { return decelerating_; }
  // The largest offset the content allows.
  Point maximumContentOffset() const;

  // Turns one page forward (+1) or back (-1) along the pager's axis, as a swipe does: rests on
  // the page and tells the delegate. False at either end or without paging.
  bool turnPage(int direction);
  // The mouse wheel, in notches (positive: down or right). A pager turns one page; other scroll
  // views move kWheelStep points a notch, within the content. False when nothing moved.
  bool scrollWheel(double dx, double dy);
  static constexpr double kWheelStep = 48;

  // Driven by the window once a touch turns into a drag (window coordinates). The drag starts
  // where and when the touch went down, so the movement that made it a drag counts towards
  // its speed (a quick flick pages on).
  void beginDragging(Point windowLocation, double startTime);
  void continueDragging(Point windowLocation);
  void endDragging(Point windowLocation, bool cancelled);

 protected:
  virtual void didChangeContentOffset() {}

 private:
  Point clampOffset(Point p) const;
  Point toSuperview(Point windowLocation) const;
  Size contentSize_;
  bool paging_ = false;
  bool scrollEnabled_ = true;
  bool indicators_ = true;
  ScrollViewDelegate* delegate_ = nullptr;
  bool dragging_ = false;
  bool decelerating_ = false;
  Point dragStart_;
  Point offsetAtStart_;
  Point lastLocation_;
  double lastTime_ = 0;
  Point velocity_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class CollectionViewCell : public View {
 public:
  explicit CollectionViewCell(Rect frame = {});
  std::string typeName() const override { return "CollectionViewCell"; }
  const LayoutProperties& layoutProperties() const override;
  View* contentView() const { return contentView_.get(); }
  const std::string& reuseIdentifier() const { return reuseIdentifier_; }
  void setReuseIdentifier(std::string id) { reuseIdentifier_ = std::move(id); }
  virtual bool isSelected() const { return selected_; }
  virtual void setSelected(bool s) { selected_ = s; }
  bool isHighlighted() const { return highlighted_; }
  virtual void setHighlighted(bool h) { highlighted_ = h; }
  // Called before a cell taken from the reuse pool is handed out again.
  virtual void prepareForReuse() {}

 private:
  std::shared_ptr<View> contentView_;
  std::string reuseIdentifier_;
  bool selected_ = false;
  bool highlighted_ = false;
};
using CollectionViewCellPtr = std::shared_ptr<CollectionViewCell>;

class CollectionViewDataSource {
 public:
  virtual ~CollectionViewDataSource() = default;
  virtual int numberOfSectionsInCollectionView(CollectionView*) { return 1; }
  virtual int numberOfItemsInSection(CollectionView* collectionView, int section) = 0;
  virtual CollectionViewCellPtr cellForItemAtIndexPath(CollectionView* collectionView,
                                                       IndexPath indexPath) = 0;
};

// The delegate; the flow layout asks it for sizes and spacings (nothing: the layout's own).
class CollectionViewDelegate : public ScrollViewDelegate {
 public:
  virtual void didSelectItemAtIndexPath(CollectionView*, IndexPath) {}
  virtual void didDeselectItemAtIndexPath(CollectionView*, IndexPath) {}
  // The cell left the grid (scrolled out of view or reloaded) and waits in the reuse pool.
  virtual void didEndDisplayingCell(CollectionView*, CollectionViewCell*, IndexPath) {}
  virtual std::optional<Size> sizeForItemAtIndexPath(CollectionView*, FlowLayout*, IndexPath) {
    return std::nullopt;
  }
  virtual std::optional<double> minimumInteritemSpacingForSectionAtIndex(CollectionView*,
                                                                         FlowLayout*, int) {
    return std::nullopt;
  }
  virtual std::optional<double> minimumLineSpacingForSectionAtIndex(CollectionView*, FlowLayout*,
                                                                    int) {
    return std::nullopt;
  }
  virtual std::optional<EdgeInsets> insetForSectionAtIndex(CollectionView*, FlowLayout*, int) {
    return std::nullopt;
  }
};

// Items left to right in rows, top to bottom; rows are spread over the width.
class FlowLayout {
 public:
  Size itemSize() const { return itemSize_; }
  void setItemSize(Size s) { itemSize_ = s; }
  double minimumInteritemSpacing() const { return interitem_; }
  void setMinimumInteritemSpacing(double s) { interitem_ = s; }
  double minimumLineSpacing() const { return line_; }
  void setMinimumLineSpacing(double s) { line_ = s; }
  EdgeInsets sectionInset() const { return inset_; }
  void setSectionInset(EdgeInsets i) { inset_ = i; }
  void invalidateLayout() { valid_ = false; }

  // Computed frames, in the collection view's content coordinates.
  void prepare(CollectionView& collectionView);
  Size contentSize() const { return contentSize_; }
  std::optional<Rect> frameForItem(IndexPath ip) const;
  const std::map<IndexPath, Rect>& frames() const { return frames_; }
  bool isValid() const { return valid_; }

 private:
  Size itemSize_{50, 50};
  double interitem_ = 10;
  double line_ = 10;
  EdgeInsets inset_;
  bool valid_ = false;
  std::map<IndexPath, Rect> frames_;
  Size contentSize_;
};

class CollectionView : public ScrollView {
 public:
  explicit CollectionView(Rect frame = {});
  std::string typeName() const override { return "CollectionView"; }
  const LayoutProperties& layoutProperties() const override;

  CollectionViewDataSource* dataSource() const { return dataSource_; }
  void setDataSource(CollectionViewDataSource* d) { dataSource_ = d; }
  CollectionViewDelegate* collectionDelegate() const { return collectionDelegate_; }
  // Also the scroll delegate.
  void setCollectionDelegate(CollectionViewDelegate* d);
  FlowLayout& collectionViewLayout() { return layout_; }

  // Cells come from the layout resource `layoutName` (its first or only scene, or `scene`).
  void registerCellLayout(const std::string& layoutName, const std::string& reuseIdentifier,
                          const std::string& scene = {});
  void registerCellFactory(std::function<CollectionViewCellPtr()> factory,
                           const std::string& reuseIdentifier);
  // A cell from the reuse pool (prepared for reuse) or a new one; an unregistered identifier
  // gives a plain cell and a log line.
  CollectionViewCellPtr dequeueReusableCell(const std::string& reuseIdentifier,
                                            IndexPath indexPath);

  void reloadData();
  void performBatchUpdates(const std::function<void()>& updates,
                           std::function<void(bool)> completion = {});
  int numberOfSections();
  int numberOfItemsInSection(int section);

  std::optional<IndexPath> indexPathForItemAtPoint(Point p);  // content coordinates
  CollectionViewCell* cellForItemAtIndexPath(IndexPath ip);   // visible cells only
  std::optional<IndexPath> indexPathForCell(const CollectionViewCell* cell) const;
  std::vector<CollectionViewCell*> visibleCells() const;
  std::vector<IndexPath> indexPathsForVisibleItems() const;

  bool allowsSelection() const { return allowsSelection_; }
  void setAllowsSelection(bool a) { allowsSelection_ = a; }
  bool allowsMultipleSelection() const { return allowsMultiple_; }
  void setAllowsMultipleSelection(bool a) { allowsMultiple_ = a; }
  std::vector<IndexPath> indexPathsForSelectedItems() const;
  void selectItemAtIndexPath(IndexPath ip, bool animated = false);
  void deselectItemAtIndexPath(IndexPath ip, bool animated = false);

  void layoutSubviews() override;
  void touchesBegan(const std::vector<const Touch*>& touches) override;
  void touchesEnded(const std::vector<const Touch*>& touches) override;
  void touchesCancelled(const std::vector<const Touch*>& touches) override;

 protected:
  void didChangeContentOffset() override { setNeedsLayout(); }
  void boundsSizeChanged(Size oldSize) override;

 private:
  void recycle(IndexPath ip);
  CollectionViewDataSource* dataSource_ = nullptr;
  CollectionViewDelegate* collectionDelegate_ = nullptr;
  FlowLayout layout_;
  std::map<std::string, std::function<CollectionViewCellPtr()>> factories_;
  std::map<std::string, std::vector<CollectionViewCellPtr>> pool_;
  std::map<IndexPath, CollectionViewCellPtr> visible_;
  std::set<IndexPath> selected_;
  bool allowsSelection_ = true;
  bool allowsMultiple_ = false;
  std::optional<IndexPath> touchedItem_;
};

}  // namespace platform
