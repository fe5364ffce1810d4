#include "source_lines.h"

#include <gtest/gtest.h>

#include <QtCore/QSet>

// What is typed into a dialog is the account's: when its session ends under the dialog the text
// goes to the account's drafts and comes back when it opens the dialog again. A file that builds a
// dialog (or another overlay dismissed with the account) holding an editable text field registers
// it with keepTypedText under a TypedTextKind (or names each field that must never be written
// down with neverKeepTypedText); without it that text is lost at a sign-out or an expiry.
TEST(DialogTextRules, EveryDialogWithATextFieldKeepsWhatWasTyped)
{
    const QRegularExpression overlay(
        QStringLiteral(R"(new\s+AppDialogRoute\s*\(|new\s+QDialog\s*\(|:\s*public\s+QDialog\b|new\s+PestSheet\s*\(|\battachToAccount\s*\()"));
    const QRegularExpression field(QStringLiteral(R"((?:(\w+)(?:\[\w+\])?\s*=\s*)?new\s+(?:AppTextField|QLineEdit|QPlainTextEdit|QTextEdit)\s*[({;])"));
    // Files whose text fields are on a page, not in the overlay they also open.
    const QStringList onAPage = {
        QStringLiteral("plugins/orchard/plant_library/presentation/protocol_bundle_editor_page.cpp"), // the sheet is its emoji picker
    };
    QStringList missing;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        if (onAPage.contains(rel))
            return;
        if (rel.startsWith(QLatin1String("app/components/account_overlays.")) || rel.startsWith(QLatin1String("app/components/app_text_field."))
            || rel.startsWith(QLatin1String("app/components/app_dialog_shell.")))
            return;
        if (!overlay.match(text).hasMatch())
            return;
        QStringList editable;
        for (auto it = field.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            const QString var = m.captured(1);
            // A view the user cannot type into keeps nothing.
            if (!var.isEmpty() && text.contains(var + QStringLiteral("->setReadOnly(true)")))
                continue;
            editable << (var.isEmpty() ? m.captured(0) : var);
        }
        if (!editable.isEmpty() && !text.contains(QLatin1String("keepTypedText(")) && !text.contains(QLatin1String("neverKeepTypedText(")))
            missing << rel + QStringLiteral(": ") + editable.join(QStringLiteral(", "));
    });
    EXPECT_TRUE(missing.isEmpty()) << "register the dialog with keepTypedText(overlay, kind, context):\n" << missing.join(u'\n').toStdString();

    // Each kind is one dialog: a name used twice would give one dialog's text to another.
    QStringList names;
    const QRegularExpression kind(QStringLiteral(R"(\bTypedTextKind\s+\w+\s*\(\s*"([^"]+)\"\s*\))"));
    tallisk::test::forEachSourceFile([&](const QString&, const QString& text) {
        for (auto it = kind.globalMatch(text); it.hasNext();)
            names << it.next().captured(1);
    });
    EXPECT_EQ(QSet<QString>(names.begin(), names.end()).size(), names.size()) << names.join(u' ').toStdString();
    EXPECT_GE(names.size(), 3) << "the rule reads the kinds";
}
