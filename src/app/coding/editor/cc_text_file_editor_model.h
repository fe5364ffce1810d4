#pragma once

#include "app/coding/editor/cc_file_encoding.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/files/user_file_save.h"
#include "utils/shown_text.h"

#include <QtCore/QDateTime>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <optional>

class QTimer;

namespace tallisk {

struct FileChange;

enum class SaveStatus { success, conflict, failure };

struct SaveResult {
    SaveStatus status = SaveStatus::success;
    QString message; // failures only
    bool operator==(const SaveResult&) const = default;
};

// One open text file: its text as last read from disk, its encoding, whether the editor's copy
// differs (dirty), and what happened to the file on disk since. The editor holds the edited text.
class CcTextFileEditorModel : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kMaxFileBytes = 1048576;
    // The most "Open Anyway" reads.
    static constexpr qint64 kMaxForcedBytes = qint64(64) << 20;
    static constexpr int kDeleteCheckMs = 100;

    CcTextFileEditorModel(QString filePath, QString fileName, QObject* parent = nullptr);
    ~CcTextFileEditorModel() override;

    const QString& filePath() const noexcept { return filePath_; }
    const QString& fileName() const noexcept { return fileName_; }
    const QString& content() const noexcept { return content_; }
    bool isLoading() const noexcept { return isLoading_; }
    bool isTooLarge() const noexcept { return isTooLarge_; }
    bool isBinary() const noexcept { return isBinary_; }
    // Why the file cannot be shown: in English, and in the screen's language (UI thread only).
    std::optional<QString> error() const { return error_ ? std::optional(error_->english()) : std::nullopt; }
    std::optional<QString> shownError() const { return error_ ? std::optional(error_->translated()) : std::nullopt; }
    int version() const noexcept { return version_; }
    bool isDirty() const noexcept { return isDirty_; }
    bool isMissing() const noexcept { return isMissing_; }
    const std::optional<QDateTime>& resolvedMtime() const noexcept { return resolvedMtime_; }
    bool hasConflict() const noexcept { return hasConflict_; }
    bool hasExternalChange() const noexcept { return hasExternalChange_; }
    const FileEncoding& encoding() const noexcept { return encoding_; }
    bool isReadonly() const noexcept { return isReadonly_; }
    bool isDisposed() const noexcept { return disposed_; }
    // The text as the code editor shows it, and the exact text after the editor's edits.
    QString viewText() const;
    QString textFromView(const QString& view) const;

    Task<void> load();
    // "Open Anyway": no size limit, binary bytes shown as UTF-8.
    Task<void> forceLoad();
    Task<void> reload();
    // Reads the bytes last read again in another encoding, writing nothing: the model stays
    // clean and a save writes only what is edited afterwards. Gives why not (unsaved edits,
    // bytes that are not valid in that encoding), or none.
    Task<std::optional<QString>> reopenWithEncoding(FileEncoding encoding);
    // text: the exact text to write; the lines it shares with content() keep their bytes.
    Task<SaveResult> save(QString text);
    // The editor's text (viewText() after its edits), written as save writes textFromView(view).
    Task<SaveResult> saveFromView(QString view);

    void markContentChanged();
    void markClean();
    // What a save now would be checked against: the file as last read, written or chosen to be
    // written over; none while the file cannot be saved as text.
    std::optional<UserFileBasis> saveBasis() const;
    // Typed text brought back from before the application last went, over the file as basis
    // said it was then: read since, a file that is not that one is a change made outside under
    // unsaved text (its save is a conflict until the user chooses), and a missing one stays
    // missing under the text.
    void restoreUnsaved(const std::optional<UserFileBasis>& basis);
    // The editor's text holds keys that reached it before the last reload's text did: they were
    // typed over the file as it was before that reload, so the text is unsaved over that file
    // and its save is a conflict until the user chooses.
    void keepTextTypedBeforeTheReload();
    void moveTo(const QString& newPath, const QString& newName);
    // What is on disk now is what the next save may write over: read on a worker through the
    // bounded reader. A file that cannot be read so (a pipe, a device, past the ceiling) is not
    // taken, and the reason is returned.
    Task<std::optional<ShownText>> ignoreExternalChange();
    // path's bytes as the editor reads them (a regular file, under the Open Anyway ceiling);
    // none when it cannot be read so. Blocks: for a worker thread.
    static std::optional<QByteArray> readBoundedBytes(const QString& path);
    void handleFileChange(const FileChange& change);
    void dispose();

Q_SIGNALS:
    void changed();
    void didChangeDirty(bool dirty);
    void didReload();
    // The editor's text changed (a key, a paste, an undo that is not back at the saved text).
    void edited();

private:
    // True once the disk's text is the model's. With unlessChangedSince, a model edited since that
    // version keeps its text and learns nothing from the read.
    Task<bool> read(bool forced, std::optional<int> unlessChangedSince = std::nullopt);
    Task<SaveResult> write(QString text, bool fromView);
    void setDirty(bool dirty);
    void applyMtime(const QDateTime& mtime);
    void notify();
    void startDeleteCheck(bool forAdded);

    QString filePath_;
    QString fileName_;
    QString content_;
    QString view_; // content_ as the editor shows it
    bool isLoading_ = true;
    bool isTooLarge_ = false;
    bool isBinary_ = false;
    std::optional<ShownText> error_;
    int version_ = 0;
    bool isDirty_ = false;
    bool isMissing_ = false;
    std::optional<QDateTime> resolvedMtime_;
    bool hasConflict_ = false;
    bool hasExternalChange_ = false;
    FileEncoding encoding_ = FileEncoding::utf8();
    bool isReadonly_ = false;
    // The text came from bytes judged binary: only an edit may write it back, and every byte it
    // did not touch is written as it was read.
    bool shownAsBinary_ = false;
    // The bytes on disk that content_ stands for, so that a save rewrites only the edited lines.
    QByteArray diskBytes_;
    qsizetype bodyStart_ = 0;
    bool hasDiskBytes_ = false;
    // The file as the model last accepted it (read, written, or chosen to be written over):
    // a save over anything else is a conflict, whatever the modification time says.
    std::optional<QByteArray> acceptedBytes_;
    quint64 acceptedInode_ = 0;
    // The file is gone and the user chose to write it anew.
    bool acceptMissing_ = false;
    // Text restored over the file as it was then: a save checks against that, not what was read.
    std::optional<UserFileBasis> restoredBasis_;
    // What a save was checked against before the last reload, unhashed (the bytes are shared):
    // hashed only when keys typed before the reload's text need it as their basis.
    struct AcceptedState {
        std::optional<UserFileBasis> restored;
        std::optional<QByteArray> bytes;
        std::optional<UserFileBasis> hash;
        quint64 inode = 0;
        bool acceptMissing = false;
        bool resolved = false;
    };
    AcceptedState acceptedBeforeReload_;
    mutable std::optional<UserFileBasis> acceptedHash_; // of acceptedBytes_, once asked for
    QTimer* deleteTimer_ = nullptr;
    bool disposed_ = false;
    TaskScope scope_;
};

} // namespace tallisk
