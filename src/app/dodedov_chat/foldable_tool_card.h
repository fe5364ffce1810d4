#pragma once

#include "app/dodedov_chat/card_glyph_button.h"
#include "app/dodedov_chat/chat_links.h"
#include "app/dodedov_chat/tool_card_resolver.h"
#include "types/content_block.h"

#include <QtWidgets/QWidget>

#include <optional>

namespace tallisk {


// The header of a browser tool card: the page title as a link to the call's browser tab when
// the call names a page, else the header text.
class BrowserPageHeader : public QWidget {
    Q_OBJECT
public:
    BrowserPageHeader(const ToolCardHeader& header, const ToolUseBlock& block, ChatLinkHandlers handlers,
                      QWidget* parent = nullptr);
    static bool isPageTool(const QString& toolName);
    // Whether the detail shows as a link to the tab.
    bool linked() const { return link_ != nullptr; }
    QWidget* link() const { return link_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ToolUseBlock block_;
    ChatLinkHandlers handlers_;
    QWidget* link_ = nullptr;
};

// The card of every tool without one of its own: header with a spinner while it runs, then the
// summary and a detail that folds under a chevron.
class FoldableToolCard : public QWidget {
    Q_OBJECT
public:
    FoldableToolCard(ToolUseBlock block, ToolCardHeader header, std::optional<ToolCardResult> result,
                     bool initiallyExpanded, ChatLinkHandlers handlers, QWidget* parent = nullptr);

    bool expanded() const { return expanded_; }
    bool hovered() const { return hovered_; }
    QWidget* header() const { return header_; }
    // None when the card has nothing to fold.
    QWidget* chevron() const { return chevron_; }
    void toggle();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void refresh();
    ToolUseBlock block_;
    std::optional<ToolCardResult> result_;
    bool expanded_;
    bool hovered_ = false;
    QWidget* header_;
    CardMarkView* chevron_ = nullptr;
    QWidget* detailBox_ = nullptr;
};

} // namespace tallisk
