#pragma once

#include "services/compact/context_usage.h"

#include <QtGui/QColor>
#include <QtWidgets/QFrame>

namespace tallisk {

// Token count in thousands with one decimal, a trailing ".0" dropped: 12345 is "12.3k".
QString formatThousands(qint64 tokens);
QRgb contextCategoryColor(const QString& name);

// The stacked bar of the categories in use; segment widths follow their token counts.
class ContextUsageBar : public QWidget {
    Q_OBJECT
public:
    explicit ContextUsageBar(QList<ContextCategory> categories, QWidget* parent = nullptr);
    // The segments' rectangles at the current width, in category order.
    QList<QRectF> segments() const;
    QSize sizeHint() const override { return {200, 26}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QList<ContextCategory> categories_;
};

// How the conversation's context window is divided: header, bar, legend and details.
class ContextUsageCard : public QFrame {
    Q_OBJECT
public:
    explicit ContextUsageCard(ContextUsageData data, QWidget* parent = nullptr);
    const ContextUsageData& data() const { return data_; }

private:
    ContextUsageData data_;
};

} // namespace tallisk
