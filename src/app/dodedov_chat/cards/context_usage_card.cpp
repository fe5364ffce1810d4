/*
 * Draws token use by category as a rounded card: a totals header, a proportional bar, a wrapping
 * legend, and a detail section for each non-empty list of tools, agents, memory files or skills.
 * Bar and legend both filter through inUse() and colour through contextCategoryColor(), so a
 * legend dot matches its segment. Labels are filled once, in the card's constructor, while segment
 * and legend geometry is worked out from the current width.
 */
#include "app/dodedov_chat/cards/context_usage_card.h"
#include "platform/outside_text.h"

#include "app/components/app_colors.h"
#include "app/components/app_elided_label.h"
#include "utils/i18n/i18n.h"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

namespace tallisk {

QString formatThousands(qint64 tokens)
{
    // Rounds once to tenths of a thousand, halves away from zero, and takes both digit groups from
    // that result: 1950 gives 19.5, then 20, and prints "2k"; 49 gives 0 and prints "0k".
    const qint64 tenths = std::llround(double(tokens) / 100.0);
    QString s = QString::number(tenths / 10);
    if (tenths % 10 != 0)
        s += QStringLiteral(".") + QString::number(std::abs(tenths % 10));
    return s + QStringLiteral("k");
}

QRgb contextCategoryColor(const QString& name)
{
    // Keys are the untranslated names, so callers pass ContextCategory::name itself, not the
    // result of I(). A name missing here, such as "Plugins", gets the fallback colour below.
    static const QHash<QString, QRgb> colors{
        {I18N_NOOP("System prompt"), 0xFF6366F1}, {I18N_NOOP("System tools"), 0xFF3B82F6}, {I18N_NOOP("MCP tools"), 0xFFA855F7},
        {I18N_NOOP("Custom agents"), 0xFFF59E0B}, {I18N_NOOP("Memory files"), 0xFF14B8A6}, {I18N_NOOP("Skills"), 0xFFEC4899},
        {I18N_NOOP("Messages"), 0xFF22C55E},      {I18N_NOOP("Autocompact buffer"), 0xFF64748B}, {I18N_NOOP("Free space"), 0xFFD7DEE8},
    };
    return colors.value(name, 0xFF94A3B8);
}

namespace {

// Keeps the input order and drops entries at zero or below, so what is left sums to more than zero
// unless the list is empty.
QList<ContextCategory> inUse(const QList<ContextCategory>& all)
{
    QList<ContextCategory> out;
    for (const ContextCategory& c : all)
        if (c.tokens > 0)
            out << c;
    return out;
}

QLabel* label(const QString& text, int px, QRgb color, QFont::Weight weight = QFont::Normal)
{
    auto* l = plainLabel(text);
    l->setTextFormat(Qt::PlainText);
    QFont f = l->font();
    f.setPixelSize(px);
    f.setWeight(weight);
    if (px == 12)
        f.setLetterSpacing(QFont::AbsoluteSpacing, 0.2);
    l->setFont(f);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, QColor::fromRgba(color));
    l->setPalette(p);
    l->setTextFormat(Qt::PlainText);
    return l;
}

class Dot : public QWidget {
public:
    explicit Dot(QRgb color) : color_(color) { setFixedSize(9, 9); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgba(color_));
        p.drawEllipse(rect());
    }

private:
    QRgb color_;
};

// Items left to right, wrapping to the next run when the width runs out.
class WrapBox : public QWidget {
public:
    // Only takes the widget in; its position is set by the next resizeEvent(), so items are added
    // before the box is laid out.
    void add(QWidget* w)
    {
        w->setParent(this);
        items_ << w;
    }
    bool hasHeightForWidth() const override { return true; }
    // Measures with the same walk that resizeEvent() uses to move the items, so the height
    // reserved matches the runs placed.
    int heightForWidth(int width) const override { return place(width, false); }
    QSize sizeHint() const override { return {300, place(300, false)}; }

protected:
    void resizeEvent(QResizeEvent*) override { place(width(), true); }

private:
    // Walks the items once, moving them only when apply is set, and returns the height needed.
    // With width 300 and three items of 120 by 16, two sit at x 0 and 132; the third would end at
    // 384, so it starts a run at y 20 and the result is 36.
    int place(int width, bool apply) const
    {
        int x = 0, y = 0, run = 0;
        for (QWidget* w : items_) {
            const QSize s = w->sizeHint();
            // The x > 0 test lets an item wider than the box stay on the run it starts, where
            // wrapping would just leave an empty run above.
            if (x > 0 && x + s.width() > width) {
                x = 0;
                y += run + 4;
                run = 0;
            }
            if (apply)
                w->setGeometry(x, y, s.width(), s.height());
            x += s.width() + 12;
            run = std::max(run, s.height());
        }
        return items_.isEmpty() ? 0 : y + run;
    }
    QList<QWidget*> items_;
};

QWidget* legendItem(const ContextCategory& c)
{
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("context-legend-item"));
    auto* l = new QHBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(4);
    l->addWidget(new Dot(contextCategoryColor(c.name)));
    l->addWidget(label(I(c.name), 12, AppColors::ink));
    l->addWidget(label(formatThousands(c.tokens), 12, AppColors::muted));
    return w;
}

template <class T>
qint64 sumTokens(const QList<T>& entries)
{
    qint64 sum = 0;
    for (const T& e : entries)
        sum += e.tokens;
    return sum;
}

// The singular or plural text is picked by count, its {count} filled in, and the outcome nested as
// {items} in the second line: three tools with 4200 tokens read "└ 3 tools · 4.2k tokens". The
// hint is shown as given, without translation.
QWidget* detailSection(const QString& title, const QString& hint, int count, const char* one, const char* many, qint64 tokens)
{
    auto* w = new QWidget;
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 8, 0, 0);
    l->setSpacing(4);
    auto* first = new QHBoxLayout;
    first->setSpacing(0);
    first->addWidget(label(I(title), 13, AppColors::ink, QFont::DemiBold));
    first->addWidget(label(QStringLiteral(" · ") + hint, 12, AppColors::muted));
    first->addStretch();
    l->addLayout(first);
    const QString counted = I(QString::fromLatin1(count == 1 ? one : many), {{QStringLiteral("count"), count}});
    QLabel* second = label(I(QStringLiteral("└ {items} · {tokens} tokens"), {{QStringLiteral("items"), counted}, {QStringLiteral("tokens"), formatThousands(tokens)}}),
                           12, AppColors::muted);
    second->setContentsMargins(12, 0, 0, 0);
    l->addWidget(second);
    return w;
}

} // namespace

ContextUsageBar::ContextUsageBar(QList<ContextCategory> categories, QWidget* parent) : QWidget(parent), categories_(inUse(categories))
{
    setFixedHeight(26);
}

// Widths are shares of the sum of the categories in use, not of the context window, so the
// segments fill the bar. At width 400, counts of 150000 and 50000 give widths of 300 and 100,
// starting at x 0 and 300.
QList<QRectF> ContextUsageBar::segments() const
{
    QList<QRectF> out;
    qint64 total = 0;
    for (const ContextCategory& c : categories_)
        total += c.tokens;
    double x = 0;
    for (const ContextCategory& c : categories_) {
        const double w = total > 0 ? width() * double(c.tokens) / double(total) : 0;
        out << QRectF(x, 0, w, height());
        x += w;
    }
    return out;
}

void ContextUsageBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(rect(), 7, 7);
    // Clipping rounds the outer corners of the bar while the borders between segments stay
    // straight.
    p.setClipPath(clip);
    // segments() yields one rectangle per entry of categories_, in the same order, so one index
    // serves both lists.
    const QList<QRectF> rects = segments();
    for (qsizetype i = 0; i < rects.size(); ++i)
        p.fillRect(rects[i], QColor::fromRgba(contextCategoryColor(categories_[i].name)));
}

ContextUsageCard::ContextUsageCard(ContextUsageData data, QWidget* parent) : QFrame(parent), data_(std::move(data))
{
    setObjectName(QStringLiteral("context-usage-card"));
    // The object name selector keeps the background and border on the card; a rule without it
    // would reach the child widgets too.
    setStyleSheet(QStringLiteral("#context-usage-card { background: #E5E5E5; border: 1px solid #DADCE0; border-radius: 14px; }"));
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(12, 12, 12, 12);
    l->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    auto* model = new AppElidedLabel;
    model->setObjectName(QStringLiteral("context-model"));
    QFont mf = model->font();
    mf.setPixelSize(13);
    mf.setWeight(QFont::DemiBold);
    model->setFont(mf);
    model->setText(data_.model);
    model->setTextColor(QColor::fromRgba(AppColors::ink));
    header->addWidget(model, 1, Qt::AlignBottom);
    header->addWidget(label(I(QStringLiteral("{used} of {window} tokens used"),
                              {{QStringLiteral("used"), formatThousands(data_.totalTokens)}, {QStringLiteral("window"), formatThousands(data_.contextWindow)}}),
                            12, AppColors::slate),
                      0, Qt::AlignBottom);
    l->addLayout(header);
    l->addSpacing(8);

    // Chooses between bar and message. The bar gets the full list and filters it by the same rule,
    // so it is not created without segments.
    const QList<ContextCategory> used = inUse(data_.categories);
    if (used.isEmpty()) {
        l->addWidget(label(I(QStringLiteral("No context data yet")), 12, AppColors::slate));
    } else {
        auto* bar = new ContextUsageBar(data_.categories);
        bar->setObjectName(QStringLiteral("context-bar"));
        l->addWidget(bar);
    }
    l->addSpacing(8);
    auto* legend = new WrapBox;
    legend->setObjectName(QStringLiteral("context-legend"));
    for (const ContextCategory& c : used)
        legend->add(legendItem(c));
    l->addWidget(legend);

    // Sections are collected first so that the extra spacing is added only when at least one
    // exists.
    QList<QWidget*> details;
    if (!data_.mcpTools.isEmpty())
        details << detailSection("MCP tools", "/mcp", data_.mcpTools.size(), I18N_NOOP("1 tool"), I18N_NOOP("{count} tools"), sumTokens(data_.mcpTools));
    if (!data_.agents.isEmpty())
        details << detailSection("Custom agents", ".dovivo/agents/", data_.agents.size(), I18N_NOOP("1 agent"), I18N_NOOP("{count} agents"),
                                 sumTokens(data_.agents));
    if (!data_.memoryFiles.isEmpty())
        details << detailSection("Memory files", "/memory", data_.memoryFiles.size(), I18N_NOOP("1 file"), I18N_NOOP("{count} files"),
                                 sumTokens(data_.memoryFiles));
    if (!data_.skills.isEmpty())
        details << detailSection("Skills", "/skills", data_.skills.size(), I18N_NOOP("1 skill"), I18N_NOOP("{count} skills"), sumTokens(data_.skills));
    if (!details.isEmpty()) {
        l->addSpacing(4);
        for (QWidget* d : details)
            l->addWidget(d);
    }
}

} // namespace tallisk
