#pragma once

#include <QtCore/QString>

namespace tallisk::localbackend {

// The data folder holds password hashes, refresh tokens, mailed codes and private objects: no
// other account of the machine may read any of it, so every folder is 0700 and every file 0600.

// Makes the folder (and its missing parents) and leaves it owner-only. False when it cannot.
bool makeOwnerOnlyFolder(const QString& path);
// Creates the file empty when missing, owner-only from its first byte; an existing one is
// tightened. False when it cannot.
bool makeOwnerOnlyFile(const QString& path);
// Tightens every folder and file under root, root included: data folders made before this
// held anything open to others.
void tightenOwnerOnly(const QString& root);

} // namespace tallisk::localbackend
