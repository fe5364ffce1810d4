#pragma once

#include <QtWidgets/QWidget>

#include <optional>

class QLabel;
class QScrollArea;

namespace tallisk {

class ChatMarkdownView;

// The model's reasoning of a turn: a "Thinking" header that unfolds into a short scrolling
// Markdown box. Open while it streams; folds by itself once the turn moves on.
class ThinkingBlockRow : public QWidget {
    Q_OBJECT
public:
    ThinkingBlockRow(const QString& text, bool live, bool verbose, QWidget* parent = nullptr);
    // A rebuild with new values; keeps what the user unfolded by hand.
    void setRow(const QString& text, bool live, bool verbose);

    bool expanded() const { return expanded_.value_or(verbose_ || live_); }
    bool arrowShown() const;
    QScrollArea* body() const { return body_; }
    QWidget* header() const { return header_; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    void updateBodyHeight();
    QString text_;
    bool live_ = false, verbose_ = false, hovered_ = false;
    std::optional<bool> expanded_;
    QWidget* header_;
    QWidget* arrow_;
    QScrollArea* body_;
    ChatMarkdownView* markdown_;
};

} // namespace tallisk
