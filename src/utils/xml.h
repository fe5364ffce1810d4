#pragma once

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// "&", "<" and ">" as entities (an existing entity is escaped again).
QString escapeXml(const QString& text);
// As escapeXml, and quotes too: for attribute-like values of task notifications.
QString escapeXmlForTaskNotification(const QString& text);

// The content of the first <tag>…</tag> of a text that starts with "<"; exact tag, no attributes.
std::optional<QString> extractTag(const QString& text, const QString& tag);
// The first non-empty top-level element with that tag, case-insensitive, attributes allowed.
std::optional<QString> extractTagTolerant(const QString& text, const QString& tag);

} // namespace tallisk
