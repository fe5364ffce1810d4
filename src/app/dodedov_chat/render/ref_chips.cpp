/*
 * Draws bordered chips that stand for an image or a file, and floats a preview card over the
 * window while the pointer rests on an image chip. RefChip owns the layout, painting and tap
 * handling, and its subclasses supply the label and its width limit. For a preview, entering the
 * chip starts a timer, the timer places an empty card, and a worker decodes the picture that later
 * fills it. Two hover flags, one for the chip and one for the card, decide whether the card goes
 * when the hide timer fires. A generation number ties each pending show to the hover and reference
 * that started it.
 */
#include "app/dodedov_chat/render/ref_chips.h"
#include "utils/image/image_decode.h"
#include "utils/image/raster_format.h"
#include "platform/outside_text.h"

#include "app/components/app_elided_label.h"
#include "app/components/app_text_style.h"
#include "utils/async/on_worker.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QUrl>
#include <QtGui/QFontMetricsF>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtCore/QBuffer>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>

#include <algorithm>
#include <cmath>

namespace tallisk {

namespace {

constexpr QRgb iconColor = 0xFF475569;
// A local picture beyond this shows as the image icon.
constexpr qint64 kMaxLocalImageBytes = 64 * 1024 * 1024;

// For a 14 by 14 box the inset leaves a square from 2 to 12. The document is a page 7 wide with
// two short lines, the image a frame around a three-point hill.
void paintIcon(QPainter& p, const QRectF& box, RefChip::Icon icon)
{
    p.setPen(QPen(QColor::fromRgba(iconColor), 1.2));
    p.setBrush(Qt::NoBrush);
    const QRectF r = box.adjusted(2, 2, -2, -2);
    if (icon == RefChip::Icon::document) {
        p.drawRoundedRect(r.adjusted(1.5, 0, -1.5, 0), 1.5, 1.5);
        p.drawLine(QPointF(r.left() + 4, r.center().y()), QPointF(r.right() - 4, r.center().y()));
        p.drawLine(QPointF(r.left() + 4, r.center().y() + 3), QPointF(r.right() - 4, r.center().y() + 3));
        return;
    }
    p.drawRoundedRect(r, 1.5, 1.5);
    const QPointF hill[] = {{r.left() + 1, r.bottom() - 1}, {r.left() + 4.5, r.center().y()}, {r.right() - 1, r.bottom() - 1}};
    p.drawPolyline(hill, 3);
}

class IconView : public QWidget {
public:
    IconView(RefChip::Icon icon, QWidget* parent) : QWidget(parent), icon_(icon) { setFixedSize(14, 14); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        paintIcon(p, rect(), icon_);
    }

private:
    RefChip::Icon icon_;
};

// The release event stays accepted here, so it does not travel up to the chip and count as a tap
// on it too.
class CloseButton : public QWidget {
public:
    CloseButton(std::function<void()> onTap, QWidget* parent) : QWidget(parent), onTap_(std::move(onTap))
    {
        setFixedSize(12, 12);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor::fromRgba(iconColor), 1.2));
        const QRectF r = QRectF(rect()).adjusted(3, 3, -3, -3);
        p.drawLine(r.topLeft(), r.bottomRight());
        p.drawLine(r.topRight(), r.bottomLeft());
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        if (e->button() == Qt::LeftButton && onTap_)
            onTap_();
    }

private:
    std::function<void()> onTap_;
};

// A white card above everything, holding the image scaled into its box.
class PreviewCard : public QWidget {
public:
    // The image may be null. The card then paints a grey placeholder with the image icon, which
    // stays if decoding yields nothing.
    PreviewCard(QImage image, QWidget* parent) : QWidget(parent), image_(std::move(image)) {}
    void setImage(QImage image)
    {
        image_ = std::move(image);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath card;
        card.addRoundedRect(QRectF(rect()), 8, 8);
        p.fillPath(card, Qt::white);
        // Clipping to the rounded path keeps the placeholder and the picture from squaring off the
        // corners.
        p.setClipPath(card);
        if (image_.isNull()) {
            p.fillRect(rect(), QColor::fromRgba(0xFFE5E5E5));
            paintIcon(p, QRectF(width() / 2.0 - 7, height() / 2.0 - 7, 14, 14), RefChip::Icon::image);
        } else {
            // The picture is stretched to the whole card, so its proportions hold only because
            // showPreview() shapes the card from the image's size.
            p.drawImage(QRectF(rect()), image_);
        }
    }

private:
    QImage image_;
};

// Decoded at the preview's size, twice over for dense screens. Meant for a worker.
constexpr QSize kPreviewDecodeBox(256, 256);

// A local file comes first, as it can be sharper than the thumbnail. If it does not decode, the
// thumbnail is tried, and a null image means neither worked.
QImage loadImage(const ChatImageRef& ref)
{
    const QUrl url(ref.sourceUrl);
    if (url.isLocalFile()) {
        QImage image = decodeRasterFile(url.toLocalFile(), kMaxLocalImageBytes, ImageBudget{kPreviewDecodeBox});
        if (!image.isNull())
            return image;
    }
    if (ref.thumbnailB64 && !ref.thumbnailB64->isEmpty())
        return decodeRasterBytes(QByteArray::fromBase64(ref.thumbnailB64->toLatin1()), ImageBudget{kPreviewDecodeBox});
    return {};
}

} // namespace

// Without onRemove no close button is made and removeButton() stays null.
RefChip::RefChip(Icon icon, std::function<void()> onTap, std::function<void()> onRemove, QWidget* parent)
    : QWidget(parent), onTap_(std::move(onTap)), label_(new AppElidedLabel(this))
{
    const AppTextStyle style{.size = 12, .weight = 500, .lineHeight = 1.0, .color = QColor::fromRgba(0xFF4E5067)};
    label_->setFont(style.font());
    label_->setTextColor(*style.color);
    // Chips sit at their text's width, cut only past their maximum.
    label_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    // 1 for the outer green border, 1 for the inner one, 5 of inset.
    row->setContentsMargins(7, 3, 7, 3);
    row->setSpacing(3);
    row->addWidget(new IconView(icon, this));
    row->addWidget(label_);
    if (onRemove) {
        // The spacer is 1 - 3 = -2, which offsets the row's spacing of 3 to bring the close button
        // within a pixel of the label.
        row->addSpacing(1 - row->spacing());
        remove_ = new CloseButton(std::move(onRemove), this);
        row->addWidget(remove_);
    }
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
}

// An advance of 61.2 gives 62 + 1 = 63 wide. One of 300 under a limit of 180 gives 180, and the
// label elides the rest.
void RefChip::setLabel(const QString& text, int maxWidth)
{
    label_->setText(text);
    // The chip's own tooltip (the full path) is the one to show.
    label_->setToolTip(QString());
    // Fractional advances round up, so a text that fits is never cut.
    const int natural = int(std::ceil(QFontMetricsF(label_->font()).horizontalAdvance(text))) + 1;
    label_->setFixedWidth(std::min(natural, maxWidth));
    updateGeometry();
}

void RefChip::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half a pixel of inset centres the 1-wide pen on the edge pixels. On the bare rectangle half
    // of the stroke would fall outside the widget.
    const QRectF outer = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(QColor::fromRgba(0xFF22C55E), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(outer, 8, 8);
    p.setPen(QPen(QColor::fromRgba(0xFFD9E7DD), 1));
    p.setBrush(QColor::fromRgba(0xFFFCFEFC));
    p.drawRoundedRect(outer.adjusted(1, 1, -1, -1), 6, 6);
}

// The widget that took the press also gets the release, wherever the pointer is by then. The rect
// check lets the user cancel a tap by dragging off the chip.
void RefChip::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap_)
        onTap_();
}

ImageRefChip::ImageRefChip(ChatImageRef ref, std::function<void()> onTap, std::function<void()> onRemove, QWidget* parent)
    : RefChip(Icon::image, std::move(onTap), std::move(onRemove), parent), ref_(std::move(ref))
{
    setLabel(QStringLiteral("[Image #%1]").arg(ref_.index), QWIDGETSIZE_MAX);
    showTimer_.setSingleShot(true);
    showTimer_.setInterval(600);
    // The 120 ms of grace let the pointer cross the 8-pixel gap between chip and card. The flags
    // are read when the timer fires, so arriving on either one in time keeps the card.
    hideTimer_.setSingleShot(true);
    hideTimer_.setInterval(120);
    connect(&hideTimer_, &QTimer::timeout, this, [this] {
        if (!chipHovered_ && !previewHovered_)
            removePreview();
    });
}

// The card is a child of the window, not of the chip, so it would outlive the chip if it were not
// deleted here.
ImageRefChip::~ImageRefChip()
{
    removePreview();
}

// An equal reference returns early and leaves an open preview alone. A new one closes the card,
// and if the pointer is still on the chip, the full 600 ms wait starts again for the new image.
void ImageRefChip::setRef(ChatImageRef ref)
{
    if (ref == ref_)
        return;
    ref_ = std::move(ref);
    setLabel(QStringLiteral("[Image #%1]").arg(ref_.index), QWIDGETSIZE_MAX);
    removePreview();
    if (chipHovered_) {
        const int generation = ++generation_;
        // The old connection holds an outdated generation. Without this, each restart would add
        // another slot to the timer.
        showTimer_.disconnect();
        connect(&showTimer_, &QTimer::timeout, this, [this, generation] { showPreview(generation); });
        showTimer_.start();
    }
}

// The order is the reverse of loadImage(): showPreview() calls this on the GUI thread, and a
// readable thumbnail spares it the file access.
QSize ImageRefChip::imageSize(const ChatImageRef& ref)
{
    if (ref.thumbnailB64 && !ref.thumbnailB64->isEmpty()) {
        const QSize s = rasterSizeOf(QByteArray::fromBase64(ref.thumbnailB64->toLatin1()));
        if (s.isValid())
            return s;
    }
    const QUrl url(ref.sourceUrl);
    if (url.isLocalFile())
        return rasterSizeOfFile(url.toLocalFile());
    return {};
}

void ImageRefChip::enterEvent(QEnterEvent* event)
{
    RefChip::enterEvent(event);
    chipHovered_ = true;
    // Coming back from the card cancels its pending removal. The show timer still runs, but
    // showPreview() returns at once while a card exists.
    hideTimer_.stop();
    const int generation = ++generation_;
    showTimer_.disconnect();
    connect(&showTimer_, &QTimer::timeout, this, [this, generation] { showPreview(generation); });
    showTimer_.start();
}

void ImageRefChip::leaveEvent(QEvent* event)
{
    RefChip::leaveEvent(event);
    chipHovered_ = false;
    showTimer_.stop();
    // A preview still on its way is dropped.
    ++generation_;
    scheduleHide();
}

void ImageRefChip::scheduleHide()
{
    hideTimer_.start();
}

// Does nothing if a card is already up, the pointer has left, or a later hover or reference has
// raised generation_.
void ImageRefChip::showPreview(int generation)
{
    if (preview_ || !chipHovered_ || generation != generation_)
        return;
    QSize size = imageSize(ref_);
    if (!size.isValid() || size.isEmpty())
        size = QSize(128, 128);
    // The longer side becomes 128, and small images are enlarged: 256 by 64 gives 128 by 32, 16 by
    // 16 gives 128 by 128. The minimum of 1 matters for thin images, as 1000 by 2 would otherwise
    // get a height of 0.
    const double scale = std::min(128.0 / size.width(), 128.0 / size.height());
    const QSize box(std::max(1, int(size.width() * scale)), std::max(1, int(size.height() * scale)));
    // Being a child of the top-level window keeps the card from being clipped by the chip's own
    // parents.
    QWidget* overlay = window();
    const QPoint chipTop = mapTo(overlay, QPoint(0, 0));
    int y = chipTop.y() - 8 - box.height();
    // With no room above, the card goes below: a chip at 30 and a card 32 high give 30 - 8 - 32 =
    // -10.
    if (y < 0)
        y = chipTop.y() + height() + 8;
    int x = chipTop.x() + width() / 2 - box.width() / 2;
    // The inner max keeps the upper bound from dropping below 0, which std::clamp requires. A card
    // larger than the window starts at 0.
    x = std::clamp(x, 0, std::max(0, overlay->width() - box.width()));
    y = std::clamp(y, 0, std::max(0, overlay->height() - box.height()));
    auto* card = new PreviewCard(QImage(), overlay);
    // The worker gets its own copy of the reference, since the chip may change or die meanwhile.
    // With the card as context, the result is set on the card's thread and is dropped if the card
    // is gone.
    QtConcurrent::run(blockingWorkPool(), [ref = ref_] { return loadImage(ref); }).then(card, [card](QImage image) {
        card->setImage(std::move(image));
    });
    card->setGeometry(QRect(QPoint(x, y), box));
    card->setAttribute(Qt::WA_Hover);
    card->installEventFilter(this);
    card->show();
    card->raise();
    preview_ = card;
}

// Only watches the card's hover and passes its events on through the base class.
bool ImageRefChip::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == preview_) {
        if (event->type() == QEvent::Enter) {
            previewHovered_ = true;
            hideTimer_.stop();
        } else if (event->type() == QEvent::Leave) {
            previewHovered_ = false;
            scheduleHide();
        }
    }
    return RefChip::eventFilter(watched, event);
}

void ImageRefChip::removePreview()
{
    // A card deleted under the pointer may never report a leave, and a flag left set would stop
    // the hide timer from removing the next card.
    previewHovered_ = false;
    if (preview_)
        delete preview_.data();
}

// The label shows just the file name and line range, cut at 180, so the tooltip carries the whole
// path.
FileRefChip::FileRefChip(const ChatFileRef& ref, std::function<void()> onTap, std::function<void()> onRemove,
                         QWidget* parent)
    : RefChip(Icon::document, std::move(onTap), std::move(onRemove), parent)
{
    setLabel(ref.fileName() + ref.lineRangeSuffix(), 180);
    setToolTip(plainToolTip(ref.path + ref.lineRangeSuffix()));
    // With -1 Qt derives the display time from the length of the text.
    setToolTipDuration(-1);
}

} // namespace tallisk
