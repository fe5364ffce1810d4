// A model call made for a conversation takes a stop signal: Stop, closing the conversation or
// signing out then closes its connection at once instead of at the call's time limit. And every
// one-shot call has a limit of its own, so a silent endpoint cannot hold its caller for the
// transport's default.
#include "source_lines.h"

#include <gtest/gtest.h>

using namespace tallisk::test;

namespace {

// The argument types of the model clients, of compaction and of subagent runs (a forked skill's
// too), read from their headers: every struct there that carries a stop signal, held by pointer
// or by value. hasLimit: it has a time limit of its own as well.
struct CallType {
    QString name;
    bool hasLimit = false;
};

QList<CallType> modelCallTypes()
{
    QList<CallType> types;
    const QRegularExpression head(QStringLiteral(R"(\bstruct\s+(\w+)\s*\{)"));
    forEachSourceFile([&](const QString& rel, const QString& text) {
        const bool callHeader = rel.startsWith(QLatin1String("services/api/")) || rel.startsWith(QLatin1String("services/compact/"))
                                || rel.startsWith(QLatin1String("query_engine/")) || rel == QLatin1String("tools/invoke_skill_tool.h");
        if (!callHeader || !rel.endsWith(QLatin1String(".h")))
            return;
        for (auto it = head.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            const qsizetype end = text.indexOf(QLatin1String("};"), m.capturedEnd());
            const QString body = text.mid(m.capturedEnd(), end < 0 ? -1 : end - m.capturedEnd());
            if (!body.contains(QRegularExpression(QStringLiteral(R"((?:std::shared_ptr<AbortSignal>|std::optional<AbortSignal>|AbortSignal)\s+signal\s*;)"))))
                continue;
            // A nested struct is named through its class outside the header ("LlmJsonClient::Call").
            QString name = m.captured(1);
            const qsizetype outer = text.lastIndexOf(QRegularExpression(QStringLiteral(R"(\nclass\s+\w+[^;{]*\{)")), m.capturedStart());
            const qsizetype outerEnd = outer < 0 ? -1 : text.indexOf(QLatin1String("\n};"), outer);
            if (outer >= 0 && outerEnd > m.capturedStart())
                name = QRegularExpression(QStringLiteral(R"(class\s+(\w+))")).match(text, outer).captured(1) + QStringLiteral("::") + name;
            const bool hasLimit = body.contains(QRegularExpression(QStringLiteral(R"(\bint\s+timeoutMs\b)")));
            bool known = false;
            for (const CallType& t : types)
                known = known || t.name == name;
            if (!known)
                types << CallType{name, hasLimit};
        }
    });
    return types;
}

} // namespace

TEST(ModelCallSignalRules, EveryModelCallSetsItsSignalAndALimit)
{
    const QList<CallType> types = modelCallTypes();
    QStringList names;
    for (const CallType& t : types)
        names << t.name;
    for (const char* expected : {"RarudarudChatClient::CallArgs", "OpenAiClient::StreamArgs", "LlmJsonClient::Call", "CompactOptions", "SubagentRunRequest",
                                 "SkillForkRequest"})
        EXPECT_TRUE(names.contains(QLatin1String(expected))) << "the rule no longer sees the client type " << expected;
    // Functions that run only for a sheet or a plugin page, never for a conversation's tool: no
    // Stop reaches them, so their limit (kLlmSheetCallLimitMs or their own) is what ends them.
    // Named one by one, so that a tool's path added to the same file is not exempt with them.
    const QStringList ownLifetime = {
        QStringLiteral("plugins/orchard/plant_care/application/task_proposal_generator.cpp:TaskProposalGenerator::generate"),
        QStringLiteral("plugins/orchard/plant_library/data/species_ai_generator.cpp:SpeciesAiGenerator::generate"),
    };
    // The function a position of the text is in: the last definition that starts a line before it.
    const QRegularExpression definition(QStringLiteral(R"(\n[A-Za-z][^\n;{}()]*?\b(\w+::~?\w+)\s*\()"));
    auto functionAt = [&](const QString& text, qsizetype at) {
        QString name;
        for (auto it = definition.globalMatch(text.left(at)); it.hasNext();)
            name = it.next().captured(1);
        return name;
    };
    // A declared variable of a client type, or of a helper's type parameter that sets a signal
    // (the call settings shared by both clients).
    const QRegularExpression generic(QStringLiteral(R"(\btemplate\s*<\s*(?:class|typename)\s+(\w+)\s*(?:,[^>]*)?>)"));
    QStringList offenders;
    qsizetype seen = 0;
    forEachSourceFile([&](const QString& rel, const QString& text) {
        if (rel.startsWith(QLatin1String("services/api/")))
            return;
        struct Site {
            qsizetype at;
            qsizetype end;
            QString name;
            bool hasLimit;
        };
        QList<Site> sites;
        // A member of a type that carries a request (a run of a hook) is filled where that type is.
        const QRegularExpression typeHead(QStringLiteral(R"(\n(?:struct|class)\s+\w+[^;{(]*\{)"));
        auto isMember = [&](qsizetype at) {
            for (auto it = typeHead.globalMatch(text); it.hasNext();) {
                const QRegularExpressionMatch h = it.next();
                if (h.capturedEnd() > at)
                    break;
                const QString between = text.mid(h.capturedEnd(), at - h.capturedEnd());
                if (text.indexOf(QLatin1String("\n};"), h.capturedEnd()) > at && between.count(u'{') == between.count(u'}'))
                    return true;
            }
            return false;
        };
        for (const CallType& t : types) {
            const QRegularExpression declared(QStringLiteral(R"((?<![\w:])%1\s+(\w+)\s*[;{])").arg(QRegularExpression::escape(t.name)));
            for (auto it = declared.globalMatch(text); it.hasNext();) {
                const QRegularExpressionMatch m = it.next();
                if (!isMember(m.capturedStart()))
                    sites << Site{m.capturedStart(), m.capturedEnd(), m.captured(1), t.hasLimit};
            }
        }
        for (auto it = generic.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch g = it.next();
            const QRegularExpressionMatch m =
                QRegularExpression(QStringLiteral(R"(\b%1\s+(\w+)\s*;)").arg(g.captured(1))).match(text, g.capturedEnd());
            if (m.hasMatch() && text.indexOf(m.captured(1) + QStringLiteral(".signal"), m.capturedEnd()) >= 0)
                sites << Site{m.capturedStart(), m.capturedEnd(), m.captured(1), true};
        }
        std::sort(sites.begin(), sites.end(), [](const Site& a, const Site& b) { return a.at < b.at; });
        for (qsizetype i = 0; i < sites.size(); ++i) {
            ++seen;
            const Site& s = sites[i];
            const qsizetype to = i + 1 < sites.size() ? sites[i + 1].at : text.size();
            // Up to the end of the function the variable is declared in.
            qsizetype close = text.indexOf(QLatin1String("\n}\n"), s.end);
            const QString region = text.mid(s.end, std::min(to, close < 0 ? text.size() : close) - s.end);
            const QString where = rel + QStringLiteral(":%1: %2").arg(text.left(s.at).count(u'\n') + 1).arg(s.name);
            const QRegularExpressionMatch signal = QRegularExpression(QStringLiteral(R"(\b%1\.signal\s*=\s*([^;]*);)").arg(s.name)).match(region);
            // Or handed to a helper that sets it, together with the signal.
            const bool filled = region.contains(QRegularExpression(QStringLiteral(R"(\b\w+\(\s*%1\s*,[^;]*\bsignal\b)").arg(s.name)));
            if (!ownLifetime.contains(rel + u':' + functionAt(text, s.at))) {
                if (!signal.hasMatch() && !filled)
                    offenders << where + QStringLiteral(" is sent without a signal");
                else if (QRegularExpression(QStringLiteral(R"(^\s*(nullptr|std::nullopt|\{\s*\}|std::shared_ptr<AbortSignal>\(\s*\)|AbortSignal\(\s*\))\s*$)")).match(signal.captured(1)).hasMatch())
                    offenders << where + QStringLiteral(" is sent with no signal at all");
            }
            if (s.hasLimit && !region.contains(QRegularExpression(QStringLiteral(R"(\b%1\.timeoutMs\s*=)").arg(s.name))))
                offenders << where + QStringLiteral(" is sent without a time limit of its own");
        }
    });
    EXPECT_GT(seen, 0) << "the rule no longer sees where model calls are made";
    EXPECT_TRUE(offenders.isEmpty()) << offenders.join(u'\n').toStdString();
}

// A handler that falls back from a failed model call lets a stop through: Stop makes the call
// fail, and a fallback answer would let the work after it go on (an item stored while the chat
// says the call was interrupted). A handler may instead keep the failure for a decision after it.
TEST(ModelCallSignalRules, AFallbackAroundAModelCallLetsAStopThrough)
{
    const QRegularExpression modelCall(QStringLiteral(R"(\b(completeJson_?|chatCompletion(Raw)?|streamChat\w*)\s*\()"));
    const QRegularExpression tryHead(QStringLiteral(R"(\btry\s*\{)"));
    const QRegularExpression handlerHead(QStringLiteral(R"(^\s*catch\s*\(([^)]*)\)\s*\{)"));
    const QRegularExpression broad(QStringLiteral(R"(^\s*(\.\.\.|const\s+(std::exception|std::runtime_error|Error|NetworkError)\s*&\s*\w*)\s*$)"));
    const QRegularExpression letsStopThrough(QStringLiteral(R"(\brethrowIfCancelled\(\)|\bthrow\s*;|\bcurrent_exception\(\))"));
    QStringList offenders;
    QStringList seen;
    forEachSourceFile([&](const QString& rel, const QString& text) {
        // The clients themselves end a stopped call stopped; this is about their callers.
        if (rel.startsWith(QLatin1String("services/api/")))
            return;
        for (auto it = tryHead.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch t = it.next();
            const qsizetype open = t.capturedEnd() - 1;
            qsizetype end = closingBracket(text, open);
            if (end < 0 || !modelCall.match(text.mid(open, end - open)).hasMatch())
                continue;
            seen << rel;
            for (;;) {
                const QRegularExpressionMatch h = handlerHead.match(text.mid(end + 1, 400));
                if (!h.hasMatch())
                    break;
                const qsizetype bodyOpen = end + 1 + h.capturedEnd() - 1;
                const qsizetype bodyEnd = closingBracket(text, bodyOpen);
                if (bodyEnd < 0)
                    break;
                if (broad.match(h.captured(1)).hasMatch() && !letsStopThrough.match(text.mid(bodyOpen, bodyEnd - bodyOpen)).hasMatch())
                    offenders << rel + QStringLiteral(":%1: catch (%2) falls back from a stop; call rethrowIfCancelled() first")
                                           .arg(text.left(bodyOpen).count(u'\n') + 1)
                                           .arg(h.captured(1).trimmed());
                end = bodyEnd;
            }
        }
    });
    EXPECT_TRUE(seen.contains(QStringLiteral("plugins/shared/inventory/data/inventory_normalizer.cpp"))) << "the rule no longer sees model calls";
    EXPECT_TRUE(offenders.isEmpty()) << offenders.join(u'\n').toStdString();
}
