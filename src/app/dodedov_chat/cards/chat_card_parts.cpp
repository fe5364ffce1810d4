/*
 * Builds the cards' labels and text fields, with the styling and options set in one place.
 */
#include "app/dodedov_chat/cards/chat_card_parts.h"

#include "app/components/app_label.h"

#include <QtWidgets/QLabel>

namespace tallisk {

QLabel* cardText(const QString& text, int px, QRgb color, QFont::Weight weight, bool mono)
{
    QLabel* l = appLabel(text, px, QColor::fromRgba(color), weight);
    if (mono) {
        // Changes a copy of the label's font, so the size and weight set by appLabel stay.
        QFont f = l->font();
        f.setFamily(QStringLiteral("monospace"));
        l->setFont(f);
    }
    l->setWordWrap(true);
    // Shows markup such as <b>x</b> literally, where QLabel's automatic detection could render it.
    l->setTextFormat(Qt::PlainText);
    return l;
}

AppTextField* cardField(AppTextController* controller, const QString& hint, int minLines, int maxLines, bool enabled,
                        AppTextInputAction action, const QString& name)
{
    AppTextFieldOptions o;
    o.controller = controller;
    o.hint = hint;
    o.minLines = minLines;
    o.maxLines = maxLines;
    o.enabled = enabled;
    o.textInputAction = action;
    auto* field = new AppTextField(o);
    field->setObjectName(name);
    return field;
}

} // namespace tallisk
