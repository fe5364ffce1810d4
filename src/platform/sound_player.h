#pragma once

#include <QtCore/QString>

namespace tallisk {

// Plays short sound assets ("sounds/friend_msg.wav") without waiting; failures stay silent.
class SoundPlayer {
public:
    virtual ~SoundPlayer() = default;
    virtual void play(const QString& assetKey) = 0;
};

// Over the multimedia backend; one effect per asset, loaded at its first play.
class QtSoundPlayer final : public SoundPlayer {
public:
    QtSoundPlayer();
    ~QtSoundPlayer() override;
    void play(const QString& assetKey) override;

private:
    struct Impl;
    Impl* d_;
};

} // namespace tallisk
