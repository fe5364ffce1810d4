#pragma once

#include "app/dodedov_chat/render/chat_links.h"

#include <QtWidgets/QWidget>

class QVBoxLayout;

namespace tallisk {

class ChatMarkdownView;

// The text split where a blank line outside a code fence ends a block: all but the last part
// are complete and a longer text starting with them keeps them.
QStringList completedMarkdownBlocks(const QString& text);

// Assistant prose: Markdown whose file paths open in the editor and whose web links open in
// the workspace browser.
class MarkdownProse : public QWidget {
    Q_OBJECT
public:
    MarkdownProse(const QString& text, ChatLinkHandlers handlers, QWidget* parent = nullptr);
    // The view of the last block (of the whole text until it has grown).
    ChatMarkdownView* view() const { return view_; }
    // New text, as a streamed answer grows: the blocks it shares with the last text keep their
    // views, so only the growing last block is parsed again.
    void setText(const QString& text);
    int blockViewCount() const { return int(done_.size()) + 1; }

private:
    ChatMarkdownView* newView();
    ChatMarkdownView* view_;
    ChatLinkHandlers handlers_;
    QVBoxLayout* column_;
    QString text_;
    QStringList doneBlocks_;
    QList<ChatMarkdownView*> done_;
};

// One assistant text block of the transcript, full width.
class TextBlockRow : public QWidget {
    Q_OBJECT
public:
    TextBlockRow(const QString& text, ChatLinkHandlers handlers, QWidget* parent = nullptr);
    MarkdownProse* prose() const { return prose_; }
    void setText(const QString& text) { prose_->setText(text); }

private:
    MarkdownProse* prose_;
};

// Markdown inside a bubble: image markers go, runs of blanks fold, paths become links.
class BubbleMarkdown : public QWidget {
    Q_OBJECT
public:
    BubbleMarkdown(const QString& text, ChatLinkHandlers handlers, QWidget* parent = nullptr);
    ChatMarkdownView* view() const { return view_; }
    static QString prepared(const QString& text);

private:
    ChatMarkdownView* view_;
    ChatLinkHandlers handlers_;
};

// The output of a local command: its stdout (or what was persisted of it) as Markdown on a
// grey card with a green stripe.
class LocalCommandMarkdownCard : public QWidget {
    Q_OBJECT
public:
    explicit LocalCommandMarkdownCard(const QString& content, QWidget* parent = nullptr);
    ChatMarkdownView* view() const { return view_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ChatMarkdownView* view_;
};

} // namespace tallisk
