#pragma once

#include <QtCore/QString>

namespace tallisk {

// The texts that teach the model how memory works, with the notes folder filled in.
QString buildMemoryGuidelines(const QString& memoryDirPath);
// The <types> block; the extraction prompt uses it as well.
QString memoryTypesSection();
QString memoryWhatNotToSaveSection();
QString memoryHowToSaveSection(const QString& memoryDirPath);
QString memorySearchingPastContextSection(const QString& memoryDirPath);

} // namespace tallisk
