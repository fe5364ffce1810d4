#pragma once

#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QStringList>

#include "tool.h"

#include <functional>
#include <optional>

namespace tallisk {

// What a delete card names: the caller's own rows as stored, read by id when the call is
// validated, never the names the model sent with it. An id no row of the caller has is "not
// found" before any card is drawn; a read that fails leaves the card naming the ids as given.
class DeleteCardSubjects {
public:
    // The caller's rows among `ids`, each with the text its card shows; an id missing from the
    // answer is not the caller's. Throws when the rows could not be read.
    using Reader = std::function<Task<QHash<QString, QString>>(QStringList ids)>;

    // Reads the rows of these ids afresh; invalid, naming `what`, when none of the ids is the
    // caller's and the call is not `approved` yet (an approved call is the tool's to answer, for a
    // row gone since in its own words). What is read is kept by id, so a card built from a call's
    // own ids names that call's rows whichever call was validated last. The ids come named: g++ 12
    // miscompiles braced lists inside co_await.
    Task<ToolValidation> lookUp(QStringList ids, Reader read, const char* what, bool approved);

    // Whether this id's row was looked up (found or not).
    bool wasRead(const QString& id) const { return read_.contains(id); }
    // The stored text of an id, or none when it was not read or is not the caller's.
    std::optional<QString> shown(const QString& id) const;
    // The ids that were read and found no row of the caller.
    QStringList notFound(const QStringList& ids) const;
    // The card's message: `message`, then each stored row on a line of its own (at most `shownAtMost`,
    // with the count of the rest), then the ids found to be no row of the caller's.
    QString cardMessage(const QString& message, const QStringList& ids, int shownAtMost = 5) const;
    // "2 not found, so they are not deleted: …" in the interface language, or empty when every id was found or nothing was read.
    QString notFoundLine(const QStringList& ids, int shownAtMost = 5) const;

    // What a reader learns of an id besides its text (the plant a photo belongs to), kept and
    // forgotten with the id's row.
    void note(const QString& id, const QString& text) { notes_.insert(id, text); }
    std::optional<QString> noted(const QString& id) const;

    // The ids a call that names none of its own stands for (every tree of the user), by what it
    // names instead.
    void rememberSet(const QString& key, QStringList ids) { sets_.insert(key, std::move(ids)); }
    QStringList set(const QString& key) const { return sets_.value(key); }

private:
    // By id, as the latest read of it found it: the stored text, or none when no row of the
    // caller has the id. An id no call read is absent.
    QHash<QString, std::optional<QString>> read_;
    QHash<QString, QString> notes_;
    QHash<QString, QStringList> sets_;
};

} // namespace tallisk
