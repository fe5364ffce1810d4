#pragma once

#include <QtWidgets/QWidget>

#include <functional>

class QLabel;

namespace tallisk {

class SettingsIconView;

struct SettingsOverrideSectionOptions {
    QString title;
    QWidget* content = nullptr;
    bool overridden = false;
    // The content takes no input and the section is drawn grey at 55 % opacity.
    bool disabled = false;
    bool initiallyExpanded = false;
    // Makes the title a link (to the user-level screen of the same area).
    std::function<void()> onTitleTap{};
};

// One layer of a project's settings beside the others, in an expandable card.
class SettingsOverrideSection : public QWidget {
    Q_OBJECT
public:
    explicit SettingsOverrideSection(SettingsOverrideSectionOptions options, QWidget* parent = nullptr);

    bool isExpanded() const { return expanded_; }
    void setExpanded(bool expanded);
    bool showsOverridden() const { return overridden_ != nullptr; }
    QWidget* content() const { return content_; }
    QWidget* header() const { return header_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QWidget* header_;
    QLabel* title_;
    QLabel* overridden_ = nullptr;
    SettingsIconView* arrow_;
    QWidget* content_;
    bool expanded_ = false;
};

// Greyscale (Rec. 709 luminance) at 55 % opacity over whatever the widget draws.
QImage greyedForDisabledSection(const QImage& source);

} // namespace tallisk
