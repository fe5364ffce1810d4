/*
 * Draws the rows of an AppRowListModel as list lines or grid tiles. paint() picks paintLine or
 * paintTile by the shape given at construction, and both read texts, pictures and states through
 * the index's roles, so a repaint shows what the model holds at that moment. Titles and subtitles
 * pass through plainLine, which turns outside text into display text and shortens it. The static
 * rect functions work from a line's rect alone, so drawing and hit testing can share one geometry.
 */
#include "app/components/app_row_card_delegate.h"

#include "app/components/app_colors.h"
#include "app/components/app_row_list_model.h"
#include "platform/outside_text.h"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

namespace tallisk {

using namespace AppColors;

namespace {

constexpr int kLineHeight = 46;

// The picture scaled to cover box, cut to it.
void cover(QPainter& p, const QRectF& box, const QImage& image)
{
    // Expanding scales by the larger of the two ratios, so one side fits and the other overhangs:
    // a 300x100 image in a 146x143 box becomes 429x143, and centring puts 141.5 px beyond the left
    // and right edges, where the clip cuts it.
    const QSizeF scaled = QSizeF(image.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
    const QRectF target(box.center().x() - scaled.width() / 2, box.center().y() - scaled.height() / 2, scaled.width(), scaled.height());
    p.save();
    p.setClipRect(box);
    p.drawImage(target, image);
    p.restore();
}

} // namespace

QFont AppRowCardDelegate::sized(QFont f, int px, bool bold)
{
    f.setPixelSize(px);
    f.setBold(bold);
    return f;
}

// One line of outside text (a page's title and address, a synced row's name) as it is, its
// hidden characters as markers, cut with an ellipsis to the width.
qreal AppRowCardDelegate::plainLine(QPainter& p, const QRectF& box, const QString& text, const QFont& font, const QColor& pen)
{
    p.setFont(font);
    p.setPen(pen);
    const QFontMetrics metrics(font);
    const QString shown = metrics.elidedText(tallisk::displayText(OutsideText(text)), Qt::ElideRight, int(box.width()), Qt::TextSingleLine);
    p.drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
    return box.left() + metrics.horizontalAdvance(shown);
}

AppRowCardDelegate::AppRowCardDelegate(AppRowCardShape shape, QObject* parent) : QStyledItemDelegate(parent), shape_(shape) {}

void AppRowCardDelegate::setEndAction(QString glyph, std::function<bool(const QModelIndex&)> enabled)
{
    // An empty glyph means no button; an empty enabled leaves the button live on every line.
    endGlyph_ = std::move(glyph);
    endEnabled_ = std::move(enabled);
}

QRectF AppRowCardDelegate::endActionRect(const QRect& line)
{
    const QRectF box = QRectF(line).adjusted(0, 1, 0, -1);
    return {box.right() - 6 - 32, box.center().y() - 16, 32, 32};
}

QRectF AppRowCardDelegate::markRect(const QRect& line)
{
    const QRectF box = QRectF(line).adjusted(0, 1, 0, -1);
    return {box.left() + 8, box.center().y() - 9, 18, 18};
}

QRectF AppRowCardDelegate::markHitRect(const QRect& line)
{
    const QRectF box = QRectF(line).adjusted(0, 1, 0, -1);
    // Reaches 46 px in from the left, past the 18 px mark and over the first 12 px of the text,
    // which starts at 34.
    return {box.left(), box.top(), 46, box.height()};
}

QSize AppRowCardDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const
{
    if (shape_ == AppRowCardShape::tile)
        return tile_;
    return {std::max(option.rect.width(), 100), kLineHeight};
}

void AppRowCardDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (shape_ == AppRowCardShape::tile)
        paintTile(*painter, option, index);
    else
        paintLine(*painter, option, index);
    painter->restore();
}

void AppRowCardDelegate::paintLine(QPainter& p, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QRectF box = QRectF(option.rect).adjusted(0, 1, 0, -1);
    if (option.state & (QStyle::State_MouseOver | QStyle::State_Selected)) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xEE, 0xF2, 0xF8));
        p.drawRoundedRect(box, 6, 6);
    }
    // x and right close in from the two ends, and the text gets what is left. On a 300 px line
    // with a mark, a button and a flag, x goes from 8 to 34 and right from 292 to 258 to 232,
    // which leaves 198 px.
    qreal x = box.left() + 8;
    const QString glyph = index.data(AppRowListModel::glyphRole).toString();
    if (mark_ || !glyph.isEmpty()) {
        const QRectF mark = markRect(option.rect);
        if (mark_)
            mark_(p, mark, index);
        else
            plainLine(p, mark, glyph, sized(option.font, 15, false), color(slate));
        x += 26;
    }
    qreal right = box.right() - 8;
    if (!endGlyph_.isEmpty()) {
        const QRectF button = endActionRect(option.rect);
        // Calling an empty std::function throws, so a missing check is tested first and counts as
        // enabled.
        const bool enabled = !endEnabled_ || endEnabled_(index);
        // The opacity would otherwise carry over to the flag and the texts painted after it.
        p.save();
        p.setOpacity(enabled ? 1.0 : 0.35);
        p.setFont(sized(option.font, 16, false));
        p.setPen(enabled ? color(danger) : color(muted));
        p.drawText(button, Qt::AlignCenter | Qt::TextSingleLine, endGlyph_);
        p.restore();
        right = button.left() - 4;
    }
    if (flag_ && index.data(AppRowListModel::flagRole).toBool()) {
        flag_(p, QRectF(right - 18, box.center().y() - 9, 18, 18), index);
        right -= 26;
    }
    const QRectF text(x, box.top(), right - x, box.height());
    const QString subtitle = index.data(AppRowListModel::subtitleRole).toString();
    const QString title = index.data(AppRowListModel::titleRole).toString();
    if (subtitle.isEmpty()) {
        plainLine(p, text, title, sized(option.font, 13, false), color(ink));
        return;
    }
    // Measured from the top of a 46 px line, the title takes y 5 to 24 and the subtitle 23 to 41.
    plainLine(p, QRectF(text.left(), text.top() + 4, text.width(), text.height() / 2 - 3), title, sized(option.font, 13, false), color(ink));
    plainLine(p, QRectF(text.left(), text.center().y(), text.width(), text.height() / 2 - 4), subtitle, sized(option.font, 11, false), color(muted));
}

void AppRowCardDelegate::paintTile(QPainter& p, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QRectF box = QRectF(option.rect).adjusted(6, 6, -6, -6);
    const bool target = index.data(AppRowListModel::targetRole).toBool();
    QPainterPath shape;
    shape.addRoundedRect(box, 12, 12);
    p.setPen(QPen(target ? QColor(0x22, 0xC5, 0x5E) : QColor(0xE5, 0xE7, 0xEB), target ? 1.5 : 1));
    p.setBrush(target ? QColor(0xF0, 0xFD, 0xF4) : QColor(Qt::white));
    p.drawPath(shape);
    const qreal textHeight = 48;
    // The default 160x205 tile gives a 148x193 card and a 146x143 picture, inset by 1 px so the
    // border stays visible; the 48 px below hold the two texts.
    const QRectF picture(box.left() + 1, box.top() + 1, box.width() - 2, box.height() - textHeight - 2);
    // Reading imageRole is also what makes the model start loading the picture. Until it lands, or
    // if the result is null, the glyph stands in on a plain ground.
    const QImage image = index.data(AppRowListModel::imageRole).value<QImage>();
    p.save();
    QPainterPath top;
    top.addRoundedRect(picture, 11, 11);
    p.setClipPath(top);
    if (!image.isNull()) {
        cover(p, picture, image);
    } else {
        p.fillRect(picture, QColor(0xF1, 0xF5, 0xF9));
        const QString glyph = index.data(AppRowListModel::glyphRole).toString();
        if (!glyph.isEmpty()) {
            p.setFont(sized(option.font, 40, false));
            p.setPen(color(slate));
            p.drawText(picture, Qt::AlignCenter | Qt::TextSingleLine, glyph);
        }
    }
    p.restore();
    // The title ends 20 px short of the card's right edge and the dot starts 17 px from it, so a
    // long title is cut before the dot.
    const QRectF titleBox(box.left() + 10, picture.bottom() + 6, box.width() - 30, 18);
    plainLine(p, titleBox, index.data(AppRowListModel::titleRole).toString(), sized(option.font, 14, true), QColor(0x0F, 0x17, 0x2A));
    p.setPen(Qt::NoPen);
    p.setBrush(index.data(AppRowListModel::accentRole).toBool() ? QColor(0x22, 0xC5, 0x5E) : QColor(0xDA, 0xDC, 0xE0));
    p.drawEllipse(QRectF(box.right() - 17, titleBox.center().y() - 3.5, 7, 7));
    plainLine(p, QRectF(box.left() + 10, titleBox.bottom() + 2, box.width() - 20, 16), index.data(AppRowListModel::subtitleRole).toString(),
              sized(option.font, 12, false), QColor(0x64, 0x74, 0x8B));
    // Painted last, so the translucent wash covers the picture and the texts. On a row both target
    // and busy, the target's green wins.
    if (target || index.data(AppRowListModel::busyRole).toBool()) {
        p.setPen(Qt::NoPen);
        p.setBrush(target ? QColor(34, 197, 94, 46) : QColor(0, 0, 0, 46));
        p.drawPath(shape);
    }
}

} // namespace tallisk
