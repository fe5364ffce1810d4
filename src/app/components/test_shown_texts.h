#pragma once

#include "app/components/test_drawn_text.h"
#include "app/state/app_language.h"
#include "tests/support/async_test.h"
#include "tests/support/interface_language.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QRegularExpression>
#include <QtGui/QAction>
#include <QtGui/QTextDocument>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QTextEdit>

#include <memory>

namespace tallisk::test {

// Every text a widget tree shows or offers: the runs it paints, and the labels, buttons,
// placeholders, tooltips, combo entries and action texts of its widgets, shown or not yet.
inline QStringList shownTexts(QWidget* root)
{
    QStringList out;
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    // What each shown widget paints of its own, read widget by widget: a label's runs are its
    // wrapped lines, which break where the font and the width say, so a label is read whole from
    // its text below instead.
    // A code sample (a widget marked "codeSample") is code in every language.
    const auto inCodeSample = [root](const QWidget* w) {
        for (; w; w = w == root ? nullptr : w->parentWidget())
            if (w->property("codeSample").toBool())
                return true;
        return false;
    };
    for (QWidget* w : std::as_const(widgets)) {
        if (qobject_cast<QLabel*>(w) || (w != root && !w->isVisibleTo(root)) || w->size().isEmpty() || inCodeSample(w))
            continue;
        TextRecorder device(w->size());
        w->render(&device, QPoint(), QRegion(), QWidget::RenderFlags());
        for (const DrawnText& t : device.texts())
            out << t.text;
    }
    const auto plain = [](const QString& text, Qt::TextFormat format) {
        if (format == Qt::PlainText || (format == Qt::AutoText && !Qt::mightBeRichText(text)))
            return text;
        QTextDocument doc;
        if (format == Qt::MarkdownText)
            doc.setMarkdown(text);
        else
            doc.setHtml(text);
        return doc.toPlainText();
    };
    for (QWidget* w : std::as_const(widgets)) {
        out << w->toolTip();
        if (w->isWindow())
            out << w->windowTitle();
        if (auto* l = qobject_cast<QLabel*>(w))
            out << plain(l->text(), l->textFormat());
        if (auto* b = qobject_cast<QAbstractButton*>(w))
            out << b->text();
        if (auto* e = qobject_cast<QLineEdit*>(w))
            out << e->placeholderText();
        if (auto* e = qobject_cast<QTextEdit*>(w))
            out << e->placeholderText();
        if (auto* e = qobject_cast<QPlainTextEdit*>(w))
            out << e->placeholderText();
        if (auto* c = qobject_cast<QComboBox*>(w))
            for (int i = 0; i < c->count(); ++i)
                out << c->itemText(i);
        for (const QAction* a : w->actions())
            out << a->text() << a->toolTip();
    }
    for (QString& t : out)
        t = t.trimmed();
    out.removeAll(QString());
    out.removeDuplicates();
    return out;
}

// The text with the runs of `pattern` left in `rest` once each of `ignored` is taken out, or
// nothing when none is left.
inline QString flaggedRuns(const QString& text, QString rest, const QStringList& ignored, const QRegularExpression& pattern)
{
    for (const QString& own : ignored)
        rest.replace(own, QStringLiteral(" "));
    QStringList runs;
    for (auto it = pattern.globalMatch(rest); it.hasNext();)
        runs << it.next().captured();
    if (runs.isEmpty())
        return {};
    return text.left(120) + QStringLiteral("   [\"") + runs.join(QStringLiteral("\", \"")) + QStringLiteral("\"]");
}

// The texts that show English on a Chinese screen: a text that is a catalog key with its own
// entry (looked up nowhere), or a run of two or more Latin words once the allowed names (product,
// model and mode names, keys) are taken out. The interface language must be Chinese.
inline QStringList englishOnChineseScreen(const QStringList& texts, const QStringList& allowedNames)
{
    // A number between two words keeps the run: "Found 3 files" is as English as "No files".
    static const QRegularExpression latinRun(
        QStringLiteral(R"([A-Za-z][a-z]+(?:['’][a-z]+)?(?:[ \-,.:]+(?:\d[\d.,]*[ ]+)?[A-Za-z][a-z]+(?:['’][a-z]+)?)+)"));
    // Addresses, links, paths and ids are the user's or the world's, whatever the language (an id
    // such as "…-af-fa…" reads as two words).
    static const QRegularExpression address(QStringLiteral(
        R"([^\s@]+@[^\s@]+|[a-z]+://\S+|\b(?:about|data|blob|mailto):\S+|[^\s：]*/[^\s]*|\b[0-9A-Fa-f]{8}(?:-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}\b)"));
    QStringList found;
    for (const QString& text : texts) {
        const QString bare = QString(text).remove(QRegularExpression(QStringLiteral(R"(\(&\w\)|&(?=\w))")));
        if (allowedNames.contains(bare))
            continue;
        if (I18n::message(bare) != bare) {
            found << text + QStringLiteral("   [an English key with an entry]");
            continue;
        }
        const QString shown = flaggedRuns(text, QString(bare).replace(address, QStringLiteral(" ")), allowedNames, latinRun);
        if (!shown.isEmpty())
            found << shown;
    }
    return found;
}

// The texts that show Chinese on an English screen: a text with a Chinese character or a Chinese
// sentence mark (a full-width comma, colon, bracket …) once what the user typed (the fixture's own
// data) is taken out. A full-width glyph such as "＋" on a button is a symbol, not a text. The
// interface language must be English.
inline QStringList chineseOnEnglishScreen(const QStringList& texts, const QStringList& typed)
{
    static const QRegularExpression cjk(QStringLiteral(
        R"([\x{3000}-\x{303F}\x{3400}-\x{9FFF}\x{F900}-\x{FAFF}\x{FF01}\x{FF08}\x{FF09}\x{FF0C}\x{FF1A}\x{FF1B}\x{FF1F}]+)"));
    QStringList found;
    for (const QString& text : texts) {
        const QString shown = flaggedRuns(text, text, typed, cjk);
        if (!shown.isEmpty())
            found << shown;
    }
    return found;
}

} // namespace tallisk::test
