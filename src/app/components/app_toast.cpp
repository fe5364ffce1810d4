/*
 * Shows one current toast at a time: a card that slides in at the top of a window and leaves by
 * timer, by its action or when another toast comes. AppToast keeps the current slide and one
 * shared timer in facade(), and showOnOverlay() dismisses the old slide before it makes the new
 * one. AppToastSlide runs t_ from 0 to 1 on the way in and back to 0 on the way out; relayout()
 * turns it into a position and paintEvent() into an opacity. Once the way out ends, the slide
 * deletes itself.
 */
#include "app/components/app_toast.h"

#include "app/components/app_colors.h"
#include "app/components/app_glyphs.h"
#include "app/components/shown_texts_language.h"
#include "app/components/app_text_style.h"
#include "platform/outside_text.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEasingCurve>
#include <QtCore/QEvent>
#include <QtCore/QTimer>
#include <QtCore/QVariantAnimation>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QTextLayout>
#include <QtWidgets/QAbstractButton>

namespace tallisk {

using namespace AppColors;

namespace {

constexpr int kMaxCardWidth = 480;
constexpr int kSideMargin = 16;
constexpr int kTopGap = 12;
// Blur and offset also set the room around the card: relayout() adds them to the widget's size and
// paintEvent() takes them off again, so both must use the same values.
constexpr int kShadowBlur = 16;
constexpr int kShadowOffset = 6;

// messageHeight() and paintEvent() repeat 13.5 × 1.35 as their line pitch, so a change of size or
// line height here must be made there too.
const AppTextStyle kMessageStyle{.size = 13.5, .weight = 500, .lineHeight = 1.35, .color = color(ink)};

// The slide pointers are QPointers because a slide is a child of its window and can be destroyed
// with it; they then read as null. readySlide is set once the slide may leave with an animation.
struct Facade {
    QPointer<AppToastSlide> entry;
    QPointer<AppToastSlide> readySlide;
    QTimer* timer = nullptr;
};

Facade& facade()
{
    static Facade f;
    return f;
}

class ToastActionButton : public QAbstractButton {
public:
    ToastActionButton(const QString& label, QColor accent, QWidget* parent) : QAbstractButton(parent), accent_(accent)
    {
        setText(label);
        setCursor(Qt::PointingHandCursor);
        setFont(AppTextStyle{.size = 13, .weight = 600}.font());
    }
    // The text is centred, so the extra 24 leaves 12 px on either side. textWidthFor() and
    // relayout() both rely on this size.
    QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(text()) + 24, 32}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (underMouse()) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(accent_.red(), accent_.green(), accent_.blue(), 20));
            p.drawRoundedRect(rect(), 8, 8);
        }
        p.setPen(accent_);
        p.drawText(rect(), Qt::AlignCenter, text());
    }

private:
    QColor accent_;
};

// Breaks the text into lines as paintEvent() does, without drawing, and multiplies their number by
// the pitch of 18.225. One line gives 19 px after rounding up, two give 37; an empty text still
// counts as one line.
int messageHeight(const QString& text, int width)
{
    const QFont font = kMessageStyle.font();
    QTextLayout layout(text, font);
    QTextOption opt;
    opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(opt);
    const double lineH = 13.5 * 1.35;
    int lines = 0;
    layout.beginLayout();
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // In a very narrow window the width left for text can be zero or negative.
        line.setLineWidth(std::max(1, width));
        ++lines;
    }
    layout.endLayout();
    return int(std::ceil(std::max(1, lines) * lineH));
}

} // namespace

QString toString(AppToastType type)
{
    // Indexed by the enum's value, so the names must stay in the order of AppToastType and cover
    // all its values.
    static const char* names[] = {"success", "error", "info", "warning"};
    return QStringLiteral("AppToastType.") + QLatin1String(names[int(type)]);
}

// With no context there is no window to show in, and the call does nothing.
void AppToast::show(QWidget* context, const QString& message, AppToastOptions options)
{
    const QPointer<QWidget> overlay = captureOverlay(context);
    if (overlay)
        showOnOverlay(overlay, message, std::move(options));
}

void AppToast::showOnOverlay(QWidget* overlay, const QString& message, AppToastOptions options)
{
    if (!overlay)
        return;
    // Also stops the timer, so the old toast's remaining time cannot close the new one.
    dismiss();
    // A button needs both a label and a callback; with one missing, the toast is shown without a
    // button and with the default duration.
    const bool hasAction = options.actionLabel.has_value() && options.onAction != nullptr;
    const int duration = options.durationMs.value_or(hasAction ? actionDurationMs : defaultDurationMs);
    std::function<void()> wrapped;
    if (hasAction)
        wrapped = [action = std::move(options.onAction)] {
            action();
            AppToast::dismiss();
        };
    auto* slide = new AppToastSlide(overlay, message, options.type, hasAction ? options.actionLabel : std::nullopt,
                                    std::move(wrapped));
    Facade& f = facade();
    // ready comes from a zero timer in the event loop, so connecting after construction is early
    // enough. The check against entry keeps a slide that has already been replaced from
    // registering.
    QObject::connect(slide, &AppToastSlide::ready, slide, [slide] {
        if (facade().entry == slide)
            facade().readySlide = slide;
    });
    f.entry = slide;
    slide->show();
    slide->raise();
    // Made on the first toast and reused; start() below restarts it with the new duration.
    if (!f.timer) {
        f.timer = new QTimer(qApp);
        f.timer->setSingleShot(true);
        QObject::connect(f.timer, &QTimer::timeout, qApp, [] { AppToast::dismiss(); });
    }
    f.timer->start(duration);
}

void AppToast::success(QWidget* context, const QString& message)
{
    show(context, message, {.type = AppToastType::success});
}

void AppToast::error(QWidget* context, const QString& message)
{
    show(context, message, {.type = AppToastType::error});
}

// Without a duration the default one applies, as these toasts have no action.
void AppToast::warning(QWidget* context, const QString& message, std::optional<int> durationMs)
{
    show(context, message, {.type = AppToastType::warning, .durationMs = durationMs});
}

void AppToast::info(QWidget* context, const QString& message, std::optional<int> durationMs)
{
    show(context, message, {.type = AppToastType::info, .durationMs = durationMs});
}

void AppToast::dismiss()
{
    Facade& f = facade();
    if (f.timer)
        f.timer->stop();
    // Both pointers are emptied before the slide is removed, so a second call finds nothing to do.
    // A slide that is not ready yet is deleted without an animation.
    QPointer<AppToastSlide> entry = std::exchange(f.entry, {});
    QPointer<AppToastSlide> ready = std::exchange(f.readySlide, {});
    if (entry && ready)
        ready->dismissAndRemove();
    else if (entry)
        entry->deleteLater();
}

QPointer<QWidget> AppToast::captureOverlay(QWidget* context)
{
    // The toast goes on the top-level window, not on the widget itself. The QPointer lets a caller
    // hold on to the window and find null if it has been destroyed meanwhile.
    return context ? QPointer<QWidget>(context->window()) : QPointer<QWidget>();
}

AppToastSlide* AppToast::current()
{
    // Null as soon as dismiss() is called, even while the card is still sliding out.
    return facade().entry;
}

const QTimer* AppToast::dismissTimer()
{
    return facade().timer;
}

// The overlay must not be null: it becomes the parent and is used below without a check, which
// showOnOverlay() makes beforehand.
AppToastSlide::AppToastSlide(QWidget* overlay, QString message, AppToastType type,
                             std::optional<QString> actionLabel, std::function<void()> action)
    // A message names what the user or a peer named (a model, a plugin, a file): drawn with its
    // hidden characters as markers, and a short start of a long one.
    // The message itself is kept when nothing in it needs a marker, so that a catalog text stays
    // one that follows the language.
    : QWidget(overlay), overlay_(overlay), message_([&] {
          QString shown = displayText(OutsideText(message), OutsideLines::many, kOutsideNameMaxChars);
          return shown == message ? std::move(message) : shown;
      }()),
      type_(type)
{
    setAttribute(Qt::WA_TranslucentBackground);
    if (actionLabel && action) {
        auto* button = new ToastActionButton(*actionLabel, accentColor(type), this);
        QObject::connect(button, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
        actionButton_ = button;
    }
    // Lets eventFilter() see the window being resized, so the card stays centred.
    overlay_->installEventFilter(this);
    ctrl_ = new QVariantAnimation(this);
    ctrl_->setStartValue(0.0);
    ctrl_->setEndValue(1.0);
    ctrl_->setDuration(AppToast::slideInMs);
    // t_ runs evenly from 0 to 1; position and opacity apply their own easing curves to it.
    connect(ctrl_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        t_ = v.toDouble();
        relayout();
        update();
    });
    // The message reads in the language of the moment, as the window around it does.
    followKeptTexts(this, [this](const auto& follow) { follow(message_); }, [this] {
        // A text in another language may wrap into more or fewer lines, so the card is measured
        // again.
        relayout();
        update();
    });
    relayout();
    ctrl_->start();
    // Ready once the first frame has been laid out: from then on dismissal is animated.
    QTimer::singleShot(0, this, [this] {
        ready_ = true;
        Q_EMIT ready();
    });
}

QColor AppToastSlide::accentColor(AppToastType type)
{
    switch (type) {
    case AppToastType::success: return color(primaryGreen);
    case AppToastType::error: return color(danger);
    case AppToastType::info: return color(infoBlue);
    case AppToastType::warning: return color(warningAmber);
    }
    // Reached just for a value outside the enumerators.
    return color(infoBlue);
}

// The guard makes repeated calls harmless. The way out starts at the current t_, so a toast closed
// halfway in goes from 0.5 to 0 instead of jumping to its full place first.
void AppToastSlide::dismissAndRemove()
{
    if (dismissing_)
        return;
    dismissing_ = true;
    if (!overlay_) {
        deleteLater();
        return;
    }
    ctrl_->stop();
    ctrl_->setDuration(AppToast::slideOutMs);
    ctrl_->setStartValue(t_);
    ctrl_->setEndValue(0.0);
    // Connected here and not in the constructor, because the end of the slide-in emits finished as
    // well and would delete the toast.
    connect(ctrl_, &QVariantAnimation::finished, this, &QObject::deleteLater);
    ctrl_->start();
}

int AppToastSlide::textWidthFor(int cardWidth) const
{
    const int trailing = actionButton_ ? 8 + actionButton_->sizeHint().width() + 8 : 12;
    // Left of the text are the 4 px stripe, a gap of 12, the 18 px icon and a gap of 10, 44 in
    // all. A 480 px card without a button thus leaves 480 - 44 - 12 = 424 for the text.
    return cardWidth - 4 - 12 - 18 - 10 - trailing;
}

int AppToastSlide::cardHeightFor(int cardWidth) const
{
    // 12 px above and below the text, and never lower than the icon with the same margins.
    return std::max(messageHeight(message_, textWidthFor(cardWidth)) + 24, 18 + 24);
}

void AppToastSlide::relayout()
{
    if (!overlay_)
        return;
    // A window 900 wide gets the full 480; one 400 wide gets 400 - 32 = 368.
    const int cardW = std::min(kMaxCardWidth, overlay_->width() - 2 * kSideMargin);
    const int cardH = cardHeightFor(cardW);
    // The widget includes room for the shadow around the card.
    const int pad = kShadowBlur;
    const QEasingCurve slideCurve(QEasingCurve::OutCubic);
    // Starts 60 % of the card's height above its place. For a 43 px card the offset goes from
    // about -26 to 0, and at rest the widget's y is 12 - 16 = -4, which puts the card's own top at
    // 12.
    const double dy = -0.6 * cardH * (1 - slideCurve.valueForProgress(t_));
    const int x = (overlay_->width() - cardW) / 2 - pad;
    const int y = kTopGap - pad + int(std::round(dy));
    setGeometry(x, y, cardW + 2 * pad, cardH + 2 * pad + kShadowOffset);
    if (actionButton_) {
        const QSize s = actionButton_->sizeHint();
        actionButton_->setGeometry(pad + cardW - 8 - s.width(), pad + (cardH - s.height()) / 2, s.width(), s.height());
    }
}

bool AppToastSlide::eventFilter(QObject* watched, QEvent* event)
{
    if (overlay_ && watched == overlay_ && event->type() == QEvent::Resize)
        relayout();
    // The event is passed on, so the window still handles its own resize.
    return QWidget::eventFilter(watched, event);
}

void AppToastSlide::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(QEasingCurve(QEasingCurve::OutQuad).valueForProgress(t_));
    const int pad = kShadowBlur;
    // Undoes the padding added in relayout() to get the card's rectangle back.
    const QRectF card(pad, pad, width() - 2 * pad, height() - 2 * pad - kShadowOffset);
    // Soft shadow: ink at 10 %, 6 px down, spread over the blur radius in layers.
    for (int i = kShadowBlur; i > 0; i -= 2) {
        // Eight layers from the outside in, the widest reaching 8 px past the card with no opacity
        // and the narrowest with about 2 %. They overlap, so the shadow grows darker towards the
        // card.
        QColor c = color(ink, 0.10 * (1.0 - double(i) / kShadowBlur) / 4);
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawRoundedRect(card.translated(0, kShadowOffset).adjusted(-i / 2.0, -i / 2.0, i / 2.0, i / 2.0), 12 + i / 2.0,
                          12 + i / 2.0);
    }
    QPainterPath shape;
    shape.addRoundedRect(card, 12, 12);
    p.fillPath(shape, color(white));
    p.save();
    // The clip cuts the square stripe to the card's rounded corners; it is lifted again before the
    // border is drawn.
    p.setClipPath(shape);
    const QColor accent = accentColor(type_);
    p.fillRect(QRectF(card.left(), card.top(), 4, card.height()), accent);
    p.restore();
    p.setPen(QPen(color(hairline), 1));
    p.setBrush(Qt::NoBrush);
    // The half pixel inset centres the 1 px line on whole pixels, inside the card's edge.
    p.drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);

    const AppGlyph glyph = type_ == AppToastType::success ? AppGlyph::checkCircle
                           : type_ == AppToastType::error ? AppGlyph::errorCircle
                           : type_ == AppToastType::info  ? AppGlyph::infoCircle
                                                          : AppGlyph::warningTriangle;
    paintAppGlyph(p, QRectF(card.left() + 16, card.top() + 12, 18, 18), glyph, accent);

    const int textW = textWidthFor(int(card.width()));
    p.setPen(color(ink));
    p.setFont(kMessageStyle.font());
    // Wrap mode, width and pitch must match messageHeight(), or the lines would not fit the height
    // measured for them.
    QTextLayout layout(message_, p.font());
    QTextOption opt;
    opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(opt);
    const double lineH = 13.5 * 1.35;
    layout.beginLayout();
    double y = card.top() + 12;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(textW);
        // Positions are relative to the point given to draw(): the first line's slot starts at 0,
        // the second's at 18.225. The last term centres the line within its slot.
        line.setPosition(QPointF(0, y - card.top() - 12 + (lineH - line.height()) / 2));
        y += lineH;
    }
    layout.endLayout();
    // The same 44 px from the left that textWidthFor() sets aside.
    layout.draw(&p, QPointF(card.left() + 4 + 12 + 18 + 10, card.top() + 12));
}

} // namespace tallisk
