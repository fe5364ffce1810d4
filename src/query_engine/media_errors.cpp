#include "query_engine/media_errors.h"

#include "services/api/llm_errors.h"
#include "services/dodedov_chat/chat_image_store.h"
#include "utils/image/image_validation.h"

#include <QtCore/QRegularExpression>

namespace tallisk {

QString getRequestTooLargeErrorMessage() { return QStringLiteral("请求过大。请回退调整输入，使用更小的文件或减少本次图片后重试。"); }
QString getImageTooLargeErrorMessage() { return QStringLiteral("图片过大。请回退调整输入，缩小图片后重试。"); }
QString getPdfInvalidErrorMessage() { return QStringLiteral("PDF 文件无效。请回退更换文件后重试。"); }
QString getPdfPasswordProtectedErrorMessage() { return QStringLiteral("PDF 有密码保护。请回退调整输入后重试。"); }
QString getPdfTooLargeErrorMessage()
{
    return QStringLiteral("PDF 过大（最多 100 页，20 MB）。请回退调整输入后重试，或先提取 PDF 文本。");
}

namespace {

const QString kManyImages = QStringLiteral(
    "对话中的图片超过多图请求的尺寸限制（2000px）。请运行 /compact 清除旧图片上下文，或开启新对话。");

std::shared_ptr<AssistantMessage> synthetic(const QString& text, std::optional<QString> error = std::nullopt,
                                            std::optional<QString> details = std::nullopt)
{
    auto m = std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{text}});
    m->modelId = QStringLiteral("<synthetic>");
    m->isApiErrorMessage = true;
    m->error = std::move(error);
    m->errorDetails = std::move(details);
    return m;
}

} // namespace

std::shared_ptr<AssistantMessage> createMediaApiErrorMessage(std::exception_ptr failure)
{
    const QString invalid = QStringLiteral("invalid_request");
    try {
        std::rethrow_exception(failure);
    } catch (const ImageSizeError&) {
        return synthetic(getImageTooLargeErrorMessage());
    } catch (const ImageResizeError&) {
        return synthetic(getImageTooLargeErrorMessage());
    } catch (const LlmHttpException& e) {
        const QString& body = e.body();
        static const QRegularExpression pdfPages(QStringLiteral(R"(maximum of \d+ PDF pages)"));
        if (pdfPages.match(body).hasMatch())
            return synthetic(getPdfTooLargeErrorMessage(), invalid, body);
        if (body.contains(u"The PDF specified is password protected"))
            return synthetic(getPdfPasswordProtectedErrorMessage(), invalid);
        if (body.contains(u"The PDF specified was not valid"))
            return synthetic(getPdfInvalidErrorMessage(), invalid);
        if (e.statusCode() == 400 && body.contains(u"image exceeds") && body.contains(u"maximum"))
            return synthetic(getImageTooLargeErrorMessage(), std::nullopt, body);
        if (e.statusCode() == 400 && body.contains(u"image dimensions exceed") && body.contains(u"many-image"))
            return synthetic(kManyImages, invalid, body);
        if (e.statusCode() == 413)
            return synthetic(getRequestTooLargeErrorMessage(), invalid);
    } catch (...) {
    }
    return nullptr;
}

std::shared_ptr<AssistantMessage> createVisionPreAnalysisErrorMessage(std::exception_ptr failure)
{
    QString detail = QStringLiteral("无法完成图片分析，请稍后重试。");
    try {
        std::rethrow_exception(failure);
    } catch (const VisionPreAnalysisException& e) {
        detail = e.message();
    } catch (const LlmHttpException& e) {
        if (e.body().contains(u"Request body exceeded settings.DATA_UPLOAD_MAX_MEMORY_SIZE"))
            detail = getRequestTooLargeErrorMessage();
        else if (const auto media = createMediaApiErrorMessage(failure))
            detail = media->content().value_or(QString());
        else if (e.statusCode() == 0)
            detail = QStringLiteral("无法连接视觉服务，请检查网络后重试。");
        else
            detail = QStringLiteral("视觉服务请求失败（HTTP ") + QString::number(e.statusCode()) + QStringLiteral("），请稍后重试。");
    } catch (const Error& e) {
        if (const auto media = createMediaApiErrorMessage(failure))
            detail = media->content().value_or(QString());
        else if (e.kind() == ErrorKind::file)
            detail = QStringLiteral("无法读取图片，请重新选择图片后重试。");
        else if (e.kind() == ErrorKind::timeout)
            detail = QStringLiteral("图片分析超时，请稍后重试。");
        else if (e.kind() == ErrorKind::network)
            detail = QStringLiteral("无法连接视觉服务，请检查网络后重试。");
    } catch (...) {
    }
    return synthetic(QStringLiteral("图片预分析失败，本轮已停止。") + detail, QStringLiteral("vision_pre_analysis_failed"));
}

} // namespace tallisk
