/*
 * Provides Cocoa-style classes on top of Qt and the standard library, including logging,
 * main-thread dispatch, counted detached threads, bundle resource lookup and image loading. A
 * single NSApplication runs nested QEventLoops as modal sessions, keeping a stack of loops and
 * responses that stopModal and abortModal settle from the innermost one; RunAlertSheet and NSTimer
 * depend on that stack. NSTableView puts a sort proxy between the view and a TableModel that reads
 * every cell from the data source on demand. Selection and the current cell are therefore kept in
 * data-source rows across reloads. A progress bar whose setters lock a mutex and post the drawing
 * to the main thread, an icon-and-text cell layout with its delegate, a preference-pane base and
 * URL opening that records each URL complete the set.
 */
#include "platform/AppKit.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QEventLoop>
#include <QFont>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QThread>
#include <QUrl>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/Clock.h"
#include "platform/Log.h"

namespace appkit {

// Output longer than the 2048-byte buffer is truncated by vsnprintf. A newline is added on
// standard error only, and the platform log receives the text unchanged.
void NSLog(const char* i_formatP, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, i_formatP);
  vsnprintf(buffer, sizeof buffer, i_formatP, args);
  va_end(args);
  std::string text(buffer);
  std::fputs(text.c_str(), stderr);
  if (text.empty() || text.back() != '\n') std::fputc('\n', stderr);
  platform::log::Write(5, text);
}

// ---------------------------------------------------------------- threads

void PerformOnMainThread(std::function<void()> work) {
  // With no application object there is no event loop to run the work, so it is silently dropped.
  QObject* appP = QCoreApplication::instance();
  if (appP == nullptr) return;
  // A queued call is posted to the application object's thread, so the work runs on a later pass
  // of the event loop, even when the caller is already on that thread.
  QMetaObject::invokeMethod(appP, std::move(work), Qt::QueuedConnection);
}

void PerformOnMainThread(QObject* context, std::function<void()> work) {
  // The work is posted to `context`'s thread and tied to that object, not to the application
  // object.
  if (context == nullptr || QCoreApplication::instance() == nullptr) return;
  QMetaObject::invokeMethod(context, std::move(work), Qt::QueuedConnection);
}

namespace {
std::atomic<int> g_detachedThreads{0};
}

void DetachNewThread(std::function<void()> work) {
  // The count rises before the thread starts and falls only after `work` returns, so
  // RunningDetachedThreads also counts threads that are not yet running.
  ++g_detachedThreads;
  std::thread([work = std::move(work)] {
    work();
    --g_detachedThreads;
  }).detach();
}

int RunningDetachedThreads() { return g_detachedThreads.load(); }

// ---------------------------------------------------------------- bundles and images

std::string NSBundle::pathForResource(const std::string& i_name, const std::string& i_type) const {
  // Resources are looked up at <bundle>/Contents/Resources/<name>.<type>. For example, "icon" and
  // "png" give …/Contents/Resources/icon.png.
  std::filesystem::path p = std::filesystem::path(m_path) / "Contents" / "Resources" / (i_name + "." + i_type);
  std::error_code ec;
  // The error_code overload reports failures instead of throwing. A missing or non-regular file
  // yields an empty string.
  return std::filesystem::is_regular_file(p, ec) ? p.string() : std::string();
}

std::shared_ptr<NSImage> NSImage::initWithContentsOfFile(const std::string& i_path) {
  QPixmap pixmap;
  // An empty path or an unloadable file gives nullptr instead of an empty image.
  if (i_path.empty() || !pixmap.load(QString::fromStdString(i_path))) return nullptr;
  return std::make_shared<NSImage>(std::move(pixmap));
}

// ---------------------------------------------------------------- modal loops

NSApplication& NSApp() {
  // A function-local static is built once, on the first call, and every caller shares its modal
  // stack.
  static NSApplication app;
  return app;
}

void NSApplication::beginSheet(QWidget* i_sheetP, QWidget* i_windowP) {
  if (i_sheetP == nullptr) return;
  // The sheet is reparented to the target's top-level window only when needed, because setParent
  // hides a shown widget.
  if (i_windowP != nullptr && i_sheetP->parentWidget() != i_windowP->window())
    i_sheetP->setParent(i_windowP->window(), i_sheetP->windowFlags() | Qt::Sheet | Qt::Dialog);
  i_sheetP->setWindowModality(Qt::WindowModal);
  i_sheetP->show();
}

// Each call pushes its own loop and a default response. Nested sessions therefore stack, and
// stopModal or abortModal ends only the innermost. The response is read from the stack after exec
// returns, since those calls overwrite it.
int NSApplication::runModalForWindow(QWidget* i_windowP) {
  QEventLoop loop;
  m_loops.push_back(&loop);
  m_responses.push_back(NSRunStoppedResponse);
  ++m_modalDepth;
  if (m_modalHook) {
    // The hook is copied and posted with a zero-delay timer owned by the loop, so it runs once,
    // after the loop has started.
    auto hook = m_modalHook;
    QTimer::singleShot(0, &loop, [hook, i_windowP] { hook(i_windowP); });
  }
  loop.exec();
  --m_modalDepth;
  int response = m_responses.back();
  m_responses.pop_back();
  m_loops.pop_back();
  return response;
}

void NSApplication::stopModal() {
  // With no session running the call is ignored, so it cannot end a later one.
  if (m_loops.empty()) return;
  m_responses.back() = NSRunStoppedResponse;
  m_loops.back()->quit();
}

void NSApplication::abortModal() {
  // abortModal may be called from any thread. It re-posts itself so that the stack and the loop
  // are touched only on the application's thread.
  if (QThread::currentThread() != QCoreApplication::instance()->thread()) {
    PerformOnMainThread([this] { abortModal(); });
    return;
  }
  if (m_loops.empty()) return;
  m_responses.back() = NSRunAbortedResponse;
  m_loops.back()->quit();
}

void NSApplication::endSheet(QWidget* i_sheetP) {
  if (i_sheetP == nullptr) return;
  // Qt keeps a list of the modal windows it shows: a sheet leaves it by being hidden while modal.
  i_sheetP->hide();
  i_sheetP->setWindowModality(Qt::NonModal);
}

void NSApplication::orderOut(QWidget* i_windowP) {
  if (i_windowP != nullptr) i_windowP->hide();
}

int RunAlertSheet(AlertStyle i_style, const QString& i_title, const QString& i_defaultButton,
                  const QString& i_alternateButton, const QString& i_message, QWidget* i_windowP) {
  // The critical style uses Qt's warning icon and every other style the information icon. The
  // title serves as both the window title and the main text.
  QMessageBox box(i_style == AlertStyle::critical ? QMessageBox::Warning : QMessageBox::Information, i_title,
                  i_title, QMessageBox::NoButton, i_windowP);
  box.setInformativeText(i_message);
  // The default button is also the escape button, so Escape answers with it. The alternate button
  // exists only when its title is non-empty.
  QPushButton* defaultP = box.addButton(i_defaultButton, QMessageBox::RejectRole);
  QPushButton* alternateP = nullptr;
  if (!i_alternateButton.isEmpty()) alternateP = box.addButton(i_alternateButton, QMessageBox::AcceptRole);
  box.setDefaultButton(defaultP);
  box.setEscapeButton(defaultP);
  int answer = NSAlertDefaultReturn;
  // `answer` is captured by reference. This is sound because the box and its modal loop both end
  // before this function returns.
  QObject::connect(&box, &QMessageBox::buttonClicked, &box, [&](QAbstractButton* buttonP) {
    answer = buttonP == alternateP && alternateP != nullptr ? NSAlertAlternateReturn : NSAlertDefaultReturn;
    NSApp().stopModal();
  });
  // A box closed without a button (Escape, the window's close) answers the default.
  QObject::connect(&box, &QDialog::finished, &box, [](int) { NSApp().stopModal(); });
  // The box is shown as a sheet, and a nested loop runs until a click or the box's closing stops
  // it. The box is then hidden and made non-modal.
  NSApp().beginSheet(&box, i_windowP);
  NSApp().runModalForWindow(&box);
  NSApp().endSheet(&box);
  NSApplication::orderOut(&box);
  return answer;
}

// ---------------------------------------------------------------- timer

NSTimer::NSTimer(double i_intervalSeconds, std::function<void()> i_fire) : m_fire(std::move(i_fire)) {
  // The interval is converted by the platform clock and rounded to milliseconds, with a floor of
  // 1. For example, 0.0004 s rounds to 0 and becomes 1 ms.
  double real = platform::clock::RealDuration(i_intervalSeconds);
  m_timer.setInterval(std::max(1, static_cast<int>(std::lround(real * 1000))));
  QObject::connect(&m_timer, &QTimer::timeout, [this] { Tick(); });
  m_timer.start();
}

NSTimer::~NSTimer() { invalidate(); }

void NSTimer::invalidate() {
  m_timer.stop();
  // Clearing the callback turns any timeout still queued into a no-op.
  m_fire = nullptr;
}

void NSTimer::Tick() {
  // Ticks that arrive during a modal session are dropped, not deferred. The callback next runs at
  // the first interval after the session ends.
  if (NSApp().isModal() || !m_fire) return;
  m_fire();
}

// ---------------------------------------------------------------- pop-up

NSPopUpButton::NSPopUpButton(QWidget* i_parentP) : QComboBox(i_parentP) {
  setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  setMinimumContentsLength(24);
  // QComboBox emits activated only on a user's choice, so selectItemWithTitle and setCurrentIndex
  // do not run the action.
  QObject::connect(this, &QComboBox::activated, this, [this](int) {
    if (m_action) m_action();
  });
}

void NSPopUpButton::removeAllItems() {
  clear();
  m_objects.clear();
}

void NSPopUpButton::addItemWithTitle(const QString& i_title) {
  addItem(i_title);
  // The full title doubles as the tooltip, so an elided item can still be read.
  setItemData(count() - 1, i_title, Qt::ToolTipRole);
  // m_objects stays parallel to the items, with one empty slot per added item, and removeAllItems
  // clears both.
  m_objects.emplace_back();
}

void NSPopUpButton::setRepresentedObject(int i_index, CFTypeRef i_objectRef) {
  if (i_index < 0 || static_cast<size_t>(i_index) >= m_objects.size()) return;
  // An out-of-range index is ignored. The object is retained, so the button holds its own
  // reference in a CFRef.
  m_objects[static_cast<size_t>(i_index)] = CFRef<CFTypeRef>(i_objectRef ? CFRetain(i_objectRef) : nullptr);
}

CFTypeRef NSPopUpButton::representedObject(int i_index) const {
  if (i_index < 0 || static_cast<size_t>(i_index) >= m_objects.size()) return nullptr;
  return m_objects[static_cast<size_t>(i_index)].get();
}

bool NSPopUpButton::selectItemWithTitle(const QString& i_title) {
  // Matching is exact and case-sensitive, and the first match wins. When nothing matches, the
  // selection is left unchanged and false is returned.
  int index = findText(i_title, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (index < 0) return false;
  setCurrentIndex(index);
  return true;
}

// ---------------------------------------------------------------- table

namespace {

// Strings are converted through a UTF-8 buffer sized for the longest encoding plus the terminating
// NUL. Types other than strings and numbers give an empty value.
QVariant DisplayValue(CFTypeRef valueRef) {
  if (valueRef == nullptr) return {};
  if (CFGetTypeID(valueRef) == CFStringGetTypeID()) {
    CFStringRef s = static_cast<CFStringRef>(valueRef);
    CFIndex length = CFStringGetLength(s);
    CFIndex size = CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8) + 1;
    std::string buffer(static_cast<size_t>(size), '\0');
    if (!CFStringGetCString(s, buffer.data(), size, kCFStringEncodingUTF8)) return {};
    return QString::fromUtf8(buffer.c_str());
  }
  if (CFGetTypeID(valueRef) == CFNumberGetTypeID()) {
    SInt64 n = 0;
    // CFNumberGetValue reports a lossy conversion as failure, so a value such as 2.5 falls through
    // to an empty value.
    if (CFNumberGetValue(static_cast<CFNumberRef>(valueRef), kCFNumberSInt64Type, &n)) return qlonglong(n);
  }
  return {};
}

}  // namespace

// Stores only header titles. Row counts, column ids, cell values and editability are all read from
// the owning table each time Qt asks.
class TableModel : public QAbstractTableModel {
 public:
  explicit TableModel(NSTableView* i_tableP) : QAbstractTableModel(i_tableP), m_tableP(i_tableP) {}
  int rowCount(const QModelIndex& parent) const override {
    if (parent.isValid() || m_tableP->m_dataSourceP == nullptr) return 0;
    // A negative row count from the data source is clamped to 0.
    return std::max(0, m_tableP->m_dataSourceP->numberOfRowsInTableView(m_tableP));
  }
  int columnCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : static_cast<int>(m_tableP->m_columnIds.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || m_tableP->m_dataSourceP == nullptr) return {};
    // Display shows integers as text and ToolTip keeps the raw value. UserRole is the proxy's sort
    // key: only the numeric column sorts by number, while others sort as strings, where "10"
    // precedes "9".
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::UserRole) return {};
    const std::string& id = m_tableP->m_columnIds[static_cast<size_t>(index.column())];
    QVariant v = DisplayValue(m_tableP->m_dataSourceP->objectValueForTableColumn(m_tableP, id, index.row()));
    if (role == Qt::DisplayRole && v.typeId() == QMetaType::LongLong) return v.toString();
    if (role == Qt::UserRole && id != m_tableP->m_numericColumn) return v.toString();
    return v;
  }
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
        static_cast<size_t>(section) < m_titles.size())
      return m_titles[static_cast<size_t>(section)];
    return QAbstractTableModel::headerData(section, orientation, role);
  }
  Qt::ItemFlags flags(const QModelIndex& index) const override {
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    // Editability is asked of the data source per cell, using the column's identifier and the
    // source row.
    if (m_tableP->m_dataSourceP != nullptr && index.isValid() &&
        m_tableP->m_dataSourceP->shouldEditTableColumn(
            m_tableP, m_tableP->m_columnIds[static_cast<size_t>(index.column())], index.row()))
      f |= Qt::ItemIsEditable;
    return f;
  }
  // A reset with nothing in between makes attached views drop cached rows and query the data
  // source again.
  void Reset() {
    beginResetModel();
    endResetModel();
  }
  void AddTitle(const QString& i_title) {
    // Surrounding the append with begin/end tells the proxy and the view that a column arrived at
    // the end.
    beginInsertColumns({}, static_cast<int>(m_titles.size()), static_cast<int>(m_titles.size()));
    m_titles.push_back(i_title);
    endInsertColumns();
  }

 private:
  NSTableView* m_tableP;
  std::vector<QString> m_titles;
};

NSTableView::NSTableView(QWidget* i_parentP) : QTableView(i_parentP) {
  // Rows shown by the view are proxy rows, while the data source knows only source rows. Every
  // selection method maps between the two.
  m_modelP = new TableModel(this);
  m_proxyP = new QSortFilterProxyModel(this);
  m_proxyP->setSourceModel(m_modelP);
  m_proxyP->setSortRole(Qt::UserRole);
  setModel(m_proxyP);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setTextElideMode(Qt::ElideMiddle);
  setWordWrap(false);
  setAlternatingRowColors(true);
  setShowGrid(false);
  verticalHeader()->hide();
  horizontalHeader()->setStretchLastSection(true);
  horizontalHeader()->setHighlightSections(false);
  ApplyRowHeight();
  // During reloadData the selection changes many times. m_reloading mutes these, and reloadData
  // reports once at its end if needed.
  QObject::connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    if (!m_reloading) SelectionChanged();
  });
  // Whole columns are never selected: a header click sorts instead.
  setSortingEnabled(true);
  // A sort column of -1 keeps the data-source order until a header is clicked.
  sortByColumn(-1, Qt::AscendingOrder);
}

NSTableView::~NSTableView() = default;

void NSTableView::addTableColumn(const std::string& i_identifier, const QString& i_title) {
  m_columnIds.push_back(i_identifier);
  m_modelP->AddTitle(i_title);
}

int NSTableView::columnWithIdentifier(const std::string& i_identifier) const {
  for (size_t i = 0; i < m_columnIds.size(); ++i)
    if (m_columnIds[i] == i_identifier) return static_cast<int>(i);
  return -1;
}

void NSTableView::setDataSource(NSTableDataSource* i_dataSourceP) {
  m_dataSourceP = i_dataSourceP;
  m_modelP->Reset();
}

// Example: selected source rows {2, 5} with a new count of 4 keep {2}. Because the set changed,
// SelectionChanged fires once after the flag is cleared.
void NSTableView::reloadData() {
  std::vector<int> before = selectedRowIndexes();
  // The keyboard cursor is kept by its row of the data source, as the selection is.
  QModelIndex current = m_proxyP->mapToSource(currentIndex());
  int currentRow = current.isValid() ? current.row() : -1, currentColumn = current.isValid() ? current.column() : 0;
  m_reloading = true;
  m_modelP->Reset();
  int rows = m_modelP->rowCount({});
  if (currentRow >= 0 && currentRow < rows)
    selectionModel()->setCurrentIndex(m_proxyP->mapFromSource(m_modelP->index(currentRow, currentColumn)),
                                      QItemSelectionModel::NoUpdate);
  std::vector<int> kept;
  for (int r : before)
    if (r < rows) kept.push_back(r);
  QItemSelection selection;
  for (int r : kept) {
    QModelIndex a = m_proxyP->mapFromSource(m_modelP->index(r, 0));
    selection.select(a, a);
  }
  selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  m_reloading = false;
  // Columns are sized to their contents only on the first reload that has rows, so later reloads
  // keep widths the user set.
  if (!m_columnsSized && rows > 0) {
    resizeColumnsToContents();
    m_columnsSized = true;
  }
  if (kept != before) SelectionChanged();
}

void NSTableView::deselectAll() { selectionModel()->clearSelection(); }

std::vector<int> NSTableView::selectedRowIndexes() const {
  std::vector<int> rows;
  // Returns source rows in ascending order, whatever order the sorted view shows.
  for (const QModelIndex& index : selectionModel()->selectedRows()) rows.push_back(m_proxyP->mapToSource(index).row());
  std::sort(rows.begin(), rows.end());
  return rows;
}

void NSTableView::selectRowIndexes(const std::vector<int>& i_rows, bool i_extend) {
  QItemSelection selection;
  for (int r : i_rows) {
    QModelIndex a = m_proxyP->mapFromSource(m_modelP->index(r, 0));
    // Rows beyond the data give invalid indexes and are skipped. `i_extend` adds them to the
    // current selection instead of replacing it.
    if (a.isValid()) selection.select(a, a);
  }
  selectionModel()->select(selection, (i_extend ? QItemSelectionModel::Select : QItemSelectionModel::ClearAndSelect) |
                                          QItemSelectionModel::Rows);
}

void NSTableView::SelectionChanged() {
  if (m_dataSourceP != nullptr) m_dataSourceP->tableViewSelectionDidChange(this);
}

void NSTableView::ApplyRowHeight() {
  // Qt draws no intercell gap, so the gap's height goes into the row.
  int h = static_cast<int>(std::lround(m_rowHeight + m_spacing.height));
  h = std::max(h, fontMetrics().height() + 4);
  // The Fixed mode makes the default size apply to every row and stops rows resizing.
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setDefaultSectionSize(h);
}

void NSTableView::setRowHeightPoints(double i_rowHeight) {
  m_rowHeight = i_rowHeight;
  ApplyRowHeight();
}

void NSTableView::setIntercellSpacing(NSSize i_spacing) {
  m_spacing = i_spacing;
  ApplyRowHeight();
}

void NSTableView::setDataCell(const std::string& i_columnId, std::shared_ptr<ImageAndTextCell> i_cellP) {
  int column = columnWithIdentifier(i_columnId);
  if (column < 0 || !i_cellP) return;
  // The cell is kept so that setColumnsFontSize can reach it. The delegate is parented to the
  // view.
  m_cells.push_back(i_cellP);
  setItemDelegateForColumn(column, new ImageAndTextCellDelegate(i_cellP, this));
}

void NSTableView::setColumnsFontSize(double i_points) {
  QFont f = font();
  f.setPointSizeF(i_points);
  setFont(f);
  for (auto& cellP : m_cells) cellP->setFontSize(i_points);
  ApplyRowHeight();
}

void NSTableView::tile() {
  resizeColumnsToContents();
  horizontalHeader()->setStretchLastSection(true);
  updateGeometry();
}

// ---------------------------------------------------------------- progress

NSProgressIndicator::NSProgressIndicator(QWidget* i_parentP) : QProgressBar(i_parentP) {
  setTextVisible(false);
  Show();
}

void NSProgressIndicator::Show() {
  // Setters may run on any thread. They change state under the mutex, and this posted closure
  // reads it again on the widget's thread before touching the bar.
  PerformOnMainThread(this, [this] {
    std::lock_guard lock(m_mutex);
    if (m_indeterminate) {
      // A range of 0 to 0 makes QProgressBar show its busy animation.
      setRange(0, 0);
      return;
    }
    // QProgressBar takes integers, so values are scaled by 100. For example, a max of 2.5 gives a
    // range of 250, and a value of 3 is clamped to 2.5, which gives 250.
    setRange(0, static_cast<int>(std::lround(m_max * 100)));
    setValue(static_cast<int>(std::lround(std::min(m_value, m_max) * 100)));
  });
}

void NSProgressIndicator::setIndeterminate(bool i_flag) {
  {
    std::lock_guard lock(m_mutex);
    m_indeterminate = i_flag;
  }
  Show();
}

void NSProgressIndicator::setMaxValue(double i_max) {
  {
    std::lock_guard lock(m_mutex);
    m_max = i_max;
  }
  Show();
}

void NSProgressIndicator::setDoubleValue(double i_value) {
  {
    std::lock_guard lock(m_mutex);
    m_value = i_value;
  }
  Show();
}

void NSProgressIndicator::incrementBy(double i_delta) {
  {
    std::lock_guard lock(m_mutex);
    m_value += i_delta;
  }
  Show();
}

void NSProgressIndicator::startAnimation() { Show(); }
// The busy animation depends only on the indeterminate flag, so this call does nothing.
void NSProgressIndicator::stopAnimation() {}

bool NSProgressIndicator::isIndeterminate() const {
  std::lock_guard lock(m_mutex);
  return m_indeterminate;
}
double NSProgressIndicator::maxValue() const {
  std::lock_guard lock(m_mutex);
  return m_max;
}
double NSProgressIndicator::doubleValue() const {
  std::lock_guard lock(m_mutex);
  return m_value;
}

// ---------------------------------------------------------------- icon-and-text cell

namespace {
constexpr double k_imageInset = 3;
constexpr double k_imageStripExtra = 6;
}  // namespace

NSRect ImageAndTextCell::imageFrameForCellFrame(NSRect i_cellFrame) const {
  if (!m_imageP) return {};
  NSSize size = m_imageP->size();
  NSRect frame;
  frame.size = size;
  frame.origin.x = i_cellFrame.origin.x + k_imageInset;
  // The image is centred vertically, rounded up: a cell 20 high with an image 16 high puts it 2
  // below the top.
  frame.origin.y = i_cellFrame.origin.y + std::ceil((i_cellFrame.size.height - size.height) / 2);
  return frame;
}

void ImageAndTextCell::divideFrame(NSRect i_cellFrame, NSRect* o_imageStripP, NSRect* o_textFrameP) const {
  double strip = m_imageP ? m_imageP->size().width + k_imageStripExtra : 0;
  // The strip is clipped to the cell width, so the text width never goes negative.
  strip = std::min(strip, i_cellFrame.size.width);
  *o_imageStripP = {i_cellFrame.origin, {strip, i_cellFrame.size.height}};
  *o_textFrameP = {{i_cellFrame.origin.x + strip, i_cellFrame.origin.y},
                   {i_cellFrame.size.width - strip, i_cellFrame.size.height}};
}

NSPoint ImageAndTextCell::imageCompositePoint(NSRect i_imageStrip, bool i_flipped) const {
  NSSize size = m_imageP ? m_imageP->size() : NSSize{};
  NSPoint p;
  p.x = i_imageStrip.origin.x + k_imageInset;
  // Compositing places the image's bottom-left corner: in a flipped view that is below its top.
  if (i_flipped) p.y = i_imageStrip.origin.y + std::ceil((i_imageStrip.size.height + size.height) / 2);
  else p.y = i_imageStrip.origin.y + std::ceil((i_imageStrip.size.height - size.height) / 2);
  return p;
}

NSSize ImageAndTextCell::cellSize(NSSize i_textCellSize) const {
  // The strip's extra width is counted even without an image.
  double extra = (m_imageP ? m_imageP->size().width : 0) + k_imageStripExtra;
  return {i_textCellSize.width + extra, i_textCellSize.height};
}

void ImageAndTextCellDelegate::paint(QPainter* i_painterP, const QStyleOptionViewItem& i_option,
                                     const QModelIndex& i_index) const {
  QStyleOptionViewItem option = i_option;
  initStyleOption(&option, i_index);
  NSRect cell{{double(option.rect.x()), double(option.rect.y())}, {double(option.rect.width()), double(option.rect.height())}};
  NSRect strip, text;
  m_cellP->divideFrame(cell, &strip, &text);
  auto imageP = m_cellP->image();
  if (imageP) {
    // Qt views are flipped: the top-left corner is the composite point less the image's height.
    NSPoint p = m_cellP->imageCompositePoint(strip, true);
    QRect stripRect(int(strip.origin.x), int(strip.origin.y), int(strip.size.width), int(strip.size.height));
    // The strip is filled by hand, because the base paint below receives only the text rectangle.
    if (option.state & QStyle::State_Selected) i_painterP->fillRect(stripRect, option.palette.highlight());
    else if (option.backgroundBrush.style() != Qt::NoBrush) i_painterP->fillRect(stripRect, option.backgroundBrush);
    i_painterP->drawPixmap(QPointF(p.x, p.y - imageP->size().height), imageP->pixmap());
  }
  // The base delegate paints only the text part, at the cell's own font size, on one line elided
  // in the middle.
  option.rect = QRect(int(text.origin.x), int(text.origin.y), int(text.size.width), int(text.size.height));
  option.font.setPointSizeF(m_cellP->fontSize());
  option.textElideMode = Qt::ElideMiddle;
  option.features &= ~QStyleOptionViewItem::WrapText;
  QStyledItemDelegate::paint(i_painterP, option, i_index);
}

QSize ImageAndTextCellDelegate::sizeHint(const QStyleOptionViewItem& i_option, const QModelIndex& i_index) const {
  QSize text = QStyledItemDelegate::sizeHint(i_option, i_index);
  NSSize s = m_cellP->cellSize({double(text.width()), double(text.height())});
  // The width and height are rounded up so the text is not clipped.
  return {int(std::ceil(s.width)), int(std::ceil(s.height))};
}

// ---------------------------------------------------------------- pane base

NSPreferencePane::~NSPreferencePane() = default;

bool NSPreferencePane::initWithBundle(std::shared_ptr<NSBundle> i_bundleP) {
  m_bundleP = std::move(i_bundleP);
  return m_bundleP != nullptr;
}

QWidget* NSPreferencePane::loadMainView(QWidget* i_windowP) {
  // The window is stored before buildMainView runs, and mainViewDidLoad runs only after
  // m_mainViewP holds the result.
  m_windowP = i_windowP;
  m_mainViewP = buildMainView(i_windowP);
  mainViewDidLoad();
  return m_mainViewP;
}

// ---------------------------------------------------------------- URLs

namespace {
std::mutex g_urlMutex;
std::vector<std::string> g_urls;
}  // namespace

void OpenURL(const std::string& i_url) {
  {
    // Every URL is recorded first. On the offscreen platform nothing is opened, but OpenedURLs
    // still lists the URL.
    std::lock_guard lock(g_urlMutex);
    g_urls.push_back(i_url);
  }
  if (QGuiApplication::platformName() != "offscreen") QDesktopServices::openUrl(QUrl(QString::fromStdString(i_url)));
}

std::vector<std::string> OpenedURLs() {
  std::lock_guard lock(g_urlMutex);
  // Returns a copy taken under the lock, so callers never see the list while it is changing.
  return g_urls;
}

}  // namespace appkit
