#pragma once

#include <QtCore/QList>
#include <QtCore/QString>

namespace tallisk {

// Texts that name a program of the system they run on (its file manager, its settings): each has
// one source per platform, all in the catalogs, and a screen shows the one of its own platform.
enum class PlatformText { revealInFileManager, speechLanguageMissing, speechNoMicrophone };

struct PlatformTextSources {
    QString windows;
    QString elsewhere;
};

PlatformTextSources platformTextSources(PlatformText text);
// The source for this platform, to look up with I() where it is drawn.
QString platformTextSource(PlatformText text);
QList<PlatformText> allPlatformTexts();

} // namespace tallisk
