/*
 * Checks both reply builders with tables of stored exceptions and the reply expected for each. The
 * first test covers the media sorting, including inputs that must yield null; the second covers
 * the detail text placed after the fixed pre-analysis sentence. Both run with the Chinese
 * interface, so they exercise translation as well as the choice of text.
 */
#include "query_engine/media_errors.h"
#include "tests/support/interface_language.h"

#include "services/api/llm_errors.h"
#include "utils/image/image_validation.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// Stores the exception under its static type E, so pass the concrete class: an object passed
// through a base reference would be sliced and land in another catch clause.
template <typename E>
std::exception_ptr failure(E e)
{
    return std::make_exception_ptr(std::move(e));
}

TEST(MediaErrors, ApiFailuresBecomeSyntheticReplies)
{
    // Must come before the table: its getters translate while the list is being built, and the
    // Chinese literal matches only in this language.
    const auto chinese = test::chineseUntilDone();
    struct Case {
        std::exception_ptr failure;
        QString text; // empty: no message
        std::optional<QString> error, details;
    };
    const QString bigImage = "messages.0: image exceeds 5 MB maximum";
    // The number differs from the 100 pages in the user's text, which shows that the pattern
    // accepts any count.
    const QString pages = "A maximum of 250 PDF pages may be provided";
    const QString many = "image dimensions exceed max allowed size for many-image requests: 2000 pixels";
    const QList<Case> cases = {
        {failure(ImageSizeError("too big")), getImageTooLargeErrorMessage(), std::nullopt, std::nullopt},
        {failure(LlmHttpException(500, pages)), getPdfTooLargeErrorMessage(), "invalid_request", pages},
        {failure(LlmHttpException(400, "The PDF specified is password protected")), getPdfPasswordProtectedErrorMessage(), "invalid_request", std::nullopt},
        {failure(LlmHttpException(400, "The PDF specified was not valid")), getPdfInvalidErrorMessage(), "invalid_request", std::nullopt},
        {failure(LlmHttpException(400, bigImage)), getImageTooLargeErrorMessage(), std::nullopt, bigImage},
        {failure(LlmHttpException(400, many)), QStringLiteral("对话中的图片超过多图请求的尺寸限制（2000px）。请运行 /compact 清除旧图片上下文，或开启新对话。"), "invalid_request", many},
        {failure(LlmHttpException(400, "image dimensions exceed limits")), {}, {}, {}},
        {failure(LlmHttpException(413, "")), getRequestTooLargeErrorMessage(), "invalid_request", std::nullopt},
        {failure(LlmHttpException(500, "Image Exceeds maximum")), {}, {}, {}},
        {failure(std::runtime_error("x")), {}, {}, {}},
    };
    for (int i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const auto m = createMediaApiErrorMessage(c.failure);
        // These rows expect null, such as "image dimensions exceed limits", which has status 400
        // but lacks "many-image".
        if (c.text.isEmpty()) {
            EXPECT_EQ(m, nullptr) << i;
            continue;
        }
        // ASSERT leaves the test on null, which keeps the dereferences below from crashing; the
        // streamed index tells which row failed, counting from 0.
        ASSERT_NE(m, nullptr) << i;
        EXPECT_EQ(m->content(), c.text) << i;
        EXPECT_EQ(m->modelId, "<synthetic>");
        EXPECT_TRUE(m->isApiErrorMessage);
        EXPECT_EQ(m->error, c.error) << i;
        EXPECT_EQ(m->errorDetails, c.details) << i;
    }
}

TEST(MediaErrors, VisionFailuresNameTheirCause)
{
    const auto chinese = test::chineseUntilDone();
    const QString prefix = QStringLiteral("图片预分析失败，本轮已停止。");
    // Status 0 reads as an unreachable service whatever the body says, while 503 shows its number
    // in the text. The runtime_error row reaches the default detail.
    const QList<std::pair<std::exception_ptr, QString>> cases = {
        {failure(VisionPreAnalysisException("视觉模型返回空结果，请稍后重试。")), "视觉模型返回空结果，请稍后重试。"},
        {failure(LlmHttpException(400, "Request body exceeded settings.DATA_UPLOAD_MAX_MEMORY_SIZE")), getRequestTooLargeErrorMessage()},
        {failure(LlmHttpException(413, "")), getRequestTooLargeErrorMessage()},
        {failure(Error(ErrorKind::file, QStringLiteral("gone"))), "无法读取图片，请重新选择图片后重试。"},
        {failure(Error(ErrorKind::timeout, QStringLiteral("slow"))), "图片分析超时，请稍后重试。"},
        {failure(Error(ErrorKind::network, QStringLiteral("reset"))), "无法连接视觉服务，请检查网络后重试。"},
        {failure(LlmHttpException(0, "session expired")), "无法连接视觉服务，请检查网络后重试。"},
        {failure(LlmHttpException(503, "busy")), "视觉服务请求失败（HTTP 503），请稍后重试。"},
        {failure(std::runtime_error("?")), "无法完成图片分析，请稍后重试。"},
    };
    for (const auto& [f, detail] : cases) {
        // Needs no null check, because every path of the builder ends in a new message.
        const auto m = createVisionPreAnalysisErrorMessage(f);
        EXPECT_EQ(m->content(), prefix + detail);
        EXPECT_EQ(m->error, "vision_pre_analysis_failed");
        EXPECT_EQ(m->errorDetails, std::nullopt);
        EXPECT_EQ(m->modelId, "<synthetic>");
    }
}

} // namespace
