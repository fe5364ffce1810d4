#include "tests/lint/source_lines.h"

#include "localbackend/backend_procedures.h"
#include "services/sync/generic_sync_service.h"

#include <QtCore/QHash>
#include <QtCore/QSet>

#include <gtest/gtest.h>

namespace {

// The table a from(...) argument names: a literal, or a constant defined with one somewhere.
QString tableNamed(const QString& argument, const QHash<QString, QString>& constants)
{
    static const QRegularExpression literal(QStringLiteral(R"re("([a-z_0-9]+)")re"));
    if (const QRegularExpressionMatch m = literal.match(argument); m.hasMatch())
        return m.captured(1);
    return constants.value(argument.trimmed().section(QStringLiteral("::"), -1));
}

} // namespace

// A row of a table the row sync keeps is written only through it: its outbox holds the change
// while the device is offline, and its send goes over the version the change was made on, merged
// with what another device wrote since. A write of the backend row from anywhere else replaces
// the other device's change, and is lost while offline.
TEST(SyncedTableWritesRules, NoRowOfASyncedTableIsWrittenAroundTheRowSync)
{
    const QStringList registry = tallisk::GenericSyncService::allTables();
    QHash<QString, QString> constants;
    QHash<QString, QString> files;
    static const QRegularExpression constant(
        QStringLiteral(R"re(\b(k[A-Z]\w*)\s*(?:=|\()\s*QStringLiteral\("([a-z_0-9]+)"\))re"));
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        files.insert(rel, text);
        for (const QRegularExpressionMatch& m : constant.globalMatch(text))
            constants.insert(m.captured(1), m.captured(2));
    });
    // A query named once and written through, or written in the same expression.
    static const QRegularExpression named(QStringLiteral(R"re(BackendQuery\s+(\w+)\s*=\s*[\w.>\-]*\bfrom\(([^()]*(?:\([^()]*\))?[^()]*)\))re"));
    static const QRegularExpression chained(
        QStringLiteral(R"re(\bfrom\(([^()]*(?:\([^()]*\))?[^()]*)\)\s*\.\s*(?:insert|update|upsert|remove)\s*\()re"));
    QStringList found;
    for (auto it = files.begin(); it != files.end(); ++it) {
        const QString& rel = it.key();
        const QString& text = it.value();
        // The row sync itself, and the schema that registers its tables.
        if (rel.startsWith(QLatin1String("services/sync/")))
            continue;
        for (const QRegularExpressionMatch& m : named.globalMatch(text)) {
            const QString table = tableNamed(m.captured(2), constants);
            if (!registry.contains(table))
                continue;
            // Up to the next query of that name, or the end of the function.
            const qsizetype from = m.capturedEnd();
            qsizetype to = text.indexOf(QLatin1String("\n}\n"), from);
            const qsizetype again = text.indexOf(QRegularExpression(QStringLiteral(R"(BackendQuery\s+%1\b)").arg(m.captured(1))), from);
            if (again >= 0 && (to < 0 || again < to))
                to = again;
            const QString body = text.mid(from, to < 0 ? -1 : to - from);
            if (body.contains(QRegularExpression(QStringLiteral(R"(\b%1\s*\.\s*(insert|update|upsert|remove)\s*\()").arg(m.captured(1)))))
                found << rel + QStringLiteral(": ") + table;
        }
        for (const QRegularExpressionMatch& m : chained.globalMatch(text))
            if (const QString table = tableNamed(m.captured(1), constants); registry.contains(table))
                found << rel + QStringLiteral(": ") + table;
    }
    found.removeDuplicates();
    found.sort();
    EXPECT_TRUE(found.isEmpty()) << found.join(QLatin1Char('\n')).toStdString();
}

// A row pulled from the backend lands on the local store in one place, which lays the change of
// it still waiting in the outbox over it: a pull that replaced the row around it would show the
// other device's version, and the next edit made from that row would drop the waiting change.
TEST(SyncedTableWritesRules, APulledRowLandsOnlyUnderTheWaitingChange)
{
    const QString sync = tallisk::test::sourceText(QStringLiteral("src/services/sync/generic_sync_service.cpp"));
    const QString landing = tallisk::test::definitionStartingWith(sync, QStringLiteral("void landPulledRow("));
    ASSERT_FALSE(landing.isEmpty());
    EXPECT_FALSE(QString(sync).remove(landing).contains(QRegularExpression(QStringLiteral(R"(\binsertOrReplace\s*\()"))))
        << "a pulled row is written around landPulledRow";
    EXPECT_EQ(tallisk::test::sourceFilesMatching(QStringLiteral(R"(\baddToBatch\s*\()"),
                                                 {QStringLiteral("services/sync/sync_table_sink.h"), QStringLiteral("services/sync/sync_table_sink.cpp")}),
              QStringList());
}

// A procedure that creates a row of a synced table is called only through callCreatingProcedure:
// it makes the row's id on this device and sends the same id again when the reply was lost, so
// the backend meets the row it made. Called directly, a retry creates a second row.
TEST(SyncedTableWritesRules, ARowCreatingProcedureIsCalledWithAnIdMadeHere)
{
    static const QRegularExpression call(QStringLiteral(R"re(\brpc\(\s*(?:QStringLiteral\()?"([a-z_0-9]+)")re"));
    static const QRegularExpression creating(QStringLiteral(R"re(\bcallCreatingProcedure\([^;]*?"([a-z_0-9]+)"\s*\)?\s*,[^;]*?"([a-z_0-9]+)"\s*\))re"));
    QStringList found;
    QSet<QString> throughTheOnePlace;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        for (const QRegularExpressionMatch& m : call.globalMatch(text))
            if (const tallisk::localbackend::BackendProcedure* p = tallisk::localbackend::findBackendProcedure(m.captured(1)); p && p->madeId)
                found << rel + QStringLiteral(": ") + m.captured(1);
        for (const QRegularExpressionMatch& m : creating.globalMatch(text)) {
            const tallisk::localbackend::BackendProcedure* p = tallisk::localbackend::findBackendProcedure(m.captured(1));
            if (!p || !p->madeId || m.captured(2) != QLatin1String(p->madeId))
                found << rel + QStringLiteral(": ") + m.captured(1) + QStringLiteral(" with the id in ") + m.captured(2);
            else
                throughTheOnePlace << m.captured(1);
        }
    });
    EXPECT_TRUE(found.isEmpty()) << found.join(QLatin1Char('\n')).toStdString();
    // The rule sees the calls it holds: the adoption and the rating go through it.
    for (const tallisk::localbackend::BackendProcedure& p : tallisk::localbackend::backendProcedures())
        if (p.madeId)
            EXPECT_TRUE(throughTheOnePlace.contains(p.name)) << p.name.toStdString() << " is called nowhere through callCreatingProcedure";
}
