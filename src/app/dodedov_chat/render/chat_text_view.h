#pragma once

#include "app/components/app_text_style.h"

#include <QtGui/QTextCharFormat>
#include <QtCore/QHash>
#include <QtWidgets/QTextBrowser>

namespace tallisk {

// The character format that draws a kit text style in a text document.
QTextCharFormat charFormatOf(const AppTextStyle& style);

// Read-only, selectable, frameless text that grows with its content instead of scrolling, so a
// chat row sizes to its text. Links are not followed here: each view decides what they open.
class ChatTextView : public QTextBrowser {
    Q_OBJECT
public:
    explicit ChatTextView(QWidget* parent = nullptr);

    // A short text keeps a narrow box; a long one wraps at the width it is given.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void rememberHeight(int width, int height) const;
    // Measuring lays a copy of the document out; a layout pass asks many times for the same width.
    mutable QHash<int, int> heights_;
    mutable int idealWidth_ = -1;
};

} // namespace tallisk
