#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// Every image the application shows is decoded by utils/image: it reads the header first and
// refuses or scales down by pixels. A reader, a load from bytes or a path, or a movie anywhere
// else decodes at whatever size a file declares.
TEST(ImageDecodeRules, ImagesAreDecodedOnlyByTheOneDecoder)
{
    const QRegularExpression decoders(QStringLiteral(
        R"(\bQImageReader\b|\bQMovie\b|\bQ(Image|Pixmap)::(load|fromData|loadFromData)\b|\.loadFromData\s*\()"
        R"(|\bQ(Image|Pixmap|Icon)\s*\w*\s*[({]\s*(QString\b|QStringLiteral|QLatin1String|"|\w*([pP]ath|[fF]ile|shipped)\s*[)}]))"
        R"(|\b\w*(pixmap|image|icon)\w*_?\.load\s*\()"));
    const QStringList exceptions{QStringLiteral("utils/image/")};
    const QStringList found = tallisk::test::sourceLinesMatching(decoders, [&](const QString& rel) {
        for (const QString& allowed : exceptions) {
            if (rel.startsWith(allowed))
                return false;
        }
        return true;
    });
    EXPECT_EQ(found, QStringList());
}
