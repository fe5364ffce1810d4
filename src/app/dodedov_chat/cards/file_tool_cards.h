#pragma once

#include "app/dodedov_chat/render/chat_links.h"
#include "app/dodedov_chat/cards/foldable_tool_card.h"
#include "app/dodedov_chat/cards/tool_card_resolver.h"
#include "types/content_block.h"

#include <QtWidgets/QWidget>

#include <optional>

class QVBoxLayout;

namespace tallisk {

class CardMarkView;

// A "Write" or "Edit" call: the file, the kind and size of the change, and a body that folds
// out into the diff, the content of a rejected write, or the error.
class WriteToolCardView : public QWidget {
    Q_OBJECT
public:
    WriteToolCardView(const ToolUseBlock& block, const QString& headerDetail, std::optional<ToolCardResult> result,
                      bool initiallyExpanded, ChatLinkHandlers links, QWidget* parent = nullptr);
    bool expanded() const { return expanded_; }
    QWidget* header() const { return header_; }
    QWidget* chevron() const;
    QWidget* body() const { return body_; }
    // Every preview of the body is this high at most.
    static int bodyHeight(const ToolCardResult& result) { return result.maxBodyHeight ? 250 : 150; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();
    void showRejection(std::optional<RejectionDiff> diff);
    bool expanded_;
    bool hovered_ = false;
    bool failed_ = false;
    std::optional<ToolCardResult> result_;
    QWidget* header_;
    CardMarkView* chevron_;
    QWidget* body_;
    QVBoxLayout* rejectionSlot_ = nullptr;
};

// A "Read" call: "Read (" the file, the lines or pages read, and the result line; the content
// read is never shown.
class ReadToolCardView : public QWidget {
    Q_OBJECT
public:
    ReadToolCardView(const ToolUseBlock& block, const QString& headerDetail, const std::optional<ToolCardResult>& result,
                     ChatLinkHandlers links, QWidget* parent = nullptr);
    // "· pages 2-4", "L5-14", "L7-", or none.
    static std::optional<QString> headerSuffix(const Json& arguments);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};

// A "Grep" or "Glob" call: the summary, folding out into the files found or the tool's text.
class SearchToolCardView : public FoldingToolCard {
    Q_OBJECT
public:
    SearchToolCardView(const ToolUseBlock& block, const ToolCardHeader& header, const std::optional<ToolCardResult>& result,
                       bool initiallyExpanded, ChatLinkHandlers links, QWidget* parent = nullptr);
};

} // namespace tallisk
