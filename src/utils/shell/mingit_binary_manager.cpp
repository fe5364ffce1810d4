/*
 * Supplies a bash and, when one is found, a git from a bundled zip archive. ensureReady() starts a
 * single resolution that first tries the copy already in the support folder, and otherwise checks
 * the archive's digest, unpacks it on a worker and runs the new bash before its path is published.
 * A failed resolution reaches the awaiting caller as an empty bashPath_, not as an exception. The
 * result also flows into buildProcessEnvironment(), through the path source that instance()
 * installs.
 */
#include "utils/shell/mingit_binary_manager.h"

#include "platform/app_assets.h"
#include "platform/standard_folders.h"
#include "utils/async/future.h"
#include "utils/async/shared_task.h"
#include "utils/shell/child_output.h"
#include "utils/files/confined_file.h"
#include "utils/files/owner_only_files.h"
#include "utils/files/path_style.h"
#include "utils/shell/process_environment.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include "utils/shell/shell_exec.h"
#include "utils/async/on_worker.h"
#include "utils/shell/owned_process.h"

#include <QtCore/QProcess>

#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcoroprocess.h>

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>

#ifndef TALLISK_MINGIT_SHA256
#define TALLISK_MINGIT_SHA256 ""
#endif

namespace tallisk {

namespace {
const char kMinGitAssetKey[] = "assets/mingit/windows-x64/mingit.zip";

// Frees the reader on every way out of extractZip(), the throws included.
struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};

// Digest check and unpacking, off the UI thread. Gives false on any failure; the folder is
// then removed so a half-unpacked MinGit is never trusted.
bool unpackAsset(const QString& assetPath, const QString& expected, const QString& folder)
{
    try {
        if (!makeOwnerOnlyFolders(folder))
            return false;
        QFile asset(assetPath);
        if (!asset.open(QIODevice::ReadOnly))
            throw std::runtime_error("asset missing");
        // The archive is read whole, so the bytes that are hashed are the very bytes extractZip()
        // unpacks, even if the file changes in between.
        const QByteArray bytes = asset.readAll();
        if (QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()) != expected) {
            QDir(folder).removeRecursively();
            return false;
        }
        extractZip(bytes, folder);
        // bashExecutable() names usr/bin/bash.exe, so an archive that brings its shell as sh.exe
        // alone gets a second copy under that name; an existing bash.exe is kept.
        const QString sh = QDir(folder).filePath(QStringLiteral("usr/bin/sh.exe"));
        const QString bash = QDir(folder).filePath(QStringLiteral("usr/bin/bash.exe"));
        if (QFileInfo::exists(sh) && !QFileInfo::exists(bash) && !copyOwnerOnly(sh, bash))
            throw std::runtime_error("copy failed");
        return true;
    } catch (...) {
        QDir(folder).removeRecursively();
        return false;
    }
}
} // namespace

std::optional<QString> zipEntryDestination(const QString& targetFolder, const QString& entryName)
{
    QString name = entryName;
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const PathStyle style = hostPathStyle();
    // A drive or root in the name would make it absolute; joinPath would still append it.
    if (name.startsWith(QLatin1Char('/')) || (name.size() >= 2 && name[1] == QLatin1Char(':')))
        return std::nullopt;
    const QString root = normalizePath(targetFolder, style);
    const QString dest = joinPath(root, name, style);
    if (dest == root)
        return dest;
    const Qt::CaseSensitivity cs = style == PathStyle::windows ? Qt::CaseInsensitive : Qt::CaseSensitive;
    // The separator is part of the prefix so that a sibling folder does not pass: with root
    // /t/app, /t/application/x starts with /t/app but not with /t/app/. A root that already ends
    // in a separator gets no second one.
    QString prefix = root;
    if (!prefix.endsWith(pathSeparator(style)))
        prefix += pathSeparator(style);
    if (!dest.startsWith(prefix, cs))
        return std::nullopt;
    return dest;
}

void extractZip(const QByteArray& bytes, const QString& targetFolder)
{
    std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
    archive_read_support_format_zip(a.get());
    if (!makeOwnerOnlyFolders(targetFolder))
        throw std::runtime_error("cannot create folder");
    // The reader works on the caller's buffer without copying it, so bytes must stay alive until
    // the last entry is read. archive_error_string() may give null, which runtime_error cannot
    // take, hence the fallback text.
    if (archive_read_open_memory(a.get(), bytes.constData(), size_t(bytes.size())) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a.get()) ? archive_error_string(a.get()) : "not a zip archive");
    archive_entry* entry = nullptr;
    for (;;) {
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
            throw std::runtime_error(archive_error_string(a.get()) ? archive_error_string(a.get()) : "bad zip entry");
        // Folder and link entries are passed over, so no link from the archive is created. The
        // next header call skips their data.
        if (archive_entry_filetype(entry) != AE_IFREG)
            continue;
        // The UTF-8 form is null when the name cannot be converted; the raw bytes are then read as
        // UTF-8, and an entry with no name at all is skipped.
        const char* raw = archive_entry_pathname_utf8(entry);
        if (!raw)
            raw = archive_entry_pathname(entry);
        const std::optional<QString> dest = raw ? zipEntryDestination(targetFolder, QString::fromUtf8(raw)) : std::nullopt;
        if (!dest)
            continue;
        const std::optional<QString> relative = pathBelow(targetFolder, *dest);
        if (!relative)
            continue;
        ConfinedFile out(targetFolder, *relative, {.executable = true});
        if (!out.isOpen())
            throw std::runtime_error("cannot write file");
        char buffer[64 * 1024];
        for (;;) {
            const la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
            if (n < 0)
                throw std::runtime_error("bad zip data");
            if (n == 0)
                break;
            if (!out.write(buffer, n))
                throw std::runtime_error("cannot write file");
        }
        // Reached only after the entry's data ended with 0, so a damaged entry throws before its
        // file is committed.
        if (!out.commit())
            throw std::runtime_error("cannot write file");
    }
}

bool isGnuBashVersionOutput(int exitCode, const QString& standardOutput)
{
    return exitCode == 0 && standardOutput.contains(QLatin1String("GNU bash"));
}

Task<bool> verifyBash(QString bashPath)
{
    // Declared before output, so it is destroyed after it; an early co_return lets the process
    // tree go through this owner's destructor.
    OwnedProcess owned = OwnedProcess::create();
    QProcess& process = *owned;
    process.setProgram(bashPath);
    process.setArguments({QStringLiteral("--version")});
    process.setStandardInputFile(QProcess::nullDevice());
    ChildOutput output(process, 64 << 10, 64 << 10);
    const ProcessWait wait = co_await runProcessToEnd(process, 10000);
    if (wait != ProcessWait::finished)
        co_return false;
    output.drain();
    if (process.exitStatus() != QProcess::NormalExit)
        co_return false;
    co_return isGnuBashVersionOutput(process.exitCode(), QString::fromLocal8Bit(output.standardOutput()));
}

MinGitBinaryManager::MinGitBinaryManager(Config config) : config_(std::move(config)) {}

MinGitBinaryManager& MinGitBinaryManager::instance()
{
    // The manager is never deleted, so the pointer held by the installed path source stays valid
    // until the process ends. Before resolution that source gives no path.
    static MinGitBinaryManager* manager = [] {
        auto* m = new MinGitBinaryManager(Config{appAssetPath(QLatin1String(kMinGitAssetKey)),
                                                 QStringLiteral(TALLISK_MINGIT_SHA256), StandardFolders::applicationSupport()});
        setManagedBashPathSource([m] { return m->bashPath(); });
        return m;
    }();
    return *manager;
}

QString MinGitBinaryManager::folder() const
{
    return QDir(config_.supportFolder).filePath(QStringLiteral("qv_bin/mingit_2.55.0.5"));
}

QString MinGitBinaryManager::bashExecutable() const
{
    return QDir(folder()).filePath(QStringLiteral("usr/bin/bash.exe"));
}

Task<void> MinGitBinaryManager::ensureReady()
{
    // started_ is not cleared again, so a failed resolution is not retried by this object.
    if (!started_) {
        started_ = true;
        running_ = shareTask(run());
    }
    co_await *running_;
}

Task<void> MinGitBinaryManager::run()
{
    try {
        bashPath_ = co_await resolve();
    } catch (...) {
        bashPath_.reset();
    }
}

Task<std::optional<QString>> MinGitBinaryManager::resolve()
{
    const QString bash = bashExecutable();
    // A file that exists may belong to a damaged copy, so it counts only if it runs; otherwise the
    // unpacking below writes into the same folder.
    bool ready = QFileInfo::exists(bash);
    if (ready)
        ready = co_await verifyBash(bash);
    if (!ready) {
        // A SHA-256 digest is 32 bytes, hence 64 hex digits; with another length nothing can be
        // checked, so nothing is unpacked.
        if (config_.expectedSha256.size() != 64 || config_.supportFolder.isEmpty())
            co_return std::nullopt;
        auto unpack = QtConcurrent::run(blockingWorkPool(), [asset = config_.assetPath, expected = config_.expectedSha256, dir = folder()] {
            return unpackAsset(asset, expected, dir);
        });
        const bool unpacked = co_await awaitFuture(std::move(unpack));
        if (!unpacked)
            co_return std::nullopt;
        const bool verified = co_await verifyBash(bash);
        if (!verified) {
            // With the folder gone, a later run of the application finds no bash.exe and unpacks
            // afresh instead of testing the bad copy again.
            QDir(folder()).removeRecursively();
            co_return std::nullopt;
        }
    }
    // The first existing candidate wins; with none, gitPath_ stays empty while bash is still
    // returned.
    for (const char* rel : {"cmd/git.exe", "mingw64/bin/git.exe", "usr/bin/git.exe"}) {
        const QString candidate = QDir(folder()).filePath(QLatin1String(rel));
        if (QFileInfo::exists(candidate)) {
            gitPath_ = candidate;
            break;
        }
    }
    co_return bash;
}

} // namespace tallisk
