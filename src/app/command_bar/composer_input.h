#pragma once

#include <QtGui/QTextObjectInterface>
#include <QtWidgets/QPlainTextEdit>

#include <functional>
#include <optional>

class QLabel;

namespace tallisk {

class ChipHighlighter;
class ComposerInput;

// Image chips sit on U+FFFC, which the text layout treats as an inline object: this handler
// gives it the chip's size and draws it.
class ImageChipObject : public QObject, public QTextObjectInterface {
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)
public:
    explicit ImageChipObject(ComposerInput* input);
    QSizeF intrinsicSize(QTextDocument* document, int position, const QTextFormat& format) override;
    void drawObject(QPainter* painter, const QRectF& rect, QTextDocument* document, int position, const QTextFormat& format) override;

private:
    ComposerInput* input_;
};

// A text field of the composer. Every text that enters it from outside (a drop, a middle
// click, a paste, an input method's commit, a key carrying a chip character) goes to
// onEnteredText; without a receiver it is inserted normalised, chip characters out. The whole
// text is put in only through setTextAndCaret.
class ComposerTextEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    using QPlainTextEdit::QPlainTextEdit;

    std::function<void(const QString&)> onEnteredText;
    // Without onEnteredText: what entered text becomes at the caret (none refuses it); without
    // either, the text is only normalised and capped.
    std::function<std::optional<QString>(const QString&)> admit;

    void setTextAndCaret(const QString& text, qsizetype caret);

protected:
    void insertFromMimeData(const QMimeData* source) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void enter(const QString& text);
    bool dropping_ = false;
};

// The composer's text field: chips drawn over their private characters, token-budget phrases
// in green, Enter submits, every paste goes to the composer, a ghost completion after the text.
class ComposerInput : public ComposerTextEdit {
    Q_OBJECT
public:
    struct Chip {
        QString label;
        bool exists = false; // a chip without an entry draws as nothing
    };
    // kind 0 image, 1 slash command, 2 file; ordinal among chips of that kind.
    using ChipLabel = std::function<Chip(int kind, int ordinal)>;

    explicit ComposerInput(QWidget* parent = nullptr);
    ~ComposerInput() override;

    std::function<bool(QKeyEvent*)> keyHandler;
    std::function<void()> onSubmit;
    std::function<void()> onPaste;
    std::function<void(int kind, int ordinal)> onChipClose;
    // A click in the field, after the field placed its caret.
    std::function<void()> onTap;

    void setChipLabel(ChipLabel label);
    void setShellMode(bool on);
    void setGhost(const std::optional<QString>& ghost);
    QString ghostShown() const;
    void setPlaceholder(const QString& text);
    void setTokenBudgetRanges(QList<std::pair<qsizetype, qsizetype>> ranges);
    // Where chip k of a kind sits, in viewport coordinates; empty when there is no such chip.
    QRect chipRect(int kind, int ordinal) const;
    qsizetype caret() const;
    void refreshChips();
    // True while the field marks its image chips, a change of formats and not of text.
    bool isMarkingChips() const { return markingChips_; }
    Chip imageChipAt(int position) const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeGhost();

    ChipHighlighter* highlighter_;
    ChipLabel chipLabel_;
    QLabel* ghost_;
    std::optional<QString> ghostText_;
    bool shellMode_ = false;
    bool hadChips_ = false;
    bool markingChips_ = false;
    void markImageChips();
};

} // namespace tallisk
