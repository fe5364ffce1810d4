#pragma once

#include <QtCore/QDateTime>
#include <QtWidgets/QLabel>

namespace tallisk {

class Clock;

// The merged time between bubbles, centred and muted; follows the app's language.
class ChatCenteredTimestampLabel : public QLabel {
    Q_OBJECT
public:
    ChatCenteredTimestampLabel(QDateTime time, const Clock& clock, QWidget* parent = nullptr);

private:
    QDateTime time_;
    const Clock& clock_;
};

} // namespace tallisk
