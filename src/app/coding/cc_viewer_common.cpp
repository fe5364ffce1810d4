#include "app/coding/cc_viewer_common.h"

#include "app/components/spinner_glyph.h"
#include "utils/i18n.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

QLabel* ccViewerMessage(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    l->setTextFormat(Qt::PlainText);
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, parent->palette().color(QPalette::Disabled, QPalette::WindowText));
    l->setPalette(pal);
    return l;
}

QWidget* ccViewerSpinner(QWidget* parent)
{
    auto* box = new QWidget(parent);
    auto* l = new QVBoxLayout(box);
    l->addWidget(new SpinnerGlyph(30, {}, box), 0, Qt::AlignCenter);
    return box;
}

QString ccFileNotFoundText(const QString& path)
{
    return I(QStringLiteral("File not found: ")) + path;
}

} // namespace tallisk
