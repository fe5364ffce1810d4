#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// A document's text reaches a language server only through LspServerManager::openFile and
// changeFile, and each asks fitsLspDocument before it sends: the text goes out as one frame
// encoded on the loop thread, so a second way in would let a huge write hold the loop again.
TEST(LspDocumentRules, EveryDocumentTextSentIsWithinTheLimit)
{
    EXPECT_EQ(tallisk::test::sourceFilesMatching(QStringLiteral(R"(textDocument/did(Open|Change)\b)"),
                                                 {QStringLiteral("services/lsp/lsp_server_manager.cpp")}),
              QStringList());
    const QString text = tallisk::test::sourceText(QStringLiteral("src/services/lsp/lsp_server_manager.cpp"));
    ASSERT_FALSE(text.isEmpty());
    for (const auto& [start, method] : {std::pair{QStringLiteral("Task<void> LspServerManager::openFile("), QStringLiteral("\"textDocument/didOpen\"")},
                                        std::pair{QStringLiteral("Task<void> LspServerManager::changeFile("), QStringLiteral("\"textDocument/didChange\"")}}) {
        const QString body = tallisk::test::definitionStartingWith(text, start);
        ASSERT_FALSE(body.isEmpty()) << start.toStdString() << " moved; update this rule";
        const qsizetype checked = body.indexOf(QLatin1String("fitsLspDocument(text)"));
        EXPECT_GE(checked, 0) << start.toStdString();
        EXPECT_LT(checked, body.indexOf(method)) << method.toStdString() << " is sent before the limit is checked";
        EXPECT_EQ(text.count(method), 1) << "a second " << method.toStdString();
    }
}
