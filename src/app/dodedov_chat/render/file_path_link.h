#pragma once

#include "app/components/app_text_style.h"
#include "app/dodedov_chat/render/chat_links.h"

#include <QtWidgets/QWidget>

#include <optional>

namespace tallisk {

// A file path that opens in the editor when tapped; underlined under the pointer.
class FilePathLink : public QWidget {
    Q_OBJECT
public:
    struct Options {
        std::optional<AppTextStyle> style; // secondary text when absent
        bool showTooltip = false;
        bool baseNameOnly = false;
        bool singleLine = false;           // cut with an ellipsis instead of wrapping
    };
    FilePathLink(QString path, QString label, Options options, ChatLinkHandlers handlers, QWidget* parent = nullptr);

    QString shownText() const;
    const QString& path() const { return path_; }
    bool hovered() const { return hovered_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return !options_.singleLine; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QFont currentFont() const;
    QStringList wrappedLines(int width) const;
    QString path_, label_;
    Options options_;
    AppTextStyle style_;
    ChatLinkHandlers handlers_;
    bool hovered_ = false;
};

} // namespace tallisk
