#pragma once

#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <memory>
#include <optional>

class QLabel;
class QPlainTextEdit;
class QScrollArea;
class QVBoxLayout;

namespace tallisk {

class AppDialogRoute;
class RemoteControlService;
class RemoteSessionViewer;

// The text of a remote message bubble: its content, or a stand-in by who sent it.
QString remoteBubbleText(const Json& message);

// The face of a conversation followed on another device: its messages as bubbles, the state of
// the link, a field that sends into the conversation, and a stop button. The host's permission
// questions open as dialogs over it.
class RemoteSessionSheet : public QWidget {
    Q_OBJECT
public:
    // service may be null: the sheet then waits, "Connecting…", and sends nothing. host: the
    // desktop that holds the conversation (empty when not known).
    RemoteSessionSheet(std::shared_ptr<RemoteControlService> service, QString sessionId, QString from, QString host,
                       QWidget* parent = nullptr);
    ~RemoteSessionSheet() override;

    RemoteSessionViewer* viewer() const { return viewer_; }
    QPlainTextEdit* input() const { return input_; }
    QString subtitleText() const;
    QString bodyText() const;
    QStringList bubbleTexts() const;
    // The send button's action.
    void sendInput();
    void stopTurn();

Q_SIGNALS:
    void closeRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void sync();
    Task<std::optional<Json>> present(Json card);

    RemoteSessionViewer* viewer_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QLabel* centre_ = nullptr;
    QScrollArea* scroller_ = nullptr;
    QVBoxLayout* bubbles_ = nullptr;
    QPlainTextEdit* input_ = nullptr;
    QPointer<AppDialogRoute> dialog_;
    QString dialogRequestId_;
};

// Opens the sheet over the bottom 70 % of context's window, above a dimmed backdrop; it goes
// when closed or when the backdrop is pressed.
RemoteSessionSheet* showRemoteSessionSheet(QWidget* context, std::shared_ptr<RemoteControlService> service, QString sessionId,
                                           QString from, QString host);

} // namespace tallisk
