/*
 * Lists a folder tree depth first and hands its entries to a visitor, whose answer decides whether
 * a folder is entered. The public walk checks the root and records its identity, then Walker
 * recurses with one entry count, one set of entered folders and one report shared by the whole
 * tree. A visitor can turn an entry into a WalkedFile, which read() later uses to reach that same
 * file. The cut notice and the read hook are process-wide.
 */
#include "utils/files/folder_walk.h"

#include "utils/files/told_once.h"

#include <QtCore/QDir>
#include <QtCore/QSet>

#include <algorithm>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

namespace tallisk {

namespace {

// Device and inode where the system has them, the resolved path elsewhere.
QString identityOf(const QString& resolved)
{
#ifndef Q_OS_WIN
    struct stat st {};
    // When stat fails, the resolved path serves as the identity.
    if (::stat(QFile::encodeName(resolved).constData(), &st) == 0)
        return QString::number(quint64(st.st_dev)) + u':' + QString::number(quint64(st.st_ino));
#endif
    return resolved;
}

struct Walker {
    QString within;
    // Held by reference, so the visitor must outlive the walk.
    const FolderWalk::Visit& visit;
    FolderWalkLimits limits;
    FolderWalkReport report;
    QSet<QString> entered;
    // Counts over the whole tree, not per folder.
    int entries = 0;

    void folder(const QString& path, int depth)
    {
        // With maxDepth 12, a folder at depth 13 has been shown to the visitor but is not listed;
        // its siblings still are.
        if (depth > limits.maxDepth) {
            report.cut = true;
            return;
        }
        QFileInfoList list = QDir(path).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
        // Real entries before links, so that a folder reached both ways keeps its own name.
        std::stable_partition(list.begin(), list.end(), [](const QFileInfo& e) { return !e.isSymLink(); });
        for (const QFileInfo& e : list) {
            // With maxEntries 5000, the 5001st entry sets cut and is not visited.
            if (++entries > limits.maxEntries) {
                report.cut = true;
                return;
            }
            if (e.isSymLink() && !FolderWalk::resolvesInside(e.filePath(), within)) {
                report.refused << e.filePath();
                continue;
            }
            if (!e.isDir()) {
                visit(WalkEntry(e, within), depth);
                continue;
            }
            const QString id = identityOf(e.canonicalFilePath());
            if (entered.contains(id)) {
                report.refused << e.filePath();
                continue;
            }
            // A declined folder is not recorded, so a later link to it is offered to the visitor
            // again.
            if (!visit(WalkEntry(e, within), depth))
                continue;
            // Recorded before the descent, so a link inside it that leads back here is refused.
            entered.insert(id);
            folder(e.filePath(), depth + 1);
            // Ends the outer levels too once the entry limit was passed further down; a depth cut
            // lets them go on.
            if (entries > limits.maxEntries)
                return;
        }
    }
};

ToldOnce& walkCuts()
{
    static ToldOnce cuts;
    return cuts;
}

std::function<void(const WalkedFile&)>& beforeRead()
{
    static std::function<void(const WalkedFile&)> hook;
    return hook;
}

} // namespace

void FolderWalk::setCutNotice(std::function<void(const QString& root)> notice)
{
    walkCuts().setNotice(std::move(notice));
}

std::optional<WalkedFile> WalkEntry::listed() const
{
    if (!isFile())
        return std::nullopt;
    return FolderWalk::judgeFile(filePath(), within_);
}

void FolderWalk::setBeforeRead(std::function<void(const WalkedFile&)> hook)
{
    beforeRead() = std::move(hook);
}

std::optional<WalkedFile> FolderWalk::judgeFile(const QString& path, const QString& within)
{
    const QString resolved = QFileInfo(path).canonicalFilePath();
    if (resolved.isEmpty() || !resolvesInside(resolved, within))
        return std::nullopt;
#ifndef Q_OS_WIN
    // The resolved name holds no link; should one stand there by now, it is not the listed file.
    struct stat st {};
    if (::lstat(QFile::encodeName(resolved).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return WalkedFile{path, resolved, {quint64(st.st_dev), quint64(st.st_ino)}};
#else
    if (!QFileInfo(resolved).isFile())
        return std::nullopt;
    return WalkedFile{path, resolved, {}};
#endif
}

RegularFileRead FolderWalk::read(const WalkedFile& file, qint64 maxBytes)
{
    if (const auto& hook = beforeRead())
        hook(file);
    return readSameRegularFile(file.resolved, file.identity, maxBytes);
}

bool FolderWalk::resolvesInside(const QString& path, const QString& root)
{
    const QString real = QFileInfo(path).canonicalFilePath();
    const QString base = QFileInfo(root).canonicalFilePath();
    if (real.isEmpty() || base.isEmpty())
        return false;
    // The added slash keeps "/a/bc" from counting as inside "/a/b"; a base of "/" already ends in
    // one.
    return real == base || real.startsWith(base.endsWith(u'/') ? base : base + u'/');
}

FolderWalkReport FolderWalk::walk(const QString& root, const Visit& visit, FolderWalkLimits limits)
{
    // Judged against itself, a root that is a link would lead anywhere: it is refused.
    if (QFileInfo(root).isSymLink()) {
        FolderWalkReport report;
        report.refused << root;
        return report;
    }
    return walk(root, root, visit, limits);
}

FolderWalkReport FolderWalk::walk(const QString& root, const QString& within, const Visit& visit, FolderWalkLimits limits)
{
    const QFileInfo info(root);
    // A root that is no folder or lies outside within gives an empty report, with nothing refused
    // and no cut.
    if (!info.isDir() || !resolvesInside(root, within))
        return {};
    Walker w{within, visit, limits, {}, {}, 0};
    // The root counts as entered, so a link back to it is refused.
    w.entered.insert(identityOf(info.canonicalFilePath()));
    w.folder(root, 0);
    if (w.report.cut)
        walkCuts().tell(root);
    return w.report;
}

} // namespace tallisk
