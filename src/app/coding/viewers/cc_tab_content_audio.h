#pragma once

#include "app/coding/tabs/cc_editor_group_model.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <optional>

class QAudioOutput;
class QLabel;
class QMediaPlayer;
class QSlider;
class QToolButton;
class QVBoxLayout;

namespace tallisk {

// "03:07" under an hour, else "1:02:03".
QString formatAudioTime(qint64 milliseconds);

// A small player for an audio file: its name, play and pause, the position, a seek slider and
// the duration. It does not start by itself.
class CcTabContentAudio : public QWidget {
    Q_OBJECT
public:
    explicit CcTabContentAudio(TabItem tab, QWidget* parent = nullptr);
    ~CcTabContentAudio() override;

    bool isReady() const { return m_ready; }
    bool isPlaying() const { return m_playing; }
    std::optional<QString> errorText() const { return m_error; }
    qint64 durationMs() const { return m_duration; }
    qint64 positionMs() const { return m_position; }
    QSlider* slider() const { return m_slider; }
    QToolButton* playButton() const { return m_play; }
    QMediaPlayer* player() const { return m_player; }

    void togglePlay();
    void seek(qint64 milliseconds);

private:
    void showControls();
    void showError(const QString& text);
    void syncControls();

    TabItem m_tab;
    QMediaPlayer* m_player = nullptr;
    QAudioOutput* m_output = nullptr;
    QVBoxLayout* m_layout = nullptr;
    QPointer<QWidget> m_body;
    QToolButton* m_play = nullptr;
    QSlider* m_slider = nullptr;
    QLabel* m_positionLabel = nullptr;
    QLabel* m_durationLabel = nullptr;
    bool m_ready = false;
    bool m_playing = false;
    bool m_syncing = false;
    std::optional<QString> m_error;
    qint64 m_duration = 0;
    qint64 m_position = 0;
};

} // namespace tallisk
