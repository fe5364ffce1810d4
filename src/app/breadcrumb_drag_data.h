#pragma once

#include <QtCore/QMimeData>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// A breadcrumb entry of the coding workspace being dragged: its path, as UTF-8 under an
// in-app type that file managers and other applications neither offer nor accept.
struct BreadcrumbDragData {
    static constexpr const char* kMimeType = "application/x-tallisk-breadcrumb-path";

    QString path;

    void writeTo(QMimeData& mime) const { mime.setData(QString::fromLatin1(kMimeType), path.toUtf8()); }
    static std::optional<BreadcrumbDragData> from(const QMimeData* mime)
    {
        if (!mime || !mime->hasFormat(QString::fromLatin1(kMimeType)))
            return std::nullopt;
        return BreadcrumbDragData{QString::fromUtf8(mime->data(QString::fromLatin1(kMimeType)))};
    }
};

} // namespace tallisk
