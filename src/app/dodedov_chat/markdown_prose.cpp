/*
 * Puts chat text on screen as markdown, with one ChatMarkdownView per widget filling a column that
 * has no spacing. Message text runs through linkifyFilePaths before it reaches the view, and a
 * tapped link comes back through linkTapped to the handlers the widget keeps. TextBlockRow adds
 * vertical margins around a MarkdownProse and leaves text and links to it. The local command card
 * instead pulls its text out of tags, connects no link handler and paints its own background.
 */
#include "app/dodedov_chat/markdown_prose.h"

#include "app/components/app_colors.h"
#include "app/components/app_markdown.h"
#include "app/dodedov_chat/chat_markdown_view.h"
#include "utils/xml.h"

#include <QtCore/QRegularExpression>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

using namespace AppColors;

namespace {

QVBoxLayout* columnOf(QWidget* w, QMargins margins)
{
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(margins);
    layout->setSpacing(0);
    return layout;
}

} // namespace

MarkdownProse::MarkdownProse(const QString& text, ChatLinkHandlers handlers, QWidget* parent)
    : QWidget(parent), view_(new ChatMarkdownView(this)), handlers_(std::move(handlers))
{
    columnOf(this, {})->addWidget(view_);
    setText(text);
    connect(view_, &ChatMarkdownView::linkTapped, this,
            [this](const QString& target) { handleMarkdownLinkTap(handlers_, target); });
}

void MarkdownProse::setText(const QString& text)
{
    view_->setMarkdown(linkifyFilePaths(text), AppMarkdown::compact());
}

TextBlockRow::TextBlockRow(const QString& text, ChatLinkHandlers handlers, QWidget* parent)
    : QWidget(parent), prose_(new MarkdownProse(text, std::move(handlers), this))
{
    columnOf(this, {0, 8, 0, 8})->addWidget(prose_);
}

QString BubbleMarkdown::prepared(const QString& text)
{
    static const QRegularExpression imageMarker(QStringLiteral(R"(\[Image #\d+\])"));
    static const QRegularExpression blanks(QStringLiteral(" {2,}"));
    static const QRegularExpression trailing(QStringLiteral(R"(\s+$)"));
    QString s = text;
    // The order matters: taking a marker out can leave two blanks side by side or one at the end,
    // which the next two steps tidy. "look [Image #2] here" becomes "look  here" and then "look
    // here"; "fix [Image #1]" becomes "fix " and then "fix".
    s.remove(imageMarker);
    s.replace(blanks, QStringLiteral(" "));
    s.remove(trailing);
    return linkifyFilePaths(s);
}

BubbleMarkdown::BubbleMarkdown(const QString& text, ChatLinkHandlers handlers, QWidget* parent)
    : QWidget(parent), view_(new ChatMarkdownView(this)), handlers_(std::move(handlers))
{
    columnOf(this, {})->addWidget(view_);
    view_->setMarkdown(prepared(text), AppMarkdown::compact());
    connect(view_, &ChatMarkdownView::linkTapped, this,
            [this](const QString& target) { handleBubbleLinkTap(handlers_, target); });
}

LocalCommandMarkdownCard::LocalCommandMarkdownCard(const QString& content, QWidget* parent)
    : QWidget(parent), view_(new ChatMarkdownView(this))
{
    // Stripe 3 wide on the left, then the same inner space as a bubble.
    columnOf(this, {3 + 12, 8, 12, 8})->addWidget(view_);
    // Content without the stdout tag gives an empty card. Inside the output a persisted-output
    // part wins and is shown alone; without one the whole output is shown.
    const QString stdout_ = extractTag(content, QStringLiteral("local-command-stdout")).value_or(QString());
    const QString shown = extractTag(stdout_, QStringLiteral("persisted-output")).value_or(stdout_);
    view_->setMarkdown(shown, AppMarkdown::compact());
}

void LocalCommandMarkdownCard::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()), 10, 10);
    p.fillPath(card, color(fill));
    // The clip makes the square stripe follow the rounded left corners; without it the stripe
    // would stick out at the top and bottom.
    p.setClipPath(card);
    p.fillRect(QRectF(0, 0, 3, height()), color(primaryGreen));
}

} // namespace tallisk
