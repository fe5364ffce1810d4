#pragma once

#include "app/components/app_text_style.h"
#include "app/dodedov_chat/render/chat_text_view.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// One styled piece of terminal output; a link run carries the address it opens.
struct TerminalRun {
    QString text;
    AppTextStyle style;
    std::optional<QString> link;
    bool operator==(const TerminalRun&) const = default;
};

// A line rewritten after a carriage return shows its last state over the tail of earlier ones.
QString resolveCarriageReturns(const QString& text);

// The runs of raw terminal text: SGR colours and attributes over the base style, other escape
// sequences dropped, web addresses as link runs. Attributes never carry from one text to the next.
QList<TerminalRun> buildTerminalSpans(const QString& text, const AppTextStyle& base);

// Selectable, wrapping terminal output whose links open in the system browser.
class TerminalText : public ChatTextView {
    Q_OBJECT
public:
    explicit TerminalText(QWidget* parent = nullptr);
    // Rebuilds only when the text or the style differ from what is shown.
    void setContent(const QString& text, const AppTextStyle& style);
    const QList<TerminalRun>& runs() const { return runs_; }

private:
    void rebuild();
    QString text_;
    AppTextStyle style_;
    bool built_ = false;
    QList<TerminalRun> runs_;
};

} // namespace tallisk
