#pragma once

#include "app/components/app_text_style.h"
#include "app/state/tool_cards/tool_card_result.h"
#include "utils/json.h"

#include <QtCore/QString>

namespace tallisk {

// The text styles every tool card shares.
AppTextStyle toolSecondaryTextStyle();
AppTextStyle toolErrorTextStyle();
AppTextStyle toolTerminalTextStyle();
// How a segment draws when no style is given: output and errors in terminal text, the rest in
// secondary text.
AppTextStyle segmentKindStyle(ToolResultSegment::Kind kind);

// Lines that are one JSON object or array each are shown indented, unless re-encoding would
// change what they say; texts over 10000 characters stay as they are.
QString formatTerminalContent(const QString& text);

// What follows the last slash or backslash.
QString fileBaseName(const QString& path);
// "file_path", else "path", trimmed and with "~" expanded; empty when neither is a usable text.
QString resolveFileArg(const Json& arguments);
// The tooltip of a file link: the full path unless the label already is one.
QString filePathTooltip(const QString& path, const QString& label);

} // namespace tallisk
