#include "app/coding/cc_unsaved_text_journal.h"

#include "app/coding/editor/cc_code_editor_controller.h"
#include "app/coding/editor/cc_text_file_editor_model.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/latest_job_per_key.h"
#include "utils/files/atomic_file.h"
#include "utils/files/regular_file.h"
#include "utils/json.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>

#include <optional>

#include <cstdio>

namespace tallisk {

namespace {

const QString kSuffix = QStringLiteral(".unsaved.json");
// An opened-anyway text of the largest size, written as escaped JSON.
constexpr qint64 kMaxRecordBytes = CcTextFileEditorModel::kMaxForcedBytes * 8;

// The text goes escaped as the editor page gets it: UTF-8 has no room for a lone surrogate, and
// a leading U+FEFF would be read as a byte order mark, so those go escaped. Records from
// before hold it plain under "text".
const char* const kEscapedText = "escapedText";

QString escapedText(const QString& text)
{
    const QString literal = CodeEditorController::literal(text);
    return literal.mid(1, literal.size() - 2);
}

Json basisJson(const std::optional<UserFileBasis>& basis)
{
    if (!basis)
        return nullptr;
    return Json{{"presence", int(basis->presence)}, {"size", basis->size}, {"sha256", QString::fromLatin1(basis->sha256.toHex())}, {"inode", basis->inode}};
}

std::optional<UserFileBasis> basisFromJson(const Json& j)
{
    if (!j.is_object())
        return std::nullopt;
    UserFileBasis b;
    const qint64 presence = jsonInt(j, "presence");
    b.presence = presence == int(UserFileBasis::Presence::missing)            ? UserFileBasis::Presence::missing
                 : presence == int(UserFileBasis::Presence::presentOrMissing) ? UserFileBasis::Presence::presentOrMissing
                                                                              : UserFileBasis::Presence::present;
    b.size = jsonInt(j, "size");
    b.sha256 = QByteArray::fromHex(jsonString(j, "sha256").toLatin1());
    if (j.contains("inode") && j["inode"].is_number_unsigned())
        b.inode = j["inode"].get<quint64>();
    return b;
}

// The journal's one writer: a megabyte of text escaped and written every pause in typing would
// hold the loop. Each file has at most one write waiting, which is replaced by a newer wish for
// that file, so a later write is never overtaken by an earlier one.
class JournalWriter {
public:
    // record: written; none: the file removed.
    void ask(const QString& path, std::optional<CcUnsavedTextRecord> record)
    {
        jobs_.ask(path, [path, record = std::move(record)] {
            if (record)
                writeRecord(path, *record);
            else if (QFileInfo::exists(path) && !QFile::remove(path))
                std::fprintf(stderr, "[unsaved-text] not removed: %s\n", qPrintable(path));
        });
    }
    void drain() { jobs_.drain(); }

private:
    static void writeRecord(const QString& path, const CcUnsavedTextRecord& r)
    {
        const Json record{{"key", r.key},   {"id", r.tabId},         {"sessionKey", r.sessionKey},  {"path", r.path},
                          {"name", r.name}, {"encoding", r.encoding}, {"basis", basisJson(r.basis)}, {kEscapedText, escapedText(r.text)}};
        // Not durable: whole once written, so a kill keeps it, without holding a key until the disk has it.
        const AtomicWriteResult written =
            writeFileAtomically(path, toJsonBytes(record), AtomicWriteOptions{.createParents = true, .secret = true, .durable = false});
        if (!written)
            std::fprintf(stderr, "[unsaved-text] not written: %s\n", qPrintable(written.error));
    }

    LatestJobPerKey jobs_;
};

JournalWriter& journalWriter()
{
    static JournalWriter writer;
    return writer;
}

} // namespace

CcUnsavedTextJournal::CcUnsavedTextJournal(QString folder) : folder_(std::move(folder)) {}

CcUnsavedTextJournal CcUnsavedTextJournal::forAccount(const QString& userId)
{
    try {
        return CcUnsavedTextJournal(QDir(FileToolsSandbox::userRootPath(userId)).filePath(QStringLiteral("unsaved_text")));
    } catch (const std::exception& e) {
        // No data root: the text is kept in memory only.
        std::fprintf(stderr, "[unsaved-text] no folder: %s\n", e.what());
        return CcUnsavedTextJournal();
    }
}

QString CcUnsavedTextJournal::fileFor(const QString& key) const
{
    if (folder_.isEmpty())
        return {};
    const QByteArray hash = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex().left(32);
    return QDir(folder_).filePath(QString::fromLatin1(hash) + kSuffix);
}

void CcUnsavedTextJournal::write(const CcUnsavedTextRecord& r) const
{
    if (folder_.isEmpty())
        return;
    journalWriter().ask(fileFor(r.key), r);
}

void CcUnsavedTextJournal::remove(const QString& key) const
{
    removeFile(fileFor(key));
}

void CcUnsavedTextJournal::removeFile(const QString& path)
{
    if (!path.isEmpty())
        journalWriter().ask(path, std::nullopt);
}

void CcUnsavedTextJournal::drain()
{
    journalWriter().drain();
}

std::vector<CcUnsavedTextRecord> CcUnsavedTextJournal::readAll() const
{
    std::vector<CcUnsavedTextRecord> records;
    if (folder_.isEmpty())
        return records;
    drain();
    const QDir dir(folder_);
    for (const QString& name : dir.entryList({QStringLiteral("*") + kSuffix}, QDir::Files)) {
        const RegularFileRead read = readRegularFile(dir.filePath(name), kMaxRecordBytes);
        const std::optional<Json> json = read.ok() ? tryParseJson(read.bytes) : std::nullopt;
        const auto textIn = [&](const char* field) { return json && json->is_object() && json->contains(field) && (*json)[field].is_string(); };
        const bool escaped = textIn(kEscapedText);
        if (!escaped && !textIn("text"))
            continue;
        CcUnsavedTextRecord r;
        r.key = jsonString(*json, "key");
        r.path = jsonString(*json, "path");
        // A file under another name than its key's is not one this journal wrote.
        if (r.key.isEmpty() || r.path.isEmpty() || dir.filePath(name) != fileFor(r.key))
            continue;
        r.tabId = jsonString(*json, "id", r.key);
        r.sessionKey = jsonString(*json, "sessionKey");
        r.name = jsonString(*json, "name", QFileInfo(r.path).fileName());
        r.encoding = jsonString(*json, "encoding");
        r.basis = json->contains("basis") ? basisFromJson((*json)["basis"]) : std::nullopt;
        r.text = escaped ? CodeEditorController::fromPageText(jsonString(*json, kEscapedText)) : jsonString(*json, "text");
        records.push_back(std::move(r));
    }
    return records;
}

} // namespace tallisk
