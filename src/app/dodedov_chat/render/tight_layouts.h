#pragma once

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

// Layouts without margins, as the chat's cards nest them; spacing as given.
inline QVBoxLayout* tightColumn(QWidget* w, int spacing = 0)
{
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(spacing);
    return l;
}

inline QHBoxLayout* tightRow(QWidget* w, int spacing = 0)
{
    auto* l = new QHBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(spacing);
    return l;
}

} // namespace tallisk
