#pragma once

// A local backend on a free port in a temporary folder, for tests.
#include "localbackend/local_backend.h"

#include <QtCore/QTemporaryDir>

#include <memory>

namespace tallisk::localbackend {

// A synchronised table for tests: the contract columns plus a few of every kind.
inline TableDef testItemsTable()
{
    return syncedTable(QStringLiteral("test_items"), {{QStringLiteral("title"), ColumnType::Text, false, {}},
                                                      {QStringLiteral("rank"), ColumnType::Integer, false, {}},
                                                      {QStringLiteral("done"), ColumnType::Boolean, false, {}},
                                                      {QStringLiteral("tags"), ColumnType::Json, false, {}}});
}

struct TestBackend {
    QTemporaryDir dir;
    std::unique_ptr<LocalBackend> backend;

    explicit TestBackend(int challengeSeconds = 300)
    {
        LocalBackendOptions options;
        options.challengeSeconds = challengeSeconds;
        options.dataDir = dir.path();
        options.extraTables = {testItemsTable()};
        backend = std::make_unique<LocalBackend>(options);
        backend->start(0);
    }
};

} // namespace tallisk::localbackend
