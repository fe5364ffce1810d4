#pragma once

#include <QtWidgets/QWidget>

namespace tallisk {

// A chat bubble: the user's own in green with its small corner at the bottom right, everyone
// else's in grey with it at the bottom left; an optional footer (a sending state) goes under it.
class ChatBubbleContent : public QWidget {
    Q_OBJECT
public:
    ChatBubbleContent(bool isMe, QWidget* child, QWidget* footer = nullptr, QWidget* parent = nullptr);
    // 70 % of the window's width, kept between 220 and 680.
    static int computeMaxWidth(int screenWidth);
    QWidget* bubble() const { return bubble_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateMaxWidth();
    bool isMe_;
    QWidget* bubble_;
};

} // namespace tallisk
