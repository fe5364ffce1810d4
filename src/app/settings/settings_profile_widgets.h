#pragma once

#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

namespace tallisk {

class SpinnerAnimation;

// The 56 x 56 rounded square of the user's photo, or a grey person without one; busy lays a
// dark veil with a ring over it and ignores taps.
class SettingsProfileAvatar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSize = 56;

    SettingsProfileAvatar(std::optional<QString> avatarUrl, bool busy = false, std::function<void()> onTap = {}, QWidget* parent = nullptr);
    bool showsPhoto() const { return photo_ != nullptr; }
    bool isBusy() const { return busy_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QWidget* photo_ = nullptr;
    bool busy_;
    std::function<void()> onTap_;
    SpinnerAnimation* spin_;
};

} // namespace tallisk
