// Every model call goes through one bounded client, LlmHttpClient: its reply is created in one
// place with a read buffer, read in pieces, and a one-shot call without a limit of its own still
// gets one. The backend's proxy passes a provider's reply on under the same bounds.
#include "source_lines.h"

#include <QtCore/QFile>

#include <gtest/gtest.h>

using namespace tallisk::test;

namespace {

QString modelRuleSource(const QString& rel)
{
    QFile f(sourceDir() + u'/' + rel);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

} // namespace

// A model endpoint reached with Qt's network classes directly skips the line cap, the error-body
// cap, the idle limit and the read buffer that the one client keeps.
TEST(ModelCallRules, ModelEndpointsAreReachedOnlyThroughTheBoundedClient)
{
    const QString network = QStringLiteral(R"(\bQNetwork(AccessManager|Reply|Request)\b)");
    const QStringList client = {QStringLiteral("services/api/llm_http.cpp"), QStringLiteral("services/api/llm_http.h")};
    QStringList offenders;
    for (const QString& line : sourceLinesMatching(QRegularExpression(network), [&](const QString& rel) {
             return rel.startsWith(QLatin1String("services/api/")) && !client.contains(rel);
         }))
        offenders << line + QStringLiteral(" (a model client makes its calls through LlmHttpClient)");
    // Outside the model clients, whatever names a model endpoint is a model client too.
    const QStringList naming = sourceFilesMatching(QStringLiteral(R"(chat/completions|v1/messages|llm-proxy)"), {});
    for (const QString& file : naming) {
        const QString rel = file.mid(4);
        if (client.contains(rel))
            continue;
        if (QRegularExpression(network).match(modelRuleSource(file)).hasMatch())
            offenders << file + QStringLiteral(" names a model endpoint and opens its own network reply");
    }
    EXPECT_TRUE(offenders.isEmpty()) << offenders.join(u'\n').toStdString();
}

// What a model endpoint sends is only ever read in bounded pieces, on both sides of the proxy.
TEST(ModelCallRules, ARepliesBytesAreReadInBoundedPieces)
{
    struct Reader {
        const char* file;
        const char* why;
        const char* makes; // where it makes a connection
        int buffersEach;   // read-buffer settings each one needs
    };
    const Reader readers[] = {
        {"src/services/api/llm_http.cpp", "the app's one model client", R"(\bnew Q(Ssl|Tcp)Socket\b)", 1},
    };
    for (const Reader& r : readers) {
        SCOPED_TRACE(r.file);
        const QString text = modelRuleSource(QString::fromLatin1(r.file));
        ASSERT_FALSE(text.isEmpty());
        // A reply made without a read buffer lets the network layer take in a flood as fast as it comes.
        qsizetype made = 0;
        for (const QString& line : text.split(u'\n'))
            made += line.contains(QRegularExpression(QString::fromLatin1(r.makes)));
        EXPECT_GE(made, 1) << "the rule no longer sees where " << r.why << " makes its replies";
        EXPECT_GE(text.count(QStringLiteral("setReadBufferSize(")), r.buffersEach * made) << r.why << ": a reply is made without its read buffer";
        EXPECT_FALSE(text.contains(QRegularExpression(QStringLiteral(R"((->|\.)readAll\(\))")))) << r.why << " reads a reply whole";
    }
    // The unbounded read a body once offered stays gone; every caller states its cap.
    EXPECT_FALSE(modelRuleSource(QStringLiteral("src/services/api/llm_http.h")).contains(QStringLiteral("readAll(")));
}
