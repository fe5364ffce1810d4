/*
 * Draws a small capsule naming the permission mode and decides when it is visible. Changes of the
 * notice and of the bound conversation's mode both lead to refresh, which works out visibility,
 * label and size afresh from the current state. The label is the link between the steps: refresh
 * sets it, sizeHint measures it and paintEvent draws it. Measuring and painting share one font and
 * the same spacing, so a change to one needs the same change in the other.
 */
#include "app/command_bar/permission_mode_pill.h"
#include "app/components/shown_texts_language.h"

#include "app/command_bar/session_permission_mode.h"
#include "app/state/session_scope_providers.h"
#include "app/state/shared_ui_state.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

namespace tallisk {

namespace {
constexpr int kIcon = 12;
constexpr int kPadding = 8;

QFont pillFont(const QFont& base)
{
    QFont f = base;
    f.setPointSizeF(11);
    return f;
}

// Runs clockwise from the top centre: sloping shoulders down to a fifth of the height, straight
// sides to the half, then two curves that meet in the point at the bottom.
void paintShieldOutline(QPainter& p, const QRectF& box, const QColor& color)
{
    QPainterPath shield;
    const qreal l = box.left(), r = box.right(), t = box.top(), b = box.bottom(), cx = box.center().x();
    shield.moveTo(cx, t);
    shield.lineTo(r, t + box.height() * 0.2);
    shield.lineTo(r, t + box.height() * 0.5);
    shield.quadTo(r, b - box.height() * 0.15, cx, b);
    shield.quadTo(l, b - box.height() * 0.15, l, t + box.height() * 0.5);
    shield.lineTo(l, t + box.height() * 0.2);
    shield.closeSubpath();
    p.setPen(QPen(color, 1.2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shield);
}
} // namespace

QString permissionModePillText(PermissionMode mode)
{
    return I(QStringLiteral("Permissions: {mode}"), {{QStringLiteral("mode"), permissionModeLabel(mode)}});
}

PermissionModeNoticePill::PermissionModeNoticePill(StateContainer& container, std::function<QString()> conversationId,
                                                   std::function<bool()> enabled, QWidget* parent)
    : QWidget(parent), container_(container), conversationId_(std::move(conversationId)), enabled_(std::move(enabled))
{
    setObjectName(QStringLiteral("permission-mode-pill"));
    followKeptTexts(this, [this](const auto& follow) { follow(label_); }, [this] {
        updateGeometry();
        update();
    });
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Only the notice is connected here; the mode's own signal is connected by bindMode once a
    // conversation is known.
    connect(&container_.read(permissionModeNoticeProvider), &NotifierBase::changed, this, [this] { refresh(); });
    hide();
    refresh();
}

PermissionModeNoticePill::~PermissionModeNoticePill() = default;

// Moves the mode connection to another conversation. bound_ is needed beside boundId_ because the
// id starts empty, and a first bind to an empty id would otherwise look already done.
void PermissionModeNoticePill::bindMode(const QString& conversationId)
{
    if (bound_ && boundId_ == conversationId)
        return;
    // Without this the former conversation's mode would go on triggering refreshes. On the first
    // bind the connection is empty and the call does nothing.
    disconnect(modeConnection_);
    boundId_ = conversationId;
    bound_ = true;
    modeConnection_ = connect(container_.read(sessionModeUiProvider(conversationId)).get(), &NotifierBase::changed, this,
                              [this] { refresh(); });
}

void PermissionModeNoticePill::refresh()
{
    const QString id = conversationId_();
    const std::optional<QString> noticed = container_.read(permissionModeNoticeProvider).value();
    std::optional<PermissionMode> mode;
    // The binding is made only when the notice names this conversation. It stays in place after
    // the pill hides; a later mode change then just runs these checks again.
    if (enabled_() && noticed && *noticed == id) {
        bindMode(id);
        mode = container_.read(sessionModeUiProvider(id))->value();
    }
    if (!mode) {
        hide();
        return;
    }
    label_ = permissionModePillText(*mode);
    setAccessibleName(label_);
    // Comes after the label is set, because the width is measured from it.
    setFixedSize(sizeHint());
    update();
    show();
}

QSize PermissionModeNoticePill::sizeHint() const
{
    const QFontMetrics fm(pillFont(font()));
    // The width is 34 plus the text: 8 + 12 + 4 before it, 8 + 2 after it. A text 100 wide gives
    // 134; a font height of 15 gives 15 + 8 = 23.
    return {kPadding + kIcon + 4 + fm.horizontalAdvance(label_) + kPadding + 2, std::max(kIcon, fm.height()) + 8};
}

void PermissionModeNoticePill::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Inset by half a pixel so that the one pixel border, centred on its path, falls wholly inside
    // the widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(QColor(0xDA, 0xDC, 0xE0), 1));
    p.setBrush(Qt::white);
    p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    const QColor slate(0x47, 0x55, 0x69);
    // The shield spans x 9 to 19 within the icon's slot of 8 to 20, which leaves room for its 1.2
    // wide stroke.
    paintShieldOutline(p, QRectF(kPadding + 1, (height() - kIcon) / 2.0, kIcon - 2, kIcon), slate);
    p.setFont(pillFont(font()));
    p.setPen(slate);
    // The text starts at 8 + 12 + 4 = 24, the same offset sizeHint counts.
    p.drawText(QRectF(kPadding + kIcon + 4, 0, width() - kPadding - kIcon - 4, height()), Qt::AlignLeft | Qt::AlignVCenter, label_);
}

} // namespace tallisk
