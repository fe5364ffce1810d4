#pragma once

#include "app/components/app_text_style.h"

#include <QtCore/QSize>

#include <array>

namespace tallisk {

// The styles the Markdown renderer is handed; elements not named keep the renderer's defaults.
struct AppMarkdownStyleSheet {
    AppTextStyle paragraph{}, code{}, link{}, emphasis{}, strong{};
    std::array<AppTextStyle, 6> headings{};
    double blockSpacing = 8;
    AppTextStyle listBullet{};
    double listBulletRightPadding = 4;
    AppTextStyle blockquote{};
    QColor blockquoteRule{};
    double blockquoteRuleWidth = 3, blockquotePaddingLeft = 12;
    QColor codeBlockBackground{};
    double codeBlockRadius = 6, codeBlockPadding = 8;
    QColor horizontalRule{};
    AppTextStyle tableHead{}, tableBody{};
    QColor tableBorder{};
    QSize tableCellPadding{8, 4};
};

class AppMarkdown {
public:
    AppMarkdown() = delete;
    static AppMarkdownStyleSheet compact();
    static AppMarkdownStyleSheet compactMuted();
    static AppMarkdownStyleSheet document();
    // Headings scale with the paragraph size over 13.
    static AppMarkdownStyleSheet sheet(const AppTextStyle& paragraph, AppTextStyle code, double blockSpacing = 8,
                                       bool codeFill = false);
};

} // namespace tallisk
