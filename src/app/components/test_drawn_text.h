#pragma once

#include <QtGui/QPaintDevice>
#include <QtGui/QPaintEngine>
#include <QtGui/QPainter>
#include <QtGui/QGlyphRun>
#include <QtGui/QImage>
#include <QtGui/QTextItem>
#include <QtGui/QTextLayout>
#include <QtWidgets/QWidget>

#include <algorithm>
#include <memory>

namespace tallisk::test {

// One run of text as a widget paints it: where its baseline starts, in the coordinates of the
// widget that was rendered.
struct DrawnText {
    QString text;
    QPointF origin;
    QRectF box; // the run's extent: origin.x to origin.x + width, ascent above to descent below
    QFont font;
};

// A paint device that keeps the text runs drawn on it and nothing else.
class TextRecorder : public QPaintDevice {
public:
    TextRecorder(QSize size) : size_(size), engine_(std::make_unique<Engine>()) {}
    QPaintEngine* paintEngine() const override { return engine_.get(); }
    const QList<DrawnText>& texts() const { return engine_->texts; }

protected:
    int metric(PaintDeviceMetric m) const override
    {
        switch (m) {
        case PdmWidth: return size_.width();
        case PdmHeight: return size_.height();
        case PdmWidthMM: return size_.width() * 254 / 960;
        case PdmHeightMM: return size_.height() * 254 / 960;
        case PdmNumColors: return 0x7fffffff;
        case PdmDepth: return 32;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY: return 96;
        case PdmDevicePixelRatio: return 1;
        case PdmDevicePixelRatioScaled: return int(QPaintDevice::devicePixelRatioFScale());
        default: return 0;
        }
    }

private:
    struct Engine : QPaintEngine {
        Engine() : QPaintEngine(QPaintEngine::AllFeatures) {}
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState& s) override
        {
            if (s.state() & DirtyTransform)
                transform = s.transform();
        }
        // Shapes and pictures are not kept.
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
        void drawPath(const QPainterPath&) override {}
        void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
        void drawPolygon(const QPoint*, int, PolygonDrawMode) override {}
        void drawRects(const QRectF*, int) override {}
        void drawRects(const QRect*, int) override {}
        void drawLines(const QLineF*, int) override {}
        void drawLines(const QLine*, int) override {}
        void drawEllipse(const QRectF&) override {}
        void drawEllipse(const QRect&) override {}
        void drawPoints(const QPointF*, int) override {}
        void drawPoints(const QPoint*, int) override {}
        void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {}
        void drawTiledPixmap(const QRectF&, const QPixmap&, const QPointF&) override {}
        void drawTextItem(const QPointF& p, const QTextItem& item) override
        {
            const QPointF origin = transform.map(p);
            const QRectF box(origin.x(), origin.y() - item.ascent(), item.width(), item.ascent() + item.descent());
            texts.append({item.text(), origin, box, item.font()});
        }
        Type type() const override { return QPaintEngine::User; }
        QTransform transform;
        QList<DrawnText> texts;
    };
    QSize size_;
    std::unique_ptr<Engine> engine_;
};

// The text runs that painting w (and its visible children) draws.
inline QList<DrawnText> drawnTexts(QWidget* w)
{
    TextRecorder device(w->size());
    w->render(&device, QPoint(), QRegion(), QWidget::DrawChildren);
    return device.texts();
}

// The runs painting w draws with a character that no installed font has, so that the user
// sees a box in its place (an emoji where the machine has no emoji font, say).
inline QStringList undrawableTexts(QWidget* w)
{
    QStringList out;
    for (const DrawnText& run : drawnTexts(w)) {
        QTextLayout layout(run.text, run.font);
        layout.beginLayout();
        while (layout.createLine().isValid()) {
        }
        layout.endLayout();
        bool missing = false;
        for (const QGlyphRun& glyphs : layout.glyphRuns())
            for (quint32 index : glyphs.glyphIndexes())
                missing = missing || index == 0;
        if (missing)
            out << run.text;
    }
    return out;
}

// The pixels of w's painting that have a hue: an emoji drawn in colour has many, a missing-glyph
// box in a grey pen none.
inline int colouredPixels(QWidget* w)
{
    const QImage image = w->grab().toImage();
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += QColor::fromRgba(image.pixel(x, y)).hsvSaturation() > 80;
    return n;
}

// The runs drawn inside area (or all), joined as one reads them: by line, then left to right.
inline QString drawnText(QWidget* w, const QRectF& area = {})
{
    QList<DrawnText> runs = drawnTexts(w);
    runs.erase(std::remove_if(runs.begin(), runs.end(),
                              [&](const DrawnText& t) { return !area.isNull() && !area.contains(t.origin); }),
               runs.end());
    std::stable_sort(runs.begin(), runs.end(), [](const DrawnText& a, const DrawnText& b) {
        if (std::abs(a.origin.y() - b.origin.y()) > 2)
            return a.origin.y() < b.origin.y();
        return a.origin.x() < b.origin.x();
    });
    QString out;
    qreal lineY = -1e9;
    for (const DrawnText& t : runs) {
        if (!out.isEmpty() && std::abs(t.origin.y() - lineY) > 2)
            out += u'\n';
        out += t.text;
        lineY = t.origin.y();
    }
    return out;
}

} // namespace tallisk::test
