// shelvonx-prefs: shows the ShelvonX preference pane in a window, as the preferences application
// would, for the system root named by SHELVONX_SYSROOT.
//   shelvonx-prefs [--bundle PATH] [--screenshot FILE.png [--select ROWS] [--wait SECONDS]]
//   shelvonx-prefs -h | --help | -v | --version
// The bundle is ShelvonX.prefPane beside the program unless --bundle names another. With
// --screenshot the window is drawn once the discs are listed (or after --wait seconds of the
// platform clock), saved as a PNG, and the program ends; --select is a comma list of rows.
#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMainWindow>
#include <QPixmap>
#include <QScreen>
#include <QStatusBar>
#include <cstdio>

#include "ShelvonXPref.h"
#include "platform/Clock.h"
#include "platform/ProgramInfo.h"

namespace {

struct Options {
  QCommandLineOption bundle{QStringLiteral("bundle"), QStringLiteral("The pane's bundle folder."), QStringLiteral("path")};
  QCommandLineOption shot{QStringLiteral("screenshot"), QStringLiteral("Save the window as a PNG and quit."),
                          QStringLiteral("file")};
  QCommandLineOption select{QStringLiteral("select"), QStringLiteral("Rows to select before the screenshot."),
                            QStringLiteral("rows")};
  QCommandLineOption wait{QStringLiteral("wait"), QStringLiteral("Longest wait for discs, in seconds."),
                          QStringLiteral("seconds"), QStringLiteral("30")};
};

void SetUp(QCommandLineParser& parser, const Options& options) {
  parser.setApplicationDescription(QStringLiteral("Shows the ShelvonX preference pane."));
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addOptions({options.bundle, options.shot, options.select, options.wait});
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // Help, the version and a bad option need no display: they are answered before the window
  // system is opened (without one, opening it aborts).
  {
    QCoreApplication core(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("shelvonx-prefs"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(platform::kSystemVersion));
    QCommandLineParser parser;
    SetUp(parser, options);
    parser.process(core);
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("ShelvonX Preferences"));
  QApplication::setApplicationVersion(QString::fromLatin1(platform::kSystemVersion));
  QCommandLineParser parser;
  SetUp(parser, options);
  parser.process(app);
  const QCommandLineOption& bundleOption = options.bundle;
  const QCommandLineOption& shotOption = options.shot;
  const QCommandLineOption& selectOption = options.select;
  const QCommandLineOption& waitOption = options.wait;

  QString bundlePath = parser.isSet(bundleOption)
                           ? parser.value(bundleOption)
                           : QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("ShelvonX.prefPane"));
  if (!QFileInfo(bundlePath).isDir()) {
    std::fprintf(stderr, "shelvonx-prefs: no pane bundle at %s\n", bundlePath.toUtf8().constData());
    return 1;
  }

  QMainWindow window;
  window.setWindowTitle(QStringLiteral("ShelvonX"));
  ComTavrinPreferenceShelvonX pane;
  if (!pane.initWithBundle(std::make_shared<appkit::NSBundle>(bundlePath.toStdString()))) return 1;
  window.setCentralWidget(pane.loadMainView(&window));
  window.resize(720, 460);
  window.show();

  if (!parser.isSet(shotOption)) return QApplication::exec();

  // Screenshot: wait for the first disc rows (the refresh runs every two seconds), then grab.
  double deadline = platform::clock::Now() + parser.value(waitOption).toDouble();
  QString shot = parser.value(shotOption);
  QStringList rows = parser.value(selectOption).split(QLatin1Char(','), Qt::SkipEmptyParts);
  QTimer poll;
  int status = 1;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    bool listed = pane.m_diskListP->model()->rowCount() > 0;
    if (!listed && platform::clock::Now() < deadline) return;
    poll.stop();
    std::vector<int> selection;
    for (const QString& r : rows) selection.push_back(r.toInt());
    if (!selection.empty()) pane.m_diskListP->selectRowIndexes(selection, false);
    pane.m_diskListP->setFocus();
    QTimer::singleShot(100, [&window, &shot, &status, listed] {
      status = window.grab().save(shot, "PNG") && listed ? 0 : 1;
      QApplication::quit();
    });
  });
  poll.start(100);
  QApplication::exec();
  return status;
}
