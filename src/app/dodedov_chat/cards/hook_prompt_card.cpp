/*
 * Lays out a hook's question as a card with a header line, the message, one button per option and
 * a Skip button. Each button reports through the single onAnswer_ callback, with the option's key
 * or with nullopt for Skip. The card keeps no record of an answer and does not close itself, so
 * whoever supplied the callback has to remove it.
 */
#include "app/dodedov_chat/cards/hook_prompt_card.h"

#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_elided_label.h"
#include "app/components/app_glyph_view.h"
#include "app/dodedov_chat/cards/chat_card_parts.h"
#include "utils/i18n/i18n.h"

#include <QtGui/QMouseEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

// A full-width outlined button: the label and, under it, the description.
class OptionButton : public QPushButton {
public:
    // The button's own text stays empty; its content is a layout of labels. That is why the size
    // functions below ask the layout, as QPushButton would measure its empty text and come out too
    // small.
    OptionButton(const QString& label, const std::optional<QString>& description)
    {
        setObjectName(QStringLiteral("hook-prompt-option"));
        // Selecting by object name keeps the border and background on the button and off the
        // labels inside it.
        setStyleSheet(QStringLiteral("#hook-prompt-option { background: transparent; border: 1px solid #DADCE0; border-radius: 8px; "
                                     "text-align: left; }"));
        setCursor(Qt::PointingHandCursor);
        auto* l = new QVBoxLayout(this);
        l->setContentsMargins(12, 8, 12, 8);
        l->setSpacing(2);
        l->addWidget(cardText(label, 13, AppColors::ink));
        if (description && !description->isEmpty())
            l->addWidget(cardText(*description, 12, AppColors::slate));
        // Presses on the texts belong to the button.
        for (QLabel* t : findChildren<QLabel*>())
            t->setAttribute(Qt::WA_TransparentForMouseEvents);
        // The vertical policy is Fixed so that buttons do not stretch to share spare height in the
        // card.
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return layout()->sizeHint(); }
    QSize minimumSizeHint() const override { return layout()->minimumSize(); }
    bool hasHeightForWidth() const override { return true; }
    // At a narrower width the texts may need more height, and the button has to pass that on to
    // the card's layout.
    int heightForWidth(int w) const override { return layout()->totalHeightForWidth(w); }
};

} // namespace

// "command:./check.sh" becomes "./check.sh is asking" and "policy" becomes "policy is asking". A
// missing and an empty name both give the general wording.
QString HookPromptCard::headerText(const std::optional<QString>& hookName)
{
    if (!hookName || hookName->isEmpty())
        return QStringLiteral("A hook is asking");
    QString name = *hookName;
    const qsizetype at = name.indexOf(QStringLiteral("command:"));
    // 8 is the length of "command:". The first occurrence is removed wherever it stands in the
    // name, and a name without it is left as it is.
    if (at >= 0)
        name.remove(at, 8);
    return name + QStringLiteral(" is asking");
}

HookPromptCard::HookPromptCard(HookPromptRequest request, Answer onAnswer, QWidget* parent)
    : QFrame(parent), request_(std::move(request)), onAnswer_(std::move(onAnswer))
{
    // The request parameter was moved from in the initializer list, so from here on request_ has
    // to be read instead.
    setObjectName(QStringLiteral("hook-prompt-") + request_.prompt);
    setStyleSheet(QStringLiteral("QFrame#%1 { background: rgba(229,229,229,128); border: 1px solid #DADCE0; border-radius: 12px; }")
                      .arg(objectName()));
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(14, 12, 14, 10);
    l->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    header->addWidget(new AppGlyphView(AppGlyph::helpCircle, 16, QColor::fromRgba(AppColors::primaryGreen)));
    auto* who = new AppElidedLabel;
    who->setObjectName(QStringLiteral("hook-prompt-header"));
    who->setText(headerText(request_.hookName));
    who->setTextColor(QColor::fromRgba(AppColors::slate));
    // The stretch gives the name the rest of the row, and a long hook command is elided there
    // instead of widening the card.
    header->addWidget(who, 1);
    l->addLayout(header);
    l->addSpacing(8);
    QLabel* message = cardText(request_.message, 13, AppColors::ink);
    message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    l->addWidget(message);
    l->addSpacing(10);
    for (const HookPromptOption& o : request_.options) {
        auto* b = new OptionButton(o.label, o.description);
        // The key is captured by value, so the callback does not depend on the loop's reference.
        // The buttons stay enabled after a press, so onAnswer_ can be called again and its
        // receiver must cope with repeats.
        connect(b, &QPushButton::clicked, this, [this, key = o.key] { onAnswer_(key); });
        l->addWidget(b);
        l->addSpacing(6);
    }
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* skip = new AppActionButton(I(QStringLiteral("Skip")), AppActionKind::text);
    skip->setObjectName(QStringLiteral("hook-prompt-skip"));
    // nullopt cannot be mistaken for an option, not even for one whose key is an empty string.
    skip->onPressed([this] { onAnswer_(std::nullopt); });
    row->addWidget(skip);
    l->addLayout(row);
}

} // namespace tallisk
