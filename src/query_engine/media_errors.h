#pragma once

#include "types/message.h"
#include "utils/error.h"
#include "utils/i18n/i18n.h"

#include <exception>
#include <memory>

namespace tallisk {

// The English texts of the media errors; the packer knows a stored reply by them, in either language.
inline constexpr const char* kRequestTooLargeText =
    I18N_NOOP("The request is too large. Go back and adjust the input: use smaller files or fewer images this time, then try again.");
inline constexpr const char* kImageTooLargeText =
    I18N_NOOP("The image is too large. Go back and adjust the input: make the image smaller, then try again.");
inline constexpr const char* kPdfInvalidText = I18N_NOOP("The PDF file is not valid. Go back and use another file, then try again.");
inline constexpr const char* kPdfPasswordProtectedText =
    I18N_NOOP("The PDF is password protected. Go back and adjust the input, then try again.");
inline constexpr const char* kPdfTooLargeText = I18N_NOOP(
    "The PDF is too large (at most 100 pages, 20 MB). Go back and adjust the input and try again, or extract the PDF's text first.");

QString getRequestTooLargeErrorMessage();
QString getImageTooLargeErrorMessage();
QString getPdfInvalidErrorMessage();
QString getPdfPasswordProtectedErrorMessage();
QString getPdfTooLargeErrorMessage();

// The images of a prompt could not be described by the vision model; the text is shown as is.
class VisionPreAnalysisException : public Error {
public:
    explicit VisionPreAnalysisException(const QString& message)
        : Error(ErrorKind::generic, message, QStringLiteral("vision_pre_analysis"))
    {
    }
};

// A synthetic reply that tells the user which media to change, or null when the failure is
// not about media. The packer recognises the texts and leaves the media out afterwards.
std::shared_ptr<AssistantMessage> createMediaApiErrorMessage(std::exception_ptr failure);
std::shared_ptr<AssistantMessage> createVisionPreAnalysisErrorMessage(std::exception_ptr failure);

} // namespace tallisk
