/*
 * Turns a user's message into one text document in which photo and file references appear as small
 * pictures within the line. pieces() does the splitting on plain data; the constructor walks its
 * list in order and inserts text or a rendered chip at one moving cursor. A tappable photo chip
 * carries an anchor numbered by its place in chipPhotos_, and the anchorClicked handler uses that
 * number to find the photo for the callback.
 */
#include "app/dodedov_chat/render/user_text.h"

#include "app/components/app_colors.h"
#include "app/dodedov_chat/render/ref_chips.h"

#include <QtCore/QHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtGui/QTextImageFormat>

#include <algorithm>

namespace tallisk {

QList<UserText::Piece> UserText::pieces(const QString& text, const QList<ChatImageRef>& photos,
                                        const QList<ChatFileRef>& files)
{
    struct Entry {
        qsizetype start, end;
        Piece piece;
    };
    // Insert replaces, so of two photos with one index the later one is used.
    QHash<qlonglong, ChatImageRef> byIndex;
    for (const ChatImageRef& p : photos)
        byIndex.insert(p.index, p);

    QList<Entry> entries;
    static const QRegularExpression marker(QStringLiteral(R"(\[Image #(\d+)\])"));
    for (auto it = marker.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        bool ok = false;
        // A number too large for 64 bits, such as 99999999999999999999, clears ok, and the marker
        // then stays as written.
        const qlonglong n = m.captured(1).toLongLong(&ok);
        if (ok && byIndex.contains(n))
            entries.append({m.capturedStart(), m.capturedEnd(), byIndex.value(n)});
        else
            entries.append({m.capturedStart(), m.capturedEnd(), m.captured(0)});
    }
    // References are found in order, each after the previous one, so two of one path both land.
    qsizetype cursor = 0;
    for (const ChatFileRef& f : files) {
        if (f.path.isEmpty())
            continue;
        const QString token = f.path + f.lineRangeSuffix();
        const qsizetype at = text.indexOf(token, cursor);
        // A token that isn't found leaves the cursor where it was, so the files after it can still
        // match.
        if (at < 0)
            continue;
        entries.append({at, at + token.size(), f});
        cursor = at + token.size();
    }
    // Markers and files were collected in separate passes; the cutting below needs them by
    // position.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.start < b.start; });

    QList<Piece> out;
    qsizetype at = 0;
    for (const Entry& e : entries) {
        // Adjacent references, as in "[Image #2][Image #1]", leave no gap, so no empty text piece
        // comes between them.
        if (e.start > at)
            out.append(text.mid(at, e.start - at));
        out.append(e.piece);
        at = e.end;
    }
    if (at < text.size())
        out.append(text.mid(at));
    return out;
}

UserText::UserText(const QString& text, const QList<ChatImageRef>& photos, const QList<ChatFileRef>& files,
                   std::function<void(const ChatImageRef&)> onHistoricalPhotoTap, QWidget* parent)
    : ChatTextView(parent), onPhotoTap_(std::move(onHistoricalPhotoTap))
{
    const AppTextStyle style{.size = 13, .weight = 500, .lineHeight = 2.0, .color = AppColors::color(AppColors::ink)};
    QTextCursor cursor(document());
    QTextBlockFormat block;
    block.setLineHeight(200, QTextBlockFormat::ProportionalHeight);
    cursor.setBlockFormat(block);
    const QTextCharFormat plain = charFormatOf(style);
    int chipNumber = 0;
    for (const Piece& piece : pieces(text, photos, files)) {
        if (const auto* s = std::get_if<QString>(&piece)) {
            cursor.insertText(*s, plain);
            continue;
        }
        // A chip is drawn into the line as a picture; its text stays part of the selection.
        std::unique_ptr<RefChip> chip;
        QTextImageFormat image;
        if (const auto* photo = std::get_if<ChatImageRef>(&piece)) {
            chip = std::make_unique<ImageRefChip>(*photo, std::function<void()>{});
            if (onPhotoTap_) {
                image.setAnchor(true);
                // The number is taken before the append below, so it equals the index this photo
                // is about to get; the first one is "chip:0".
                image.setAnchorHref(QStringLiteral("chip:%1").arg(chipPhotos_.size()));
            }
            chipPhotos_.append(*photo);
        } else {
            chip = std::make_unique<FileRefChip>(std::get<ChatFileRef>(piece), std::function<void()>{});
        }
        // The chip is not shown on screen, so no layout sizes it; it has to take its own size
        // before it is grabbed and measured.
        chip->adjustSize();
        // A separate name for each chip keeps one picture resource from replacing another.
        const QString name = QStringLiteral("chip-image:%1").arg(chipNumber++);
        document()->addResource(QTextDocument::ImageResource, QUrl(name), chip->grab().toImage());
        image.setName(name);
        image.setWidth(chip->width());
        image.setHeight(chip->height());
        image.setVerticalAlignment(QTextCharFormat::AlignMiddle);
        cursor.insertImage(image);
    }
    connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
        const QString s = url.toString();
        if (!s.startsWith(QStringLiteral("chip:")) || !onPhotoTap_)
            return;
        const int i = s.mid(5).toInt();
        if (i >= 0 && i < chipPhotos_.size())
            onPhotoTap_(chipPhotos_[i]);
    });
}

} // namespace tallisk
