#pragma once

#include <QtCore/QFileInfo>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include "utils/files/regular_file.h"

#include <functional>
#include <optional>

namespace tallisk {

// Walking a folder of content the user or a peer put there (rules, skills, commands, agents):
// a link counts only when what it names lies inside the walk's root, each real folder is entered
// once (a link back up is a loop, not more content), and depth and number of entries are bounded,
// so a hostile tree neither escapes its root nor holds a worker for good.
struct FolderWalkLimits {
    int maxDepth = 12;
    int maxEntries = 5000;
};

struct FolderWalkReport {
    // Links that name something outside the root, or a folder already entered.
    QStringList refused;
    // A folder past the depth limit, or the entry limit reached.
    bool cut = false;
};

// A file as the walk judged it: the name it was listed by, the file that name led to then
// (links resolved) and which file that was. Reading it later reaches that file or nothing.
struct WalkedFile {
    QString path;
    QString resolved;
    FileIdentity identity;
};

// An entry as the walk lists it. For a regular file (links followed inside the root), listed()
// says which file it is, judged when asked: a visitor that reads the file asks during the walk.
class WalkEntry : public QFileInfo {
public:
    WalkEntry(const QFileInfo& info, QString within) : QFileInfo(info), within_(std::move(within)) {}
    std::optional<WalkedFile> listed() const;

private:
    QString within_;
};

class FolderWalk {
public:
    // Called for each entry, in name order within a folder (links last), with the folder depth below root
    // (0 for root's own entries). For a folder, true enters it.
    using Visit = std::function<bool(const WalkEntry& entry, int depth)>;

    // A root that is itself a link is refused, and reported so.
    static FolderWalkReport walk(const QString& root, const Visit& visit, FolderWalkLimits limits = {});
    // The same walk of root, with links judged against within (a plugin's own folder around its
    // commands folder, say): a link may lead anywhere inside within, nowhere outside it.
    static FolderWalkReport walk(const QString& root, const QString& within, const Visit& visit, FolderWalkLimits limits = {});

    // Whether path (a link or not) resolves inside root; both are compared resolved.
    static bool resolvesInside(const QString& path, const QString& root);

    // Every walk that is cut (too deep, too many entries) tells this once per root while the
    // application runs, on the walking thread, whoever walked: the user learns that part of a
    // folder was left out whatever it held (rules, skills, commands, agents, notes, plugins).
    static void setCutNotice(std::function<void(const QString& root)> notice);

    // The walk's judgement of one named file (a skill folder's SKILL.md, a file a sync owns): a
    // regular file resolving inside within, and which file it is.
    static std::optional<WalkedFile> judgeFile(const QString& path, const QString& within);

    // The one read of a file a walk or judgeFile listed: the file it led to is opened without
    // following a link and must still be the listed one, so a link or another file swapped in
    // since the listing is refused (notRegular, swapped set) rather than read.
    static RegularFileRead read(const WalkedFile& file, qint64 maxBytes);

    // Runs just before each read opens its file; tests swap the file there.
    static void setBeforeRead(std::function<void(const WalkedFile&)> hook);
};

} // namespace tallisk
