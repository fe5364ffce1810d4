#pragma once

#include "app/command_bar/composer_voice_clip.h"

#include <memory>

namespace tallisk {

// Records voice clips from the default microphone through the platform's media backend.
class QtAudioRecorder final : public AudioRecorder {
public:
    QtAudioRecorder();
    ~QtAudioRecorder() override;

    // True when the system offers an audio input to record from.
    Task<bool> hasPermission() override;
    // Throws when there is no input or the backend refuses to record.
    Task<void> start(AudioClipFormat format, QString path) override;
    Task<std::optional<QString>> stop() override;

private:
    struct Session;
    std::unique_ptr<Session> session_;
};

} // namespace tallisk
