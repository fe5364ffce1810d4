/*
 * Builds the common top of a page, with background, column layout and a bar with a back button,
 * and handles going back. The widgets are parented to the page, so Qt deletes them with it.
 */
#include "plugins/shared/presentation/domain_page_frame.h"

#include "app/components/app_colors.h"
#include "app/components/app_glyph_view.h"
#include "app/router/app_router.h"

#include <QtGui/QPalette>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

namespace tallisk {

DomainPageFrame buildDomainPageFrame(QWidget* page, QRgb background)
{
    DomainPageFrame frame;
    // Without this a child widget does not paint its palette's window colour, and the background
    // set below would not show.
    page->setAutoFillBackground(true);
    QPalette pal = page->palette();
    pal.setColor(QPalette::Window, QColor::fromRgba(background));
    page->setPalette(pal);
    // This installs the layout on the page, which must not have one already.
    frame.column = new QVBoxLayout(page);
    frame.column->setContentsMargins(0, 0, 0, 0);
    frame.bar = new QWidget(page);
    frame.bar->setFixedHeight(56);
    frame.barRow = new QHBoxLayout(frame.bar);
    frame.barRow->setContentsMargins(8, 0, 16, 0);
    frame.back = new AppGlyphButton(AppGlyph::arrowBack, 24, QColor::fromRgba(AppColors::ink), frame.bar);
    frame.back->setObjectName(QStringLiteral("back"));
    frame.barRow->addWidget(frame.back);
    return frame;
}

// Pops when there is a page to return to, otherwise goes to fallback. A null router does nothing.
void goBackOr(AppRouter* router, const QString& fallback)
{
    if (!router)
        return;
    if (router->canPop())
        router->pop();
    else
        router->go(fallback);
}

} // namespace tallisk
