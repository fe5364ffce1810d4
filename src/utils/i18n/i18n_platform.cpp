/*
 * Keeps two English wordings for a text that names something of the operating system, one for
 * Windows and one for other platforms, and picks between them at compile time. The strings handed
 * out are sources marked with I18N_NOOP, not translations: a caller still passes them to I() when
 * it draws them.
 */
#include "utils/i18n/i18n_platform.h"

#include "utils/i18n/i18n.h"

namespace tallisk {

PlatformTextSources platformTextSources(PlatformText text)
{
    switch (text) {
    case PlatformText::revealInFileManager:
        return {I18N_NOOP(QStringLiteral("Reveal in File Explorer")), I18N_NOOP(QStringLiteral("Show in File Manager"))};
    case PlatformText::speechLanguageMissing:
        return {I18N_NOOP(QStringLiteral("Speech recognition for this language is not installed. Add its speech features in "
                                         "Windows Settings.")),
                I18N_NOOP(QStringLiteral("Speech recognition for this language is not installed. Add its speech features in "
                                         "the system settings."))};
    case PlatformText::speechNoMicrophone:
        return {I18N_NOOP(QStringLiteral("No microphone is available or recording was interrupted. Check the Windows default "
                                         "input device and permissions.")),
                I18N_NOOP(QStringLiteral("No microphone is available or recording was interrupted. Check the system default "
                                         "input device and permissions."))};
    }
    // Reached for a value outside the enumerators, and both sources are then empty. The switch has
    // no default, so a compiler can warn about an enumerator without a case.
    return {};
}

QString platformTextSource(PlatformText text)
{
#ifdef Q_OS_WIN
    return platformTextSources(text).windows;
#else
    return platformTextSources(text).elsewhere;
#endif
}

QList<PlatformText> allPlatformTexts()
{
    // Kept by hand: a new enumerator goes in here as well as in the switch above.
    return {PlatformText::revealInFileManager, PlatformText::speechLanguageMissing, PlatformText::speechNoMicrophone};
}

} // namespace tallisk
