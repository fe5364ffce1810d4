/*
 * Holds back a page until the user's AI model settings have a value, showing a spinner or a retry
 * page meanwhile. The constructor builds both waiting pages and subscribes to the settings and
 * their controller; each change runs sync(), which picks the page to show and builds the real one
 * once. After that the gate no longer switches pages while the child exists.
 */
#include "app/settings_ready_gate.h"

#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_glyph_view.h"
#include "app/components/app_glyphs.h"
#include "app/components/spinner_glyph.h"
#include "app/state/model_providers.h"
#include "app/state/settings_providers.h"
#include "platform/outside_text.h"
#include "services/settings_sync/user_settings_controller.h"
#include "utils/async/task.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtGui/QPainter>
#include <QtWidgets/QLabel>
#include <QtWidgets/QStackedLayout>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

class ProgressCircle : public QWidget {
public:
    ProgressCircle() : spin_(new SpinnerAnimation(this))
    {
        setFixedSize(32, 32);
        spin_->setActive(true);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The inset leaves a margin of 2 pixels on each side, so the 32 pixel widget gives the
        // ring a square of 28.
        paintCircularSpinner(p, QRectF(rect()).adjusted(2, 2, -2, -2), 3, AppColors::color(AppColors::primaryGreen), spin_->phase());
    }

private:
    SpinnerAnimation* spin_;
};

} // namespace

SettingsReadyGate::SettingsReadyGate(StateContainer& container, std::function<QWidget*()> child, QWidget* parent)
    : QWidget(parent), container_(container), build_(std::move(child)), stack_(new QStackedLayout(this))
{
    setObjectName(QStringLiteral("settingsReadyGate"));
    loading_ = new QWidget;
    auto* col = new QVBoxLayout(loading_);
    col->setAlignment(Qt::AlignCenter);
    col->addWidget(new ProgressCircle, 0, Qt::AlignHCenter);
    col->addSpacing(16);
    auto* text = plainLabel(I(QStringLiteral("Loading settings…")));
    QFont f = text->font();
    f.setPixelSize(14);
    text->setFont(f);
    col->addWidget(text, 0, Qt::AlignHCenter);
    // The first widget added to a QStackedLayout becomes its current one, so the spinner shows
    // from the start.
    stack_->addWidget(loading_);

    // A first load that failed: the controller retries by itself, the button at once.
    failed_ = new QWidget;
    auto* failedCol = new QVBoxLayout(failed_);
    failedCol->setAlignment(Qt::AlignCenter);
    failedCol->addWidget(new AppGlyphView(AppGlyph::cloudOff, 48, AppColors::color(AppColors::muted)), 0, Qt::AlignHCenter);
    failedCol->addSpacing(12);
    failedCol->addWidget(plainLabel(I(QStringLiteral("Loading the settings failed; retrying…"))), 0, Qt::AlignHCenter);
    failedCol->addSpacing(16);
    auto* retry = new AppActionButton(I(QStringLiteral("Retry")), AppActionKind::primary);
    retry_ = retry;
    failedCol->addWidget(retry, 0, Qt::AlignHCenter);
    retry->onPressed([this] {
        // The controller is held weakly, so a press after it has gone does nothing.
        if (std::shared_ptr<UserSettingsController> controller = controller_.lock())
            spawnDetached(controller->loadFromServer(QStringLiteral("settings_ready_gate")), "settings retry");
    });
    stack_->addWidget(failed_);

    // Loaded once the settings document's AI model part has a value.
    container_.watch(userAiModelSettingsProvider, this, [this] { sync(); });
    // A failed load gives the model settings no value, so the controller is followed as well to
    // bring up the retry page. Without a controller the gate stays on the spinner until a value
    // arrives.
    if (std::shared_ptr<UserSettingsController> controller = container_.read(userSettingsControllerProvider)) {
        controller_ = controller;
        connect(controller.get(), &NotifierBase::changed, this, [this] { sync(); });
    }
    // The settings may be loaded already; then the child is built here, within the constructor,
    // and no waiting page is left showing.
    sync();
}

bool SettingsReadyGate::failed() const
{
    return stack_->currentWidget() == failed_;
}

void SettingsReadyGate::sync()
{
    // Later reloads or failures must not replace a page in use. child_ is a QPointer, so it reads
    // null again if the page is destroyed elsewhere.
    if (child_)
        return;
    if (!container_.read(userAiModelSettingsProvider).value()) {
        const std::shared_ptr<UserSettingsController> controller = controller_.lock();
        // Only an error state counts as failed; when a retry leaves that state, the spinner
        // returns.
        const bool failed = controller && controller->value().kind == AsyncValue<UserSettings>::Kind::error;
        stack_->setCurrentWidget(failed ? failed_ : loading_);
        return;
    }
    child_ = build_();
    // Adding the page to the layout also makes it a child of this widget, which then owns it. Both
    // waiting pages stay in the stack, hidden.
    stack_->addWidget(child_);
    stack_->setCurrentWidget(child_);
}

} // namespace tallisk
