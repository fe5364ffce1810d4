/*
 * Loads a text file into memory, saves edited text back and reacts to changes made on disk by
 * others. Disk work runs on a QtConcurrent worker, and the coroutines store its result in the
 * model's fields before emitting signals. The modification time in resolvedMtime_ ties the paths
 * together: reads and saves record it, while save and handleFileChange compare the disk against it
 * to find foreign changes. A version counter tells a finishing save whether the text was edited
 * meanwhile. After dispose the signals stay silent and the task scope is cancelled.
 */
#include "app/coding/cc_text_file_editor_model.h"

#include "app/coding/cc_file_watcher_provider.h"
#include "utils/async/future.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRandomGenerator>
#include <QtCore/QTimer>

#include <filesystem>
#include <stdexcept>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace tallisk {

namespace {

// Result of one read, built on the worker and carried back by value. With exists false no other
// field is set; with tooLarge or an error the time and the readonly flag are not filled in.
struct TextFileDiskRead {
    bool exists = false;
    bool tooLarge = false;
    QByteArray bytes;
    QDateTime mtime;
    bool readonly = false;
    QString error;
};

// Readonly means that no write bit is set for anyone: mode 0444 is readonly, while 0464 is not,
// even if this user is outside the group.
bool textFileReadonlyByMode(const QFileInfo& info)
{
    const QFile::Permissions p = info.permissions();
    if (p == QFile::Permissions())
        return false; // unreadable mode counts as writable
    return !(p & (QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther));
}

TextFileDiskRead readTextFileFromDisk(const QString& path, bool forced)
{
    TextFileDiskRead r;
    const QFileInfo info(path);
    if (!info.exists())
        return r;
    r.exists = true;
    if (!info.isFile()) {
        // A pipe or a device would never end.
        r.error = QStringLiteral("Not a regular file: ") + path;
        return r;
    }
    // The comparison is strict, so a file of exactly kMaxFileBytes is still read whole. A forced
    // read skips the limit.
    if (!forced && info.size() > CcTextFileEditorModel::kMaxFileBytes) {
        r.tooLarge = true;
        return r;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        r.error = file.errorString();
        return r;
    }
    // A file that grows while it is read stops at the limit it was judged by.
    r.bytes = forced ? file.readAll() : file.read(CcTextFileEditorModel::kMaxFileBytes);
    if (file.error() != QFile::NoError) {
        r.error = file.errorString();
        return r;
    }
    r.mtime = info.lastModified();
    r.readonly = textFileReadonlyByMode(info);
    return r;
}

// Writes beside the file and renames over it, so a crash mid-write leaves the old bytes. The
// temporary's ".tmp.<n>" suffix is one the file watcher folds into the file's own path. A link
// is written through to its target, and the file keeps its permissions.
QDateTime writeTextFileAtomically(const QString& path, const QByteArray& bytes)
{
    QFileInfo info(path);
    const QString target = info.isSymLink() ? info.symLinkTarget() : path;
    const QFileInfo targetInfo(target);
    // The random number is written in hexadecimal, so 255 gives "name.tmp.ff". The temporary sits
    // in the target's own folder because a rename cannot cross file systems.
    const QString temp = target + QStringLiteral(".tmp.%1").arg(QRandomGenerator::global()->generate(), 0, 16);
    {
        // The inner block closes the temporary before the rename below.
        QFile out(temp);
        // NewOnly makes the open fail when the name is taken, so another writer's temporary is
        // never overwritten.
        if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            throw std::runtime_error(out.errorString().toStdString());
        // QFile buffers writes, so a full disk may show up only at the flush. It has to be seen
        // here, before the rename replaces the old bytes.
        if (out.write(bytes) != bytes.size() || !out.flush()) {
            const QString why = out.errorString();
            out.remove();
            throw std::runtime_error(why.toStdString());
        }
#ifdef Q_OS_UNIX
        ::fsync(out.handle());
#endif
        // Permissions are set before the rename, so the file never appears under its real name
        // with the default ones. A new file keeps the defaults.
        if (targetInfo.exists())
            out.setPermissions(targetInfo.permissions());
    }
    std::error_code ec;
    // Unlike QFile::rename, this replaces an existing target. The error_code form reports failure
    // without throwing, so the temporary can be removed first.
    std::filesystem::rename(QFile::encodeName(temp).toStdString(), QFile::encodeName(target).toStdString(), ec);
    if (ec) {
        QFile::remove(temp);
        throw std::runtime_error(ec.message());
    }
    return QFileInfo(target).lastModified();
}

} // namespace

CcTextFileEditorModel::CcTextFileEditorModel(QString filePath, QString fileName, QObject* parent)
    : QObject(parent), filePath_(std::move(filePath)), fileName_(std::move(fileName))
{
}

CcTextFileEditorModel::~CcTextFileEditorModel()
{
    disposed_ = true;
}

void CcTextFileEditorModel::notify()
{
    if (!disposed_)
        Q_EMIT changed();
}

// The recorded time only moves forward: with 12:00:05 stored, a late result carrying 12:00:03 is
// dropped. An invalid time changes nothing.
void CcTextFileEditorModel::applyMtime(const QDateTime& mtime)
{
    if (!mtime.isValid())
        return;
    if (resolvedMtime_ && *resolvedMtime_ > mtime)
        return;
    resolvedMtime_ = mtime;
}

void CcTextFileEditorModel::setDirty(bool dirty)
{
    if (dirty == isDirty_)
        return;
    isDirty_ = dirty;
    if (!disposed_)
        Q_EMIT didChangeDirty(dirty);
}

// Shared body of load, forceLoad and reload. It emits nothing itself, so each caller decides which
// signals follow. Every outcome clears isLoading_, and content_ is replaced only when the bytes
// were read and decoded; a failed reload leaves the earlier text in place.
Task<void> CcTextFileEditorModel::read(bool forced)
{
    co_await scope_.enter();
    // Copied because moveTo may change filePath_ while the worker is reading.
    const QString path = filePath_;
    TextFileDiskRead r;
    try {
        QFuture<TextFileDiskRead> reading = QtConcurrent::run([path, forced] { return readTextFileFromDisk(path, forced); });
        r = co_await awaitFuture(std::move(reading));
    } catch (const std::exception& e) {
        // A default result says the file does not exist; without this a worker failure would be
        // reported as "File not found".
        r.exists = true;
        r.error = QString::fromUtf8(e.what());
    }
    if (!r.exists) {
        isMissing_ = true;
        error_ = QStringLiteral("File not found: ") + path;
        isLoading_ = false;
        co_return;
    }
    if (!r.error.isEmpty()) {
        error_ = r.error;
        isLoading_ = false;
        co_return;
    }
    if (r.tooLarge) {
        isTooLarge_ = true;
        isLoading_ = false;
        co_return;
    }
    try {
        const FileEncodingDetection detected = detectFileEncoding(r.bytes);
        QString text;
        FileEncoding encoding = detected.encoding;
        if (detected.isBinary) {
            if (!forced) {
                isBinary_ = true;
                isLoading_ = false;
                co_return;
            }
            // Bytes that are not valid UTF-8 become replacement characters here, so the shown text
            // cannot be turned back into the file. shownAsBinary_ remembers this for save.
            text = QString::fromUtf8(r.bytes);
            encoding = FileEncoding::utf8();
        } else {
            text = decodeFileText(r.bytes, detected.encoding);
        }
        shownAsBinary_ = detected.isBinary;
        if (forced) {
            isTooLarge_ = false;
            isBinary_ = false;
        }
        // Fields change only after decoding has succeeded, so an exception above leaves text and
        // encoding matching each other.
        content_ = std::move(text);
        encoding_ = encoding;
        applyMtime(r.mtime);
        isReadonly_ = r.readonly;
        isMissing_ = false;
        error_.reset();
        isLoading_ = false;
    } catch (const std::exception& e) {
        error_ = QString::fromUtf8(e.what());
        isLoading_ = false;
    }
}

Task<void> CcTextFileEditorModel::load()
{
    co_await scope_.enter();
    co_await read(false);
    notify();
}

Task<void> CcTextFileEditorModel::forceLoad()
{
    co_await scope_.enter();
    co_await read(true);
    notify();
}

// didReload goes out before changed, and also when the read ended in an error, so a listener has
// to look at the model's state.
Task<void> CcTextFileEditorModel::reload()
{
    co_await scope_.enter();
    co_await read(false);
    if (disposed_)
        co_return;
    Q_EMIT didReload();
    notify();
}

// Refuses readonly files, then checks for a conflict, then encodes and writes on a worker. A
// conflict or failure leaves the dirty flag as it was, so the edits still count as unsaved.
Task<SaveResult> CcTextFileEditorModel::save(QString text)
{
    co_await scope_.enter();
    if (isReadonly_)
        co_return SaveResult{SaveStatus::failure, QStringLiteral("File is readonly")};
    if (shownAsBinary_ && !isDirty_)
        co_return SaveResult{}; // writing the shown text back would replace bytes it cannot hold
    const QString path = filePath_;
    // The time check applies only to a file in its normal state. After a deletion error_ is set,
    // so saving goes straight to the write and creates the file again.
    const bool normal = !isLoading_ && !error_ && !isTooLarge_ && !isBinary_;
    if (resolvedMtime_ && normal) {
        const QFileInfo info(path);
        // With 12:00:00 recorded and 12:00:05 on disk, someone else wrote the file: nothing is
        // written and the caller gets a conflict. Equal times pass.
        if (info.exists() && info.lastModified() > *resolvedMtime_) {
            hasConflict_ = true;
            notify();
            co_return SaveResult{SaveStatus::conflict, {}};
        }
    }
    // Edits may arrive while the write is awaited. If version_ goes from 7 to 8 meanwhile, the
    // disk holds the older text and the model must stay dirty.
    const int before = version_;
    QDateTime written;
    try {
        const QByteArray bytes = encodeFileText(text, encoding_);
        struct Outcome {
            QDateTime mtime;
            QString error;
        };
        // Failures travel back as text, since QtConcurrent passes on exceptions not derived from
        // QException as QUnhandledException, which would lose the message.
        QFuture<Outcome> writing = QtConcurrent::run([path, bytes]() -> Outcome {
            try {
                return {writeTextFileAtomically(path, bytes), {}};
            } catch (const std::exception& e) {
                return {{}, QString::fromUtf8(e.what())};
            }
        });
        Outcome o = co_await awaitFuture(std::move(writing));
        if (!o.error.isEmpty())
            co_return SaveResult{SaveStatus::failure, o.error};
        written = o.mtime;
    } catch (const std::exception& e) {
        co_return SaveResult{SaveStatus::failure, QString::fromUtf8(e.what())};
    }
    if (version_ == before)
        setDirty(false);
    applyMtime(written);
    hasConflict_ = false;
    notify();
    co_return SaveResult{};
}

// Counts every edit, even when the model is already dirty, because save relies on the count and
// not on the flag.
void CcTextFileEditorModel::markContentChanged()
{
    ++version_;
    setDirty(true);
}

void CcTextFileEditorModel::markClean()
{
    ++version_;
    setDirty(false);
}

// Points the model at a new path without reading the content again or emitting a signal. The text,
// its encoding and the dirty flag carry over.
void CcTextFileEditorModel::moveTo(const QString& newPath, const QString& newName)
{
    filePath_ = newPath;
    fileName_ = newName;
    const QFileInfo info(newPath);
    if (info.exists()) {
        applyMtime(info.lastModified());
        isReadonly_ = textFileReadonlyByMode(info);
    }
    isMissing_ = false;
    hasConflict_ = false;
    hasExternalChange_ = false;
    error_.reset();
}

// Records the disk's current time as known, so the next save passes the conflict check and
// overwrites the outside change. The edits stay dirty.
void CcTextFileEditorModel::ignoreExternalChange()
{
    const QFileInfo info(filePath_);
    if (info.exists())
        applyMtime(info.lastModified());
    hasExternalChange_ = false;
    notify();
}

// Waits kDeleteCheckMs before believing a deletion or a re-creation, as a file replaced by rename
// can vanish briefly. A newer event deletes the pending timer, so only the last check runs.
void CcTextFileEditorModel::startDeleteCheck(bool forAdded)
{
    delete deleteTimer_;
    deleteTimer_ = new QTimer(this);
    deleteTimer_->setSingleShot(true);
    connect(deleteTimer_, &QTimer::timeout, this, [this, forAdded] {
        // The timer is still emitting its own signal, so it must not be deleted directly. Clearing
        // the pointer keeps dispose or a new check from deleting it again.
        deleteTimer_->deleteLater();
        deleteTimer_ = nullptr;
        if (disposed_)
            return;
        const bool exists = QFileInfo::exists(filePath_);
        if (!forAdded) {
            if (exists)
                return; // replaced, not deleted
            isMissing_ = true;
            hasExternalChange_ = false;
            error_ = QStringLiteral("File has been deleted: ") + filePath_;
            isLoading_ = false;
            notify();
            return;
        }
        if (!exists)
            return;
        isMissing_ = false;
        error_.reset();
        scope_.spawn([this] { return reload(); }, "reload re-created file");
    });
    deleteTimer_->start(kDeleteCheckMs);
}

// Only the event's type is used; the disk is asked for the rest. With 12:00:00 recorded, a file at
// 12:00:03 is reloaded if the model is clean, but only flagged if it is dirty, so unsaved edits
// are not lost.
void CcTextFileEditorModel::handleFileChange(const FileChange& change)
{
    // A missing file also has error_ set, yet must still hear events so that its return is
    // noticed.
    if (disposed_ || isLoading_ || isTooLarge_ || isBinary_ || (error_ && !isMissing_))
        return;
    if (change.type == FileChangeType::deleted) {
        startDeleteCheck(false);
        return;
    }
    if (change.type == FileChangeType::added && isMissing_) {
        startDeleteCheck(true);
        return;
    }
    const QFileInfo info(filePath_);
    if (!info.exists())
        return;
    const QDateTime mtime = info.lastModified();
    if (!mtime.isValid() || (resolvedMtime_ && mtime <= *resolvedMtime_))
        return; // our own save's echo, or nothing new
    if (isDirty_) {
        hasExternalChange_ = true;
        notify();
        return;
    }
    scope_.spawn([this] { return reload(); }, "reload changed file");
}

void CcTextFileEditorModel::dispose()
{
    // Set first, so that nothing run by the steps below can still emit.
    disposed_ = true;
    delete deleteTimer_;
    deleteTimer_ = nullptr;
    scope_.cancel();
}

} // namespace tallisk
