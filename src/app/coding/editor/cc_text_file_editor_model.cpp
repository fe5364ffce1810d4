#include "app/coding/editor/cc_text_file_editor_model.h"
#include "utils/shown_failure.h"

#include "utils/i18n/i18n.h"

#include "app/coding/explorer/cc_file_watcher_provider.h"
#include "app/coding/editor/cc_text_lines.h"
#include "utils/async/future.h"
#include "utils/async/on_worker.h"
#include "utils/files/user_file_save.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRandomGenerator>
#include <QtCore/QTimer>

#include <filesystem>
#include <stdexcept>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tallisk {

namespace {

// The system's words kept as the detail of the editor's own sentence.
ShownText unreadable(const QString& detail)
{
    return ShownText{I18N_NOOP("Cannot read the file: {error}"), {{QStringLiteral("error"), detail}}};
}

struct TextFileDiskRead {
    bool exists = false;
    bool tooLarge = false;
    QByteArray bytes;
    QDateTime mtime;
    quint64 inode = 0;
    bool readonly = false;
    std::optional<ShownText> error;
    // Judged and decoded beside the read, off the UI thread.
    FileEncodingDetection detected;
    QString text;
    QString view;
    QString decodeError;
};

// The file's inode through any links, 0 when it cannot be read: a file put in place by a move
// or a restore has another one, whatever its time says.
quint64 textFileInode(const QString& path)
{
#ifdef Q_OS_UNIX
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) == 0)
        return quint64(st.st_ino);
#else
    Q_UNUSED(path);
#endif
    return 0;
}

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
        r.error = ShownText{I18N_NOOP("Not a regular file: {path}"), {{QStringLiteral("path"), path}}};
        return r;
    }
    if (!forced && info.size() > CcTextFileEditorModel::kMaxFileBytes) {
        r.tooLarge = true;
        return r;
    }
    // "Open Anyway" still has a ceiling: past it the editor page would take gigabytes.
    if (forced && info.size() > CcTextFileEditorModel::kMaxForcedBytes) {
        r.error = ShownText{I18N_NOOP("File is too large to open even anyway (over {size} MB): {path}"),
                            {{QStringLiteral("size"), QString::number(CcTextFileEditorModel::kMaxForcedBytes >> 20)}, {QStringLiteral("path"), path}}};
        return r;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        r.error = unreadable(file.errorString());
        return r;
    }
    // A file that grows while it is read stops at the limit it was judged by.
    r.bytes = file.read(forced ? CcTextFileEditorModel::kMaxForcedBytes : CcTextFileEditorModel::kMaxFileBytes);
    if (file.error() != QFile::NoError) {
        r.error = unreadable(file.errorString());
        return r;
    }
    r.mtime = info.lastModified();
    r.inode = textFileInode(path);
    r.readonly = textFileReadonlyByMode(info);
    try {
        r.detected = detectFileEncoding(r.bytes);
        if (r.detected.isBinary && forced)
            r.text = decodeUtf8KeepingBytes(r.bytes);
        else if (!r.detected.isBinary)
            r.text = decodeFileText(r.bytes, r.detected.encoding);
        r.view = editorViewText(r.text);
    } catch (const std::exception& e) {
        r.decodeError = QString::fromUtf8(e.what());
    }
    return r;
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

Task<bool> CcTextFileEditorModel::read(bool forced, std::optional<int> unlessChangedSince)
{
    co_await scope_.enter();
    const QString path = filePath_;
    TextFileDiskRead r;
    try {
        QFuture<TextFileDiskRead> reading = QtConcurrent::run(blockingWorkPool(), [path, forced] { return readTextFileFromDisk(path, forced); });
        r = co_await awaitFuture(std::move(reading));
    } catch (const std::exception&) {
        r.exists = true;
        r.error = unreadable(shownFailureText(std::current_exception()));
    }
    if (unlessChangedSince && version_ != *unlessChangedSince)
        co_return false;
    if (!r.exists) {
        isMissing_ = true;
        error_ = ShownText{I18N_NOOP("File not found: {path}"), {{QStringLiteral("path"), path}}};
        isLoading_ = false;
        co_return false;
    }
    if (r.error) {
        error_ = r.error;
        isLoading_ = false;
        co_return false;
    }
    if (r.tooLarge) {
        isTooLarge_ = true;
        isLoading_ = false;
        co_return false;
    }
    try {
        if (!r.decodeError.isEmpty())
            throw std::runtime_error(r.decodeError.toStdString());
        const FileEncodingDetection detected = r.detected;
        QString text = std::move(r.text);
        FileEncoding encoding = detected.isBinary ? FileEncoding::utf8() : detected.encoding;
        if (detected.isBinary && !forced) {
            isBinary_ = true;
            isLoading_ = false;
            co_return false;
        }
        shownAsBinary_ = detected.isBinary;
        if (forced) {
            isTooLarge_ = false;
            isBinary_ = false;
        }
        // What is replaced may be many megabytes: it is freed off the loop.
        freeOnWorker(std::make_tuple(std::exchange(content_, std::move(text)), std::exchange(view_, std::move(r.view)),
                                     std::exchange(diskBytes_, std::move(r.bytes)), std::move(acceptedBytes_)));
        encoding_ = encoding;
        bodyStart_ = byteOrderMarkLength(diskBytes_, encoding);
        hasDiskBytes_ = true;
        acceptedBytes_ = diskBytes_;
        acceptedHash_.reset();
        acceptedInode_ = r.inode;
        acceptMissing_ = false;
        restoredBasis_.reset();
        applyMtime(r.mtime);
        isReadonly_ = r.readonly;
        isMissing_ = false;
        error_.reset();
        isLoading_ = false;
        co_return true;
    } catch (const std::exception&) {
        error_ = unreadable(shownFailureText(std::current_exception()));
        isLoading_ = false;
    }
    co_return false;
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

Task<void> CcTextFileEditorModel::reload()
{
    co_await scope_.enter();
    const int before = version_;
    acceptedBeforeReload_ = {restoredBasis_, acceptedBytes_, acceptedHash_, acceptedInode_, acceptMissing_, resolvedMtime_.has_value()};
    const bool applied = co_await read(false, before);
    if (disposed_)
        co_return;
    // Keys typed while the disk was read are not replaced by it: the change waits for the user,
    // as one that comes under unsaved text.
    if (version_ != before)
        hasExternalChange_ = true;
    // Nothing new was read (the file can no longer be read as text): what the editor holds stays,
    // and the model says why.
    if (applied)
        Q_EMIT didReload();
    notify();
}

Task<std::optional<QString>> CcTextFileEditorModel::reopenWithEncoding(FileEncoding encoding)
{
    co_await scope_.enter();
    if (!hasDiskBytes_)
        co_return I(QStringLiteral("The file is not open as text"));
    if (isDirty_)
        co_return I(QStringLiteral("Save or discard the changes first"));
    const QByteArray bytes = diskBytes_;
    QFuture<std::optional<std::pair<QString, QString>>> decoding = QtConcurrent::run(blockingWorkPool(), [bytes, encoding]() -> std::optional<std::pair<QString, QString>> {
        std::optional<QString> text = decodeFileTextStrict(bytes, encoding);
        if (!text)
            return std::nullopt;
        QString view = editorViewText(*text);
        return std::make_pair(std::move(*text), std::move(view));
    });
    std::optional<std::pair<QString, QString>> text = co_await awaitFuture(std::move(decoding));
    if (!text)
        co_return I(QStringLiteral("The file cannot be read as {encoding}"), {{"encoding", encoding.name}});
    if (isDirty_ || disposed_ || diskBytes_ != bytes)
        co_return I(QStringLiteral("The file changed meanwhile"));
    freeOnWorker(std::make_pair(std::exchange(content_, std::move(text->first)), std::exchange(view_, std::move(text->second))));
    encoding_ = encoding;
    bodyStart_ = byteOrderMarkLength(diskBytes_, encoding);
    shownAsBinary_ = false;
    Q_EMIT didReload();
    notify();
    co_return std::nullopt;
}

Task<SaveResult> CcTextFileEditorModel::save(QString text)
{
    return write(std::move(text), false);
}

Task<SaveResult> CcTextFileEditorModel::saveFromView(QString view)
{
    return write(std::move(view), true);
}

Task<SaveResult> CcTextFileEditorModel::write(QString text, bool fromView)
{
    co_await scope_.enter();
    // The text given is the editor's at this version: an edit from here on keeps it dirty.
    const int before = version_;
    // The mode may have changed since the read.
    if (const QFileInfo info(filePath_); info.exists())
        isReadonly_ = textFileReadonlyByMode(info);
    if (isReadonly_)
        co_return SaveResult{SaveStatus::failure, I(QStringLiteral("File is readonly"))};
    if (shownAsBinary_ && !isDirty_)
        co_return SaveResult{}; // writing the shown text back would replace bytes it cannot hold
    const QString path = filePath_;
    // One writer per file: a tool's edit of it waits for this save, and this save for it.
    const std::unique_ptr<UserFileTurn> turn = co_await awaitUserFileTurn(path);
    // What the text was made from, checked again by the save in the step that writes: a file
    // whose bytes changed outside since then is a conflict, whatever its time says; one only
    // touched is not. A file gone meanwhile (deleted, or renamed away) is written anew only once
    // the user chose to. A reload that could not read the file as text (grown too large, now a
    // pipe) leaves this basis as it was; text never read from the file may only make it anew.
    // Taken inside the turn: a save that waited behind another of this file is measured against
    // what that one wrote, not the file before it.
    const std::optional<UserFileBasis> basis = saveBasis().value_or(UserFileBasis::absent());
    // The exact text, its bytes and the text as the editor shows it are made on a worker: for a
    // file of many megabytes each pass over its lines held up the loop.
    struct Outcome {
        QString exact;
        QString view;
        QByteArray bytes;
        UserFileSaveResult saved;
        std::optional<ShownText> error;
    };
    std::function<Outcome()> writing = [path, text = std::move(text), fromView, content = content_, diskBytes = diskBytes_, hasDiskBytes = hasDiskBytes_,
                                        bodyStart = bodyStart_, encoding = encoding_, raw = shownAsBinary_, basis]() -> Outcome {
        Outcome o;
        try {
            o.exact = fromView ? exactTextFromView(content, text) : text;
            std::optional<QByteArray> spliced;
            if (hasDiskBytes)
                spliced = spliceTextBytes(diskBytes, bodyStart, content, o.exact, encoding, raw);
            if (spliced)
                o.bytes = std::move(*spliced);
            else if (hasDiskBytes)
                o.bytes = diskBytes.left(bodyStart) + encodeTextBody(o.exact, encoding, raw);
            else
                o.bytes = raw ? encodeUtf8KeepingBytes(o.exact) : encodeFileText(o.exact, encoding);
            o.saved = saveUserFile(path, o.bytes, basis);
            if (o.saved.ok())
                o.view = editorViewText(o.exact);
        } catch (const TextEncodeError& e) {
            o.error = e.text();
        } catch (const std::exception& e) {
            o.error = ShownText{QStringLiteral("{error}"), {{QStringLiteral("error"), QString::fromUtf8(e.what())}}};
        }
        return o;
    };
    auto running = onWorker(std::move(writing));
    Outcome o = co_await std::move(running);
    if (o.error)
        co_return SaveResult{SaveStatus::failure, o.error->translated()};
    if (o.saved.status == UserFileSaveResult::Status::conflict) {
        hasConflict_ = true;
        notify();
        co_return SaveResult{SaveStatus::conflict, {}};
    }
    if (!o.saved.ok())
        co_return SaveResult{SaveStatus::failure, o.saved.reason.translated()};
    acceptedInode_ = o.saved.inode;
    acceptMissing_ = false;
    restoredBasis_.reset();
    if (version_ == before)
        setDirty(false);
    // What is on disk now is what the next save is measured against.
    // What is replaced may be many megabytes: it is freed off the loop.
    freeOnWorker(std::make_tuple(std::exchange(content_, std::move(o.exact)), std::exchange(view_, std::move(o.view)),
                                 std::exchange(diskBytes_, std::move(o.bytes)), std::move(acceptedBytes_)));
    hasDiskBytes_ = true;
    acceptedBytes_ = diskBytes_;
    acceptedHash_.reset();
    applyMtime(o.saved.mtime);
    hasConflict_ = false;
    notify();
    co_return SaveResult{};
}

QString CcTextFileEditorModel::viewText() const
{
    return view_;
}

QString CcTextFileEditorModel::textFromView(const QString& view) const
{
    return exactTextFromView(content_, view);
}

void CcTextFileEditorModel::markContentChanged()
{
    ++version_;
    setDirty(true);
    if (!disposed_)
        Q_EMIT edited();
}

namespace {

// The hash of the accepted bytes as a save's basis: whether a missing file passes, and which file.
UserFileBasis stampedBasis(UserFileBasis basis, bool acceptMissing, quint64 inode)
{
    basis.presence = acceptMissing ? UserFileBasis::Presence::presentOrMissing : UserFileBasis::Presence::present;
    basis.inode = inode;
    return basis;
}

} // namespace

std::optional<UserFileBasis> CcTextFileEditorModel::saveBasis() const
{
    if (restoredBasis_)
        return restoredBasis_;
    if (!resolvedMtime_ || !acceptedBytes_)
        return std::nullopt;
    // Asked for at each write and each journal of the text: the hash is made once per version read.
    if (!acceptedHash_)
        acceptedHash_ = UserFileBasis::ofBytes(*acceptedBytes_);
    return stampedBasis(*acceptedHash_, acceptMissing_, acceptedInode_);
}

void CcTextFileEditorModel::restoreUnsaved(const std::optional<UserFileBasis>& basis)
{
    if (disposed_ || isLoading_)
        return;
    if (isMissing_) {
        // Gone since: the text stays in the editor, and writing it anew is the user's choice.
        error_.reset();
        restoredBasis_ = basis.value_or(UserFileBasis::absent());
    } else if (error_ || isTooLarge_ || isBinary_) {
        // Not readable as text now: the text is kept, with the reason shown, and a save is still
        // measured against the file it was typed over.
        restoredBasis_ = basis.value_or(UserFileBasis::absent());
    } else {
        const bool same = basis && acceptedBytes_ && basis->size == acceptedBytes_->size() && basis->sha256 == saveBasis()->sha256;
        if (!same) {
            restoredBasis_ = basis.value_or(UserFileBasis::absent());
            hasExternalChange_ = true;
        }
    }
    markContentChanged();
    notify();
}

void CcTextFileEditorModel::keepTextTypedBeforeTheReload()
{
    const AcceptedState& was = acceptedBeforeReload_;
    std::optional<UserFileBasis> basis = was.restored;
    if (!basis && was.resolved && was.bytes)
        basis = stampedBasis(was.hash ? *was.hash : UserFileBasis::ofBytes(*was.bytes), was.acceptMissing, was.inode);
    restoreUnsaved(basis);
}

void CcTextFileEditorModel::markClean()
{
    ++version_;
    setDirty(false);
}

void CcTextFileEditorModel::moveTo(const QString& newPath, const QString& newName)
{
    filePath_ = newPath;
    fileName_ = newName;
    // The time of what is there now is not taken over: if another file stands at the new path,
    // the next save must see that it is not the one that was read.
    const QFileInfo info(newPath);
    if (info.exists())
        isReadonly_ = textFileReadonlyByMode(info);
    isMissing_ = false;
    acceptMissing_ = false;
    hasConflict_ = false;
    hasExternalChange_ = false;
    error_.reset();
}

std::optional<QByteArray> CcTextFileEditorModel::readBoundedBytes(const QString& path)
{
    TextFileDiskRead r = readTextFileFromDisk(path, true);
    if (!r.exists || r.error)
        return std::nullopt;
    return std::move(r.bytes);
}

Task<std::optional<ShownText>> CcTextFileEditorModel::ignoreExternalChange()
{
    co_await scope_.enter();
    const QString path = filePath_;
    TextFileDiskRead r;
    try {
        QFuture<TextFileDiskRead> reading = QtConcurrent::run(blockingWorkPool(), [path] { return readTextFileFromDisk(path, true); });
        r = co_await awaitFuture(std::move(reading));
    } catch (const std::exception&) {
        r.exists = true;
        r.error = unreadable(shownFailureText(std::current_exception()));
    }
    if (disposed_ || path != filePath_)
        co_return std::nullopt;
    if (r.exists && r.error)
        co_return r.error;
    // Gone: the next save puts the file back under its name, as the user chose.
    acceptMissing_ = !r.exists;
    if (r.exists) {
        applyMtime(r.mtime);
        // What is on disk now is what the user chose to write over.
        acceptedBytes_ = std::move(r.bytes);
        acceptedHash_.reset();
        acceptedInode_ = r.inode;
    }
    restoredBasis_.reset();
    hasExternalChange_ = false;
    notify();
    co_return std::nullopt;
}

void CcTextFileEditorModel::startDeleteCheck(bool forAdded)
{
    delete deleteTimer_;
    deleteTimer_ = new QTimer(this);
    deleteTimer_->setSingleShot(true);
    connect(deleteTimer_, &QTimer::timeout, this, [this, forAdded] {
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
            if (isDirty_) {
                // Deleted or renamed away under unsaved text: the text stays in the editor, and
                // writing it back under this name is the user's choice.
                notify();
                return;
            }
            error_ = ShownText{I18N_NOOP("File has been deleted: {path}"), {{QStringLiteral("path"), filePath_}}};
            isLoading_ = false;
            notify();
            return;
        }
        if (!exists)
            return;
        isMissing_ = false;
        error_.reset();
        if (isDirty_) {
            // Put back by someone else (a checkout, a generator) over unsaved text: the user
            // chooses between the two.
            hasExternalChange_ = true;
            notify();
            return;
        }
        scope_.spawn([this] { return reload(); }, "reload re-created file");
    });
    deleteTimer_->start(kDeleteCheckMs);
}

void CcTextFileEditorModel::handleFileChange(const FileChange& change)
{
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
    const bool sameFile = !acceptedBytes_ || (info.size() == acceptedBytes_->size() && (!acceptedInode_ || textFileInode(filePath_) == acceptedInode_));
    if (!mtime.isValid() || (resolvedMtime_ && mtime <= *resolvedMtime_ && sameFile))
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
    disposed_ = true;
    delete deleteTimer_;
    deleteTimer_ = nullptr;
    scope_.cancel();
}

} // namespace tallisk
