#pragma once

#include "app/command_bar/composer_dictation.h"

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtWidgets/QWidget>

namespace tallisk {

// The 80 emoji of the dock, in their order.
const QStringList& defaultEmoji();

// Emoji picked in one composer, most recent first; kept in memory only.
class RecentEmoji {
public:
    static constexpr int kLimit = 24;
    void pick(const QString& emoji);
    const QStringList& list() const { return recent_; }
    // The recent ones, then the defaults not among them: the first seven.
    QStringList topSeven() const;

private:
    QStringList recent_;
};

// Replaces a valid selection by text, or appends it; the caret ends right after the text.
ComposerValue insertComposerText(const ComposerValue& value, const QString& text);

// The emoji tab of the emoji dock: the recent row and the grid of all emoji.
class EmojiDockPanel : public QWidget {
    Q_OBJECT
public:
    EmojiDockPanel(QStringList recentTopSeven, bool stickersEnabled, int tab, QWidget* parent = nullptr);

Q_SIGNALS:
    void emojiPicked(const QString& emoji);
    void tabChanged(int tab);
};

} // namespace tallisk
