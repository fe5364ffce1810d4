#pragma once

// A write through a link: a name in the working folder that leads to a file outside it, and a
// second file outside the link can be re-pointed to while the write's card is open.

#include "utils/permissions/permission_request.h"

#include <QtCore/QFile>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace tallisk::test {

struct LinkWriteScene {
    QTemporaryDir cwd;
    QTemporaryDir outside;
    QString shown = outside.path() + QStringLiteral("/shown.txt");
    QString other = outside.path() + QStringLiteral("/other.txt");
    QString link = cwd.path() + QStringLiteral("/new.txt");

    LinkWriteScene() { EXPECT_TRUE(QFile::link(shown, link)); }
    // Another program points the link elsewhere.
    void repoint() const
    {
        QFile::remove(link);
        EXPECT_TRUE(QFile::link(other, link));
    }
    // The card names the file the write lands in (title, message, file) beside the link, and
    // offers that file's folder, not the link's.
    void expectCardNamesTheTarget(const PermissionRequest& asked) const
    {
        const auto* ask = std::get_if<PermissionAskConfirm>(&asked.ask());
        ASSERT_TRUE(ask);
        // A title that names a file names that one (some tools' titles name none).
        EXPECT_FALSE(ask->title.contains(link)) << ask->title.toStdString();
        EXPECT_TRUE(ask->message.contains(shown) && ask->message.contains(link)) << ask->message.toStdString();
        EXPECT_EQ(asked.path(), std::optional<QString>(shown));
        QStringList offered;
        if (asked.explanation())
            for (const PermissionUpdate& u : asked.explanation()->suggestions)
                if (const auto* dirs = std::get_if<AddSessionDirectoriesUpdate>(&u))
                    for (const std::string& p : dirs->paths)
                        offered << QString::fromStdString(p);
        EXPECT_TRUE(offered.contains(outside.path())) << offered.join(u',').toStdString();
        EXPECT_FALSE(offered.contains(cwd.path())) << offered.join(u',').toStdString();
    }
    // Approved as shown, the write is made there; re-pointed, nowhere.
    void expectWrittenOnlyWhereShown(bool repointed) const
    {
        EXPECT_FALSE(QFile::exists(other)) << "the write followed the re-pointed link";
        EXPECT_EQ(QFile::exists(shown), !repointed);
    }
};

} // namespace tallisk::test
