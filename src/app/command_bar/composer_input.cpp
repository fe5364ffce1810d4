/*
 * Implements the composer's text fields: chips are single private characters in the plain text,
 * shown as labelled boxes, and text from outside goes to callbacks. A chip is known by its kind
 * and its ordinal among characters of that kind, recounted from the text at each use and turned
 * into a label by the callback stored in the highlighter. Image chips get their room and drawing
 * from an inline object handler; the other kinds get room from letter spacing and are painted over
 * the finished text. When chips or their entries change, refreshChips must run so that marks,
 * widths and painting agree again.
 */
#include "app/command_bar/composer_input.h"

#include "app/command_bar/chip_text.h"
#include "app/command_bar/pasted_text.h"
#include "app/components/app_toast.h"
#include "platform/outside_text.h"

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QInputMethodEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QSyntaxHighlighter>
#include <QtGui/QAbstractTextDocumentLayout>
#include <QtGui/QTextBlock>
#include <QtCore/QMimeData>
#include <QtCore/QScopedValueRollback>
#include <QtCore/QTimer>
#include <QtWidgets/QLabel>

#include <array>

namespace tallisk {

namespace {

constexpr qreal kChipHeight = 20;
constexpr qreal kChipPadding = 8;
constexpr qreal kCloseWidth = 14;

const QColor kBody(0x4E, 0x50, 0x67);
const QColor kShell(0x16, 0xA3, 0x4A);
const QColor kMuted(0x94, 0xA3, 0xB8);

QFont chipFont(const QFont& base)
{
    QFont f = base;
    f.setPixelSize(12);
    return f;
}

qreal chipWidth(const QFont& base, const QString& label)
{
    // The close mark's room is part of the width: a label 50 pixels wide gives 50 + 2 * 8 + 14 =
    // 80.
    return QFontMetricsF(chipFont(base)).horizontalAdvance(label) + 2 * kChipPadding + kCloseWidth;
}

// Qt leaves object types from UserObject upwards to applications. The handler registration and
// markImageChips must use the same value, or the layout finds no handler for the chip.
constexpr int kImageChipObjectType = QTextFormat::UserObject + 41;

void paintChip(QPainter& p, const QRectF& r, const QFont& base, const QString& label)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setFont(chipFont(base));
    QPainterPath path;
    // The half-pixel inset keeps the one-pixel outline, which is centred on the path, inside r.
    path.addRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    p.fillPath(path, QColor(0xE5, 0xE5, 0xE5));
    p.setPen(QColor(0xDA, 0xDC, 0xE0));
    p.drawPath(path);
    p.setPen(kBody);
    p.drawText(r.adjusted(kChipPadding, 0, -kCloseWidth, 0), Qt::AlignVCenter | Qt::AlignLeft, label);
    p.setPen(QPen(QColor(0x47, 0x55, 0x69), 1.2));
    // The cross is centred 14 / 2 + 2 = 9 pixels left of the right edge, and its arms reach 3
    // pixels each way.
    const QPointF c(r.right() - kCloseWidth / 2 - 2, r.center().y());
    p.drawLine(c + QPointF(-3, -3), c + QPointF(3, 3));
    p.drawLine(c + QPointF(-3, 3), c + QPointF(3, -3));
    p.restore();
}

} // namespace

// Reserves each chip's width by widening its private character, and colours budget phrases.
class ChipHighlighter : public QSyntaxHighlighter {
public:
    ChipHighlighter(QTextDocument* document, ComposerInput* input) : QSyntaxHighlighter(document), input_(input) {}

    ComposerInput::ChipLabel label;
    QList<std::pair<qsizetype, qsizetype>> budget;

protected:
    void highlightBlock(const QString& text) override
    {
        // Budget ranges count from the start of the document, while text and setFormat count from
        // the start of this block.
        const qsizetype blockStart = currentBlock().position();
        for (const auto& [start, end] : budget) {
            // Clips the range to this block: with a block at 10 that is 8 long, the range 6 to 14
            // becomes 0 to 4. A range wholly outside gives s >= e and is skipped.
            const qsizetype s = std::max<qsizetype>(start - blockStart, 0);
            const qsizetype e = std::min<qsizetype>(end - blockStart, text.size());
            if (s < e) {
                QTextCharFormat green;
                green.setForeground(kShell);
                setFormat(int(s), int(e - s), green);
            }
        }
        if (!label)
            return;
        // Ordinals run through the whole document, so counting starts with the chips of earlier
        // blocks: after one slash chip above, the first one here has ordinal 1. An edit above does
        // not rehighlight this block by itself, which is why refreshChips redoes them all.
        const QString before = document()->toPlainText().left(blockStart);
        // The order image, slash, file must match the kind numbers 0, 1, 2 used as indexes.
        std::array<int, 3> seen{int(before.count(QChar(kImageSentinel))), int(before.count(QChar(kSlashSentinel))),
                                int(before.count(QChar(kFileSentinel)))};
        const QFont font = input_->font();
        for (qsizetype from = 0; const auto hit = nextSentinel(text, from); from = hit->position + 1) {
            const ComposerInput::Chip chip = label(hit->kind, seen[size_t(hit->kind)]++);
            // Image chips get their width from ImageChipObject::intrinsicSize, so letter spacing
            // on top would widen them twice.
            if (hit->kind == 0)
                continue;
            QTextCharFormat f;
            f.setForeground(Qt::transparent);
            const qreal glyph = QFontMetricsF(font).horizontalAdvance(text.at(hit->position));
            f.setFontLetterSpacingType(QFont::AbsoluteSpacing);
            // Letter spacing adds to the glyph's own advance: for a glyph of 10 and a chip of 80
            // it is 74, which makes 84, the chip and 2 pixels on either side. Without an entry the
            // negative spacing shrinks the character to no width.
            f.setFontLetterSpacing(chip.exists ? chipWidth(font, chip.label) - glyph + 4 : -glyph);
            setFormat(int(hit->position), 1, f);
        }
    }

private:
    ComposerInput* input_;
};

ImageChipObject::ImageChipObject(ComposerInput* input) : QObject(input), input_(input) {}

// The layout asks by document position, which imageChipAt turns into an ordinal. The 4 extra
// pixels are the side gaps that drawObject takes off again.
QSizeF ImageChipObject::intrinsicSize(QTextDocument*, int position, const QTextFormat&)
{
    const ComposerInput::Chip chip = input_->imageChipAt(position);
    if (!chip.exists)
        return {0, 0};
    return {chipWidth(input_->font(), chip.label) + 4, kChipHeight};
}

void ImageChipObject::drawObject(QPainter* painter, const QRectF& rect, QTextDocument*, int position, const QTextFormat&)
{
    const ComposerInput::Chip chip = input_->imageChipAt(position);
    if (chip.exists)
        paintChip(*painter, rect.adjusted(2, 0, -2, 0), input_->font(), chip.label);
}

ComposerInput::ComposerInput(QWidget* parent)
    : ComposerTextEdit(parent), highlighter_(new ChipHighlighter(document(), this)), ghost_(plainLabel(viewport()))
{
    // The handler belongs to this document's layout; a field given another document would have to
    // register it again.
    document()->documentLayout()->registerHandler(kImageChipObjectType, new ImageChipObject(this));
    QFont f = font();
    f.setPixelSize(13);
    setFont(f);
    setFrameShape(QFrame::NoFrame);
    // placeGhost measures from contentOffset and adds no margin, so the margin has to stay zero
    // for the ghost to line up with the text.
    document()->setDocumentMargin(0);
    // Tab arrives as a key press, so keyHandler gets to see it.
    setTabChangesFocus(false);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    ghost_->setObjectName(QStringLiteral("shell-ghost"));
    ghost_->setTextFormat(Qt::PlainText); // a command from the history, "<" and all
    ghost_->setFont(f);
    ghost_->setStyleSheet(QStringLiteral("color: #94A3B8; background: transparent;"));
    // The label lies over the viewport; clicks on it have to reach the text field below.
    ghost_->setAttribute(Qt::WA_TransparentForMouseEvents);
    ghost_->hide();
    setShellMode(false);
    connect(this, &QPlainTextEdit::textChanged, this, [this] { placeGhost(); });
}

ComposerInput::~ComposerInput() = default;

// The highlighter holds the only copy that is read: painting, hit testing and image sizes take the
// callback from there. Widths depend on the labels, hence the rehighlight.
void ComposerInput::setChipLabel(ChipLabel label)
{
    highlighter_->label = std::move(label);
    highlighter_->rehighlight();
}

ComposerInput::Chip ComposerInput::imageChipAt(int position) const
{
    if (!highlighter_->label)
        return {};
    const QString text = toPlainText();
    if (position < 0 || position >= text.size() || text.at(position) != QChar(kImageSentinel))
        return {};
    // The ordinal is the number of image characters before the position: with images at 3 and 9,
    // position 9 gives 1.
    return highlighter_->label(0, int(text.left(position).count(QChar(kImageSentinel))));
}

void ComposerInput::markImageChips()
{
    const QString text = toPlainText();
    QTextCharFormat object;
    object.setObjectType(kImageChipObjectType);
    for (qsizetype at = text.indexOf(QChar(kImageSentinel)); at >= 0; at = text.indexOf(QChar(kImageSentinel), at + 1)) {
        QTextCursor c(document());
        c.setPosition(int(at));
        c.setPosition(int(at) + 1, QTextCursor::KeepAnchor);
        // charFormat describes the character before the cursor's position, here the chip itself
        // since the position is at + 1. Without this skip, every refresh would add another format
        // change to the last undo step.
        if (c.charFormat().objectType() == kImageChipObjectType)
            continue;
        // Set before the edit block, because change signals sent while the format is merged must
        // find isMarkingChips true.
        markingChips_ = true;
        // Joined to the edit that typed the chip, so one undo takes both back.
        c.joinPreviousEditBlock();
        c.mergeCharFormat(object);
        c.endEditBlock();
        markingChips_ = false;
    }
}

void ComposerInput::refreshChips()
{
    markImageChips();
    // Plain text needs no chip formats, unless chips were just removed.
    const bool chips = hasSentinel(toPlainText());
    if (chips || hadChips_)
        highlighter_->rehighlight();
    hadChips_ = chips;
    // Slash and file chips are painted outside the document's formats, so a new label needs a
    // repaint of its own.
    viewport()->update();
}

// Each range is a start and an exclusive end in document positions. Equal ranges return early,
// which spares a pass over the whole document.
void ComposerInput::setTokenBudgetRanges(QList<std::pair<qsizetype, qsizetype>> ranges)
{
    if (ranges == highlighter_->budget)
        return;
    highlighter_->budget = std::move(ranges);
    highlighter_->rehighlight();
}

void ComposerInput::setShellMode(bool on)
{
    shellMode_ = on;
    QPalette p = palette();
    p.setColor(QPalette::Text, on ? kShell : kBody);
    p.setColor(QPalette::PlaceholderText, kMuted);
    setPalette(p);
}

void ComposerInput::setPlaceholder(const QString& text)
{
    if (placeholderText() != text)
        setPlaceholderText(text);
}

void ComposerInput::setGhost(const std::optional<QString>& ghost)
{
    ghostText_ = ghost;
    placeGhost();
}

// isVisible is also false while a parent is hidden, so the result is empty whenever the field is
// not on screen.
QString ComposerInput::ghostShown() const
{
    return ghost_->isVisible() ? ghost_->text() : QString();
}

void ComposerInput::placeGhost()
{
    const QString text = toPlainText();
    // The ghost is placed by the width of the whole text as one line, so a text with a line break
    // gets none.
    const bool show = ghostText_ && shellMode_ && !isReadOnly() && !text.contains(QLatin1Char('\n'));
    ghost_->setVisible(show);
    if (!show)
        return;
    ghost_->setText(*ghostText_);
    ghost_->adjustSize();
    // Rounded up so that the ghost does not overlap the last letter: a text 52.3 pixels wide puts
    // it at 53 plus the content offset.
    const qreal x = QFontMetricsF(font()).horizontalAdvance(text);
    ghost_->move(int(std::ceil(x)) + int(contentOffset().x()), int(contentOffset().y()));
}

qsizetype ComposerInput::caret() const
{
    return textCursor().position();
}

void ComposerTextEdit::setTextAndCaret(const QString& text, qsizetype caret)
{
    // setPlainText clears the undo history and the chip marks, so an unchanged text only has its
    // caret moved.
    if (toPlainText() != text)
        setPlainText(text);
    QTextCursor c = textCursor();
    // An out-of-range caret goes to the nearest end: 12 in a text of 5 characters becomes 5, and
    // -1 becomes 0.
    c.setPosition(int(std::clamp<qsizetype>(caret, 0, text.size())));
    setTextCursor(c);
}

QRect ComposerInput::chipRect(int kind, int ordinal) const
{
    const QString text = toPlainText();
    int seen = 0;
    for (qsizetype from = 0; const auto hit = nextSentinel(text, from); from = hit->position + 1) {
        // The counter moves only on hits of the wanted kind, because a different kind ends the
        // test first. For ordinal 1 the first match leaves seen at 1 and the second one is taken.
        if (hit->kind != kind || seen++ != ordinal)
            continue;
        const Chip chip = highlighter_->label ? highlighter_->label(kind, ordinal) : Chip{};
        if (!chip.exists)
            return {};
        QTextCursor c(document());
        c.setPosition(int(hit->position));
        // cursorRect gives viewport coordinates, so the result holds only until the next scroll,
        // edit or resize.
        const QRect caretRect = cursorRect(c);
        const qreal width = chipWidth(font(), chip.label);
        const int mid = caretRect.center().y();
        if (kind == 0)
            return QRect(caretRect.left() + 2, mid - int(kChipHeight / 2), int(width), int(kChipHeight));
        return QRect(caretRect.left() + 2, mid - int(kChipHeight / 2), int(width), int(kChipHeight));
    }
    return {};
}

void ComposerInput::paintEvent(QPaintEvent* event)
{
    QPlainTextEdit::paintEvent(event);
    if (!highlighter_->label)
        return;
    const QString text = toPlainText();
    if (!hasSentinel(text))
        return;
    QPainter p(viewport());
    std::array<int, 3> seen{0, 0, 0};
    for (qsizetype from = 0; const auto hit = nextSentinel(text, from); from = hit->position + 1) {
        // Counted before any skip, so a chip that is not painted still uses up its ordinal.
        const int ordinal = seen[size_t(hit->kind)]++;
        const QRect r = chipRect(hit->kind, ordinal);
        if (r.isEmpty())
            continue;
        // The base class has already drawn these through ImageChipObject.
        if (hit->kind == 0)
            continue;
        paintChip(p, r, font(), highlighter_->label(hit->kind, ordinal).label);
    }
}

void ComposerInput::mousePressEvent(QMouseEvent* event)
{
    const QString text = toPlainText();
    std::array<int, 3> seen{0, 0, 0};
    for (qsizetype from = 0; const auto hit = nextSentinel(text, from); from = hit->position + 1) {
        const int ordinal = seen[size_t(hit->kind)]++;
        const QRect r = chipRect(hit->kind, ordinal);
        // Only the right end closes: with a rect from 2 to 81, presses from x = 81 - 14 - 4 = 63
        // on count. A press on the label goes on to the text field and places the caret.
        if (!r.isEmpty() && event->position().x() >= r.right() - kCloseWidth - 4 && r.contains(event->position().toPoint())) {
            if (onChipClose)
                onChipClose(hit->kind, ordinal);
            event->accept();
            // Leaves at once, since the callback may have changed the text these hits were counted
            // in.
            return;
        }
    }
    QPlainTextEdit::mousePressEvent(event);
}

void ComposerInput::mouseReleaseEvent(QMouseEvent* event)
{
    QPlainTextEdit::mouseReleaseEvent(event);
    // Any left release counts, the end of a drag selection included.
    if (event->button() == Qt::LeftButton && onTap)
        onTap();
}

void ComposerInput::resizeEvent(QResizeEvent* event)
{
    QPlainTextEdit::resizeEvent(event);
    placeGhost();
}

void ComposerInput::keyPressEvent(QKeyEvent* event)
{
    // The handler comes first and can take any key, paste and Enter included.
    if (keyHandler && keyHandler(event)) {
        event->accept();
        return;
    }
    // Consumed even without a receiver, so the base class does not insert the clipboard itself.
    if (event->matches(QKeySequence::Paste)) {
        if (onPaste)
            onPaste();
        event->accept();
        return;
    }
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Shift+Enter falls through to the base class, which breaks the line.
    if (enter && !(event->modifiers() & Qt::ShiftModifier)) {
        if (onSubmit)
            onSubmit();
        event->accept();
        return;
    }
    ComposerTextEdit::keyPressEvent(event);
}

void ComposerInput::insertFromMimeData(const QMimeData* source)
{
    // Pastes from the menu land here too; the composer reads the clipboard itself (copied files
    // and images as well).
    if (source && source == QGuiApplication::clipboard()->mimeData()) {
        if (onPaste)
            onPaste();
        return;
    }
    // A drop or a middle click brings a mime object other than the clipboard's, and so enters as
    // plain text.
    ComposerTextEdit::insertFromMimeData(source);
}

void ComposerTextEdit::insertFromMimeData(const QMimeData* source)
{
    if (!source || !source->hasText())
        return;
    // Outside a drop the text enters at once. The delayed call keeps its own copy of the text, and
    // with this as its context it is dropped if the field is destroyed first.
    if (!dropping_) {
        enter(source->text());
        return;
    }
    // A drop inserts inside the field's own edit block, which a composer that sets its whole
    // text cannot write through: the text enters at the drop point once the drop is over.
    QTimer::singleShot(0, this, [this, text = source->text()] { enter(text); });
}

void ComposerTextEdit::dropEvent(QDropEvent* event)
{
    // The base class calls insertFromMimeData during the drop, and the flag tells it so; the
    // rollback restores the flag on every way out.
    const QScopedValueRollback<bool> dropping(dropping_, true);
    QPlainTextEdit::dropEvent(event);
}

void ComposerTextEdit::inputMethodEvent(QInputMethodEvent* event)
{
    const QString commit = event->commitString();
    // Short commits of plain text stay the input method's, replacement and all.
    if (commit.size() <= kPastedTextInlineLimit && !hasSentinel(commit)) {
        QPlainTextEdit::inputMethodEvent(event);
        return;
    }
    // The copy carries the preedit text and attributes but no commit string, so the base class
    // updates the composition and the commit enters once, through enter.
    QInputMethodEvent composing(event->preeditString(), event->attributes());
    QPlainTextEdit::inputMethodEvent(&composing);
    enter(commit);
}

void ComposerTextEdit::keyPressEvent(QKeyEvent* event)
{
    // A key that types a chip character (a tool typing for the user) enters as text.
    if (hasSentinel(event->text())) {
        enter(event->text());
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

// The three routes exclude each other: onEnteredText takes the text raw and inserts nothing here,
// then admit decides, and only without both is the text normalised. An empty result from admit
// drops the text without falling through.
void ComposerTextEdit::enter(const QString& text)
{
    if (onEnteredText) {
        onEnteredText(text);
        return;
    }
    if (admit) {
        if (const std::optional<QString> admitted = admit(text))
            textCursor().insertText(*admitted);
        return;
    }
    const QString t = normalizePastedText(text);
    // Measured after normalising, so the limit applies to what would be inserted. A longer text is
    // refused whole, not cut.
    if (t.size() > kPastedTextMaxLength) {
        AppToast::error(this, pastedTextTooLongMessage(t.size()));
        return;
    }
    textCursor().insertText(t);
}

} // namespace tallisk
