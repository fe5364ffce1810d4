/*
 * Shows a time as a centred line of muted text. The words are worked out against the clock at
 * construction and again when the language changes, not as time passes. The clock is held by
 * reference, so it must outlive the label.
 */
#include "app/dodedov_chat/render/chat_centered_timestamp_label.h"

#include "app/components/app_colors.h"
#include "app/components/app_text_style.h"
#include "app/dodedov_chat/render/chat_links.h"
#include "utils/i18n/i18n.h"
#include "utils/time.h"

namespace tallisk {

ChatCenteredTimestampLabel::ChatCenteredTimestampLabel(QDateTime time, const Clock& clock, QWidget* parent)
    : QLabel(parent), time_(std::move(time)), clock_(clock)
{
    setTextFormat(Qt::PlainText);
    const AppTextStyle style{.size = 12, .lineHeight = 1.2, .color = AppColors::color(AppColors::muted)};
    setFont(style.font());
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, *style.color);
    setPalette(pal);
    setAlignment(Qt::AlignCenter);
    setContentsMargins(0, 8, 0, 8);
    // The 16 are the top and bottom margins of 8 each.
    setMinimumHeight(style.lineBoxHeight() + 16);
    auto retranslate = [this] { setText(formatMergedTimestamp(time_, clock_.nowUtc())); };
    retranslate();
    watchI18n(this, retranslate);
}

} // namespace tallisk
