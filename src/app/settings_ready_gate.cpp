#include "app/settings_ready_gate.h"

#include "app/components/app_colors.h"
#include "app/components/app_glyphs.h"
#include "app/components/spinner_glyph.h"
#include "app/state/model_providers.h"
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
    auto* text = new QLabel(QStringLiteral("正在加载设置…"));
    QFont f = text->font();
    f.setPixelSize(14);
    text->setFont(f);
    col->addWidget(text, 0, Qt::AlignHCenter);
    stack_->addWidget(loading_);
    // Loaded once the settings document's AI model part has a value.
    container_.watch(userAiModelSettingsProvider, this, [this] { sync(); });
    sync();
}

void SettingsReadyGate::sync()
{
    if (child_)
        return;
    if (!container_.read(userAiModelSettingsProvider).value())
        return;
    child_ = build_();
    stack_->addWidget(child_);
    stack_->setCurrentWidget(child_);
}

} // namespace tallisk
