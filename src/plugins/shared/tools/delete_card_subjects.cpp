/*
 * Looks up the records a delete call names and builds the confirmation text from what was found.
 * lookUp has to finish first: after a good read it stores for every id either the text or a marker
 * that no row exists, and after a failed one it leaves the ids without an entry. The card
 * functions then sort the ids by these three states into stored names, unread ids and missing ids.
 * The state is kept by id, so looking up other ids does not disturb it.
 */
#include "plugins/shared/tools/delete_card_subjects.h"

#include "utils/error.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/i18n/i18n_composed.h"

#include <QtCore/QSet>

namespace tallisk {

namespace {

// A name of any length may be stored; the card stays readable.
constexpr int kShownNameChars = 80;

// Newlines and runs of spaces collapse to one space, so a stored name cannot add lines to the
// card. A text of 100 characters comes out as its first 80 plus the ellipsis.
QString cut(const QString& text)
{
    const QString one = text.simplified();
    return one.size() > kShownNameChars ? one.left(kShownNameChars) + QChar(0x2026) : one;
}

// Keeps the first occurrence and the given order: a, empty, b, a gives a, b.
QStringList distinctNonEmpty(const QStringList& ids)
{
    QStringList out;
    QSet<QString> seen;
    for (const QString& id : ids)
        if (!id.isEmpty() && !seen.contains(id)) {
            seen.insert(id);
            out << id;
        }
    return out;
}

} // namespace

Task<ToolValidation> DeleteCardSubjects::lookUp(QStringList ids, Reader read, const char* what, bool approved)
{
    const QStringList asked = distinctNonEmpty(ids);
    for (const QString& id : asked) {
        // Forgotten before the read, so a failed read or a missing reader leaves the ids unread
        // instead of showing an older text.
        read_.remove(id);
        notes_.remove(id);
    }
    if (asked.isEmpty() || !read)
        co_return ToolValidation::valid();
    QHash<QString, QString> found;
    try {
        auto reading = read(asked);
        found = co_await std::move(reading);
    } catch (const CancelledError&) {
        // A cancellation must reach the caller; the handler below would turn it into a valid
        // result.
        throw;
    } catch (...) {
        // Unread: the card names the ids alone and the call decides when it runs.
        for (const QString& id : asked)
            notes_.remove(id);
        co_return ToolValidation::valid();
    }
    // Each asked id gets an entry here, an empty optional when no row came back. wasRead tests for
    // the entry, shown gives the text.
    for (const QString& id : asked) {
        const auto it = found.constFind(id);
        read_.insert(id, it == found.constEnd() ? std::nullopt : std::optional<QString>(*it));
    }
    // With two ids of which one is missing the call stays valid and the card names the missing
    // one; it is refused when all of them are missing.
    if (!approved && notFound(asked).size() == asked.size())
        co_return ToolValidation::invalid(asked.size() == 1
                                              ? QStringLiteral("Not found: no %1 of this user has the id %2; nothing was changed.").arg(QString::fromLatin1(what), asked.first())
                                              : QStringLiteral("Not found: no %1 of this user has any of the given ids; nothing was changed.").arg(QString::fromLatin1(what)));
    co_return ToolValidation::valid();
}

// An unread id and one without a row both give none here; wasRead tells them apart.
std::optional<QString> DeleteCardSubjects::shown(const QString& id) const { return read_.value(id); }

std::optional<QString> DeleteCardSubjects::noted(const QString& id) const
{
    const auto it = notes_.constFind(id);
    return it == notes_.constEnd() ? std::nullopt : std::optional<QString>(*it);
}

QStringList DeleteCardSubjects::notFound(const QStringList& ids) const
{
    QStringList out;
    for (const QString& id : distinctNonEmpty(ids))
        if (wasRead(id) && !shown(id))
            out << id;
    return out;
}

QString DeleteCardSubjects::cardMessage(const QString& message, const QStringList& ids, int shownAtMost) const
{
    const QStringList asked = distinctNonEmpty(ids);
    QStringList lines{message};
    QStringList stored;
    for (const QString& id : asked)
        if (const std::optional<QString> s = shown(id))
            stored << QString::fromUtf8("“") + cut(*s) + QString::fromUtf8("”");
    if (!stored.isEmpty()) {
        // With seven stored rows and a limit of five, five names are listed and the next line
        // counts the other two.
        lines << stored.mid(0, shownAtMost);
        if (stored.size() > shownAtMost)
            lines << ICount(stored.size() - shownAtMost, QStringLiteral("…and 1 more item"), QStringLiteral("…and {count} more items"));
    }
    // Ids whose rows could not be read: the ids are all the card can name.
    QStringList unread;
    for (const QString& id : asked)
        if (!wasRead(id))
            unread << cut(id);
    if (!unread.isEmpty()) {
        // The count is the total of unread ids here, not the remainder beyond the limit.
        const I18nArgs args{{QStringLiteral("ids"), unread.mid(0, shownAtMost).join(QStringLiteral(", "))}, {QStringLiteral("count"), qint64(unread.size())}};
        lines << (unread.size() > shownAtMost ? I(QStringLiteral("Could not read the records with the ids {ids} and others, {count} in all"), args)
                                               : I(QStringLiteral("Could not read the records with the ids {ids}"), args));
    }
    if (const QString missing = notFoundLine(asked); !missing.isEmpty())
        lines << missing;
    return IJoined(lines, u'\n');
}

QString DeleteCardSubjects::notFoundLine(const QStringList& ids, int shownAtMost) const
{
    QStringList missing;
    for (const QString& id : notFound(ids))
        missing << cut(id);
    if (missing.isEmpty())
        return {};
    const I18nArgs args{{QStringLiteral("ids"), missing.mid(0, shownAtMost).join(QStringLiteral(", "))}, {QStringLiteral("count"), qint64(missing.size())}};
    if (missing.size() > shownAtMost)
        return I(QStringLiteral("{count} not found, so they are not deleted: {ids} and others"), args);
    return ICount(missing.size(), QStringLiteral("1 not found, so it is not deleted: {ids}"), QStringLiteral("{count} not found, so they are not deleted: {ids}"), args);
}

} // namespace tallisk
