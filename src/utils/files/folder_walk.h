#pragma once

#include <QtCore/QFileInfo>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>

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

class FolderWalk {
public:
    // Called for each entry, in name order within a folder (links last), with the folder depth below root
    // (0 for root's own entries). For a folder, true enters it.
    using Visit = std::function<bool(const QFileInfo& entry, int depth)>;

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
};

} // namespace tallisk
