/*
 * Plays one local audio file and shows a spinner, then either a card of controls or an error
 * message. Signals from QMediaPlayer fill m_duration and m_position, and syncControls copies them
 * to the slider, labels and button. User input goes the other way, through togglePlay and seek,
 * which end in syncControls too. m_syncing keeps the two directions apart, and m_ready and m_error
 * decide which body is put up.
 */
#include "app/coding/viewers/cc_tab_content_audio.h"

#include "app/coding/viewers/cc_viewer_common.h"
#include "app/components/app_elided_label.h"
#include "platform/outside_text.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QFileInfo>
#include <QtCore/QUrl>
#include <QtMultimedia/QAudioDevice>
#include <QtMultimedia/QAudioOutput>
#include <QtMultimedia/QMediaDevices>
#include <QtMultimedia/QMediaPlayer>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QSlider>
#include <QtWidgets/QStyle>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <climits>

namespace tallisk {

// Parts of a second are cut off, not rounded: 59999 gives "00:59". For 3723000 the hours are 1,
// the minutes 62 - 60 = 2 and the seconds 3723 - 62 × 60 = 3, giving "1:02:03".
QString formatAudioTime(qint64 milliseconds)
{
    const qint64 u = milliseconds * 1000;
    const qint64 hours = u / 3'600'000'000LL;
    const qint64 minutes = u / 60'000'000LL - hours * 60;
    const qint64 seconds = u / 1'000'000LL - (u / 60'000'000LL) * 60;
    // The variable ms holds minutes and seconds here, not milliseconds.
    const QString ms = QStringLiteral("%1:%2").arg(minutes, 2, 10, QLatin1Char('0')).arg(seconds, 2, 10, QLatin1Char('0'));
    return hours > 0 ? QString::number(hours) + QLatin1Char(':') + ms : ms;
}

namespace {

// The media backend words its failures in English whatever the interface language: the kind says it.
QString playerFailureText(QMediaPlayer::Error error)
{
    switch (error) {
    case QMediaPlayer::ResourceError: return I(QStringLiteral("The file cannot be read"));
    case QMediaPlayer::FormatError: return I(QStringLiteral("The file's format cannot be played"));
    case QMediaPlayer::AccessDeniedError: return I(QStringLiteral("The file cannot be opened: access denied"));
    // Network errors end up here, as does NoError when the media is reported invalid without a
    // recorded cause.
    default: return I(QStringLiteral("The file cannot be played"));
    }
}

} // namespace

// The signals are connected before the source is set at the end, so an early status or duration
// report is not missed.
CcTabContentAudio::CcTabContentAudio(TabItem tab, QWidget* parent) : QWidget(parent), m_tab(std::move(tab))
{
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_body = ccViewerSpinner(this);
    m_layout->addWidget(m_body);

    m_player = new QMediaPlayer(this);
    // Without any output device the media backend's renderer writes to a sink that does not
    // exist and brings the process down; the player then runs silently.
    if (!QMediaDevices::audioOutputs().isEmpty()) {
        m_output = new QAudioOutput(this);
        m_player->setAudioOutput(m_output);
    }
    // Duration and position may be reported before the controls exist. The fields keep them, and
    // showControls displays them once it has built the widgets.
    connect(m_player, &QMediaPlayer::durationChanged, this, [this](qint64 d) {
        m_duration = d;
        syncControls();
    });
    connect(m_player, &QMediaPlayer::positionChanged, this, [this](qint64 p) {
        m_position = p;
        syncControls();
    });
    connect(m_player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        // Playback ends here without togglePlay being called, so the flag is cleared by hand;
        // otherwise the button would go on offering Pause.
        if (status == QMediaPlayer::EndOfMedia) {
            m_playing = false;
            syncControls();
        } else if ((status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia) && !m_ready && !m_error) {
            // m_ready lets the controls be built once, although a loaded and a buffered status can
            // both arrive and can come again later.
            m_ready = true;
            showControls();
        } else if (status == QMediaPlayer::InvalidMedia && !m_error) {
            showError(playerFailureText(m_player->error()));
        }
    });
    // One bad file can be reported both here and as InvalidMedia. Whichever comes first sets
    // m_error, and the other is then ignored. An error reported here after the controls are up
    // does not replace them.
    connect(m_player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error error, const QString&) {
        if (error != QMediaPlayer::NoError && !m_ready && !m_error)
            showError(playerFailureText(error));
    });
    // No source is set for a missing file, so the player stays idle and the message is final for
    // this widget.
    if (!QFileInfo(m_tab.filePath).isFile()) {
        showError(ccFileNotFoundText(m_tab.filePath));
        return;
    }
    // Opening the source runs in the media backend's own threads.
    m_player->setSource(QUrl::fromLocalFile(m_tab.filePath));
}

CcTabContentAudio::~CcTabContentAudio()
{
    // Stops while the fields and child widgets still exist, because stopping can emit signals
    // whose handlers use them. The children are deleted later, by the base class destructor.
    m_player->stop();
}

void CcTabContentAudio::showError(const QString& text)
{
    m_error = text;
    ccReplaceBody(m_layout, m_body, ccViewerMessage(text, this));
}

// Builds the card first, swaps it in for the spinner, and then calls syncControls, which needs the
// slider, labels and button to be set.
void CcTabContentAudio::showControls()
{
    auto* outer = new QWidget(this);
    auto* centre = new QHBoxLayout(outer);
    auto* card = new QWidget(outer);
    card->setMaximumWidth(440);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(0);

    auto* name = new AppElidedLabel(card);
    QFont nameFont = name->font();
    nameFont.setPixelSize(14);
    nameFont.setWeight(QFont::DemiBold);
    name->setFont(nameFont);
    name->setText(m_tab.fileName);
    column->addWidget(name);
    column->addSpacing(16);

    m_play = new QToolButton(card);
    m_play->setAutoRaise(true);
    m_play->setIconSize(QSize(56, 56));
    m_play->setObjectName(QStringLiteral("playPause"));
    connect(m_play, &QToolButton::clicked, this, &CcTabContentAudio::togglePlay);
    column->addWidget(m_play, 0, Qt::AlignHCenter);
    column->addSpacing(8);

    auto* row = new QHBoxLayout;
    // Takes the disabled text colour from the palette so that the labels look subdued while
    // staying enabled.
    auto smallDim = [card](QLabel* l) {
        QFont f = l->font();
        f.setPixelSize(11);
        l->setFont(f);
        QPalette pal = l->palette();
        pal.setColor(QPalette::WindowText, card->palette().color(QPalette::Disabled, QPalette::WindowText));
        l->setPalette(pal);
    };
    m_positionLabel = plainLabel(card);
    m_durationLabel = plainLabel(card);
    smallDim(m_positionLabel);
    smallDim(m_durationLabel);
    m_slider = new QSlider(Qt::Horizontal, card);
    // valueChanged covers dragging, clicks and keys alike, but it also fires for changes made by
    // code, so the m_syncing check is what separates the user's moves from updates.
    connect(m_slider, &QSlider::valueChanged, this, [this](int v) {
        if (!m_syncing)
            seek(v);
    });
    row->addWidget(m_positionLabel);
    row->addWidget(m_slider, 1);
    row->addWidget(m_durationLabel);
    column->addLayout(row);

    centre->addStretch(1);
    centre->addWidget(card, 1, Qt::AlignVCenter);
    centre->addStretch(1);
    ccReplaceBody(m_layout, m_body, outer);
    syncControls();
}

void CcTabContentAudio::syncControls()
{
    // Player signals can arrive before showControls has made the slider.
    if (!m_slider)
        return;
    // Both setRange and setValue can emit valueChanged. Without the flag each position report
    // would come back as a seek and disturb playback.
    m_syncing = true;
    const qint64 d = m_duration;
    // While the duration is unknown or zero the range is 0 to 1 and the slider is disabled, so it
    // cannot ask for a seek.
    const qint64 max = d >= 1 ? d : 1;
    m_slider->setRange(0, int(std::min<qint64>(max, INT_MAX)));
    m_slider->setValue(int(std::clamp<qint64>(m_position, 0, max)));
    m_slider->setEnabled(d >= 1);
    m_syncing = false;
    setPlainText(m_positionLabel, formatAudioTime(m_position));
    setPlainText(m_durationLabel, formatAudioTime(m_duration));
    m_play->setIcon(style()->standardIcon(m_playing ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
    m_play->setToolTip(m_playing ? I(QStringLiteral("Pause")) : I(QStringLiteral("Play")));
}

void CcTabContentAudio::togglePlay()
{
    // The flag is set here and not read back from the player, so the button changes at once.
    if (m_playing) {
        m_player->pause();
        m_playing = false;
    } else {
        m_player->play();
        m_playing = true;
    }
    syncControls();
}

void CcTabContentAudio::seek(qint64 milliseconds)
{
    m_player->setPosition(milliseconds);
    // The new position is stored without waiting for the player's report, so that the slider and
    // label do not jump back in the meantime.
    m_position = milliseconds;
    syncControls();
}

} // namespace tallisk
