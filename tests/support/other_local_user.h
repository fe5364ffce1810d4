#pragma once

// A second local user of this machine (uid and gid 65534), for tests of what another account
// can do to this user's files: commands run as that user through setpriv, which needs root.
#include <QtCore/QStandardPaths>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <utility>

#include <unistd.h>

namespace tallisk::test {

constexpr unsigned kOtherUid = 65534;

// Empty when commands can run as the other user here, else why they cannot.
inline QString otherUserUnavailable()
{
    if (::geteuid() != 0)
        return QStringLiteral("only root can run a command as another user");
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        return QStringLiteral("setpriv is not installed");
    return {};
}

// The program and arguments that run command as the other user.
inline std::pair<QString, QStringList> asOtherUser(const QStringList& command)
{
    const QString id = QString::number(kOtherUid);
    return {QStringLiteral("setpriv"), QStringList{QStringLiteral("--reuid=") + id, QStringLiteral("--regid=") + id, QStringLiteral("--clear-groups"),
                                                   QStringLiteral("--")} + command};
}

} // namespace tallisk::test

// Skips the test when no second user can be had, with the reason; under CI that is a failure.
#define TALLISK_REQUIRE_OTHER_USER()                                                                   \
    do {                                                                                               \
        const QString tallisk_why = ::tallisk::test::otherUserUnavailable();                           \
        if (!tallisk_why.isEmpty()) {                                                                  \
            if (qEnvironmentVariable("CI") == QLatin1String("true"))                                   \
                FAIL() << "a second local user is needed under CI: " << tallisk_why.toStdString();     \
            GTEST_SKIP() << tallisk_why.toStdString();                                                 \
        }                                                                                              \
    } while (0)
