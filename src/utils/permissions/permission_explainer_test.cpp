#include "utils/permissions/permission_explainer.h"

#include "tests/support/interface_language.h"
#include "tests/support/permission_stand_in_tools.h"
#include "utils/permissions/bundled_rules.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// The default ask carries no suggestions, so explain runs the full chain of checks until a test
// sets some. The working directory is /work/proj, which makes /elsewhere an outside path.
struct Explainer {
    std::shared_ptr<ToolRegistry> tools = test::standInToolRegistry();
    QvPermissionContext context;
    PermissionAskConfirm ask;

    Explainer()
    {
        context.workingDirectories = WorkingDirSet({QStringLiteral("/work/proj")}, PathStyle::posix);
        context.projectId = QStringLiteral("p1");
    }
    PermissionExplanation explain(const char* tool, const Json& input, std::optional<QString> locale = std::nullopt) const
    {
        return explainAsk(input, context, ask, *tools->lookup(QString::fromLatin1(tool)), locale);
    }
};

TEST(PermissionExplainer, LanguageFollowsTheLocale)
{
    // The shipped catalogs, with the screen left in English: the caller names the language.
    (void)test::chineseUntilDone();
    Explainer e;
    const Json input = {{"command", "npm install"}};
    EXPECT_EQ(e.explain("Bash", input, QStringLiteral("en_US")).message, QStringLiteral("AI wants to run a shell command."));
    EXPECT_EQ(e.explain("Bash", input, QStringLiteral("EN")).message, QStringLiteral("AI wants to run a shell command."));
    // Neither French nor a missing locale starts with "en", so both get Chinese.
    EXPECT_EQ(e.explain("Bash", input, QStringLiteral("fr")).message, QStringLiteral("AI 想运行 shell 命令。"));
    EXPECT_EQ(e.explain("Bash", input).message, QStringLiteral("AI 想运行 shell 命令。"));
    EXPECT_EQ(e.explain("Bash", input).riskLevel, RiskLevel::medium);
    EXPECT_FALSE(e.explain("Bash", input).suggestions.empty());
    // Trimming leaves nothing of the command, so the Bash branch is passed over and the default
    // low risk remains.
    EXPECT_EQ(e.explain("Bash", Json{{"command", "   "}}).riskLevel, RiskLevel::low);
}

TEST(PermissionExplainer, OfferedSuggestionsWin)
{
    Explainer e;
    // The list is empty but present, which is enough to stop the chain; otherwise npm install
    // would be medium risk with a message.
    e.ask.suggestions = std::vector<PermissionUpdate>{};
    const PermissionExplanation x = e.explain("Bash", Json{{"command", "npm install"}});
    EXPECT_EQ(x.riskLevel, RiskLevel::low);
    EXPECT_TRUE(x.message.isEmpty());
    EXPECT_TRUE(x.suggestions.empty());
    PermissionDecisionReason safety;
    safety.type = QStringLiteral("safetyCheck");
    e.ask.reason = safety;
    EXPECT_EQ(e.explain("Bash", Json{{"command", "npm install"}}).riskLevel, RiskLevel::high);
}

TEST(PermissionExplainer, PathsAndHosts)
{
    Explainer e;
    // acceptEdits rules out the mode switch and the path lies inside /work/proj, so no suggestion
    // is left for the sensitive write.
    e.context.mode = PermissionMode::acceptEdits;
    const PermissionExplanation sensitive = e.explain("Write", Json{{"file_path", "/work/proj/.git/config"}}, QStringLiteral("en"));
    EXPECT_EQ(sensitive.riskLevel, RiskLevel::high);
    EXPECT_EQ(sensitive.message,
              QStringLiteral("About to write to a sensitive location (/work/proj/.git/config); strongly recommend denying."));
    EXPECT_TRUE(sensitive.suggestions.empty());

    // Back in the default mode the mode switch is offered again, ahead of the folder; the
    // comparison below fixes that order.
    e.context.mode = PermissionMode::defaultMode;
    const PermissionExplanation outsideWrite = e.explain("Write", Json{{"file_path", "/elsewhere/a.txt"}});
    EXPECT_EQ(outsideWrite.suggestions,
              (std::vector<PermissionUpdate>{SetModeUpdate{SessionSource{}, PermissionMode::acceptEdits},
                                             AddSessionDirectoriesUpdate{{"/elsewhere"}}}));

    // A read outside offers a rule for the folder and no change of mode.
    const PermissionExplanation outsideRead = e.explain("Read", Json{{"file_path", "/elsewhere/a.txt"}});
    EXPECT_EQ(outsideRead.riskLevel, RiskLevel::medium);
    EXPECT_EQ(outsideRead.suggestions, (std::vector<PermissionUpdate>{AddRulesUpdate{
                                           SessionSource{}, "allow", {PermissionRule{"Read", "/elsewhere/**"}}}}));

    // Takes a bundled entry that is a bare host. An entry with a slash also holds a path, and the
    // rule explainAsk builds from a URL contains only the host.
    QString known;
    for (const QString& host : preapprovedWebHosts())
        if (!host.contains(u'/')) {
            known = host;
            break;
        }
    const PermissionExplanation docs = e.explain("WebFetch", Json{{"url", QString(QStringLiteral("https://") + known + QStringLiteral("/guide")).toStdString()}});
    EXPECT_EQ(docs.riskLevel, RiskLevel::low);
    EXPECT_TRUE(docs.message.isEmpty());
    // Being known removes the text but not the offer to remember the host.
    ASSERT_EQ(docs.suggestions.size(), 1u);
    const PermissionExplanation unknown = e.explain("WebFetch", Json{{"url", "https://unheard-of.example/x"}}, QStringLiteral("en"));
    EXPECT_EQ(unknown.riskLevel, RiskLevel::medium);
    EXPECT_EQ(unknown.message, QStringLiteral("About to fetch from an unrecognised site (unheard-of.example)."));
    (void)test::chineseUntilDone();
    const PermissionExplanation unknownZh = e.explain("WebFetch", Json{{"url", "https://unheard-of.example/x"}}, QStringLiteral("zh_CN"));
    EXPECT_EQ(unknownZh.message, QString::fromUtf8("即将访问未授权过的网站（unheard-of.example）。"));
    EXPECT_EQ(unknownZh.suggestionText, QString::fromUtf8("记住后仅在此项目允许访问 unheard-of.example。"));
    // The rule is tied to project p1 through LocalSource, unlike the session updates for paths
    // above.
    EXPECT_EQ(unknown.suggestions, (std::vector<PermissionUpdate>{AddRulesUpdate{
                                       LocalSource{"p1"}, "allow", {PermissionRule{"WebFetch", "domain:unheard-of.example"}}}}));
    // A number in place of the url passes the WebFetch branch by and is not reported as an unknown
    // site.
    EXPECT_EQ(e.explain("WebFetch", Json{{"url", 42}}).riskLevel, RiskLevel::low);
}

} // namespace
