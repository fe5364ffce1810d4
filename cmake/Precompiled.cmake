# Precompiled headers for the test programs: the headers that nearly every batch includes and that
# change only with the machine's packages (the standard library, Qt, the JSON type, the test
# frameworks) are parsed once instead of once per batch. The library has none: its batches are
# optimised, and the parse it saved was lost in the noise of their compile. Headers are named by
# their include path, never by a path of the checkout, so the precompiled header and every
# compile that uses it stay shareable in the compile cache between clones (the launcher sets the
# cache's pch sloppiness). -DTALLISK_PCH=OFF compiles without them.
option(TALLISK_PCH "Precompile the common headers" ON)

set(TALLISK_TEST_PCH_HEADERS
  <algorithm> <chrono> <cmath> <functional> <map> <memory> <optional> <stdexcept> <string>
  <utility> <variant> <vector>
  <QtCore/QByteArray> <QtCore/QDateTime> <QtCore/QDebug> <QtCore/QDir> <QtCore/QElapsedTimer>
  <QtCore/QFile> <QtCore/QFileInfo> <QtCore/QHash> <QtCore/QList> <QtCore/QObject>
  <QtCore/QPointer> <QtCore/QProcess> <QtCore/QRegularExpression> <QtCore/QSet> <QtCore/QString>
  <QtCore/QStringList> <QtCore/QTimer> <QtCore/QUrl>
  <QtGui/QColor> <QtGui/QGuiApplication> <QtGui/QImage> <QtGui/QKeyEvent> <QtGui/QMouseEvent>
  <QtGui/QPainter> <QtGui/QPainterPath>
  <QtWidgets/QApplication> <QtWidgets/QHBoxLayout> <QtWidgets/QLabel> <QtWidgets/QLineEdit>
  <QtWidgets/QPushButton> <QtWidgets/QScrollArea> <QtWidgets/QToolButton>
  <QtWidgets/QVBoxLayout> <QtWidgets/QWidget>
  <utils/json.h>
  <QtCore/QTemporaryDir> <QtTest/QTest> <gtest/gtest.h>)

# Gives <target> a precompiled header of <headers>.
function(tallisk_precompile target)
  if(TALLISK_PCH)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# <target> uses <from>'s precompiled header: their compile flags must match.
function(tallisk_precompile_reuse target from)
  if(TALLISK_PCH)
    target_precompile_headers(${target} REUSE_FROM ${from})
  endif()
endfunction()
