#include "source_lines.h"

#include <QtCore/QSet>

#include <gtest/gtest.h>

namespace {

// A construction: "new Name(".
const QRegularExpression& construction()
{
    static const QRegularExpression re(QStringLiteral(R"(\bnew\s+(\w+)\s*\()"));
    return re;
}

// Whether one of the arguments of the call whose "(" ends at from is a window: "window()",
// "x->window()", "window" or "win".
bool hasWindowArgument(const QString& text, qsizetype from)
{
    static const QRegularExpression window(QStringLiteral(R"(^(?:[\w.]+(?:->|\.))?(?:window\s*\(\s*\)|window|win)$)"));
    int depth = 1;
    QString argument;
    for (qsizetype i = from; i < text.size() && depth > 0; ++i) {
        const QChar c = text[i];
        if (c == u'(' || c == u'[' || c == u'{')
            ++depth;
        else if (c == u')' || c == u']' || c == u'}')
            --depth;
        if ((depth == 1 && c == u',') || depth == 0) {
            if (window.match(argument.trimmed()).hasMatch())
                return true;
            argument.clear();
        } else {
            argument += c;
        }
    }
    return false;
}

// A widget moved onto a window: "->setParent(<window>)".
const QRegularExpression& reparentedOverWindow()
{
    static const QRegularExpression re(
        QStringLiteral(R"(->\s*setParent\s*\(\s*(?:[\w.]+(?:->|\.))?(?:window\s*\(\s*\)|window|win)\s*\))"));
    return re;
}

QString withoutComments(const QString& text)
{
    QStringList lines = text.split(u'\n');
    for (QString& line : lines)
        line = line.section(QLatin1String("//"), 0, 0);
    return lines.join(u'\n');
}

} // namespace

// Everything laid over a window's pages is the signed-in account's and must go when its session
// ends. A widget made over a window is attached to the account where it is made or by its
// class's constructor (AppDialogRoute attaches every dialog built on it); the toolkit's own dialogs are windows the
// sign-out finds by itself. A new overlay class that attaches nothing fails here.
TEST(AccountOverlayRules, EveryWidgetMadeOverAWindowIsAttachedToTheAccount)
{
    QHash<QString, QString> texts;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) { texts.insert(rel, withoutComments(text)); });
    ASSERT_TRUE(texts.contains(QStringLiteral("app/components/account_overlays.cpp")));

    // Classes that are dialogs of the toolkit, found by the sign-out without being attached.
    QSet<QString> toolkitDialogs{QStringLiteral("QDialog"), QStringLiteral("QFileDialog"), QStringLiteral("QMessageBox"),
                                 QStringLiteral("QInputDialog")};
    const QRegularExpression dialogClass(QStringLiteral(R"(\bclass\s+(\w+)\s*(?:final\s*)?:\s*public\s+(?:QDialog|QFileDialog|QMessageBox)\b)"));
    for (const QString& text : std::as_const(texts))
        for (auto m = dialogClass.globalMatch(text); m.hasNext();)
            toolkitDialogs.insert(m.next().captured(1));

    // The window's own parts, the same whoever is signed in: its tray, close and state
    // listeners and its title-bar controls.
    const QSet<QString> windowParts{QStringLiteral("DesktopTray"), QStringLiteral("DesktopCloseListener"),
                                    QStringLiteral("WindowListener"), QStringLiteral("AppWindowControls")};

    QStringList unattached;
    int seen = 0;
    for (auto it = texts.cbegin(); it != texts.cend(); ++it) {
        // Helpers of the tests that live beside the screens.
        if (it.key().contains(QLatin1String("test_support")) || it.key().contains(QLatin1String("fixture")))
            continue;
        const QStringList lines = it.value().split(u'\n');
        for (qsizetype i = 0; i < lines.size(); ++i) {
            // A page moved over the window is attached beside the move.
            if (reparentedOverWindow().match(lines[i]).hasMatch()) {
                ++seen;
                const QString near = lines.mid(std::max<qsizetype>(0, i - 5), 11).join(u'\n');
                if (!near.contains(QLatin1String("attachToAccount(")))
                    unattached << QStringLiteral("src/%1:%2 setParent").arg(it.key()).arg(i + 1);
            }
        }
        const QString& text = it.value();
        for (auto m = construction().globalMatch(text); m.hasNext();) {
            const QRegularExpressionMatch made = m.next();
            const QString cls = made.captured(1);
            if (!hasWindowArgument(text, made.capturedEnd()))
                continue;
            ++seen;
            if (toolkitDialogs.contains(cls) || windowParts.contains(cls) || cls.endsWith(QLatin1String("Layout")))
                continue;
            const qsizetype line = text.left(made.capturedStart()).count(u'\n');
            // Attached where it is made, or by its class's constructor.
            bool attaches = lines.mid(std::max<qsizetype>(0, line - 5), 11).join(u'\n').contains(QLatin1String("attachToAccount("));
            const QString head = cls + QStringLiteral("::") + cls + u'(';
            const QString inClass = QStringLiteral("class ") + cls + u' ';
            for (const QString& other : std::as_const(texts)) {
                if (tallisk::test::definitionStartingWith(other, head).contains(QLatin1String("attachToAccount(")))
                    attaches = true;
                // A class defined in one file with its constructor inline.
                if (other.contains(inClass) && tallisk::test::definitionStartingWith(other, inClass).contains(QLatin1String("attachToAccount(")))
                    attaches = true;
            }
            if (!attaches)
                unattached << QStringLiteral("src/%1:%2 %3").arg(it.key()).arg(line + 1).arg(cls);
        }
    }
    // A class that lays itself over the window (its base made on the window of what it is given)
    // attaches itself in its constructor.
    const QRegularExpression overWindow(
        QStringLiteral(R"(\b(\w+)::\1\s*\((?:[^()]|\([^()]*\))*\)\s*:\s*\w+\s*\(\s*\w+\s*(?:->|\.)\s*window\s*\(\s*\)\s*[,)])"));
    for (auto it = texts.cbegin(); it != texts.cend(); ++it) {
        if (it.key().contains(QLatin1String("test_support")) || it.key().contains(QLatin1String("fixture")))
            continue;
        for (auto m = overWindow.globalMatch(it.value()); m.hasNext();) {
            const QRegularExpressionMatch made = m.next();
            ++seen;
            const QString cls = made.captured(1);
            if (!windowParts.contains(cls)
                && !tallisk::test::definitionStartingWith(it.value(), cls + QStringLiteral("::") + cls + u'(').contains(QLatin1String("attachToAccount(")))
                unattached << QStringLiteral("src/%1:%2 %3 (made over the window)").arg(it.key()).arg(it.value().left(made.capturedStart()).count(u'\n') + 1).arg(cls);
        }
    }
    EXPECT_GT(seen, 30) << "the pattern no longer finds the dialogs built over windows";
    EXPECT_TRUE(unattached.isEmpty()) << "attach what a window shows to the account (attachToAccount in its constructor):\n"
                                      << unattached.join(u'\n').toStdString();
}

// Only what is the installation's outlasts an account; the sign-out is the one place that
// dismisses overlays.
TEST(AccountOverlayRules, OnlyTheNamedOverlaysOutlastTheAccountAndOnlyTheSignOutDismisses)
{
    const QStringList keptOnPurpose{
        // Tells why the session ends; closing it quits.
        QStringLiteral("src/app/admission_failure_listener.cpp"),
        // An update download belongs to the installation.
        QStringLiteral("src/app/app_update_dialog.cpp"),
    };
    QStringList kept;
    for (const QString& line : tallisk::test::sourceLinesMatching(QRegularExpression(QStringLiteral(R"(\bkeepAcrossAccounts\s*\()")),
                                                                     [](const QString& rel) { return !rel.startsWith(QLatin1String("app/components/account_overlays")); }))
        kept << line.section(u':', 0, 0);
    kept.removeDuplicates();
    kept.sort();
    EXPECT_EQ(kept, keptOnPurpose);

    QStringList dismissers;
    for (const QString& line : tallisk::test::sourceLinesMatching(QRegularExpression(QStringLiteral(R"(\bdismissAccountOverlays\s*\()")),
                                                                     [](const QString& rel) { return !rel.startsWith(QLatin1String("app/components/account_overlays")); }))
        dismissers << line.section(u':', 0, 0);
    dismissers.removeDuplicates();
    EXPECT_EQ(dismissers, QStringList{QStringLiteral("src/app/auth_scope.cpp")});
}
