/*
 * Walks transcript messages and refuses base64 images longer than the API limit. Images are
 * numbered as they are met and the oversized ones gathered; only after the whole walk is one
 * exception thrown, worded for a single image or for a list. Anything of an unexpected shape is
 * skipped without an error.
 */
#include "utils/image_validation.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tallisk {

void validateImagesForApi(const Json& messages)
{
    if (!messages.is_array())
        return;
    QList<OversizedImage> oversized;
    int counter = 0;
    for (const Json& m : messages) {
        // Each lookup stands behind the check that makes it valid: object before key, key before
        // the const index.
        if (!m.is_object() || m.value("type", Json()) != "user" || !m.contains("message") || !m["message"].is_object())
            continue;
        const Json& message = m["message"];
        if (!message.contains("content") || !message["content"].is_array())
            continue;
        for (const Json& block : message["content"]) {
            if (!block.is_object() || block.value("type", Json()) != "image" || !block.contains("source"))
                continue;
            const Json& source = block["source"];
            if (!source.is_object() || source.value("type", Json()) != "base64" || !source.contains("data")
                || !source["data"].is_string())
                continue;
            // Counted only once a block has passed each test above, so sources of type base64,
            // url, base64 are numbered 1, none, 2.
            ++counter;
            const qint64 size = QString::fromStdString(source["data"].get_ref<const std::string&>()).size();
            // The limit itself passes: 5242880 is accepted, 5242881 is recorded.
            if (size > kApiImageMaxBase64)
                oversized.append({counter, size});
        }
    }
    if (oversized.isEmpty())
        return;
    const QString limit = QString::number(kApiImageMaxBase64);
    if (oversized.size() == 1) {
        throw ImageSizeError(QStringLiteral("Image base64 size (") + QString::number(oversized.first().size)
                             + QStringLiteral(" bytes) exceeds API limit (") + limit
                             + QStringLiteral(" bytes). Please resize the image before sending."));
    }
    QStringList parts;
    for (const OversizedImage& o : oversized)
        parts << QStringLiteral("Image ") + QString::number(o.index) + QStringLiteral(": ") + QString::number(o.size)
                + QStringLiteral(" bytes");
    throw ImageSizeError(QString::number(oversized.size()) + QStringLiteral(" images exceed the API limit (") + limit
                         + QStringLiteral(" bytes): ") + parts.join(QStringLiteral(", "))
                         + QStringLiteral(". Please resize these images before sending."));
}

} // namespace tallisk
