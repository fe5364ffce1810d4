#pragma once

// Several devices in one test process, each with its own app-data root: `use` points the
// standard folders at one device's root before that device touches its files.
#include "platform/standard_folders.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"

#include <QtCore/QDir>

#include <deque>
#include <memory>

namespace tallisk::test {

class DeviceRoots {
public:
    // A new root; the device index it belongs to.
    int add()
    {
        roots_.push_back(std::make_unique<TempAppRoot>());
        use(int(roots_.size()) - 1);
        return int(roots_.size()) - 1;
    }

    void use(int device)
    {
        const QString root = roots_.at(size_t(device))->path();
        StandardFolders::redirectForTests(root);
        for (const QString& folder : {StandardFolders::documents(), StandardFolders::applicationSupport(), StandardFolders::temporary()})
            QDir().mkpath(folder);
        FileToolsSandbox::resetForTests();
        FileToolsSandbox::warmAppDataRoot();
    }

    QString path(int device) const { return roots_.at(size_t(device))->path(); }

    ~DeviceRoots()
    {
        FileToolsSandbox::resetForTests();
        // Newest first: each root gives back the redirect it found.
        while (!roots_.empty())
            roots_.pop_back();
    }

private:
    std::deque<std::unique_ptr<TempAppRoot>> roots_;
};

} // namespace tallisk::test
