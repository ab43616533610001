// The user-interface services a preference pane relies on, on Qt 6 Widgets: the pane base with
// its bundle and view-loaded hooks, the application's modal loop and sheets, alerts, a repeating
// timer that modal loops hold back, detached worker threads, the pop-up, the table with its data
// source, the progress bar that workers may drive, and the icon-and-text cell.
// Everything here runs on the main (GUI) thread unless a function says otherwise.
#pragma once
#include <QComboBox>
#include <QDialog>
#include <QPixmap>
#include <QProgressBar>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/CFRef.h"
#include "platform/CFTypes.h"

class QEventLoop;
class QSortFilterProxyModel;

namespace appkit {

struct NSPoint {
  double x = 0, y = 0;
};
struct NSSize {
  double width = 0, height = 0;
};
struct NSRect {
  NSPoint origin;
  NSSize size;
};
inline bool operator==(const NSRect& a, const NSRect& b) {
  return a.origin.x == b.origin.x && a.origin.y == b.origin.y && a.size.width == b.size.width &&
         a.size.height == b.size.height;
}

// The console log: the text to standard error and to the system log. Any thread.
void NSLog(const char* i_formatP, ...) __attribute__((format(printf, 1, 2)));

// ---- Threads

// Runs `work` on the main thread's event loop, soon; from any thread. With a context object the
// work is dropped when that object is gone by then.
void PerformOnMainThread(std::function<void()> work);
void PerformOnMainThread(QObject* context, std::function<void()> work);
// Starts `work` on a thread of its own that nobody joins.
void DetachNewThread(std::function<void()> work);
// Threads started by DetachNewThread that have not ended yet (tests wait for 0 before leaving).
int RunningDetachedThreads();

// ---- Bundles and images

// A bundle folder on the host: <path>/Contents/Resources/<name>.<type>.
class NSBundle {
 public:
  explicit NSBundle(std::string i_path) : m_path(std::move(i_path)) {}
  const std::string& bundlePath() const { return m_path; }
  // Empty when there is no such resource.
  std::string pathForResource(const std::string& i_name, const std::string& i_type) const;

 private:
  std::string m_path;
};

class NSImage {
 public:
  // Null when the file cannot be read as an image.
  static std::shared_ptr<NSImage> initWithContentsOfFile(const std::string& i_path);
  explicit NSImage(QPixmap i_pixmap) : m_pixmap(std::move(i_pixmap)) {}
  NSSize size() const { return {double(m_pixmap.width()), double(m_pixmap.height())}; }
  const QPixmap& pixmap() const { return m_pixmap; }

 private:
  QPixmap m_pixmap;
};

// ---- The application: modal loops and sheets

enum : int { NSRunStoppedResponse = -1000, NSRunAbortedResponse = -1001 };
enum : int { NSAlertDefaultReturn = 1, NSAlertAlternateReturn = 0 };

class NSApplication {
 public:
  // Shows `sheet` attached to `window` (window-modal).
  void beginSheet(QWidget* i_sheetP, QWidget* i_windowP);
  // Runs a nested loop until stopModal or abortModal; answers which ended it. Timers scheduled
  // with NSTimer do not fire meanwhile.
  int runModalForWindow(QWidget* i_windowP);
  void stopModal();
  // From any thread: ends the innermost modal loop (forwarded to the main thread).
  void abortModal();
  void endSheet(QWidget* i_sheetP);
  static void orderOut(QWidget* i_windowP);
  bool isModal() const { return m_modalDepth.load() > 0; }

  // Called on the main thread once each modal loop runs, with its window (tests press buttons).
  void setModalHook(std::function<void(QWidget* window)> i_hook) { m_modalHook = std::move(i_hook); }

 private:
  std::atomic<int> m_modalDepth{0};
  std::vector<QEventLoop*> m_loops;
  std::vector<int> m_responses;
  std::function<void(QWidget*)> m_modalHook;
};
NSApplication& NSApp();

// An alert as a sheet on `window`, run modally. Critical alerts carry a warning icon. Answers
// NSAlertDefaultReturn or NSAlertAlternateReturn (no alternate button: always the default).
enum class AlertStyle { informational, critical };
int RunAlertSheet(AlertStyle i_style, const QString& i_title, const QString& i_defaultButton,
                  const QString& i_alternateButton, const QString& i_message, QWidget* i_windowP);

// ---- Timer

// A repeating timer of `interval` seconds on the platform clock. It does not fire while a modal
// loop runs, as a timer of the default run-loop mode would not.
class NSTimer {
 public:
  NSTimer(double i_intervalSeconds, std::function<void()> i_fire);
  ~NSTimer();
  NSTimer(const NSTimer&) = delete;
  NSTimer& operator=(const NSTimer&) = delete;
  void invalidate();
  // Runs the timer's work as a tick would (tests): skipped the same way while modal.
  void fireForTest() { Tick(); }

 private:
  void Tick();
  QTimer m_timer;
  std::function<void()> m_fire;
};

// ---- Pop-up button: titled items, each with a represented object.

class NSPopUpButton : public QComboBox {
 public:
  explicit NSPopUpButton(QWidget* i_parentP = nullptr);
  void removeAllItems();
  void addItemWithTitle(const QString& i_title);
  int numberOfItems() const { return count(); }
  void setRepresentedObject(int i_index, CFTypeRef i_objectRef);
  CFTypeRef representedObject(int i_index) const;  // not retained; null when none
  int indexOfSelectedItem() const { return currentIndex(); }
  QString titleOfSelectedItem() const { return currentIndex() < 0 ? QString() : itemText(currentIndex()); }
  // Selects the first item with that title; false (selection unchanged) when none has it.
  bool selectItemWithTitle(const QString& i_title);
  void selectItemAtIndex(int i_index) { setCurrentIndex(i_index); }
  QString itemTitle(int i_index) const { return itemText(i_index); }
  // The action: the user chose an item (not programmatic selection).
  void setAction(std::function<void()> i_action) { m_action = std::move(i_action); }

 private:
  std::vector<CFRef<CFTypeRef>> m_objects;
  std::function<void()> m_action;
};

// ---- Table view with a data source

class NSTableView;
class NSTableDataSource {
 public:
  virtual ~NSTableDataSource() = default;
  virtual int numberOfRowsInTableView(NSTableView* i_tableP) = 0;
  // The value under a column identifier (a string or a number); not retained; null for none.
  virtual CFTypeRef objectValueForTableColumn(NSTableView* i_tableP, const std::string& i_columnId, int i_row) = 0;
  virtual bool shouldSelectTableColumn(NSTableView*, const std::string&) { return true; }
  virtual bool shouldEditTableColumn(NSTableView*, const std::string&, int) { return true; }
  virtual void tableViewSelectionDidChange(NSTableView*) {}
};

class ImageAndTextCell;

class NSTableView : public QTableView {
 public:
  explicit NSTableView(QWidget* i_parentP = nullptr);
  ~NSTableView() override;
  // The rows are asked for again; a null source shows none (set it before the source goes).
  void setDataSource(NSTableDataSource* i_dataSourceP);
  void addTableColumn(const std::string& i_identifier, const QString& i_title);
  int columnWithIdentifier(const std::string& i_identifier) const;  // -1 when none
  std::vector<std::string> tableColumnIdentifiers() const { return m_columnIds; }
  // Re-reads every row; the selection and the keyboard cursor on rows that still exist stay.
  void reloadData();
  void deselectAll();
  // The rows of the data source, ascending, whatever order the view is sorted in.
  std::vector<int> selectedRowIndexes() const;
  // Selects rows of the data source (tests and keyboard users); notifies the data source.
  void selectRowIndexes(const std::vector<int>& i_rows, bool i_extend);
  void setRowHeightPoints(double i_rowHeight);
  double rowHeightPoints() const { return m_rowHeight; }
  void setIntercellSpacing(NSSize i_spacing);
  NSSize intercellSpacing() const { return m_spacing; }
  void setDataCell(const std::string& i_columnId, std::shared_ptr<ImageAndTextCell> i_cellP);
  void setColumnsFontSize(double i_points);
  void tile();
  // The column whose values are compared as numbers when the user sorts by it.
  void setNumericSortColumn(const std::string& i_columnId) { m_numericColumn = i_columnId; }

 private:
  friend class TableModel;
  void ApplyRowHeight();
  void SelectionChanged();
  class TableModel* m_modelP;
  QSortFilterProxyModel* m_proxyP;
  NSTableDataSource* m_dataSourceP = nullptr;
  std::vector<std::string> m_columnIds;
  std::string m_numericColumn;
  double m_rowHeight = 17;
  NSSize m_spacing{3, 2};
  bool m_reloading = false;
  bool m_columnsSized = false;  // to the first rows shown
  std::vector<std::shared_ptr<ImageAndTextCell>> m_cells;
};

// ---- Progress indicator: any thread may drive it; the widget follows on the main thread.

class NSProgressIndicator : public QProgressBar {
 public:
  explicit NSProgressIndicator(QWidget* i_parentP = nullptr);
  void setIndeterminate(bool i_flag);
  void setMaxValue(double i_max);
  void setDoubleValue(double i_value);
  void incrementBy(double i_delta);
  void startAnimation();
  void stopAnimation();
  bool isIndeterminate() const;
  double maxValue() const;
  double doubleValue() const;

 private:
  void Show();
  mutable std::mutex m_mutex;
  bool m_indeterminate = false;
  double m_max = 100, m_value = 0;
};

// ---- The icon-and-text cell: the frame arithmetic, and a delegate that draws with it.

class ImageAndTextCell {
 public:
  void setImage(std::shared_ptr<NSImage> i_imageP) { m_imageP = std::move(i_imageP); }
  std::shared_ptr<NSImage> image() const { return m_imageP; }
  void setWraps(bool i_flag) { m_wraps = i_flag; }
  bool wraps() const { return m_wraps; }
  void setFontSize(double i_points) { m_fontSize = i_points; }
  double fontSize() const { return m_fontSize; }
  // The image's frame: 3 points in from the cell's left, centred vertically (top offset rounded
  // up). A zero rect when there is no image.
  NSRect imageFrameForCellFrame(NSRect i_cellFrame) const;
  // Splits the strip of the image's width plus 6 points off the left; the text goes in the rest.
  void divideFrame(NSRect i_cellFrame, NSRect* o_imageStripP, NSRect* o_textFrameP) const;
  // Where the image is composited (its bottom-left corner) in a flipped or unflipped view.
  NSPoint imageCompositePoint(NSRect i_imageStrip, bool i_flipped) const;
  NSSize cellSize(NSSize i_textCellSize) const;

 private:
  std::shared_ptr<NSImage> m_imageP;
  bool m_wraps = true;
  double m_fontSize = 13;
};

class ImageAndTextCellDelegate : public QStyledItemDelegate {
 public:
  ImageAndTextCellDelegate(std::shared_ptr<ImageAndTextCell> i_cellP, QObject* i_parentP)
      : QStyledItemDelegate(i_parentP), m_cellP(std::move(i_cellP)) {}
  void paint(QPainter* i_painterP, const QStyleOptionViewItem& i_option, const QModelIndex& i_index) const override;
  QSize sizeHint(const QStyleOptionViewItem& i_option, const QModelIndex& i_index) const override;

 private:
  std::shared_ptr<ImageAndTextCell> m_cellP;
};

// ---- The pane base

class NSPreferencePane {
 public:
  NSPreferencePane() = default;
  virtual ~NSPreferencePane();
  NSPreferencePane(const NSPreferencePane&) = delete;
  NSPreferencePane& operator=(const NSPreferencePane&) = delete;
  // False when the pane cannot start; then it must not be shown.
  [[nodiscard]] virtual bool initWithBundle(std::shared_ptr<NSBundle> i_bundleP);
  const std::shared_ptr<NSBundle>& bundle() const { return m_bundleP; }
  // Builds the main view inside `window` (loadMainView) and calls mainViewDidLoad.
  QWidget* loadMainView(QWidget* i_windowP);
  QWidget* mainView() const { return m_mainViewP; }
  QWidget* window() const { return m_windowP; }
  virtual void mainViewDidLoad() {}

 protected:
  virtual QWidget* buildMainView(QWidget* i_parentP) = 0;

 private:
  std::shared_ptr<NSBundle> m_bundleP;
  QWidget* m_mainViewP = nullptr;
  QWidget* m_windowP = nullptr;
};

// Opening a web address: recorded, and given to the desktop unless the platform is offscreen.
void OpenURL(const std::string& i_url);
std::vector<std::string> OpenedURLs();

}  // namespace appkit
