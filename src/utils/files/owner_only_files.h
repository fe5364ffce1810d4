#pragma once

#include <QtCore/QIODevice>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>

class QFile;

namespace tallisk {

// What the application and the local backend keep in their own folders (databases, logs,
// journals, transcripts, caches, settings, locks, exports) is this user's alone: every folder
// they make is 0700 and every file 0600 from its first byte. The user's own files (what the
// editor and the agent's file tools write into a project) are not made here.

// Makes the folder and its missing parents owner-only; folders that were there keep their mode.
bool makeOwnerOnlyFolders(const QString& path);
// The same, and the folder itself is made owner-only when it was there already.
bool makeOwnerOnlyFolder(const QString& path);
// Creates the file empty when missing, owner-only from its first byte; an existing one is
// tightened. False when it cannot, or when a link or anything but a plain file is at the name.
bool makeOwnerOnlyFile(const QString& path);
// Opens file for writing (append, read-write or truncate): missing folders are made owner-only
// and a file it creates is 0600. An existing file keeps its mode; a link at the name is refused,
// never followed.
bool openOwnerOnly(QFile& file, QIODevice::OpenMode mode);
// Copies a file (a program the application runs, say): the copy keeps the owner's access of
// the original and gives none to others. False when it cannot.
bool copyOwnerOnly(const QString& from, const QString& to);

// Takes group and other access from every folder and file of this user under root, root
// included: files made before these rules were open to others. Links are never followed, and
// a folder skip answers true for is left as it is with all below it.
void tightenOwnerOnly(const QString& root, const std::function<bool(const QString& path)>& skip = {});

// The trees the application owns (the app-data root, its support folder): a file the editor or
// the agent's tools create in one is the application's too and made owner-only, save in the
// user's own folders there (the default projects), which usersOwn names. Start-up sets them.
void setApplicationTrees(QStringList trees, std::function<bool(const QString& path)> usersOwn);
// Whether a file made at path, as written, falls in one of them.
bool isInApplicationTree(const QString& path);

} // namespace tallisk
