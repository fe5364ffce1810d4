#pragma once

#include <QtGui/QRgb>
#include <QtCore/QString>

class QHBoxLayout;
class QVBoxLayout;
class QWidget;

namespace tallisk {

class AppGlyphButton;
class AppRouter;

// The top of a domain page: the page's background and its 56 px bar holding the back arrow.
// The caller adds the title and the actions to barRow and the content to column.
struct DomainPageFrame {
    QVBoxLayout* column = nullptr;
    QWidget* bar = nullptr;
    QHBoxLayout* barRow = nullptr;
    AppGlyphButton* back = nullptr;
};

DomainPageFrame buildDomainPageFrame(QWidget* page, QRgb background);

// Back from a domain page: to the page below it, or to fallback when it was opened directly.
void goBackOr(AppRouter* router, const QString& fallback);

} // namespace tallisk
