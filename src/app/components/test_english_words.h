#pragma once

#include "app/components/test_shown_texts.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

namespace tallisk::test {

// The texts with an English word on a Chinese screen, one word being enough ("tab", "Folder",
// "Default"): what is left once the names that read the same in every language (`names`: products,
// programs, keys, modes), addresses and codes (all capitals, or with a digit, such as "URL" or
// "H264") are taken out. An entry of the catalog that gives its English back leaves its words here
// too, so it counts as untranslated. The interface language must be Chinese.
inline QStringList englishWordsOnChineseScreen(const QStringList& texts, const QStringList& names)
{
    static const QRegularExpression word(QStringLiteral(R"((?<![A-Za-z0-9_])[A-Za-z][a-z]+(?:['’][a-z]+)?(?![A-Za-z0-9_]))"));
    static const QRegularExpression address(QStringLiteral(
        R"([^\s@]+@[^\s@]+|[a-z]+://\S+|\b(?:about|data|blob|mailto):\S+|[^\s：]*/[^\s]*|\S+\.\w{1,5}\b|\b[0-9A-Fa-f]{8}(?:-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}\b)"));
    // Longer names first, so "Accept Edits" goes before a name inside it could.
    QStringList ordered = names;
    std::sort(ordered.begin(), ordered.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    QStringList found;
    for (const QString& text : texts) {
        const QString bare = QString(text).remove(QRegularExpression(QStringLiteral(R"(\(&\w\)|&(?=\w))")));
        const QString shown = flaggedRuns(text, QString(bare).replace(address, QStringLiteral(" ")), ordered, word);
        if (!shown.isEmpty())
            found << shown;
    }
    return found;
}

} // namespace tallisk::test
