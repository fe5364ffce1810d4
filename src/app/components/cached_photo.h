#pragma once

#include "app/components/app_glyphs.h"

#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtGui/QImage>
#include <QtWidgets/QWidget>

#include <optional>

namespace tallisk {

class SpinnerAnimation;

enum class PhotoFit { cover, contain };

// One remote photo through the photo cache, with a placeholder while loading and an error view
// when it cannot be loaded.
class CachedPhoto : public QWidget {
    Q_OBJECT
public:
    enum class Phase { loading, loaded, failed };
    struct Options {
        QString url{};
        PhotoFit fit = PhotoFit::cover;
        std::optional<int> width{}, height{};
        AppGlyph errorIcon = AppGlyph::brokenImage;
        std::optional<QColor> errorColor{};
        std::optional<QString> errorLabel{};
        std::optional<QColor> backgroundColor{};
        bool showProgress = true;
    };
    explicit CachedPhoto(Options options, QWidget* parent = nullptr);

    Phase phase() const { return phase_; }
    const QImage& image() const { return image_; }
    // The label under the error icon shows from 80 px of width up.
    bool showsErrorLabel() const;
    QSize sizeHint() const override;

Q_SIGNALS:
    void phaseChanged(Phase phase);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Task<> load();

    Options o_;
    Phase phase_ = Phase::loading;
    QImage image_;
    SpinnerAnimation* spin_ = nullptr;
    TaskScope scope_; // last: destroyed first
};

} // namespace tallisk
