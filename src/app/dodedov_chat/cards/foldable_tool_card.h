#pragma once

#include "app/dodedov_chat/cards/card_glyph_button.h"
#include "app/dodedov_chat/render/chat_links.h"
#include "app/dodedov_chat/cards/tool_card_resolver.h"
#include "types/content_block.h"

#include <QtWidgets/QWidget>

#include <optional>

class QVBoxLayout;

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

// A tool card whose header carries a spinner while the call runs and, when there is something
// to fold, a chevron shown under the pointer or while unfolded. Taps stop at the card, so they
// never reach the row beneath.
class FoldingToolCard : public QWidget {
    Q_OBJECT
public:
    bool expanded() const { return expanded_; }
    bool hovered() const { return hovered_; }
    QWidget* header() const { return header_; }
    // None when the card has nothing to fold.
    QWidget* chevron() const { return chevron_; }
    void toggle();

protected:
    FoldingToolCard(bool initiallyExpanded, QWidget* parent);
    QVBoxLayout* column() const { return column_; }
    void buildHeader(QWidget* text, bool running, bool foldable);
    // What the chevron shows and hides.
    void setFoldedPart(QWidget* part);
    void refresh();
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool expanded_;
    bool hovered_ = false;
    QVBoxLayout* column_;
    QWidget* header_ = nullptr;
    CardMarkView* chevron_ = nullptr;
    QWidget* folded_ = nullptr;
};

// The card of every tool without one of its own: the summary, and a detail that folds.
class FoldableToolCard : public FoldingToolCard {
    Q_OBJECT
public:
    FoldableToolCard(ToolUseBlock block, ToolCardHeader header, std::optional<ToolCardResult> result,
                     bool initiallyExpanded, ChatLinkHandlers handlers, QWidget* parent = nullptr);
};

} // namespace tallisk
