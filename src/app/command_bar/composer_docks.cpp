/*
 * Decides which panel the composer's dock shows and moves input focus to match, and provides the
 * model list and the full-screen editor. Five flags hold the open state and change only in set(),
 * which then emits changed(); child() and height() turn the flags into what the dock should
 * display. Focus goes through ComposerInputFocus, so the rules do not depend on a particular
 * editor widget. The full-screen page works on its own copy of the text and gives it back through
 * closedWithText, which openFullScreenComposer() turns into the result of a task.
 */
#include "app/command_bar/composer_docks.h"

#include "app/command_bar/command_bar_errors.h"
#include "app/components/account_overlays.h"
#include "app/components/app_label.h"
#include "app/command_bar/permission_mode_pill.h"
#include "app/command_bar/session_permission_mode.h"
#include "app/components/app_selection_list.h"
#include "app/components/app_toast.h"
#include "platform/outside_text.h"
#include "utils/async/completer.h"
#include "utils/i18n/i18n.h"

#include <QtGui/QKeyEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tallisk {

// A window 600 high gives 192, raised to 220; 800 gives 256; 1000 gives 320, cut to 300.
int composerDockHeight(int windowHeight)
{
    return std::clamp(static_cast<int>(std::lround(windowHeight * 0.32)), 220, 300);
}

QString modelPriceMultiplier(double inputPricePerMillion)
{
    return QString::number(inputPricePerMillion / 2.5, 'f', 2) + QStringLiteral("x");
}

// Anchor and caret are returned in that order, not sorted, so a selection made backwards is
// restored backwards. {-1, -1} means the editor is gone, and setSelection() ignores it.
std::pair<int, int> TextEditInputFocus::selection() const
{
    if (!edit_)
        return {-1, -1};
    const QTextCursor c = edit_->textCursor();
    return {c.anchor(), c.position()};
}

void TextEditInputFocus::setSelection(std::pair<int, int> selection)
{
    if (!edit_ || selection.first < 0)
        return;
    QTextCursor c = edit_->textCursor();
    // The text may have become shorter since the selection was read, and positions past its end
    // are cut to its length: 10..12 in a text of 4 becomes 4..4.
    const int length = static_cast<int>(edit_->toPlainText().size());
    c.setPosition(std::min(selection.first, length));
    c.setPosition(std::min(selection.second, length), QTextCursor::KeepAnchor);
    edit_->setTextCursor(c);
}

// This only governs whether a click or Tab can bring focus in. Focus the editor already has stays
// until giveUpFocus().
void TextEditInputFocus::setFocusAccepting(bool accepting)
{
    if (edit_)
        edit_->setFocusPolicy(accepting ? Qt::StrongFocus : Qt::NoFocus);
}

void TextEditInputFocus::giveUpFocus()
{
    if (edit_ && edit_->hasFocus())
        edit_->clearFocus();
}

void TextEditInputFocus::requestFocus()
{
    if (edit_)
        edit_->setFocus(Qt::OtherFocusReason);
}

QString composerDockKey(ComposerDockChild child)
{
    switch (child) {
    case ComposerDockChild::permission: return QStringLiteral("permission-panel");
    case ComposerDockChild::model: return QStringLiteral("model-panel");
    case ComposerDockChild::slash: return QStringLiteral("slash-panel");
    case ComposerDockChild::plus: return QStringLiteral("plus-panel");
    case ComposerDockChild::emoji: return QStringLiteral("emoji-panel");
    // This is the same key the dock area starts with, so showing nothing at first counts as no
    // change.
    case ComposerDockChild::none: return QStringLiteral("no-panel");
    }
    return {};
}

// The input is kept by reference and must outlive this object.
ComposerDocks::ComposerDocks(ComposerInputFocus& input, std::function<bool()> isRecording, QObject* parent)
    : QObject(parent), input_(input), isRecording_(std::move(isRecording))
{
}

// The slash panel is the only one not backed by a flag, so it gives way to all the others. An open
// permission list outside an AI chat shows nothing, but still keeps the slash panel away. Voice
// mode has no dock panel and ends up as none.
ComposerDockChild ComposerDocks::child(bool aiChat, bool slashVisible) const
{
    if (aiChat && permission_ && !voice_)
        return ComposerDockChild::permission;
    if (model_ && !voice_ && !plus_ && !emoji_)
        return ComposerDockChild::model;
    if (slashVisible && !voice_ && !plus_ && !emoji_ && !model_ && !permission_)
        return ComposerDockChild::slash;
    if (plus_)
        return ComposerDockChild::plus;
    if (emoji_)
        return ComposerDockChild::emoji;
    return ComposerDockChild::none;
}

int ComposerDocks::height(bool aiChat, bool slashVisible, int windowHeight) const
{
    return child(aiChat, slashVisible) == ComposerDockChild::none ? 0 : composerDockHeight(windowHeight);
}

// Takes the complete new state, so opening one thing closes the others in a single change. It does
// not check that at most one flag is true; callers must keep to that. changed() is emitted even if
// the values are the same as before.
void ComposerDocks::set(bool plus, bool emoji, bool model, bool permission, bool voice)
{
    plus_ = plus;
    emoji_ = emoji;
    model_ = model;
    permission_ = permission;
    voice_ = voice;
    Q_EMIT changed();
}

// Both steps are needed: the first stops a click or Tab from bringing focus back, the second drops
// the focus held now.
void ComposerDocks::dismissInputFocusForOverlay()
{
    input_.setFocusAccepting(false);
    input_.giveUpFocus();
}

void ComposerDocks::restoreInputFocusAndShowKeyboard()
{
    // Read before focusing, since gaining focus can itself move the caret.
    const auto selection = input_.selection();
    input_.setFocusAccepting(true);
    input_.requestFocus();
    input_.setSelection(selection);
    // Focusing can move the caret once more on the next turn of the loop.
    QPointer<ComposerDocks> self = this;
    QTimer::singleShot(0, this, [self, selection] {
        if (self)
            self->input_.setSelection(selection);
    });
}

// True tells the caller to go on and open its panel. During a recording nothing changes at all; if
// the panel is already open, it is closed here and the keyboard comes back.
bool ComposerDocks::beginToggle(bool isOpen)
{
    if (isRecording_ && isRecording_())
        return false;
    // The same button closes what it opened.
    if (isOpen)
        returnToKeyboard();
    return !isOpen;
}

void ComposerDocks::togglePlusPanel()
{
    if (!beginToggle(plus_))
        return;
    set(true, false, false, false, false);
    dismissInputFocusForOverlay();
}

void ComposerDocks::toggleEmojiPanel()
{
    if (!beginToggle(emoji_))
        return;
    // Runs before the flags change, so the callback still sees the earlier state. The voice mode
    // callback runs after its change has been announced.
    if (onEmojiOpening)
        onEmojiOpening();
    set(false, true, false, false, false);
    dismissInputFocusForOverlay();
}

void ComposerDocks::toggleModelPanel()
{
    if (!beginToggle(model_))
        return;
    set(false, false, true, false, false);
    dismissInputFocusForOverlay();
}

void ComposerDocks::toggleVoiceMode()
{
    if (!beginToggle(voice_))
        return;
    set(false, false, false, false, true);
    if (onVoiceModeEntering)
        onVoiceModeEntering();
    dismissInputFocusForOverlay();
}

// This is not a toggle: a second call leaves the list open. Only the present focus is dropped and
// the focus policy stays as it is, unlike with the toggled panels.
void ComposerDocks::openPermissionPanel()
{
    if (isRecording_ && isRecording_())
        return;
    set(false, false, false, true, false);
    input_.giveUpFocus();
}

// Voice mode survives this. The input can take focus again but does not get it, so the user has to
// click or tab into it.
void ComposerDocks::closePanel()
{
    set(false, false, false, false, voice_);
    input_.setFocusAccepting(true);
}

void ComposerDocks::returnToKeyboard()
{
    set(false, false, false, false, false);
    restoreInputFocusAndShowKeyboard();
}

void ComposerDocks::onInputBoxTap()
{
    if (anyOpen())
        returnToKeyboard();
}

// Focuses the input even when no panel was open. Voice mode and a dictation in progress are left
// undisturbed.
void ComposerDocks::onBackgroundTap(bool dictationIdle)
{
    if (!voice_ && dictationIdle)
        returnToKeyboard();
}

// The counterpart that ends without focus: everything closes, voice mode included, and the input
// stays ready for the next click.
void ComposerDocks::dismissFromBackgroundTap()
{
    if (anyOpen())
        set(false, false, false, false, false);
    input_.setFocusAccepting(true);
    input_.giveUpFocus();
}

void ComposerDocks::closePanelsForFullScreen()
{
    if (plus_ || emoji_ || model_ || permission_)
        set(false, false, false, false, voice_);
    // The input refuses clicks and Tab from here on, until closePanel(), returnToKeyboard() or
    // dismissFromBackgroundTap() accepts focus again.
    input_.setFocusAccepting(false);
    input_.giveUpFocus();
}

ModelDockPanel::ModelDockPanel(QList<AiModel> models, std::optional<QString> selectedId, QWidget* parent)
    : QWidget(parent), models_(std::move(models))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    AppSelectionList::Options o;
    for (const AiModel& m : models_) {
        AppSelectionOption option;
        option.value = m.id;
        option.label = m.displayName;
        option.icon = QIcon::fromTheme(m.source == AiModelSource::builtin ? QStringLiteral("object-locked")
                                                                          : QStringLiteral("document-edit"));
        // A model without a "chat" entry is listed without a price.
        if (const AiSubModel* chat = m.child(QStringLiteral("chat")))
            option.detail = modelPriceMultiplier(chat->inputPricePerMtok);
        o.options << option;
    }
    if (selectedId)
        o.selectedValue = *selectedId;
    o.emptyText = I(QStringLiteral("No models available"));
    auto* list = new AppSelectionList(o, this);
    const auto rows = list->rows();
    // Naming each row after its model id lets a row be found by id. Rows and models are matched by
    // position, so the options must be added in the order of models_.
    for (int i = 0; i < rows.size() && i < models_.size(); ++i)
        rows[i]->setObjectName(models_[i].id);
    layout->addWidget(list);
    // The list reports only the id, so the full model is looked up again; an id that matches none
    // emits nothing.
    connect(list, &AppSelectionList::selected, this, [this](const QVariant& v) {
        const QString id = v.toString();
        for (const AiModel& m : models_)
            if (m.id == id) {
                Q_EMIT modelSelected(m);
                return;
            }
    });
}

// The model is taken by value because it is still needed for the toast after the wait. The context
// widget may be destroyed meanwhile; the switch then still runs its course, but no toast is shown.
Task<void> selectComposerModel(QWidget* context, AiModel model, std::function<Task<void>(AiModel)> select)
{
    QPointer<QWidget> view = context;
    const std::optional<QString> failure = co_await failureTextOf(select(model));
    if (!view)
        co_return;
    if (failure)
        AppToast::error(view, I(QStringLiteral("Could not switch models: {error}"), {{QStringLiteral("error"), *failure}}));
    else
        AppToast::info(view, I(QStringLiteral("Switched to {model}"), {{QStringLiteral("model"), model.displayName}}));
}

FullScreenComposerPage::FullScreenComposerPage(QString initialText, QString hintText,
                                               std::optional<QString> conversationId,
                                               std::function<Task<void>()> onCyclePermissionMode,
                                               std::function<std::optional<PermissionMode>()> currentMode,
                                               QWidget* parent, std::function<std::optional<QString>(const QString&)> admit)
    : QWidget(parent), conversationId_(std::move(conversationId)), onCycle_(std::move(onCyclePermissionMode)),
      currentMode_(std::move(currentMode))
{
    setObjectName(QStringLiteral("fullscreen-composer"));
    fillBackground(this, Qt::white);
    auto* layout = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout;
    auto* chevron = new QToolButton(this);
    chevron->setObjectName(QStringLiteral("fullscreen-close"));
    chevron->setArrowType(Qt::DownArrow);
    chevron->setAccessibleName(I(QStringLiteral("Close")));
    connect(chevron, &QToolButton::clicked, this, &FullScreenComposerPage::close);
    pill_ = plainLabel(this);
    pill_->setObjectName(QStringLiteral("fullscreen-permission-mode-pill"));
    pill_->hide();
    bar->addWidget(chevron);
    bar->addStretch();
    bar->addWidget(pill_);
    bar->addStretch();
    layout->addLayout(bar);
    editor_ = new ComposerTextEdit(this);
    editor_->setTextAndCaret(initialText, initialText.size());
    editor_->setPlaceholderText(hintText);
    editor_->setFrameShape(QFrame::NoFrame);
    // The editor receives key presses before the page does, so the page has to filter them to
    // catch the permission key and Escape.
    editor_->installEventFilter(this);
    // Set after the initial text, so that text is taken as it is and only later entries are
    // subject to it.
    editor_->admit = std::move(admit);
    layout->addWidget(editor_, 1);
    pillTimer_.setSingleShot(true);
    connect(&pillTimer_, &DelayTimer::timeout, this, [this] {
        pillOn_ = false;
        refreshPill();
    });
}

bool FullScreenComposerPage::pillVisible() const
{
    // isHidden() looks at the label's own state, so the answer is right even while the page itself
    // is not on screen.
    return !pill_->isHidden();
}

// The pill needs both its display time running and a known mode; if the mode is gone by now, the
// pill is hidden although pillOn_ is still set.
void FullScreenComposerPage::refreshPill()
{
    const auto mode = currentMode_ ? currentMode_() : std::nullopt;
    if (pillOn_ && mode) {
        pill_->setText(permissionModePillText(*mode));
        pill_->show();
    } else {
        pill_->hide();
    }
}

void FullScreenComposerPage::close()
{
    // The close button, Escape and the account ending can all lead here, and deletion waits for
    // the event loop. The flag makes sure the text is handed back only once.
    if (closed_)
        return;
    closed_ = true;
    pillTimer_.stop();
    Q_EMIT closedWithText(editor_->toPlainText());
    hide();
    deleteLater();
}

// Handles keys that reach the page itself; Escape typed in the editor is caught earlier, in
// eventFilter().
void FullScreenComposerPage::keyPressEvent(QKeyEvent* event)
{
    // A back request is a close that hands the text back.
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool FullScreenComposerPage::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == editor_ && (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride)) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (isPermissionCycleKey(*key) && conversationId_ && onCycle_) {
            // Qt sends ShortcutOverride ahead of the key press to ask whether the widget wants the
            // key. Accepting it keeps a shortcut from taking the key, and acting only on KeyPress
            // cycles the mode once per press.
            if (event->type() == QEvent::KeyPress)
                spawnDetached(cyclePermissionMode(), "full-screen composer: cycle permission mode");
            event->accept();
            return true;
        }
        if (event->type() == QEvent::KeyPress && key->key() == Qt::Key_Escape) {
            close();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

Task<void> FullScreenComposerPage::cyclePermissionMode()
{
    QPointer<FullScreenComposerPage> self = this;
    const auto before = currentMode_ ? currentMode_() : std::nullopt;
    co_await onCycle_();
    // The page can be deleted during the wait, so members are reached only through self from here
    // on. A closed page may still exist until its deferred deletion, hence the second check.
    if (!self || self->closed_)
        co_return;
    const auto after = self->currentMode_ ? self->currentMode_() : std::nullopt;
    // An unchanged mode, such as when the cycle had no effect, shows no pill.
    if (after == before)
        co_return;
    self->pillTimer_.stop();
    self->pillOn_ = true;
    self->refreshPill();
    // Stopping and starting again gives a second switch within the 3 seconds its own full display
    // time.
    self->pillTimer_.start(kPillMs);
}

Task<QString> openFullScreenComposer(QWidget* window, QString initialText, QString hintText,
                                     std::optional<QString> conversationId,
                                     std::function<Task<void>()> onCyclePermissionMode,
                                     std::function<std::optional<PermissionMode>()> currentMode,
                                     std::function<std::optional<QString>(const QString&)> admit,
                                     std::function<void(const QString&)> keep)
{
    auto* page = new FullScreenComposerPage(initialText, hintText, conversationId, std::move(onCyclePermissionMode),
                                            std::move(currentMode), window, std::move(admit));
    // When the account goes, the page closes in the normal way, so the caller waiting below still
    // gets the text.
    attachToAccount(page, [page] { page->close(); });
    // Each change is written to the draft as it is typed, as the composer does: a kill, a quit or
    // the account going while the page is open finds the text there, with nothing left to flush.
    if (keep) {
        ComposerTextEdit* editor = page->editor();
        // Connected after the constructor has filled the editor, so merely opening the page writes
        // nothing to the draft.
        QObject::connect(editor, &QPlainTextEdit::textChanged, page, [editor, keep] { keep(editor->toPlainText()); });
    }
    Completer<QString> closed;
    // Connected before the page is shown, so no close can be missed. The callback holds a copy of
    // the completer, and completing it resolves the future awaited below.
    QObject::connect(page, &FullScreenComposerPage::closedWithText, page,
                     [closed](const QString& text) mutable { closed.complete(text); });
    page->setGeometry(window->rect());
    page->show();
    page->raise();
    page->editor()->setFocus();
    co_return co_await closed.future();
}

} // namespace tallisk
