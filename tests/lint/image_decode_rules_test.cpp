#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// Every image the application shows is decoded by utils/image: it reads the header first and
// refuses or scales down by pixels. A reader, a load from bytes or a path, or a movie anywhere
// else decodes at whatever size a file declares. An SVG renderer reads every file its drawing
// names: it is fed only by the one SVG decode, after the links have been judged.
TEST(ImageDecodeRules, ImagesAreDecodedOnlyByTheOneDecoder)
{
    const QRegularExpression decoders(QStringLiteral(
        R"(\bQImageReader\b|\bQMovie\b|\bQ(Image|Pixmap)::(load|fromData|loadFromData)\b|\.loadFromData\s*\()"
        R"(|\bQ(Image|Pixmap|Icon)\s*\w*\s*[({]\s*(QString\b|QStringLiteral|QLatin1String|"|\w*([pP]ath|[fF]ile|shipped)\s*[)}]))"
        R"(|\b\w*(pixmap|image|icon)\w*_?\.load\s*\()"
        R"(|\bQ(SvgRenderer|SvgWidget|GraphicsSvgItem|ImageIOHandler|ImageIOPlugin)\b)"));
    const QStringList exceptions{QStringLiteral("utils/image/"), QStringLiteral("app/coding/viewers/cc_image_decode.cpp")};
    const QStringList found = tallisk::test::sourceLinesMatching(decoders, [&](const QString& rel) {
        for (const QString& allowed : exceptions) {
            if (rel.startsWith(allowed))
                return false;
        }
        return true;
    });
    EXPECT_EQ(found, QStringList());
}

// A budget starts from the size of the frame that is decoded, which only rasterFrameSize reads:
// a container's own header (an ICO's directory) may name any size.
TEST(ImageDecodeRules, FrameSizesAreReadOnlyByRasterFrameSize)
{
    const QRegularExpression readerSize(QStringLiteral(R"(\b\w*[rR]eader\w*\s*(\.|->)\s*size\s*\(\s*\))"));
    const QStringList found = tallisk::test::sourceLinesMatching(
        readerSize, [](const QString& rel) { return rel != QLatin1String("utils/image/raster_format.cpp"); });
    EXPECT_EQ(found, QStringList());
}
