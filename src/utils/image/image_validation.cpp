/*
 * Checks base64 image sizes before a request and throws one error covering all that are over the
 * limit. The JSON walk only gathers text lengths in document order and hands them to the length
 * check, which does the comparing and words the message. Entries and blocks of another shape are
 * passed over without an error and take no number.
 */
#include "utils/image/image_validation.h"

#include <QtCore/QStringList>

namespace tallisk {

void validateImagesForApi(const Json& entries)
{
    if (!entries.is_array())
        return;
    QList<qsizetype> lengths;
    for (const Json& entry : entries) {
        // A missing type falls back to null, which equals no string, so such an entry is skipped
        // like one of another type.
        if (!entry.is_object() || entry.value("type", Json()) != "user")
            continue;
        const auto msg = entry.find("message");
        if (msg == entry.end() || !msg->is_object())
            continue;
        const auto content = msg->find("content");
        if (content == msg->end() || !content->is_array())
            continue;
        for (const Json& block : *content) {
            if (!block.is_object() || block.value("type", Json()) != "image")
                continue;
            const auto source = block.find("source");
            if (source == block.end() || !source->is_object() || source->value("type", Json()) != "base64")
                continue;
            const auto data = source->find("data");
            if (data == source->end() || !data->is_string())
                continue;
            // Base64 text is ASCII: bytes and characters agree.
            lengths.push_back(qsizetype(data->get_ref<const std::string&>().size()));
        }
    }
    validateImageLengthsForApi(lengths);
}

void validateImageLengthsForApi(const QList<qsizetype>& lengths)
{
    struct Oversized {
        qsizetype number;
        qsizetype length;
    };
    QList<Oversized> oversized;
    // Strictly greater: 5242880 characters pass and 5242881 do not. Images within the limit are
    // counted too, so lengths 10, 6000000, 6000000 are reported as images 2 and 3.
    for (qsizetype i = 0; i < lengths.size(); ++i)
        if (lengths[i] > kMaxImageBase64Chars)
            oversized.push_back({i + 1, lengths[i]});
    if (oversized.isEmpty())
        return;
    if (oversized.size() == 1)
        throw ImageSizeError(QStringLiteral("Image base64 size (%1 bytes) exceeds API limit (%2 bytes). Please resize the image before sending.")
                                 .arg(oversized.first().length)
                                 .arg(kMaxImageBase64Chars));
    QStringList items;
    for (const Oversized& o : oversized)
        items << QStringLiteral("Image %1: %2 bytes").arg(o.number).arg(o.length);
    throw ImageSizeError(QStringLiteral("%1 images exceed the API limit (%2 bytes): %3. Please resize these images before sending.")
                             .arg(oversized.size())
                             .arg(kMaxImageBase64Chars)
                             .arg(items.join(QStringLiteral(", "))));
}

} // namespace tallisk
