/*
 * Turns a caught failure into a synthetic assistant reply whose text tells the user what to change
 * or try. createMediaApiErrorMessage() sorts the failure by exception type, HTTP status and body
 * wording, and gives null when nothing matches. createVisionPreAnalysisErrorMessage() consults it
 * for media causes, keeps only its text, and returns a reply for other failures too.
 */
#include "query_engine/media_errors.h"

#include "services/api/llm_errors.h"
#include "services/dodedov_chat/chat_image_store.h"
#include "utils/image/image_validation.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QRegularExpression>

namespace tallisk {

// Translation happens on each call, so the text follows the interface language in force at that
// moment.
QString getRequestTooLargeErrorMessage() { return I(QString::fromUtf8(kRequestTooLargeText)); }
QString getImageTooLargeErrorMessage() { return I(QString::fromUtf8(kImageTooLargeText)); }
QString getPdfInvalidErrorMessage() { return I(QString::fromUtf8(kPdfInvalidText)); }
QString getPdfPasswordProtectedErrorMessage() { return I(QString::fromUtf8(kPdfPasswordProtectedText)); }
QString getPdfTooLargeErrorMessage() { return I(QString::fromUtf8(kPdfTooLargeText)); }

namespace {

QString manyImagesMessage()
{
    return I(QStringLiteral("The conversation's images exceed the size limit of a many-image request (2000px). Run /compact to clear the older "
                            "images, or start a new conversation."));
}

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
    // Rethrowing lets the catch clauses read the type out of the pointer; it must not be null,
    // since std::rethrow_exception is undefined then.
    try {
        std::rethrow_exception(failure);
    } catch (const ImageSizeError&) {
        return synthetic(getImageTooLargeErrorMessage());
    } catch (const ImageResizeError&) {
        return synthetic(getImageTooLargeErrorMessage());
    } catch (const LlmHttpException& e) {
        const QString& body = e.body();
        static const QRegularExpression pdfPages(QStringLiteral(R"(maximum of \d+ PDF pages)"));
        // The PDF checks ignore the status: "maximum of 250 PDF pages" matches under 500 as under
        // 400, whatever the number.
        if (pdfPages.match(body).hasMatch())
            return synthetic(getPdfTooLargeErrorMessage(), invalid, body);
        if (body.contains(u"The PDF specified is password protected"))
            return synthetic(getPdfPasswordProtectedErrorMessage(), invalid);
        if (body.contains(u"The PDF specified was not valid"))
            return synthetic(getPdfInvalidErrorMessage(), invalid);
        // Both fragments are needed and matching is case-sensitive: "image exceeds 5 MB maximum"
        // matches, "Image Exceeds maximum" does not.
        if (e.statusCode() == 400 && body.contains(u"image exceeds") && body.contains(u"maximum"))
            return synthetic(getImageTooLargeErrorMessage(), std::nullopt, body);
        if (e.statusCode() == 400 && body.contains(u"image dimensions exceed") && body.contains(u"many-image"))
            return synthetic(manyImagesMessage(), invalid, body);
        // Tested last, so a 413 whose body names a PDF problem gets the more specific text.
        if (e.statusCode() == 413)
            return synthetic(getRequestTooLargeErrorMessage(), invalid);
    } catch (...) {
    }
    return nullptr;
}

std::shared_ptr<AssistantMessage> createVisionPreAnalysisErrorMessage(std::exception_ptr failure)
{
    // Stands when no branch below finds a more precise cause.
    QString detail = I(QStringLiteral("The image analysis could not be completed. Please try again later."));
    try {
        // VisionPreAnalysisException derives from Error, so its clause must come before the one
        // for Error or its message would be lost.
        std::rethrow_exception(failure);
    } catch (const VisionPreAnalysisException& e) {
        detail = e.message();
    } catch (const LlmHttpException& e) {
        // Checked before the media lookup, which knows nothing of this wording: with status 400
        // the user would otherwise read only "HTTP 400".
        if (e.body().contains(u"Request body exceeded settings.DATA_UPLOAD_MAX_MEMORY_SIZE"))
            detail = getRequestTooLargeErrorMessage();
        else if (const auto media = createMediaApiErrorMessage(failure))
            detail = media->content().value_or(QString());
        else if (e.statusCode() == 0)
            detail = I(QStringLiteral("Cannot reach the vision service. Check the network and try again."));
        else
            detail = I(QStringLiteral("The vision service request failed (HTTP {status}). Please try again later."), {{QStringLiteral("status"), e.statusCode()}});
    } catch (const Error& e) {
        // Kinds not listed here keep the default detail.
        if (const auto media = createMediaApiErrorMessage(failure))
            detail = media->content().value_or(QString());
        else if (e.kind() == ErrorKind::file)
            detail = I(QStringLiteral("Cannot read the image. Choose the image again and try again."));
        else if (e.kind() == ErrorKind::timeout)
            detail = I(QStringLiteral("The image analysis timed out. Please try again later."));
        else if (e.kind() == ErrorKind::network)
            detail = I(QStringLiteral("Cannot reach the vision service. Check the network and try again."));
    } catch (...) {
    }
    // The code is the same for every cause; a nested media reply's own error and details are
    // dropped.
    return synthetic(I(QStringLiteral("The image pre-analysis failed; this turn stopped. {detail}"), {{QStringLiteral("detail"), detail}}), QStringLiteral("vision_pre_analysis_failed"));
}

} // namespace tallisk
