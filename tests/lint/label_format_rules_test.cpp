#include "test_paths.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

namespace {

// Qt's labels and message boxes start at Qt::AutoText, which takes a text that looks like markup
// for markup and loads the images it names (a FIFO would hold the UI thread for good). Every one
// made in the application is made by plainLabel or sets its text format itself, right where it
// is made (a class built on QLabel, in its constructor).
TEST(LabelFormatRules, EveryLabelSetsItsTextFormat)
{
    const QString root = tallisk::test::sourceDir() + QStringLiteral("/src/");
    static const QRegularExpression comment(QStringLiteral(R"(//[^\n]*)"));
    // "x = new QLabel(", "QLabel x(", "std::make_unique<QLabel>(", and a constructor's ": QLabel(".
    static const QRegularExpression made(
        QStringLiteral(R"((?:([\w.]+(?:->\w+)?)\s*=\s*)?(?:new\s+(QLabel|QMessageBox)\b|std::make_unique<(QLabel|QMessageBox)>)|\b(QLabel|QMessageBox)\s+(\w+)\s*[({])"));
    static const QRegularExpression base(QStringLiteral(R"(\)\s*:\s*(QLabel|QMessageBox)\()"));
    static const QRegularExpression staticBox(QStringLiteral(R"(QMessageBox::(warning|information|critical|question|about)\()"));
    QStringList offenders;
    QDirIterator it(root, {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = path.mid(root.size());
        if (relative.endsWith(QLatin1String("_test.cpp")) || relative == QLatin1String("platform/outside_text.cpp"))
            continue;
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        QString text = QString::fromUtf8(f.readAll());
        text.replace(comment, QString());
        auto where = [&](qsizetype at) -> QString { return relative + u':' + QString::number(text.left(at).count(u'\n') + 1); };
        for (auto m = made.globalMatch(text); m.hasNext();) {
            const auto match = m.next();
            const QString name = match.captured(1).isEmpty() ? match.captured(5) : match.captured(1);
            const bool set = !name.isEmpty()
                             && text.contains(QRegularExpression(QRegularExpression::escape(name) + QStringLiteral(R"(\s*(->|\.)\s*setTextFormat\()")));
            if (!set)
                offenders << where(match.capturedStart());
        }
        for (auto m = base.globalMatch(text); m.hasNext();) {
            const auto match = m.next();
            const qsizetype bodyEnd = text.indexOf(QLatin1String("\n}"), match.capturedEnd());
            if (!text.mid(match.capturedEnd(), bodyEnd - match.capturedEnd()).contains(QLatin1String("setTextFormat(")))
                offenders << where(match.capturedStart());
        }
        for (auto m = staticBox.globalMatch(text); m.hasNext();)
            offenders << where(m.next().capturedStart());
    }
    EXPECT_TRUE(offenders.isEmpty()) << "a label or message box left at Qt::AutoText (use plainLabel, or set its format):\n"
                                     << offenders.join(u'\n').toStdString();
}

} // namespace
