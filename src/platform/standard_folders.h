#pragma once

#include <QtCore/QString>

namespace tallisk {

// The platform's standard folders. Tests redirect all of them below one temporary root so
// that nothing touches the real user folders.
class StandardFolders {
public:
    static QString documents();
    static QString applicationSupport();
    static QString temporary();

    // The app-data root: the folder "qv_files" in the documents folder.
    static QString appDataRoot();

    // Every folder above then lies below root ("documents", "support", "tmp"); an empty root
    // returns to the platform's folders.
    static void redirectForTests(const QString& root);
};

} // namespace tallisk
