#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// The model proxy says why it refused by a code beside English text; the app words each code in
// the interface language. A code the backend gained and the app never heard of reaches the user
// as the backend's English.
TEST(ProxyFailureTextRules, EveryCodeTheModelProxyAnswersWithIsWordedByTheApp)
{
    using tallisk::test::sourceText;
    const QString client = tallisk::test::definitionStartingWith(sourceText(QStringLiteral("src/services/api/edge_function_llm_client.cpp")),
                                                                 QStringLiteral("QString proxyFailureText("));
    ASSERT_FALSE(client.isEmpty());
    QStringList codes;
    const auto collect = [&](const QString& file, const QString& pattern) {
        const QString text = sourceText(file);
        ASSERT_FALSE(text.isEmpty()) << file.toStdString();
        for (const QRegularExpressionMatch& m : QRegularExpression(pattern).globalMatch(text))
            codes << m.captured(1);
    };
    collect(QStringLiteral("localbackend/llm_proxy.cpp"), QStringLiteral(R"re(fail\(\s*\d+\s*,\s*"([a-z_]+)")re"));
    // The server's answers that any route gives, the proxy's included.
    collect(QStringLiteral("localbackend/backend_http.cpp"), QStringLiteral(R"re(\{"code",\s*"([a-z_]+)"\})re"));
    codes.removeDuplicates();
    ASSERT_GE(codes.size(), 5) << "the pattern no longer finds the backend's codes";
    QStringList unworded;
    for (const QString& code : codes)
        if (!client.contains(u'"' + code + u'"'))
            unworded << code;
    EXPECT_TRUE(unworded.isEmpty()) << unworded.join(QStringLiteral(", ")).toStdString();
}
