#pragma once

#include <QtCore/QList>
#include <QtCore/QString>

#include <algorithm>
#include <span>

namespace tallisk {

// The most parts of one stored item (a recipe's components or steps, a treatment's agents) a
// page lays out as widgets. The list's length is whoever wrote the row's to choose; past this a
// note says how many more there are, so no list holds the window while it is laid out.
inline constexpr qsizetype kShownPartsMax = 20;

// The characters of one part's text that its label lays out (a name, an amount, a step): the
// row's bytes would let thirty parts carry a quarter of a megabyte of wrapped text.
inline constexpr qsizetype kShownPartMaxChars = 200;

// The parts of list a page lays out: its first kShownPartsMax.
template <typename T>
std::span<const T> shownParts(const QList<T>& list)
{
    return std::span<const T>(list.constData(), size_t(std::min(list.size(), kShownPartsMax)));
}

// A part's text as its label shows it: its start, with an ellipsis past kShownPartMaxChars.
QString shownPartText(const QString& text);

// "…and N more" for the parts of a list of total that shownParts leaves out; empty when none.
QString moreShownPartsText(qsizetype total);

} // namespace tallisk
