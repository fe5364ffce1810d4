/*
 * Resolves the standard folders through pick(), which answers from the test root when one is set
 * and from QStandardPaths otherwise. Paths are only computed here; no folder is created.
 */
#include "platform/standard_folders.h"

#include <QtCore/QDir>
#include <QtCore/QStandardPaths>

namespace tallisk {

namespace {
QString& testRoot()
{
    static QString root;
    return root;
}

QString pick(QStandardPaths::StandardLocation location, const char* testName)
{
    if (!testRoot().isEmpty())
        return QDir(testRoot()).filePath(QString::fromLatin1(testName));
    QString path = QStandardPaths::writableLocation(location);
    // Qt returns an empty path when it cannot determine the location; the home folder keeps later
    // joins from producing a relative path.
    if (path.isEmpty())
        path = QDir::homePath();
    return path;
}
} // namespace

QString StandardFolders::documents()
{
    return pick(QStandardPaths::DocumentsLocation, "documents");
}

QString StandardFolders::applicationSupport()
{
    return pick(QStandardPaths::AppLocalDataLocation, "support");
}

QString StandardFolders::temporary()
{
    return pick(QStandardPaths::TempLocation, "tmp");
}

QString StandardFolders::appDataRoot()
{
    // Built on documents(), so a redirect carries over: root "/t" gives "/t/documents/qv_files".
    return QDir(documents()).filePath(QStringLiteral("qv_files"));
}

void StandardFolders::redirectForTests(const QString& root)
{
    testRoot() = root;
}

} // namespace tallisk
