/*
 * Derives whole Markdown style sheets from one paragraph style and one code style. The presets
 * choose only those two, the block spacing and the code fill, and sheet works out the rest.
 * Emphasis, strong, list and table text build on the paragraph, while headings, links and quotes
 * set their own colours and so keep them in the muted preset.
 */
#include "app/components/app_markdown.h"

#include "app/components/app_colors.h"

namespace tallisk {

using namespace AppColors;

AppMarkdownStyleSheet AppMarkdown::sheet(const AppTextStyle& paragraph, AppTextStyle code, double blockSpacing,
                                         bool codeFill)
{
    const double size = paragraph.sizeOr(13);
    const double scale = size / 13.0;
    // Must come before code is copied into the sheet. The code style is filled only on request;
    // codeBlockBackground is filled either way.
    if (codeFill)
        code.background = color(fill);

    AppMarkdownStyleSheet s;
    s.paragraph = paragraph;
    s.code = code;
    s.link = {.size = size, .color = color(deepGreen), .underline = true};
    s.emphasis = paragraph.merged({.italic = true});
    s.strong = paragraph.merged({.weight = 600});
    const double sizes[6] = {20, 17, 15, 14, 13, 13};
    const int weights[6] = {700, 700, 700, 600, 600, 600};
    // Example: document() has size 15, so the first heading gets 20 * 15 / 13, about 23.1.
    for (int i = 0; i < 6; ++i)
        s.headings[i] = {.size = sizes[i] * scale, .weight = weights[i], .lineHeight = 1.3, .color = color(ink)};
    s.blockSpacing = blockSpacing;
    s.listBullet = paragraph;
    s.blockquote = paragraph.withColor(color(slate));
    s.blockquoteRule = color(hairline);
    s.codeBlockBackground = color(fill);
    s.horizontalRule = color(hairline);
    s.tableHead = paragraph.merged({.weight = 600});
    s.tableBody = paragraph;
    s.tableBorder = color(hairline);
    return s;
}

namespace {

AppTextStyle codeStyle(double size = 11)
{
    return {.family = QStringLiteral("monospace"), .size = size, .lineHeight = 1.5, .color = color(slate)};
}

} // namespace

AppMarkdownStyleSheet AppMarkdown::compact()
{
    return sheet({.size = 13, .lineHeight = 2.0, .color = color(ink)}, codeStyle(), 8, true);
}

AppMarkdownStyleSheet AppMarkdown::compactMuted()
{
    return sheet({.size = 13, .lineHeight = 2.0, .color = color(muted)}, codeStyle(), 0, false);
}

AppMarkdownStyleSheet AppMarkdown::document()
{
    return sheet({.size = 15, .lineHeight = 1.6, .color = color(ink)}, codeStyle(12), 8, true);
}

} // namespace tallisk
