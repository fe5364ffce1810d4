#pragma once

#include "app/components/app_markdown.h"

#include "app/dodedov_chat/render/chat_text_view.h"

namespace tallisk {

// Selectable Markdown in the kit's style sheet, sized to its text. Links are not followed:
// a tap hands the raw target to linkTapped, so each renderer decides what it opens.
class ChatMarkdownView : public ChatTextView {
    Q_OBJECT
public:
    explicit ChatMarkdownView(QWidget* parent = nullptr);
    void setMarkdown(const QString& markdown, const AppMarkdownStyleSheet& sheet);
    const QString& markdown() const { return markdown_; }


Q_SIGNALS:
    void linkTapped(const QString& target);


private:
    QString markdown_;
};

} // namespace tallisk
