#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// A synced file's bytes become a row's text only in FileSyncService::readFileRow, which marks a
// file that is not UTF-8 so that send keeps it back. A kind's own readLocalRow goes through it:
// a decoder of its own would put replacement characters over the other devices' copies.
TEST(FileSyncTextRules, EveryFileKindReadsItsFilesThroughTheOneDecode)
{
    const QRegularExpression definition(QStringLiteral(R"(^\S.*\b\w+::(\w+)\s*\()"));
    const QRegularExpression ownRead(QStringLiteral(R"(\b(readRegularFile|readAll|QStringDecoder|fromUtf8|fromLocal8Bit)\b)"));
    QStringList found;
    bool decodeChecked = false;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        const QStringList lines = text.split(u'\n');
        QString inFunction;
        bool throughBase = false;
        QString definedAt;
        const auto close = [&] {
            if (inFunction == u"readLocalRow" && !throughBase)
                found << definedAt;
        };
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QString code = lines[i].section(QLatin1String("//"), 0, 0);
            if (const QRegularExpressionMatch m = definition.match(code); m.hasMatch()) {
                close();
                inFunction = m.captured(1);
                throughBase = false;
                definedAt = QStringLiteral("src/%1:%2").arg(rel).arg(i + 1);
            }
            if (inFunction == u"readLocalRow") {
                if (code.contains(QLatin1String("readFileRow(")))
                    throughBase = true;
                if (ownRead.match(code).hasMatch())
                    found << QStringLiteral("src/%1:%2").arg(rel).arg(i + 1);
            }
            if (rel == u"services/sync/file_sync_service.cpp" && inFunction == u"readFileRow" && code.contains(QLatin1String("hasError()")))
                decodeChecked = true;
        }
        close();
    });
    EXPECT_EQ(found, QStringList());
    EXPECT_TRUE(decodeChecked) << "readFileRow must ask its decoder whether the bytes were UTF-8";
}
