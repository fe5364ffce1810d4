#pragma once

// Feeds each sink of a registry (platform/outside_text's, app/components') the names built to
// mislead, and checks what a user sees of each: markup drawn as typed, no control that reorders
// or hides text on the screen, "&" and "[*]" kept as text, a bounded start of any length, the
// event loop never held.

#include "platform/outside_text.h"
#include "tests/support/event_loop_checker.h"
#include "tests/support/hostile_content.h"

#include <QtGui/QWindow>
#include <QtWidgets/QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace tallisk::test {

// What a user sees of a widget: the text it paints, the tooltip that shows where the pointer
// rests, and the title its window gets.
inline QString seenOn(QWidget* w)
{
    w->resize(900, std::max(200, w->sizeHint().height()));
    w->show();
    QString seen = drawnText(w) + u'|' + shownToolTip(w, w->rect().center());
    if (!w->windowTitle().isEmpty()) {
        (void)w->winId();
        seen += u'|' + w->windowHandle()->title();
    }
    return seen;
}

inline void expectSinksShowPlainCharacters(const std::vector<OutsideTextSink>& sinks, const HostileNames& names)
{
    QStringList shortTexts = names.texts();
    shortTexts << QStringLiteral("Tom & Jerry") << QStringLiteral("draft [*] copy") << QStringLiteral("plain");
    const QStringList huge{QString(10000, u'W'), QString(10000, QChar(0x202E)), QStringLiteral("<b>x</b>\n").repeated(1200),
                           QString(1 << 20, u'x')};
    for (const OutsideTextSink& sink : sinks) {
        SCOPED_TRACE(sink.name);
        EventLoopChecker loop;
        for (const QString& text : shortTexts + HostileNames::disguised() + huge) {
            SCOPED_TRACE(text.left(40).toStdString());
            std::unique_ptr<QWidget> w(sink.show(OutsideText(text)));
            const QString seen = seenOn(w.get());
            // A tooltip wraps where it is too wide: compared without its breaks and spaces.
            const QString shown = QString(seen).remove(u'\n').remove(u' ');
            if (shortTexts.contains(text))
                EXPECT_TRUE(shown.contains(QString(text).remove(u' '))) << seen.toStdString();
            EXPECT_EQ(hiddenCharsIn(seen), QStringList()) << seen.left(200).toStdString();
            EXPECT_LE(seen.size(), 3 * kOutsideTextMaxChars);
        }
        loop.verify(sink.name);
    }
}

} // namespace tallisk::test
