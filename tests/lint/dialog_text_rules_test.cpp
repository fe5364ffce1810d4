#include "source_lines.h"

#include <gtest/gtest.h>

#include <QtCore/QSet>

namespace {

QString uncommentedDialogSource(const QString& text)
{
    QStringList lines = text.split(u'\n');
    for (QString& line : lines)
        line = line.section(QLatin1String("//"), 0, 0);
    return lines.join(u'\n');
}

QString anyOfNames(const QSet<QString>& names)
{
    QStringList list(names.begin(), names.end());
    list.sort();
    return list.join(u'|');
}

// The free functions defined in text (heads at the start of a line, no class qualifier), each
// with its body up to its closing line.
QList<std::pair<QString, QString>> freeFunctionsIn(const QString& text)
{
    static const QRegularExpression head(QStringLiteral(R"(^(?!(?:return|namespace|class|struct|using|if|for|while|switch)\b)[A-Za-z_][\w:<>,\s*&]*?[\s*&](\w+)\s*\([^;{}]*\)\s*(?:const\s*)?\{)"),
                                         QRegularExpression::MultilineOption);
    QList<std::pair<QString, QString>> out;
    for (auto it = head.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const qsizetype to = text.indexOf(QLatin1String("\n}\n"), m.capturedStart());
        out.append({m.captured(1), text.mid(m.capturedStart(), to < 0 ? -1 : to - m.capturedStart())});
    }
    return out;
}

} // namespace

// What is typed into a dialog is the account's: when its session ends under the dialog the text
// goes to the account's drafts and comes back when it opens the dialog again. Whatever is laid
// over a window and dismissed with the account is found from the code itself: the classes that
// attach themselves to the account (and the toolkit's dialogs), their subclasses, and every free
// function that hands one back or opens one, in whichever file it lives. A file that opens such an
// overlay and builds editable text fields for it (its own, a form class's or a field maker's of
// another file) registers it with keepTypedText under a TypedTextKind (or names each field that
// must never be written down with neverKeepTypedText); without it that text is lost at a sign-out
// or an expiry.
TEST(DialogTextRules, EveryDialogWithATextFieldKeepsWhatWasTyped)
{
    QHash<QString, QString> texts;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) { texts.insert(rel, uncommentedDialogSource(text)); });

    // Overlay classes: the toolkit's dialogs, classes whose constructor attaches them to the
    // account, and what derives from either.
    QSet<QString> overlays{QStringLiteral("QDialog"), QStringLiteral("QFileDialog"), QStringLiteral("QMessageBox"), QStringLiteral("QInputDialog")};
    const QRegularExpression derived(QStringLiteral(R"(\bclass\s+(\w+)\s*(?:final\s*)?:\s*public\s+(\w+))"));
    QList<std::pair<QString, QString>> bases;
    for (const QString& text : std::as_const(texts))
        for (auto it = derived.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            bases.append({m.captured(1), m.captured(2)});
        }
    for (const auto& [cls, base] : std::as_const(bases)) {
        const QString head = cls + QStringLiteral("::") + cls + u'(';
        for (const QString& text : std::as_const(texts))
            if (tallisk::test::definitionStartingWith(text, head).contains(QLatin1String("attachToAccount(")))
                overlays.insert(cls);
    }
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [cls, base] : std::as_const(bases))
            if (overlays.contains(base) && !overlays.contains(cls)) {
                overlays.insert(cls);
                grew = true;
            }
    }
    ASSERT_TRUE(overlays.contains(QStringLiteral("AppDialogRoute"))) << "the rule no longer finds the dialog routes";

    // Free functions that open an overlay or hand one back, however many files lie between.
    QList<std::pair<QString, QString>> functions;
    for (const QString& text : std::as_const(texts))
        functions << freeFunctionsIn(text);
    QSet<QString> openers;
    for (bool grew = true; grew;) {
        grew = false;
        QStringList kinds(overlays.begin(), overlays.end());
        const QRegularExpression opens(QStringLiteral(R"(\bnew\s+(?:%1)\s*[({]|^(?:static\s+|inline\s+)?(?:%1)\s*\*)").arg(kinds.join(u'|'))
                                           + (openers.isEmpty() ? QString() : QStringLiteral(R"(|(?<![\w.>:~])(?:%1)\s*\()").arg(anyOfNames(openers))),
                                       QRegularExpression::MultilineOption);
        for (const auto& [name, body] : std::as_const(functions))
            if (!openers.contains(name) && opens.match(body).hasMatch()) {
                openers.insert(name);
                grew = true;
            }
    }

    // Editable fields, and what builds them for another file: free functions that hand one back
    // and classes whose own file builds one.
    const QRegularExpression field(QStringLiteral(R"((?:(\w+)(?:\[\w+\])?\s*=\s*)?new\s+(?:AppTextField|QLineEdit|QPlainTextEdit|QTextEdit)\s*[({;])"));
    auto editableIn = [&](const QString& text) {
        QStringList editable;
        for (auto it = field.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            const QString var = m.captured(1);
            // A view the user cannot type into keeps nothing.
            if (!var.isEmpty() && text.contains(var + QStringLiteral("->setReadOnly(true)")))
                continue;
            editable << (var.isEmpty() ? m.captured(0) : var);
        }
        return editable;
    };
    auto registers = [](const QString& text) {
        return text.contains(QLatin1String("keepTypedText(")) || text.contains(QLatin1String("neverKeepTypedText("));
    };
    // Field makers: free functions a header hands out that return a field, and classes whose
    // own file builds one (the field classes themselves and overlays aside).
    QHash<QString, QString> makers; // name -> the file that defines it
    const QRegularExpression fieldMaker(QStringLiteral(R"(^(?:static\s+|inline\s+)?(?:AppTextField|QLineEdit|QPlainTextEdit|QTextEdit)\s*\*\s*(\w+)\s*\()"),
                                        QRegularExpression::MultilineOption);
    const QRegularExpression classHead(QStringLiteral(R"(\bclass\s+(\w+)\s*(?:final\s*)?[:{])"));
    for (auto it = texts.cbegin(); it != texts.cend(); ++it) {
        if (!it.key().endsWith(QLatin1String(".cpp")) || it.key().startsWith(QLatin1String("app/components/app_text_field."))
            || editableIn(it.value()).isEmpty())
            continue;
        const QString header = texts.value(it.key().chopped(4) + QStringLiteral(".h"));
        for (auto m = fieldMaker.globalMatch(it.value()); m.hasNext();)
            if (const QString name = m.next().captured(1); header.contains(name + u'('))
                makers.insert(name, it.key());
        for (auto m = classHead.globalMatch(header); m.hasNext();)
            if (const QString cls = m.next().captured(1); !overlays.contains(cls))
                makers.insert(cls, it.key());
    }

    // Files whose text fields are on a page, not in the overlay they also open.
    const QStringList onAPage = {
        QStringLiteral("plugins/orchard/plant_library/presentation/protocol_bundle_editor_page.cpp"), // the sheet is its emoji picker
    };
    // A file that makes an overlay, and the same file's fields go into it.
    const QRegularExpression madeHere(QStringLiteral(R"(\bnew\s+(?:AppDialogRoute|QDialog|PestSheet)\s*\(|:\s*public\s+QDialog\b|\battachToAccount\s*\()"));
    // One definition that makes an overlay (its own fields go into it) or has one opened for it
    // elsewhere (what a form class or a field maker builds there goes into it).
    const QRegularExpression makesOverlay(QStringLiteral(R"(\bnew\s+(?:%1)\s*[({])").arg(anyOfNames(overlays)));
    const QRegularExpression opensOverlay(QStringLiteral(R"((?<![\w.>:~])(?:%1)\s*\()").arg(anyOfNames(openers)));
    const QRegularExpression handedBack(QStringLiteral(R"(=\s*(?:%1)\s*\()").arg(anyOfNames(openers)));
    // A form that registers itself keeps its own text.
    QSet<QString> unregistered;
    for (auto maker = makers.cbegin(); maker != makers.cend(); ++maker)
        if (!registers(texts.value(maker.value())))
            unregistered.insert(maker.key());
    const QRegularExpression usesMaker(
        QStringLiteral(R"((?<![\w.>:~])(%1)\s*\(|\bnew\s+(%1)\b)").arg(unregistered.isEmpty() ? QStringLiteral("$^") : anyOfNames(unregistered)));
    QStringList missing;
    int seen = 0;
    for (auto it = texts.cbegin(); it != texts.cend(); ++it) {
        const QString& rel = it.key();
        const QString& text = it.value();
        if (onAPage.contains(rel) || rel.startsWith(QLatin1String("app/components/account_overlays."))
            || rel.startsWith(QLatin1String("app/components/app_text_field.")) || rel.startsWith(QLatin1String("app/components/app_dialog_shell."))
            || registers(text))
            continue;
        QStringList editable;
        if (madeHere.match(text).hasMatch())
            editable << editableIn(text);
        for (const QString& definition : text.split(QLatin1String("\n}\n"))) {
            const bool makes = makesOverlay.match(definition).hasMatch();
            if (!makes && !opensOverlay.match(definition).hasMatch())
                continue;
            ++seen;
            if (makes) {
                editable << editableIn(definition);
            } else if (const QRegularExpressionMatch held = handedBack.match(definition); held.hasMatch()) {
                // Fields made after an overlay is handed back are made for it.
                editable << editableIn(definition.mid(held.capturedEnd()));
            }
            for (auto m = usesMaker.globalMatch(definition); m.hasNext();) {
                const QRegularExpressionMatch used = m.next();
                const QString name = used.captured(1).isEmpty() ? used.captured(2) : used.captured(1);
                editable << name + QStringLiteral(" (") + makers.value(name) + u')';
            }
        }
        editable.removeDuplicates();
        if (!editable.isEmpty())
            missing << rel + QStringLiteral(": ") + editable.join(QStringLiteral(", "));
    }
    EXPECT_GT(seen, 30) << "the rule no longer finds the definitions that open overlays";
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
