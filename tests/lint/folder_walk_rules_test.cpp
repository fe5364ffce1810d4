#include "tests/lint/source_lines.h"

#include <QtCore/QFile>

#include <algorithm>

#include <gtest/gtest.h>

namespace {

// The loaders of content the user or a plugin put on disk (rules, skills, commands, agents), the
// syncs that push such files, and any file that uses the walker: a listing or read of their own
// would skip its link and size limits.
bool loadsOutsideContent(const QString& rel)
{
    static const QStringList folders{"skills/", "agents/", "instructions/", "plugin_system/", "memdir/"};
    // Reads only the application's own shipped assets.
    if (rel == QLatin1String("skills/bundled_skill_loader.cpp") || rel.startsWith(QLatin1String("utils/files/folder_walk.")))
        return false;
    const QString name = rel.section(u'/', -1);
    if (name.contains(QLatin1String("_loader")))
        return true;
    const bool loader = std::any_of(folders.begin(), folders.end(), [&](const QString& f) { return rel.startsWith(f); })
                        && (name.startsWith(QLatin1String("plugin_agents.")) || name.startsWith(QLatin1String("plugin_components.")));
    if (loader)
        return true;
    QFile f(tallisk::test::sourceDir() + QStringLiteral("/src/") + rel);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = f.readAll();
    // Every sync of files from the user's folders (rules, notes, agents' memory) is one kind of
    // the file sync, and pushes what it lists.
    return text.contains("utils/files/folder_walk.h") || rel.startsWith(QLatin1String("services/sync/file_sync_service."))
           || text.contains("services/sync/file_sync_service.h");
}

} // namespace

// Outside content is walked by FolderWalk (links judged where they resolve, each folder once,
// depth and entries bounded) and read by readRegularFile (regular files only, bounded size).
TEST(FolderWalkRules, LoadersOfOutsideContentWalkAndReadOnlyThroughTheBoundedHelpers)
{
    const QRegularExpression around(QStringLiteral(
        R"(\bQDirIterator\b|\bentryInfoList\s*\(|\bentryList\s*\(|directory_iterator\b|\breadAll\s*\(|\.read\s*\(|\bifstream\b|\bfopen\s*\()"));
    EXPECT_EQ(tallisk::test::sourceLinesMatching(around, loadsOutsideContent), QStringList());
}

// What a walk listed is read by FolderWalk::read, which opens the file the listing led to without
// following a link and only while it is still that file; a read by name in a file that walks
// would follow a link swapped in after the listing. The reads left read what no walk listed.
TEST(FolderWalkRules, WhatAWalkListedIsReadOnlyThroughTheWalk)
{
    const QRegularExpression byName(QStringLiteral(R"(\b(?:readRegularFile|readOwnRegularFile|readSameRegularFile|readFileBytes)\s*\()"));
    static const QStringList allowed{
        // The instruction files named by the project and their @includes, which may link anywhere.
        "src/instructions/qv_instructions_loader.cpp: return decodeText(path, readRegularFile(path, kMaxInstructionFileBytes), tooLarge);",
        // The plugin system's own records (installed plugins, marketplaces, consents), which no
        // plugin writes; what a plugin brought is read through the walk's judgement beside it.
        "src/plugin_system/plugin_json.cpp: RegularFileRead read = readRegularFile(path, kMaxPluginJsonBytes);",
        // A fingerprint, compared with what this device last sent; nothing read here leaves.
        "src/services/sync/file_sync_service.cpp: const RegularFileRead read = readRegularFile(path, FileSyncService::kMaxSyncedFileBytes);",
        // The bytes a pull's write may replace, checked again by the save; nothing read here leaves.
        "src/services/sync/file_sync_service.cpp: const RegularFileRead read = readRegularFile(path, kMaxSyncedFileBytes);",
    };
    QStringList found;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        if (rel.startsWith(QLatin1String("utils/files/")) || !text.contains(QLatin1String("FolderWalk::")))
            return;
        for (const QString& line : text.split(u'\n')) {
            const QString code = line.section(QLatin1String("//"), 0, 0).trimmed();
            if (byName.match(code).hasMatch())
                found << QStringLiteral("src/%1: %2").arg(rel, code);
        }
    });
    found.removeIf([](const QString& l) { return allowed.contains(l); });
    EXPECT_EQ(found, QStringList());
}
