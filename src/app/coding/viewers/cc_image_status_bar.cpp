/*
 * Builds the strip that shows an image's zoom, dimensions, file size and the colour of one pixel,
 * along with the zoom and copy commands and their keys. A zoom picked in the menu goes to the
 * controller, whose scaleChanged signal comes back to syncScale, which updates the trigger's text
 * and the marked entry; a zoom changed elsewhere arrives by the same signal. Menu entries travel
 * as QVariant values, converted by a matching pair of helpers. Resizing decides which labels still
 * fit, and the pixel entry shows itself only while it has a pixel.
 */
#include "app/coding/viewers/cc_image_status_bar.h"

#include "app/coding/viewers/cc_image_viewport.h"
#include "app/components/app_select.h"
#include "app/components/shown_texts_language.h"
#include "keybindings/app_command.h"
#include "keybindings/keybinding_resolver.h"
#include "keybindings/shortcut.h"
#include "keybindings/when_expression.h"
#include "platform/outside_text.h"

#include <QtGui/QFontMetrics>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>

#include <cmath>

namespace tallisk {

// Alpha comes first, then red, green and blue, each as two zero-padded digits. Only the low 8 bits
// of a channel count: a 255, r 16, g 0, b 10 gives #FF10000A.
QString ImagePixel::argbHex() const
{
    auto hex = [](int v) { return QStringLiteral("%1").arg(v & 0xff, 2, 16, QLatin1Char('0')).toUpper(); };
    return QLatin1Char('#') + hex(a) + hex(r) + hex(g) + hex(b);
}

QString ImagePixel::statusText() const
{
    return argbHex() + QStringLiteral(" (%1, %2)").arg(x).arg(y);
}

QColor ImagePixel::color() const
{
    return QColor(r & 0xff, g & 0xff, b & 0xff, a & 0xff);
}

// Equal pixels must hash alike, so a field that equality ignores may not be mixed in here.
size_t qHash(const ImagePixel& p, size_t seed) noexcept
{
    return qHashMulti(seed, p.x, p.y, p.r, p.g, p.b, p.a);
}

// Each row pairs a unit with the first size too large for it, so the first limit above n picks the
// unit. 1023 gives "1023B", 1536 gives "1.50KB" and 1,572,864 gives "1.50MB"; from 2^40 up
// everything is in TB.
QString formatBinarySize(qint64 n)
{
    static const struct {
        qint64 limit;
        double unit;
        const char* name;
    } units[] = {{1LL << 20, 1024.0, "KB"}, {1LL << 30, double(1LL << 20), "MB"}, {1LL << 40, double(1LL << 30), "GB"}};
    if (n < 1024)
        return QString::number(n) + QLatin1Char('B');
    for (const auto& u : units)
        if (n < u.limit)
            return QString::number(double(n) / u.unit, 'f', 2) + QLatin1String(u.name);
    return QString::number(double(n) / double(1LL << 40), 'f', 2) + QStringLiteral("TB");
}

// The constructor appends these in the order given, so this is also the order of the menu.
QList<ImageScale> imageZoomMenuScales()
{
    return {ImageScale::factor(10.0), ImageScale::factor(5.0), ImageScale::factor(2.0), ImageScale::factor(1.0),
            ImageScale::factor(0.5),  ImageScale::factor(0.2), ImageScale::fit()};
}

std::optional<ImageScale> imageZoomMenuSelection(const ImageScale& current)
{
    for (const ImageScale& option : imageZoomMenuScales()) {
        if (option.isFit != current.isFit)
            continue;
        // Factors are compared as whole percents, so a scale reached by arithmetic still finds its
        // entry: 0.504 rounds to 50 and matches 0.5, while 0.506 rounds to 51 and matches none.
        // Fit matches only fit, whatever its value holds.
        if (option.isFit || std::round(option.value * 100) == std::round(current.value * 100))
            return option;
    }
    return std::nullopt;
}

namespace {

bool imageActive(const AppContextKeys& keys)
{
    return AppRawContextKey{QStringLiteral("imageEditorActive"), false}.getValue(keys);
}

bool imageCanCopy(const AppContextKeys& keys)
{
    return imageActive(keys) && AppRawContextKey{QStringLiteral("imageCanCopy"), false}.getValue(keys);
}

AppCommand dispatched(const char* id, const char* label, bool (*enabled)(const AppContextKeys&))
{
    AppCommand c;
    c.id = QLatin1String(id);
    c.label = QLatin1String(label);
    // Does no work: the command is flagged below for the focused view. The co_return is what makes
    // the lambda a coroutine and so gives it a Task to return.
    c.handler = [](AppCommandInvocation) -> Task<void> { co_return; };
    c.enabledWhen = enabled;
    c.dispatchToFocusedView = true;
    c.track = true;
    return c;
}

// Fit becomes a string and a factor a double, and scaleOf tells them apart by that type alone.
// Both must change together.
QVariant menuValue(const ImageScale& s)
{
    return s.isFit ? QVariant(QStringLiteral("fit")) : QVariant(s.value);
}

ImageScale scaleOf(const QVariant& v)
{
    return v.typeId() == QMetaType::QString ? ImageScale::fit() : ImageScale::factor(v.toDouble());
}

QFont smallFont(const QWidget* w)
{
    QFont f = w->font();
    f.setPixelSize(11);
    return f;
}

// Taken from the palette's disabled group, so the dimmed text follows the theme without a colour
// of its own.
QColor dimColor(const QWidget* w)
{
    return w->palette().color(QPalette::Disabled, QPalette::WindowText);
}

QLabel* textEntry(QWidget* parent, const QString& text)
{
    auto* l = plainLabel(text, parent);
    l->setFont(smallFont(parent));
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, dimColor(parent));
    l->setPalette(pal);
    l->setContentsMargins(8, 0, 8, 0);
    return l;
}

} // namespace

QList<AppCommand> imagePreviewCommands()
{
    return {dispatched("imagePreview.zoomIn", "Zoom In", imageActive),
            dispatched("imagePreview.zoomOut", "Zoom Out", imageActive),
            dispatched("imagePreview.actualSize", "Actual Size", imageActive),
            dispatched("imagePreview.fitToWindow", "Whole Image", imageActive),
            dispatched("imagePreview.copyImage", "Copy", imageCanCopy)};
}

QList<AppKeybinding> imagePreviewKeybindings()
{
    const std::optional<AppContextExpr> when = parseAppWhenExpression(QStringLiteral("imageEditorActive")).expr;
    QList<AppKeybinding> out;
    for (auto [command, key] : {std::pair{"imagePreview.zoomIn", "cmd+="}, std::pair{"imagePreview.zoomOut", "cmd+-"},
                                std::pair{"imagePreview.actualSize", "cmd+1"}, std::pair{"imagePreview.fitToWindow", "cmd+0"}}) {
        const AppKeybindingParseResult parsed = parseAppKeybinding(QLatin1String(key));
        AppKeybinding b;
        b.command = QLatin1String(command);
        // Needs each key in the table to parse and to be a single shortcut: the optional is
        // dereferenced unchecked, and std::get throws if the variant holds another kind.
        b.primary = std::get<AppSingleShortcut>(*parsed.shortcut);
        b.when = when;
        b.weight = AppKeybindingWeight::workbenchContrib;
        out.append(b);
    }
    return out;
}

class CcImageStatusBar::ZoomTrigger : public QWidget {
public:
    ZoomTrigger(std::function<void()> open, QWidget* parent) : QWidget(parent), m_open(std::move(open))
    {
        setCursor(Qt::PointingHandCursor);
        // Makes Qt repaint when the pointer enters or leaves; paintEvent reads underMouse() and
        // would otherwise show a stale highlight.
        setAttribute(Qt::WA_Hover);
        setFixedHeight(kHeight);
        // The callback repeats the two calls of setText, since a changed text needs a new width as
        // well as a repaint.
        followKeptTexts(this, [this](const auto& follow) { follow(m_text); }, [this] {
            updateGeometry();
            update();
        });
    }
    void setText(const QString& text)
    {
        m_text = text;
        updateGeometry();
        update();
    }
    const QString& text() const { return m_text; }
    // The 16 is the 8 pixel margin that paintEvent leaves on each side of the text; change them
    // together.
    QSize sizeHint() const override { return {QFontMetrics(smallFont(this)).horizontalAdvance(m_text) + 16, kHeight}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        if (underMouse()) {
            QColor hover = palette().color(QPalette::WindowText);
            hover.setAlphaF(0.08);
            p.fillRect(rect(), hover);
        }
        p.setFont(smallFont(this));
        p.setPen(dimColor(this));
        p.drawText(rect().adjusted(8, 0, -8, 0), Qt::AlignCenter, m_text);
    }
    void mouseReleaseEvent(QMouseEvent*) override
    {
        if (m_open)
            m_open();
    }

private:
    std::function<void()> m_open;
    QString m_text;
};

// The swatch and the pixel's colour and position, cut with an ellipsis when narrow.
class CcImageStatusBar::PixelEntry : public QWidget {
public:
    using QWidget::QWidget;
    void setPixel(std::optional<ImagePixel> pixel)
    {
        m_pixel = pixel;
        setVisible(pixel.has_value());
        updateGeometry();
        update();
    }
    QSize sizeHint() const override
    {
        // Rounded up and given one spare pixel, so that an entry at its full width does not lose
        // the end of its text to the ellipsis.
        const int text = m_pixel ? int(std::ceil(QFontMetricsF(smallFont(this)).horizontalAdvance(m_pixel->statusText()))) + 1 : 0;
        // Margin, swatch, gap, text, margin. The text rectangle in paintEvent is the width less
        // 30, the sum of the four fixed parts, so a text of 101 asks for 131 and gets 101 back.
        return {8 + 10 + 4 + text + 8, kHeight};
    }
    // Leaves the text out, so the layout may squeeze the entry and paintEvent then shortens the
    // text.
    QSize minimumSizeHint() const override { return {8 + 10 + 8, kHeight}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (!m_pixel)
            return;
        QPainter p(this);
        const QRect swatch(8, (height() - 10) / 2, 10, 10);
        p.fillRect(swatch, m_pixel->color());
        p.setPen(palette().color(QPalette::Mid));
        // A one pixel outline reaches one pixel past the rectangle's right and bottom, so it is
        // shrunk to stay on the 10 x 10 swatch.
        p.drawRect(swatch.adjusted(0, 0, -1, -1));
        p.setFont(smallFont(this));
        p.setPen(dimColor(this));
        const QRect textRect(swatch.right() + 5, 0, width() - swatch.right() - 5 - 8, height());
        p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                   QFontMetrics(p.font()).elidedText(m_pixel->statusText(), Qt::ElideRight, textRect.width()));
    }

private:
    std::optional<ImagePixel> m_pixel;
};

CcImageStatusBar::CcImageStatusBar(CcImageViewportController* controller, std::optional<QString> dimensions, qint64 fileSize,
                                   QWidget* parent)
    : QWidget(parent), m_controller(controller)
{
    setFixedHeight(kHeight);
    setAutoFillBackground(true);
    auto* row = new QHBoxLayout(this);
    // The top margin keeps the children off the first row of pixels, where paintEvent draws the
    // dividing line.
    row->setContentsMargins(0, 1, 0, 0);
    row->setSpacing(0);

    AppSelect::Options o;
    for (const ImageScale& s : imageZoomMenuScales())
        o.options.append({menuValue(s), imageZoomLabel(s)});
    o.appearance = AppSelectAppearance::customTrigger;
    o.menuAlignment = AppSelectMenuAlignment::left;
    // m_trigger is set only when the select runs this, which is why its readers test it for null.
    o.triggerBuilder = [this](std::function<void()> open) {
        m_trigger = new ZoomTrigger(std::move(open), nullptr);
        return m_trigger;
    };
    m_select = new AppSelect(o, this);
    connect(m_select, &AppSelect::changed, this, [this](const QVariant& v) {
        if (m_controller)
            m_controller->setScale(scaleOf(v), std::nullopt, true);
    });
    row->addWidget(m_select);
    if (dimensions) {
        m_dimensions = textEntry(this, *dimensions);
        row->addWidget(m_dimensions);
    }
    m_size = textEntry(this, formatBinarySize(fileSize));
    row->addWidget(m_size);
    row->addStretch(1);
    m_pixelEntry = new PixelEntry(this);
    m_pixelEntry->setPixel(std::nullopt);
    row->addWidget(m_pixelEntry, 0, Qt::AlignRight);

    if (m_controller)
        connect(m_controller, &CcImageViewportController::scaleChanged, this, &CcImageStatusBar::syncScale);
    // The signal reports later changes only, so the starting zoom is read once here, after the
    // widgets that both calls touch have been made.
    syncScale();
    syncWidths();
}

void CcImageStatusBar::setPixel(std::optional<ImagePixel> pixel)
{
    // Repeated reports of the same pixel stop here and cost no new layout or repaint.
    if (pixel == m_pixel)
        return;
    m_pixel = pixel;
    m_pixelEntry->setPixel(pixel);
}

QString CcImageStatusBar::zoomText() const
{
    return m_trigger ? m_trigger->text() : QString();
}

bool CcImageStatusBar::dimensionsShown() const
{
    // Asks for the label's own hidden flag, not isVisible(), which is false for every child until
    // the window is shown.
    return m_dimensions && !m_dimensions->isHidden();
}

bool CcImageStatusBar::fileSizeShown() const
{
    return !m_size->isHidden();
}

void CcImageStatusBar::syncScale()
{
    const ImageScale current = m_controller ? m_controller->scale() : ImageScale::fit();
    if (m_trigger)
        m_trigger->setText(imageZoomLabel(current));
    // No entry matches a factor between the levels, so none is marked.
    const std::optional<ImageScale> chosen = imageZoomMenuSelection(current);
    // The entries hold "fit" or a positive factor, so -1 equals none of them. At 1.5 the trigger
    // shows that zoom while the menu marks nothing.
    m_select->setValue(chosen ? menuValue(*chosen) : QVariant(-1.0));
}

// As the bar narrows the file size goes first, below 440, and the dimensions below 360: at 400
// only the dimensions remain.
void CcImageStatusBar::syncWidths()
{
    if (m_dimensions)
        m_dimensions->setHidden(width() < 360);
    m_size->setHidden(width() < 440);
}

void CcImageStatusBar::resizeEvent(QResizeEvent* event)
{
    syncWidths();
    QWidget::resizeEvent(event);
}

void CcImageStatusBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Window));
    p.setPen(palette().color(QPalette::Mid));
    p.drawLine(0, 0, width(), 0);
}

} // namespace tallisk
