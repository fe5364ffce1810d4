#pragma once

#include "types/chat_refs.h"

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtWidgets/QWidget>

#include <functional>

class QLabel;

namespace tallisk {

class AppElidedLabel;

// The frame both reference chips share: icon, label and an optional close button, the whole
// chip one tap target.
class RefChip : public QWidget {
    Q_OBJECT
public:
    enum class Icon { image, document };
    RefChip(Icon icon, std::function<void()> onTap, std::function<void()> onRemove, QWidget* parent = nullptr);
    QWidget* removeButton() const { return remove_; }

protected:
    void setLabel(const QString& text, int maxWidth);
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    std::function<void()> onTap_;
    AppElidedLabel* label_;
    QWidget* remove_ = nullptr;
};

// "[Image #n]", with a floating preview of the image while the pointer rests on it.
class ImageRefChip : public RefChip {
    Q_OBJECT
public:
    ImageRefChip(ChatImageRef ref, std::function<void()> onTap, std::function<void()> onRemove = {},
                 QWidget* parent = nullptr);
    ~ImageRefChip() override;
    void setRef(ChatImageRef ref);
    QWidget* preview() const { return preview_; }
    // The size of the image behind a reference, or an invalid size when it cannot be read.
    static QSize imageSize(const ChatImageRef& ref);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showPreview(int generation);
    void scheduleHide();
    void removePreview();
    ChatImageRef ref_;
    QTimer showTimer_, hideTimer_;
    bool chipHovered_ = false, previewHovered_ = false;
    int generation_ = 0;
    QPointer<QWidget> preview_;
};

// The file name and line range, the full path as tooltip.
class FileRefChip : public RefChip {
    Q_OBJECT
public:
    FileRefChip(const ChatFileRef& ref, std::function<void()> onTap, std::function<void()> onRemove = {},
                QWidget* parent = nullptr);
};

} // namespace tallisk
