#include "test_paths.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

// A row the REST routes store is held to its table's length bounds where they check it; a
// procedure of the local backend that writes a caller's text with its own SQL goes around that
// check unless it asks lengthFailure itself, and one peer's text would reach every user.
TEST(CommunityTextRules, AProcedureWritingACallersTextChecksItsBounds)
{
    // Tables whose rows only their writer and the backend read.
    const struct {
        const char* table;
        const char* why;
    } allowed[] = {
        {"orchard_ai_generation_slots", "a slot's holder, model and prompt hash are read by the backend alone"},
        {"orchard_recipe_ratings", "a rating and its review are read by their writer alone"},
    };
    static const QRegularExpression comment(QStringLiteral(R"(//[^\n]*)"));
    // Text the caller chose, not an id the procedure looks up.
    static const QRegularExpression callerText(QStringLiteral(R"re(textArg\(args,\s*"p_\w*(?<!_id)"|args\.value\()re"));
    static const QRegularExpression sqlWrite(QStringLiteral(R"re("\s*(?:INSERT|UPDATE|REPLACE)\s+(?:OR\s+\w+\s+)?(?:INTO\s+)?([\w%]+))re"));
    const QString root = tallisk::test::sourceDir() + QStringLiteral("/");
    QStringList offenders;
    QDirIterator it(root + QStringLiteral("localbackend"), {"*.cpp"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = path.mid(root.size());
        if (relative.endsWith(QLatin1String("_test.cpp")) || relative == QLatin1String("localbackend/local_rest.cpp"))
            continue;
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        QString code = QString::fromUtf8(f.readAll());
        code.replace(comment, QString());
        // Each top-level function runs to its closing brace at the start of a line.
        for (const QString& body : code.split(QStringLiteral("\n}\n"))) {
            if (!body.contains(callerText) || body.contains(QLatin1String("lengthFailure(")))
                continue;
            QRegularExpressionMatchIterator w = sqlWrite.globalMatch(body);
            while (w.hasNext()) {
                const QString table = w.next().captured(1);
                bool ok = false;
                for (const auto& a : allowed)
                    ok = ok || table == QLatin1String(a.table);
                if (!ok)
                    offenders << relative + QStringLiteral(": writes ") + table;
            }
        }
    }
    EXPECT_TRUE(offenders.isEmpty()) << "a caller's text written by a procedure's own SQL without lengthFailure:\n"
                                     << offenders.join(u'\n').toStdString();
}
