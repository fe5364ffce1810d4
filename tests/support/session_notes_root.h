#pragma once

#include "services/session_memory/session_memory.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

namespace tallisk::test {

// A temporary app-data root with user "u1" signed in, for code that reads a conversation's
// session notes; the notes module's sources are cleared again on destruction.
class SessionNotesRoot {
public:
    SessionNotesRoot()
    {
        FileToolsSandbox::warmAppDataRoot();
        installSessionMemorySources({{}, [] { return QStringLiteral("u1"); }, {}});
    }
    ~SessionNotesRoot()
    {
        installSessionMemorySources({});
        FileToolsSandbox::resetForTests();
    }

    void writeNotes(const QString& sessionId, const QString& projectId, const QString& text)
    {
        const QString path = getSessionMemoryPath(sessionId, projectId);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text.toUtf8());
    }

    // The mark an extraction leaves beside the notes: the last message they cover.
    void markSummarized(const QString& sessionId, const QString& projectId, const QString& uuid)
    {
        const QString path = getSessionMemoryPath(sessionId, projectId);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path + QStringLiteral(".summarized"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(uuid.toUtf8());
    }

private:
    TempAppRoot appRoot_;
};

} // namespace tallisk::test
