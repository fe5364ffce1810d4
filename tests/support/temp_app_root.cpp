#include "tests/support/temp_app_root.h"

#include "platform/standard_folders.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <stdexcept>

namespace tallisk::test {

namespace {
// StandardFolders cannot report its redirect, so the fixtures keep track of it.
QString& currentRoot()
{
    static QString root;
    return root;
}
} // namespace

TempAppRoot::TempAppRoot() : dir_(std::make_unique<QTemporaryDir>()), previous_(currentRoot())
{
    if (!dir_->isValid())
        throw std::runtime_error("cannot create a temporary app root: " + dir_->errorString().toStdString());
    currentRoot() = dir_->path();
    StandardFolders::redirectForTests(dir_->path());
    // Like the real folders, these exist before anyone writes to them.
    for (const QString& folder : {StandardFolders::documents(), StandardFolders::applicationSupport(),
                                  StandardFolders::temporary()})
        QDir().mkpath(folder);
}

TempAppRoot::~TempAppRoot()
{
    currentRoot() = previous_;
    StandardFolders::redirectForTests(previous_);
}

QString TempAppRoot::path() const
{
    return dir_->path();
}

} // namespace tallisk::test
