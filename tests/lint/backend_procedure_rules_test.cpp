#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// A procedure changes rows only through ProcedureWrites, which is the REST write path: a raw
// statement in a procedure skips the table's policy, its checks, the owner's sequence and the
// realtime changes, as the plant procedures once did.
TEST(BackendProcedureRules, ProceduresWriteThroughTheRestWritePath)
{
    static const QRegularExpression rawWrite(QStringLiteral(R"(\.execute\s*\(|\b(?:INSERT\s+(?:OR\s+\w+\s+)?INTO|UPDATE\s+\S+\s+SET|DELETE\s+FROM|REPLACE\s+INTO)\b)"),
                                             QRegularExpression::CaseInsensitiveOption);
    QStringList offenders;
    int procedureFiles = 0;
    tallisk::test::forEachBackendSourceFile([&](const QString& relative, const QString& text) {
        // The files that define procedures take their context; the REST routes are the writer.
        if (!text.contains(QLatin1String("ProcedureContext& ")) || relative == QLatin1String("localbackend/local_rest.cpp"))
            return;
        ++procedureFiles;
        const QStringList lines = text.split(u'\n');
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (!lines[i].trimmed().startsWith(QLatin1String("//")) && rawWrite.match(lines[i]).hasMatch())
                offenders << QStringLiteral("%1:%2: %3").arg(relative).arg(i + 1).arg(lines[i].trimmed());
    });
    EXPECT_TRUE(offenders.isEmpty()) << offenders.join(u'\n').toStdString();
    // The rule reads the procedures: the plant library's are among them.
    EXPECT_GE(procedureFiles, 1);
}

// Every remote procedure is declared in the registry, which checks its caller and bounds its
// arguments before it runs: the REST routes name no procedure of their own.
TEST(BackendProcedureRules, RemoteProceduresAreOnlyThoseOfTheRegistry)
{
    const QString rpc = tallisk::test::definitionStartingWith(tallisk::test::sourceText(QStringLiteral("localbackend/local_rest.cpp")),
                                                              QStringLiteral("HttpResponse RestRoutes::rpc("));
    ASSERT_FALSE(rpc.isEmpty());
    EXPECT_TRUE(rpc.contains(QLatin1String("findBackendProcedure(")));
    EXPECT_FALSE(rpc.contains(QLatin1String("name =="))) << rpc.toStdString();
    EXPECT_FALSE(rpc.contains(QLatin1String("QLatin1String(\""))) << rpc.toStdString();
}
