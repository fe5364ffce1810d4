/*
 * Looks up what a test needs on this machine and words the result. Both checks return a
 * comma-separated text that is empty when nothing is missing, which is what TALLISK_REQUIRE_PEERS
 * tests before it asks missingPeersFailTests whether to fail or skip. PATH and CI are read anew at
 * each call, so a change to either takes effect at once.
 */
#include "tests/support/required_peer.h"
#include "tests/support/npm_peer.h"

#include <QtCore/QStandardPaths>

namespace tallisk::test {

QString missingNpmPeers(const QStringList& packages)
{
    QStringList missing;
    if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty())
        missing << QStringLiteral("node");
    QStringList absent;
    for (const QString& p : packages)
        if (!npmPeerAvailable(p))
            absent << p;
    // Without node every package reads as absent; node alone is the news then.
    if (!absent.isEmpty() && missing.isEmpty())
        missing << QStringLiteral("the npm package%1 %2 (tools/npm/node_modules)")
                       .arg(absent.size() > 1 ? QStringLiteral("s") : QString(), absent.join(QStringLiteral(", ")));
    return missing.join(QStringLiteral(", "));
}

QString missingPrograms(const QStringList& programs)
{
    QStringList missing;
    for (const QString& p : programs)
        if (QStandardPaths::findExecutable(p).isEmpty())
            missing << p;
    return missing.join(QStringLiteral(", "));
}

// Blanks around the value and its case do not matter: TRUE counts, while unset, empty, false and
// yes do not.
bool missingPeersFailTests()
{
    const QString ci = qEnvironmentVariable("CI").trimmed().toLower();
    return ci == QLatin1String("true") || ci == QLatin1String("1");
}

std::string missingPeersMessage(const QString& missing)
{
    QString text = QStringLiteral("missing here: ") + missing + QStringLiteral("; scripts/setup installs the test peers");
    if (missingPeersFailTests())
        text += QStringLiteral(" (CI is set, so a missing peer fails instead of skipping)");
    return text.toStdString();
}

} // namespace tallisk::test
