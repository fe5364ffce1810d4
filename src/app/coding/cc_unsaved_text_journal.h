#pragma once

#include "utils/files/user_file_save.h"

#include <QtCore/QString>

#include <optional>
#include <vector>

namespace tallisk {

// One open file's unsaved text as the account keeps it on disk: its tab, the file it was typed
// over (as the save would check it) and the text.
struct CcUnsavedTextRecord {
    QString key; // the document's
    QString tabId;
    QString sessionKey;
    QString path;
    QString name;
    QString encoding;
    std::optional<UserFileBasis> basis;
    QString text;
};

// The account's unsaved editor texts in a folder of its own, one file per document, each
// replaced whole (a kill leaves the old record or the new one) and owner-only. It holds no
// user file: the user's files are written by their own save.
class CcUnsavedTextJournal {
public:
    // An empty folder keeps nothing (no account folder).
    explicit CcUnsavedTextJournal(QString folder = {});
    // The account's journal under its data folder; closed when the folder cannot be known.
    static CcUnsavedTextJournal forAccount(const QString& userId);

    bool isOpen() const { return !folder_.isEmpty(); }
    // The record's file, for a copy kept elsewhere to remove later.
    QString fileFor(const QString& key) const;
    // Writes and removals run on the journal's one writer thread, in the order they were asked
    // for; a file's write or removal still waiting is replaced by a later one, never run after it.
    void write(const CcUnsavedTextRecord& record) const;
    void remove(const QString& key) const;
    static void removeFile(const QString& path);
    // Waits until every write and removal asked for so far has landed.
    static void drain();
    // Every whole record this journal wrote (what was asked for before lands first); others are
    // left alone.
    std::vector<CcUnsavedTextRecord> readAll() const;

private:
    QString folder_;
};

} // namespace tallisk
