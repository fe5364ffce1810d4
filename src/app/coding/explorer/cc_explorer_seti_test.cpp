/*
 * Checks how file names turn into icons and how those icons come out as pixels. The lookup cases
 * compare whole defs, so a wrong glyph, colour or label fails alike. The rendering checks measure
 * a drawn image through IconPixels instead of comparing it with a stored picture, which leaves
 * room for differences in antialiasing. The registry is shared by the whole process, so each test
 * calls init itself and can run alone or in any order.
 */
#include "app/coding/explorer/cc_explorer_seti.h"

#include "test_paths.h"

#include <QtCore/QDir>
#include <QtGui/QGuiApplication>
#include <QtGui/QIcon>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPixmap>
#include <QtWidgets/QHBoxLayout>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

// color is 0xAARRGGBB; fromRgba keeps its alpha byte, which the plain QColor(QRgb) constructor
// would drop. No colour stays nullopt, because a def without a colour is not equal to one that
// spells out the default.
SetiIconDef def(char16_t glyph, std::optional<quint32> color, QString label = {})
{
    return {QChar(glyph), color ? std::optional<QColor>(QColor::fromRgba(*color)) : std::nullopt, std::move(label)};
}

TEST(SetiIconsTest, NamesThenExtensionsThenCompoundSuffixes)
{
    EXPECT_EQ(setiIconFor("main.ts", false, nullptr), SetiIconDef::defaultFile()); // before the registry exists
    EXPECT_EQ(setiIconFor("anything", true, nullptr), SetiIconDef::folder());
    SetiIconRegistry::init();
    // The second call must change nothing: each explorer tree calls init when it is built.
    SetiIconRegistry::init();
    const SetiIconRegistry& r = *SetiIconRegistry::instance();
    // The cases pin the order of the rules. npm-debug.log matches as a whole name (N), while
    // x.npm-debug.log falls through to its log extension (LG). Foo.TS shows that case is ignored,
    // "notes." has an empty extension, and util.spec.ts.bak shows that a known extension in the
    // middle of a name counts for nothing.
    const QList<std::pair<QString, SetiIconDef>> cases{
        {"LICENSE", def(0xE05A, 0xFFCBCB41, "L")},       {"README.md", def(0xE04D, 0xFF519ABA, "R")},
        {"yarn.lock", def(0xE0A6, 0xFF519ABA, "Y")},     {"mime.types", def(0xE019, 0xFF6D8086, "M")},
        {"npm-debug.log", def(0xE068, 0xFF41535B, "N")}, {"x.npm-debug.log", def(0xE067, 0xFF41535B, "LG")},
        {"todo", def(0xE096, std::nullopt, "T")},        {"Foo.TS", def(0xE099, 0xFF519ABA, "TS")},
        {"app.spec.ts", def(0xE099, 0xFF519ABA, "TS")},   {"bundle.js.map", def(0xE051, 0xFFCBCB41, "MP")},
        {"util.spec.ts.bak", SetiIconDef::defaultFile()},
        {".gitignore", def(0xE034, 0xFF41535B, "GE")},    {"a.yml", def(0xE0A7, 0xFFA074C4, "YL")},
        {"x.scss", def(0xE084, 0xFFF55385, "SS")},        {"r.zip", def(0xE0A9, 0xFF6D8086, "ZP")},
        {".bazelrc", def(0xE007, 0xFF4D5A5E, "BC")},      {".stylelintrc", def(0xE08D, 0xFFD4D7D6, "SC")},
        {"notes.", SetiIconDef::defaultFile()},     {"Makefile2", SetiIconDef::defaultFile()},
        {"main.dart", def(0xE021, 0xFF519ABA, "DT")},     {"p.java", def(0xE050, 0xFFCC3E44, "JA")},
    };
    for (const auto& [name, icon] : cases)
        EXPECT_EQ(r.iconForFile(name), icon) << name.toStdString();
    EXPECT_EQ(setiIconFor("src", true), SetiIconDef::folder());
    EXPECT_EQ(setiIconFor("main.ts", false), def(0xE099, 0xFF519ABA, "TS"));
}

TEST(SetiIconsTest, WidgetDrawsTheGlyphInItsColour)
{
    SetiIconRegistry::init();
    SetiIconWidget none(SetiIconRegistry::instance()->iconForFile("todo"));
    EXPECT_EQ(none.drawnColor(), QColor::fromRgba(0xFF475569));
    EXPECT_EQ(none.size(), QSize(14, 14));
    SetiIconWidget js(def(u'J', 0xFFCBCB41), 28);
    QImage image = js.grab().toImage();
    bool coloured = false;
    for (int y = 0; y < image.height() && !coloured; ++y)
        for (int x = 0; x < image.width() && !coloured; ++x) {
            // 0xCBCB41 is red 203, green 203, blue 65; the limits of 150 and 120 leave room for
            // blended edges, and one nearly opaque pixel of that yellow is enough.
            const QColor c = image.pixelColor(x, y);
            coloured = c.alpha() > 200 && c.red() > 150 && c.green() > 150 && c.blue() < 120;
        }
    EXPECT_TRUE(coloured);
}

// What a rendered icon shows: where it draws, how much of that it fills, and how sharp it is.
struct IconPixels {
    QRect bounds;
    int drawn = 0;       // alpha >= 128
    int offColour = 0;   // visible pixels of another colour
    int sharpestLine = 0; // most fully opaque pixels in one row or column
    QImage image;

    // ARGB32 is not premultiplied, so a half-covered edge pixel still reports the icon's full
    // colour and can be compared with it.
    IconPixels(const QImage& source, const QColor& colour) : image(source.convertToFormat(QImage::Format_ARGB32))
    {
        QList<int> rows(image.height()), cols(image.width());
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.alpha() == 0)
                    continue;
                bounds |= QRect(x, y, 1, 1);
                if (c.alpha() >= 128)
                    ++drawn;
                // Faint pixels are left out: if the source held premultiplied colours, one stored
                // step at alpha 10 is worth about 25 when scaled back, already over the tolerance
                // of 24.
                if (c.alpha() >= 64
                    && (std::abs(c.red() - colour.red()) > 24 || std::abs(c.green() - colour.green()) > 24
                        || std::abs(c.blue() - colour.blue()) > 24))
                    ++offColour;
                if (c.alpha() == 255) {
                    ++rows[y];
                    ++cols[x];
                }
            }
        for (int n : rows)
            sharpestLine = std::max(sharpestLine, n);
        for (int n : cols)
            sharpestLine = std::max(sharpestLine, n);
    }

    double fill() const { return bounds.isEmpty() ? 0 : double(drawn) / (bounds.width() * bounds.height()); }

    // Drawn pixels inside the page's outline, below the folded corner: where the label goes.
    QList<QPoint> labelPixels(int inset) const
    {
        QList<QPoint> points;
        // With bounds of 12 x 15 at the origin and an inset of 2, this covers columns 2 to 9 and
        // rows 6 to 12: clear of the outline at the sides and bottom, and below the fold at the
        // top.
        const QRect inner(bounds.left() + inset, bounds.top() + bounds.height() * 2 / 5, bounds.width() - 2 * inset,
                          bounds.height() * 3 / 5 - inset);
        for (int y = inner.top(); y <= inner.bottom(); ++y)
            for (int x = inner.left(); x <= inner.right(); ++x)
                if (image.pixelColor(x, y).alpha() >= 128)
                    points << QPoint(x, y);
        return points;
    }
};

TEST(SetiIconsTest, WithoutTheFontFoldersAndFilesAreDrawnShapes)
{
    SetiIconRegistry::init();
    // GTEST_SKIP returns from the test, so nothing below measures font glyphs, whose shapes need
    // not keep to these limits.
    if (SetiIconRegistry::fontLoaded())
        GTEST_SKIP() << "the seti font is installed; its glyphs are drawn instead";
    struct Case {
        QString name;
        bool directory;
        QString label;
        quint32 colour;
    };
    const QList<Case> cases{
        {"src", true, "", 0xFF519ABA},
        {"main.cpp", false, "CP", 0xFF519ABA},
        {"README.MD", false, "R", 0xFF519ABA},
        {"notes.md", false, "MD", 0xFF519ABA},
        {"app.js", false, "JS", 0xFFCBCB41},
        {"data.unknownext", false, "", 0xFFD4D7D6},
    };
    // Kept for one ratio only, so that the comparison below is between letters and not between
    // sizes.
    QMap<QString, QList<QPoint>> labelsAt2x;
    for (const Case& c : cases) {
        const SetiIconDef icon = setiIconFor(c.name, c.directory);
        EXPECT_EQ(icon.label, c.label) << c.name.toStdString();
        for (qreal dpr : {1.0, 2.0}) {
            SCOPED_TRACE(c.name.toStdString() + " @" + std::to_string(dpr));
            const QPixmap pixmap = setiIconPixmap(icon, 16, dpr);
            ASSERT_EQ(pixmap.size(), QSize(16, 16) * dpr);
            const IconPixels px(pixmap.toImage(), QColor::fromRgba(c.colour));
            const int side = 16 * dpr;
            // Drawn in the icon's colour only, inside the box, big enough to read.
            EXPECT_EQ(px.offColour, 0);
            EXPECT_TRUE(QRect(0, 0, side, side).contains(px.bounds));
            EXPECT_GE(px.bounds.height(), side * 0.6);
            // Edges land on whole pixels rather than smearing over two half-covered lines.
            EXPECT_GE(px.sharpestLine, std::min(px.bounds.width(), px.bounds.height()) * 0.6);
            if (c.directory) {
                EXPECT_GT(px.bounds.width(), px.bounds.height()); // a filled folder lies flat
                EXPECT_GT(px.fill(), 0.7);
                continue;
            }
            EXPECT_GT(px.bounds.height(), px.bounds.width()); // a page stands upright
            EXPECT_LT(px.fill(), 0.55);                        // as an outline
            // The folded corner leaves the page's top right corner open.
            EXPECT_EQ(px.image.pixelColor(px.bounds.right(), px.bounds.top()).alpha(), 0);
            const QList<QPoint> label = px.labelPixels(int(2 * dpr));
            // This works both ways: a page without a label must be blank inside, and a labelled
            // one must show something there.
            EXPECT_EQ(label.isEmpty(), c.label.isEmpty()) << label.size();
            if (dpr == 2.0)
                labelsAt2x[c.name] = label;
        }
    }
    // Different labels show different letters.
    EXPECT_NE(labelsAt2x["main.cpp"], labelsAt2x["notes.md"]);
    EXPECT_NE(labelsAt2x["notes.md"], labelsAt2x["app.js"]);

    // The widget draws what the pixmap holds, and the icon offers both ratios.
    const SetiIconDef cpp = setiIconFor("main.cpp", false);
    SetiIconWidget widget(cpp, 16);
    // QImage equality also compares the pixel format, so both sides are converted first.
    EXPECT_EQ(widget.grab().toImage().convertToFormat(QImage::Format_ARGB32),
              setiIconPixmap(cpp, 16, 1.0).toImage().convertToFormat(QImage::Format_ARGB32));
    const QIcon qicon = setiIcon(cpp, 16);
    // The logical size stays 16 while the pixmap holds 32 x 32 device pixels; an icon offering
    // ratio 1 alone would return 16 x 16 here.
    EXPECT_EQ(qicon.pixmap(QSize(16, 16), 2.0).deviceIndependentSize(), QSizeF(16, 16));
    EXPECT_EQ(qicon.pixmap(QSize(16, 16), 2.0).size(), QSize(32, 32));

    // A row as the explorer shows it, at both ratios.
    const QString dir = test::binaryDir() + QStringLiteral("/screenshots/coding/") + QGuiApplication::platformName();
    QDir().mkpath(dir);
    for (qreal dpr : {1.0, 2.0}) {
        // Six cases give 6 * 24 + 8 = 152 logical pixels: the icons start at 8, 32 and so on up to
        // 128, and the last ends 8 short of the edge.
        QPixmap strip(QSize(int(cases.size()) * 24 + 8, 24) * dpr);
        strip.setDevicePixelRatio(dpr);
        strip.fill(QColor::fromRgba(0xFF1E1E1E));
        QPainter p(&strip);
        for (int i = 0; i < cases.size(); ++i)
            p.drawPixmap(QPoint(8 + i * 24, 4), setiIconPixmap(setiIconFor(cases[i].name, cases[i].directory), 16, dpr));
        p.end();
        strip.save(dir + (dpr == 1.0 ? QStringLiteral("/file-icons.png") : QStringLiteral("/file-icons@2x.png")));
    }
}

} // namespace
} // namespace tallisk
