#pragma once

#include "app/components/app_text_style.h"
#include "app/dodedov_chat/render/chat_links.h"
#include "app/state/tool_cards/tool_card_result.h"

#include <QtWidgets/QScrollArea>
#include <QtWidgets/QWidget>

#include <optional>

class QLabel;

namespace tallisk {

class TerminalText;

// A box of at most maxHeight that scrolls its content; bordered in a thin grey rounded frame.
class ScrollableResultBody : public QScrollArea {
    Q_OBJECT
public:
    ScrollableResultBody(QWidget* child, int maxHeight, bool bordered, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fitHeight();
    int maxHeight_;
    int frame_;
};

// Selectable, wrapping plain text in a tool card's style.
QLabel* makeToolTextLabel(const QString& text, const AppTextStyle& style, QWidget* parent = nullptr);
// "⎿ " and the summary beside it, wrapping; in red when it reports a failure.
QWidget* makeToolSummaryLine(const QString& summary, bool error);

// One block of tool output in its kind's style, JSON lines indented.
TerminalText* makeSegmentLine(const ToolResultSegment& segment, const std::optional<AppTextStyle>& style = {});

// A diff: one row per line with its gutter, marker and kind's background.
class DiffPreview : public QWidget {
    Q_OBJECT
public:
    DiffPreview(const QList<DiffLine>& lines, int maxHeight, QWidget* parent = nullptr);
    // The three spans of a row as drawn: gutter, marker, text.
    static std::array<QString, 3> rowTexts(const DiffLine& line);
};

// The tool's name and main argument in secondary text, at most two lines.
class ToolCardHeaderRow : public QWidget {
    Q_OBJECT
public:
    ToolCardHeaderRow(const QString& title, const std::optional<QString>& detail, QWidget* parent = nullptr);
    const QString& text() const { return text_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QStringList shownLines(int width) const;
    QString text_;
};

// The result lines of a tool: titles, then body lines under a corner glyph.
class ToolResultLines : public QWidget {
    Q_OBJECT
public:
    ToolResultLines(const QList<ToolResultLine>& lines, const ChatLinkHandlers& handlers, QWidget* parent = nullptr);
};

// The generic result of a tool card: result lines, output segments, or a summary line with a
// diff or the detail under it.
class ToolCardResultRow : public QWidget {
    Q_OBJECT
public:
    ToolCardResultRow(const ToolCardResult& result, const ChatLinkHandlers& handlers, QWidget* parent = nullptr);
};

} // namespace tallisk
