/*
 * Plays sound assets through QSoundEffect objects that are made on demand, kept by asset key and
 * deleted with the player.
 */
#include "platform/sound_player.h"

#include "platform/app_assets.h"

#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QUrl>
#include <QtMultimedia/QSoundEffect>

namespace tallisk {

struct QtSoundPlayer::Impl {
    QHash<QString, QSoundEffect*> effects;
};

QtSoundPlayer::QtSoundPlayer() : d_(new Impl) {}

QtSoundPlayer::~QtSoundPlayer()
{
    qDeleteAll(d_->effects);
    delete d_;
}

void QtSoundPlayer::play(const QString& assetKey)
{
    // For a new key operator[] inserts a null pointer; a missing file leaves it null, so the next
    // play looks again.
    QSoundEffect*& effect = d_->effects[assetKey];
    if (!effect) {
        const QString path = appAssetPath(QStringLiteral("assets/") + assetKey);
        if (!QFileInfo::exists(path))
            return;
        effect = new QSoundEffect;
        effect->setSource(QUrl::fromLocalFile(path));
    }
    effect->play();
}

} // namespace tallisk
