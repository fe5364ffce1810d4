#pragma once

// A local backend on a free port in a temporary folder, for tests.
#include "localbackend/local_backend.h"

#include <QtCore/QFile>
#include <QtCore/QObject>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <functional>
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

// The server runs on a thread of its own, as a real backend runs in another process: its
// handlers (password hashing, SQLite writes) never stall the event loop of the code under test.
struct TestBackend {
    QTemporaryDir dir;
    std::unique_ptr<LocalBackend> backend;

    // settings: written as the data folder's settings.json before the server starts.
    explicit TestBackend(int challengeSeconds = 300, const Json& settings = nullptr)
        : TestBackend([&](LocalBackendOptions& o) { o.challengeSeconds = challengeSeconds; }, settings)
    {
    }

    // For a test that needs other lifetimes than the default ones.
    explicit TestBackend(const std::function<void(LocalBackendOptions&)>& configure, const Json& settings = nullptr)
    {
        if (settings.is_object()) {
            QFile f(dir.filePath(QStringLiteral("settings.json")));
            if (f.open(QIODevice::WriteOnly))
                f.write(toJsonBytes(settings));
        }
        options_.dataDir = dir.path();
        // A real server makes each password check cost a moment on purpose; test servers sign
        // devices in hundreds of times, and no test rests on that cost.
        options_.passwordHashRounds = 16;
        // Accounts at once, signed in with their password; the confirmed sign-up has tests of its own.
        options_.confirmSignUps = false;
        configure(options_);
        options_.extraTables = {testItemsTable()};
        thread_.setObjectName(QStringLiteral("test backend"));
        thread_.start();
        anchor_.moveToThread(&thread_);
        start(0);
    }

    // The server goes away (its port closes); start brings a new one up on the same data.
    void stop()
    {
        onServerThread([&] { backend.reset(); });
    }
    void start(quint16 port)
    {
        onServerThread([&] {
            backend = std::make_unique<LocalBackend>(options_);
            backend->start(port);
        });
    }

    ~TestBackend()
    {
        stop();
        thread_.quit();
        thread_.wait();
    }

    TestBackend(const TestBackend&) = delete;
    TestBackend& operator=(const TestBackend&) = delete;

    // Runs fn where the server runs, as a test that reads its database directly must.
    template <typename F>
    void onServerThread(F fn)
    {
        QMetaObject::invokeMethod(&anchor_, fn, Qt::BlockingQueuedConnection);
    }

private:

    LocalBackendOptions options_;
    QThread thread_;
    QObject anchor_;
};

} // namespace tallisk::localbackend
