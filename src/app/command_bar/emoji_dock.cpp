/*
 * Supplies the fixed emoji list, the memory of recent picks, the insertion of text at the caret
 * and the panel that shows it all. The panel gets its recent row and its tab at construction and
 * does not change them afterwards: a click on a cell or a tab only emits a signal. Recording the
 * pick and editing the text are separate steps, done through RecentEmoji and insertComposerText,
 * neither of which the panel calls.
 */
#include "app/command_bar/emoji_dock.h"

#include "platform/outside_text.h"
#include "utils/i18n/i18n.h"

#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

const QStringList& defaultEmoji()
{
    // Built on the first call and then shared, so the returned reference stays valid until the
    // program exits.
    static const QStringList list = [] {
        // Each entry is a zero-terminated string, not one character. An emoji outside the basic
        // plane takes two UTF-16 units, and joined ones take more: the face in clouds, with its
        // joiner and variation selector, is 2 + 1 + 2 + 1 = 6 units.
        static const char16_t* const items[] = {
    u"\U0001F600",
    u"\U0001F601",
    u"\U0001F602",
    u"\U0001F923",
    u"\U0001F603",
    u"\U0001F604",
    u"\U0001F605",
    u"\U0001F606",
    u"\U0001F609",
    u"\U0001F60A",
    u"\U0001F60B",
    u"\U0001F60E",
    u"\U0001F60D",
    u"\U0001F618",
    u"\U0001F970",
    u"\U0001F617",
    u"\U0001F619",
    u"\U0001F61A",
    u"\U0001F642",
    u"\U0001F917",
    u"\U0001F929",
    u"\U0001F914",
    u"\U0001F928",
    u"\U0001F610",
    u"\U0001F611",
    u"\U0001F636",
    u"\U0001F644",
    u"\U0001F60F",
    u"\U0001F623",
    u"\U0001F625",
    u"\U0001F62E",
    u"\U0001F910",
    u"\U0001F62F",
    u"\U0001F62A",
    u"\U0001F62B",
    u"\U0001F971",
    u"\U0001F634",
    u"\U0001F60C",
    u"\U0001F61B",
    u"\U0001F61C",
    u"\U0001F61D",
    u"\U0001F924",
    u"\U0001F612",
    u"\U0001F613",
    u"\U0001F614",
    u"\U0001F615",
    u"\U0001F643",
    u"\U0001FAE0",
    u"\U0001FAE1",
    u"\U0001FAE2",
    u"\U0001FAE3",
    u"\U0001F92D",
    u"\U0001F92B",
    u"\U0001F925",
    u"\U0001F636\U0000200D\U0001F32B\U0000FE0F",
    u"\U0001F62E\U0000200D\U0001F4A8",
    u"\U0001F635",
    u"\U0001F635\U0000200D\U0001F4AB",
    u"\U0001F92F",
    u"\U0001F920",
    u"\U0001F973",
    u"\U0001F97A",
    u"\U0001F633",
    u"\U0001F979",
    u"\U0001F620",
    u"\U0001F621",
    u"\U0001F92C",
    u"\U0001F637",
    u"\U0001F912",
    u"\U0001F915",
    u"\U0001F922",
    u"\U0001F92E",
    u"\U0001F927",
    u"\U0001F976",
    u"\U0001F975",
    u"\U0001F607",
    u"\U0001F913",
    u"\U0001F9D0",
    u"\U0001F608",
    u"\U0001F47F"
        };
        QStringList out;
        for (const char16_t* e : items)
            out << QString::fromUtf16(e);
        return out;
    }();
    return list;
}

void RecentEmoji::pick(const QString& emoji)
{
    // Removing the emoji first moves a repeated pick to the front instead of listing it twice.
    recent_.removeAll(emoji);
    recent_.prepend(emoji);
    // The 25th different emoji pushes out the one picked longest ago.
    while (recent_.size() > kLimit)
        recent_.removeLast();
}

QStringList RecentEmoji::topSeven() const
{
    // With two recent emoji, five defaults follow; with none, the first seven defaults are
    // returned. Seven or more recents end the loop at once, and the final cut drops those beyond
    // the seventh.
    QStringList all = recent_;
    for (const QString& e : defaultEmoji()) {
        if (all.size() >= 7)
            break;
        if (!recent_.contains(e))
            all << e;
    }
    return all.mid(0, 7);
}

ComposerValue insertComposerText(const ComposerValue& value, const QString& text)
{
    const int length = static_cast<int>(value.text.size());
    // A negative end means there is no usable selection, and the text goes to the end.
    const bool valid = value.selectionStart >= 0 && value.selectionEnd >= 0;
    // A selection made backwards has its end before its start, so the two are ordered first and
    // then held within the text. For "hello" selected from 4 to 1, inserting "X" gives start 1 and
    // end 4, the result "hXo" and a caret at 2.
    const int start = valid ? std::clamp(std::min(value.selectionStart, value.selectionEnd), 0, length) : length;
    const int end = valid ? std::clamp(std::max(value.selectionStart, value.selectionEnd), start, length) : length;
    ComposerValue out;
    out.text = value.text.left(start) + text + value.text.mid(end);
    out.selectionStart = out.selectionEnd = start + static_cast<int>(text.size());
    return out;
}

namespace {
// A cell's size is fixed; measuring its glyph would decode the colour emoji's bitmap only to
// learn what the layout already knows.
class EmojiCell : public QToolButton {
public:
    using QToolButton::QToolButton;
    QSize sizeHint() const override { return {36, 36}; }
    QSize minimumSizeHint() const override { return {36, 36}; }
};

QToolButton* emojiCell(const QString& emoji, QWidget* parent)
{
    auto* cell = new EmojiCell(parent);
    cell->setText(emoji);
    cell->setAutoRaise(true);
    cell->setFixedSize(36, 36);
    QFont f = cell->font();
    f.setPixelSize(26);
    cell->setFont(f);
    return cell;
}
} // namespace

EmojiDockPanel::EmojiDockPanel(QStringList recentTopSeven, bool stickersEnabled, int tab, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("emoji-panel"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* tabs = new QHBoxLayout;
    // This lambda may capture by reference because it is called only inside the constructor. The
    // click handler outlives the constructor, so it copies what it needs.
    auto addTab = [&](const QString& name, const QString& glyph, int index) {
        auto* b = new QToolButton(this);
        b->setObjectName(name);
        b->setText(glyph);
        b->setCheckable(true);
        b->setChecked(tab == index);
        b->setFixedSize(44, 44);
        connect(b, &QToolButton::clicked, this, [this, index, stickersEnabled] {
            // Without stickers there is no other tab to go to, so a click on the emoji tab emits
            // nothing.
            if (stickersEnabled)
                Q_EMIT tabChanged(index);
        });
        tabs->addWidget(b);
    };
    addTab(QStringLiteral("emoji-tab"), QStringLiteral("☺"), 0);
    if (stickersEnabled)
        addTab(QStringLiteral("stickers-tab"), QStringLiteral("♡"), 1);
    tabs->addStretch();
    layout->addLayout(tabs);
    // On the stickers tab the panel consists of the tab row alone.
    if (stickersEnabled && tab == 1)
        return;

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    auto* body = new QWidget(scroll);
    auto* column = new QVBoxLayout(body);
    auto grid = [&](const QStringList& emoji, const QString& name) {
        auto* box = new QWidget(body);
        box->setObjectName(name);
        auto* g = new QGridLayout(box);
        g->setSpacing(0);
        for (int i = 0; i < emoji.size(); ++i) {
            auto* cell = emojiCell(emoji[i], box);
            // The emoji is copied into the handler, since the list and the loop index are gone by
            // the time of a click.
            connect(cell, &QToolButton::clicked, this, [this, e = emoji[i]] { Q_EMIT emojiPicked(e); });
            // Cells fill rows of eight from the left: index 10 lands in row 1, column 2, and the
            // 80 defaults make ten rows.
            g->addWidget(cell, i / 8, i % 8);
        }
        column->addWidget(box);
    };
    column->addWidget(plainLabel(I(QStringLiteral("Recently used")), body));
    grid(recentTopSeven, QStringLiteral("emoji-recent"));
    column->addWidget(plainLabel(I(QStringLiteral("All emoji")), body));
    grid(defaultEmoji(), QStringLiteral("emoji-all"));
    // Takes up spare height, so the grids stay at the top instead of spreading out.
    column->addStretch();
    scroll->setWidget(body);
    layout->addWidget(scroll, 1);
}

} // namespace tallisk
