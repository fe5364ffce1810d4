#pragma once

#include "app/command_bar/composer_input.h"
#include "models/ai_model.h"
#include "types/permission_mode.h"
#include "utils/async/task.h"
#include "utils/delay_timer.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QWidget>

#include <functional>
#include <optional>
#include <utility>


class QLabel;

namespace tallisk {

// 0.32 of the window height, kept within 220..300.
int composerDockHeight(int windowHeight);
// The chat price of a model against the reference price: "1.20x" for 3 per million tokens.
QString modelPriceMultiplier(double inputPricePerMillion);

// The input field as the docks move focus away from and back to it.
class ComposerInputFocus {
public:
    virtual ~ComposerInputFocus() = default;
    virtual std::pair<int, int> selection() const = 0;
    virtual void setSelection(std::pair<int, int> selection) = 0;
    virtual void setFocusAccepting(bool accepting) = 0;
    virtual void giveUpFocus() = 0;
    virtual void requestFocus() = 0;
};

// The usual case: a plain text editor.
class TextEditInputFocus : public ComposerInputFocus {
public:
    explicit TextEditInputFocus(QPlainTextEdit* edit) : edit_(edit) {}
    std::pair<int, int> selection() const override;
    void setSelection(std::pair<int, int> selection) override;
    void setFocusAccepting(bool accepting) override;
    void giveUpFocus() override;
    void requestFocus() override;

private:
    QPointer<QPlainTextEdit> edit_;
};

// What the dock area under the composer shows, in priority order.
enum class ComposerDockChild { permission, model, slash, plus, emoji, none };
// "permission-panel", "model-panel", "slash-panel", "plus-panel", "emoji-panel", "no-panel".
QString composerDockKey(ComposerDockChild child);

// At most one of the plus grid, emoji dock, model list, permission list and voice mode is open;
// opening one takes focus from the input, returning to the keyboard gives it back with the
// caret where it was.
class ComposerDocks : public QObject {
    Q_OBJECT
public:
    ComposerDocks(ComposerInputFocus& input, std::function<bool()> isRecording, QObject* parent = nullptr);

    bool plusPanelOpen() const { return plus_; }
    bool emojiPanelOpen() const { return emoji_; }
    bool modelPanelOpen() const { return model_; }
    bool permissionPanelOpen() const { return permission_; }
    bool voiceMode() const { return voice_; }
    bool anyOpen() const { return plus_ || emoji_ || model_ || permission_ || voice_; }
    // The input is read-only while something covers it.
    bool inputLocked() const { return anyOpen(); }

    ComposerDockChild child(bool aiChat, bool slashVisible) const;
    // The dock's height for this window, or 0 when nothing is shown.
    int height(bool aiChat, bool slashVisible, int windowHeight) const;

    void togglePlusPanel();
    void toggleEmojiPanel();
    void toggleModelPanel();
    void toggleVoiceMode();
    void openPermissionPanel();
    // After a plus action, a model choice or a permission switch: closed, focus stays away.
    void closePanel();
    void returnToKeyboard();
    void onInputBoxTap();
    void onBackgroundTap(bool dictationIdle);
    void dismissFromBackgroundTap();
    // Closes the four panels (not voice mode) and takes focus away, before the full-screen editor.
    void closePanelsForFullScreen();

    std::function<void()> onEmojiOpening;
    std::function<void()> onVoiceModeEntering;

Q_SIGNALS:
    void changed();

private:
    void set(bool plus, bool emoji, bool model, bool permission, bool voice);
    // False when the toggle has nothing more to do: recording, or it just closed its panel.
    bool beginToggle(bool isOpen);
    void dismissInputFocusForOverlay();
    void restoreInputFocusAndShowKeyboard();

    ComposerInputFocus& input_;
    std::function<bool()> isRecording_;
    bool plus_ = false, emoji_ = false, model_ = false, permission_ = false, voice_ = false;
};

// The model list of the AI chat's dock.
class ModelDockPanel : public QWidget {
    Q_OBJECT
public:
    ModelDockPanel(QList<AiModel> models, std::optional<QString> selectedId, QWidget* parent = nullptr);

Q_SIGNALS:
    void modelSelected(const AiModel& model);

private:
    QList<AiModel> models_;
};

// Switches the conversation's model from the dock; the toast tells how it went.
Task<void> selectComposerModel(QWidget* context, AiModel model, std::function<Task<void>(AiModel)> select);

// A larger editor for the composer text. Every way out hands the text back.
class FullScreenComposerPage : public QWidget {
    Q_OBJECT
public:
    // admit: what entered text becomes in the editor (the composer's own entry: capped, long
    // text collapsed behind a placeholder); none refuses it.
    FullScreenComposerPage(QString initialText, QString hintText, std::optional<QString> conversationId,
                           std::function<Task<void>()> onCyclePermissionMode,
                           std::function<std::optional<PermissionMode>()> currentMode, QWidget* parent = nullptr,
                           std::function<std::optional<QString>(const QString&)> admit = {});

    static constexpr int kPillMs = 3000;
    ComposerTextEdit* editor() const { return editor_; }
    bool pillVisible() const;
    void close();

Q_SIGNALS:
    void closedWithText(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    Task<void> cyclePermissionMode();
    void refreshPill();

    ComposerTextEdit* editor_;
    QLabel* pill_;
    std::optional<QString> conversationId_;
    std::function<Task<void>()> onCycle_;
    std::function<std::optional<PermissionMode>()> currentMode_;
    DelayTimer pillTimer_;
    bool pillOn_ = false;
    bool closed_ = false;
};

// Pushes the page over the window and gives the edited text when it closes. `keep` hears the text
// when the page closes or goes without closing (its window went), so it is kept wherever the
// composer went meanwhile.
Task<QString> openFullScreenComposer(QWidget* window, QString initialText, QString hintText,
                                     std::optional<QString> conversationId,
                                     std::function<Task<void>()> onCyclePermissionMode,
                                     std::function<std::optional<PermissionMode>()> currentMode,
                                     std::function<std::optional<QString>(const QString&)> admit = {},
                                     std::function<void(const QString&)> keep = {});

} // namespace tallisk
