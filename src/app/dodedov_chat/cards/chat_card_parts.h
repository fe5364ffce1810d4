#pragma once

// Pieces the cards under the message list share.

#include "app/components/app_text_field.h"

#include <QtGui/QColor>
#include <QtGui/QFont>

class QLabel;

namespace tallisk {

// Plain, wrapping text in one size, colour and weight.
QLabel* cardText(const QString& text, int px, QRgb color, QFont::Weight weight = QFont::Normal, bool mono = false);

// A card's text field bound to a controller the card owns.
AppTextField* cardField(AppTextController* controller, const QString& hint, int minLines, int maxLines, bool enabled,
                        AppTextInputAction action, const QString& name);

} // namespace tallisk
