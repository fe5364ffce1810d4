#pragma once

#include "types/message.h"
#include "utils/error.h"

#include <exception>
#include <memory>

namespace tallisk {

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
