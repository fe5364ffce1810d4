/*
 * Narrows a list of note headers to the few that a model judges useful for one user message.
 * selectRelevant drops the excluded notes, sends the rest as a text manifest with the query and
 * the recent tools, and maps the file names in the JSON answer back to headers. Names are looked
 * up among the candidates only, so an answer can't bring in a note that was excluded or made up.
 * The one thing kept between calls is the model function given at construction.
 */
#include "memdir/memory_selector.h"

#include "memdir/memory_paths.h"
#include "utils/cancellation.h"

#include <QtCore/QHash>

namespace tallisk {

const QString& MemorySelector::systemPrompt()
{
    static const QString text = QStringLiteral(
        "You are selecting long-term memories that will help an AI assistant answer a user's query. You are given "
        "the query and a list of memory files, each with its type, file name, last modification time and "
        "description. Return the file names of up to 5 memories whose full contents are clearly worth loading.\n\n"
        "Rules:\n"
        "- Include only memories you are confident will be useful for this query, judging by their type and "
        "description.\n"
        "- If none fit, return an empty list ([]); that is often the right answer.\n"
        "- Be discerning: leave out memories that are only tangentially related.\n"
        "- If the query mentions a tool that is already being used (see the recently used tools), do not select "
        "reference or how-to memories about that tool, since the assistant is already exercising it; do select "
        "feedback or warning memories about it.\n\n"
        "Output a single JSON object with one field, \"selected_filenames\": an array of strings, each the exact file "
        "name from the list (case-sensitive, including the .md extension). Output nothing else.");
    return text;
}

QString MemorySelector::buildSelectorUserPrompt(const QString& manifest, const QStringList& recentTools, const QString& query)
{
    QString out = QStringLiteral("User query:\n") + query.trimmed() + QStringLiteral("\n\nAvailable memories:\n") + manifest;
    // With tools the prompt ends in a newline; without them it ends where the manifest does.
    if (!recentTools.isEmpty())
        out += QStringLiteral("\n\nRecently used tools: ") + recentTools.join(QStringLiteral(", ")) + QLatin1Char('\n');
    return out;
}

Task<QList<MemoryHeader>> MemorySelector::selectRelevant(QSet<MemoryNoteKey> exclusions, QList<MemoryHeader> headers,
                                                         QStringList recentTools, std::optional<AbortSignal> signal,
                                                         QString query) const
{
    QList<MemoryHeader> candidates;
    for (const MemoryHeader& h : headers)
        if (!exclusions.contains({h.scope, h.slug}))
            candidates.append(h);
    // Each of these cases returns before the model is called. Testing completeJson_ also avoids
    // invoking an empty std::function, which would throw.
    if (candidates.isEmpty() || query.trimmed().isEmpty() || !completeJson_)
        co_return QList<MemoryHeader>();

    // A community note shares its file name with a user note of the same slug; the later wins.
    QHash<QString, MemoryHeader> byFileName;
    // The manifest still lists both notes of a shared name; only this lookup keeps one, so the
    // order of headers decides which.
    for (const MemoryHeader& h : candidates)
        byFileName.insert(h.slug + QStringLiteral(".md"), h);

    QList<MemoryHeader> picked;
    try {
        const QString user = buildSelectorUserPrompt(formatMemoryManifest(candidates), recentTools, query);
        const Json answer = co_await completeJson_(systemPrompt(), user, std::move(signal));
        if (!answer.is_object() || !answer.contains("selected_filenames") || !answer["selected_filenames"].is_array())
            co_return QList<MemoryHeader>();
        for (const Json& item : answer["selected_filenames"]) {
            if (!item.is_string())
                continue;
            // The match is exact after trimming: "  b.md " finds b.md, while "B.md" and a bare "b"
            // find nothing and are passed over.
            const auto it = byFileName.constFind(QString::fromStdString(item.get<std::string>()).trimmed());
            if (it == byFileName.constEnd())
                continue;
            picked.append(*it);
            // Counts accepted names, so unknown or non-string items take up none of the five
            // places.
            if (picked.size() == kMaxPicks)
                break;
        }
    } catch (...) {
        // Comes ahead of the fallback, so that a cancelled call can leave as an exception instead
        // of passing for an empty choice.
        rethrowIfCancelled();
        co_return QList<MemoryHeader>();
    }
    co_return picked;
}

} // namespace tallisk
