/*
 * Shows a modal input layer over a window, either a filtered list of items or a single field for a
 * line number, and hands the answer to an awaiting coroutine. Typing goes through refilter, which
 * matches the fixed items at once or starts a delayed query; both paths end in showRows, which
 * sets rows, selection and layout. Keys reach the overlay through event filters on the field and
 * panel, while the painted list reports the mouse. Every way of closing goes through finish, which
 * stores the result before it signals, except destruction along with the window, which counts as
 * dismissed.
 */
#include "app/coding/navigation/cc_quick_pick.h"
#include "app/components/account_overlays.h"

#include "app/coding/navigation/cc_fuzzy_match.h"
#include "app/coding/cc_view_click_hub.h"
#include "app/components/app_glyphs.h"
#include "app/components/spinner_glyph.h"
#include "platform/outside_text.h"
#include "utils/async/completer.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QEasingCurve>
#include <QtCore/QRegularExpression>
#include <QtCore/QTimer>
#include <QtCore/QVariantAnimation>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QApplication>
#include <QtGui/QPainter>
#include <QtWidgets/QAbstractScrollArea>
#include <QtWidgets/QGraphicsEffect>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

namespace tallisk {

namespace {

constexpr int kQpListMaxHeight = 440;
constexpr int kQpListBottomMargin = 7;
constexpr int kQpPanelMaxWidth = 600;
constexpr int kQpPanelTop = 64;
constexpr int kQpSideMargin = 24;
constexpr int kQpOpenMs = 160;
constexpr int kQpRevealMs = 60;
// Limit for relative jumps. It lies below int's maximum, so a clamped 64-bit sum fits into int.
constexpr qint64 kQpMaxLine = 1'073'741'824; // 2^30

const QColor kQpAccent(0x16, 0xA3, 0x4A);
const QColor kQpText(0x1F, 0x29, 0x37);
const QColor kQpDim(0x6B, 0x72, 0x80);
const QColor kQpSelected(0xE8, 0xE8, 0xE8);

// Counts the quick picks now open. showQuickPick refuses a second one by it; the line dialog does
// not take part.
int& qpOpenQuickPicks()
{
    static int count = 0;
    return count;
}

enum class QpRowIcon { code, article, data, image, storage, file };

QpRowIcon qpIconFor(const QString& label)
{
    // Goes by the text from the last dot on, in lower case: "Main.CPP" gives ".cpp" and the code
    // icon. A label without a dot, or with an unlisted ending, gets the plain page.
    const qsizetype dot = label.lastIndexOf(u'.');
    const QString ext = dot < 0 ? QString() : label.mid(dot).toLower();
    static const QStringList code{".dart", ".ts", ".tsx", ".js", ".jsx", ".py", ".go", ".rs", ".java", ".kt",
                                  ".c",    ".h",  ".cpp", ".swift", ".sh"};
    static const QStringList article{".md", ".markdown", ".txt"};
    static const QStringList data{".json", ".yaml", ".yml", ".toml", ".lock"};
    static const QStringList image{".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg"};
    if (ext.isEmpty())
        return QpRowIcon::file;
    if (code.contains(ext))
        return QpRowIcon::code;
    if (article.contains(ext))
        return QpRowIcon::article;
    if (data.contains(ext))
        return QpRowIcon::data;
    if (image.contains(ext))
        return QpRowIcon::image;
    if (ext == QLatin1String(".sql"))
        return QpRowIcon::storage;
    return QpRowIcon::file;
}

// Small outlined glyphs in a 14 px box, drawn so no icon font is needed.
void qpPaintRowIcon(QPainter& p, const QRectF& box, QpRowIcon icon, const QColor& color)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, 1.2);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QRectF b = box.adjusted(2, 1, -2, -1);
    switch (icon) {
    case QpRowIcon::code: {
        const double cy = b.center().y();
        p.drawPolyline(QPolygonF({QPointF(b.left() + 4, b.top() + 2), QPointF(b.left(), cy), QPointF(b.left() + 4, b.bottom() - 2)}));
        p.drawPolyline(QPolygonF({QPointF(b.right() - 4, b.top() + 2), QPointF(b.right(), cy), QPointF(b.right() - 4, b.bottom() - 2)}));
        break;
    }
    case QpRowIcon::image:
        p.drawRoundedRect(b, 1.5, 1.5);
        p.drawPolyline(QPolygonF({QPointF(b.left() + 1, b.bottom() - 2), QPointF(b.left() + 4, b.center().y()),
                                  QPointF(b.left() + 7, b.bottom() - 3), QPointF(b.right() - 1, b.top() + 4)}));
        break;
    case QpRowIcon::storage: {
        const QRectF top(b.left(), b.top(), b.width(), 4);
        p.drawEllipse(top);
        p.drawLine(QPointF(b.left(), b.top() + 2), QPointF(b.left(), b.bottom() - 2));
        p.drawLine(QPointF(b.right(), b.top() + 2), QPointF(b.right(), b.bottom() - 2));
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from the right, so this is
        // the lower half of the ellipse.
        p.drawArc(QRectF(b.left(), b.bottom() - 4, b.width(), 4), 180 * 16, 180 * 16);
        break;
    }
    // Also draws the plain file; the article and data icons are this page with something added.
    default: {
        // A page with a folded corner, with lines for text or braces for data.
        const double fold = 3.5;
        QPolygonF page({QPointF(b.left() + 1, b.top()), QPointF(b.right() - fold, b.top()), QPointF(b.right(), b.top() + fold),
                        QPointF(b.right(), b.bottom()), QPointF(b.left() + 1, b.bottom())});
        p.drawPolygon(page);
        if (icon == QpRowIcon::article)
            for (int i = 0; i < 3; ++i) {
                const double y = b.top() + 4.5 + i * 2.5;
                p.drawLine(QPointF(b.left() + 3, y), QPointF(b.right() - 2, y));
            }
        if (icon == QpRowIcon::data) {
            QFont f = p.font();
            f.setPixelSize(8);
            p.setFont(f);
            p.drawText(b.adjusted(1, 2, 0, 0), Qt::AlignCenter, QStringLiteral("{}"));
        }
        break;
    }
    }
    p.restore();
}

// The text that quick open's prefixes and line suffix leave to highlight.
QString qpHighlightQuery(const QString& text)
{
    const QString t = text.trimmed();
    if (t.startsWith(u':') || t.startsWith(u'@') || t.startsWith(u'#'))
        return t.mid(1).trimmed();
    // Only a number after the last colon is cut off: "main.ts:42" leaves "main.ts", while
    // "main.ts:" stays whole because an empty text does not read as a number.
    const qsizetype colon = t.lastIndexOf(u':');
    if (colon > 0) {
        bool ok = false;
        t.mid(colon + 1).toInt(&ok);
        if (ok)
            return t.left(colon);
    }
    return t;
}

QGraphicsDropShadowEffect* qpMakeShadow(QWidget* panel)
{
    auto* shadow = new QGraphicsDropShadowEffect(panel);
    shadow->setBlurRadius(24);
    shadow->setOffset(0, 6);
    shadow->setColor(QColor(0, 0, 0, 40));
    return shadow;
}

QEasingCurve qpOpenCurve()
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.22, 1.0), QPointF(0.36, 1.0), QPointF(1.0, 1.0));
    return curve;
}

} // namespace

// The rows of the quick pick, painted: one fixed-height line each, so hundreds cost nothing.
class CcQuickPickList : public QAbstractScrollArea {
public:
    // Becomes a child of the owner's panel, so the panel must exist first. The list keeps no rows
    // itself but reads the owner's rows and selection each time, so the owner must call refresh or
    // repaint after changing them.
    explicit CcQuickPickList(CcQuickInputOverlay* owner) : QAbstractScrollArea(owner->panel()), owner_(owner)
    {
        setObjectName(QStringLiteral("quickPickList"));
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Neither clicks nor the Tab key move the focus here, so typing goes on in the field.
        setFocusPolicy(Qt::NoFocus);
        viewport()->setMouseTracking(true);
        viewport()->setCursor(Qt::PointingHandCursor);
        scroll_ = new QVariantAnimation(this);
        scroll_->setDuration(kQpRevealMs);
        scroll_->setEasingCurve(QEasingCurve::OutCubic);
        // The animation moves the scroll bar rather than the rows; the bar's change then leads to
        // a repaint through scrollContentsBy.
        connect(scroll_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { verticalScrollBar()->setValue(v.toInt()); });
    }

    void refresh()
    {
        const int count = int(owner_->rows_.size());
        const int content = count * CcQuickInputOverlay::kRowHeight;
        verticalScrollBar()->setPageStep(viewport()->height());
        // The range is what sticks out below the viewport, and 0 when all rows fit. It depends on
        // both the row count and the height, so it is worked out again when either changes.
        verticalScrollBar()->setRange(0, std::max(0, content - viewport()->height()));
        viewport()->update();
    }
    int preferredHeight() const { return std::min(kQpListMaxHeight, int(owner_->rows_.size()) * CcQuickInputOverlay::kRowHeight + kQpListBottomMargin); }
    void jumpToTop()
    {
        // A reveal still running would move the bar away from the top again at its next step.
        scroll_->stop();
        verticalScrollBar()->setValue(0);
    }
    // Centres the row where the list can.
    void reveal(int index)
    {
        // Puts the row's middle at the viewport's middle, then clamps to the scroll range. If rows
        // were 20 px high in a 200 px viewport, row 30 would give 600 - 100 + 10 = 510, which
        // shows it from 90 to 110. Rows near either end stay off centre.
        const int target = std::clamp(index * CcQuickInputOverlay::kRowHeight - viewport()->height() / 2 + CcQuickInputOverlay::kRowHeight / 2, 0,
                                      verticalScrollBar()->maximum());
        scroll_->stop();
        // Starts from where the bar is now, so that quick key presses carry on from the middle of
        // the last movement instead of jumping.
        scroll_->setStartValue(verticalScrollBar()->value());
        scroll_->setEndValue(target);
        scroll_->start();
    }
    int rowAt(QPoint p) const
    {
        const int i = (p.y() + verticalScrollBar()->value()) / CcQuickInputOverlay::kRowHeight;
        // The space below the last row, such as the bottom margin, belongs to no row and gives -1.
        return i >= 0 && i < owner_->rows_.size() ? i : -1;
    }

protected:
    void resizeEvent(QResizeEvent* e) override
    {
        QAbstractScrollArea::resizeEvent(e);
        refresh();
    }
    // Rows are placed from the scroll value when painted, so there are no child widgets or pixels
    // to shift; a full repaint does it.
    void scrollContentsBy(int, int) override { viewport()->update(); }
    void mouseMoveEvent(QMouseEvent* e) override
    {
        if (const int i = rowAt(e->position().toPoint()); i >= 0)
            owner_->select(i, false);
    }
    // The press is taken but chooses nothing; the choice is made on release.
    void mousePressEvent(QMouseEvent* e) override { e->accept(); }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        if (e->button() != Qt::LeftButton)
            return;
        if (const int i = rowAt(e->position().toPoint()); i >= 0) {
            // Selects again before committing, because the rows may have changed or scrolled under
            // a pointer that did not move, leaving the selection elsewhere.
            owner_->select(i, false);
            owner_->commit();
        }
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(viewport());
        const int h = CcQuickInputOverlay::kRowHeight;
        const int offset = verticalScrollBar()->value();
        // Paints just the rows that touch the viewport, including those cut off at its edges. With
        // no rows, last is -1 and the loop does not run.
        const int first = offset / h;
        const int last = std::min<int>(owner_->rows_.size() - 1, (offset + viewport()->height()) / h);
        QFont labelFont = font();
        labelFont.setPixelSize(13);
        QFont descFont = font();
        descFont.setPixelSize(11);
        const QFontMetrics lm(labelFont), dm(descFont);
        for (int i = first; i <= last; ++i) {
            const auto& row = owner_->rows_[i];
            const QRect r(0, i * h - offset, viewport()->width(), h);
            const bool selected = i == owner_->selected_;
            if (selected)
                p.fillRect(r, kQpSelected);
            qpPaintRowIcon(p, QRectF(r.left() + 10, r.top() + 4, 14, 14), qpIconFor(row.item.label), selected ? kQpText : kQpDim);
            const int textLeft = r.left() + 32;
            const int available = r.right() - 10 - textLeft;
            const bool hasDescription = row.item.description && !row.item.description->isEmpty();
            // A description takes half the width after an 8 px gap: of 308 px the label gets 150
            // and the description starts 158 px in.
            const int labelWidth = hasDescription ? (available - 8) / 2 : available;
            // The label in runs, matched characters in the accent colour, elided as a whole.
            // Names of files and symbols, as their authors wrote them.
            const QString label = displayText(OutsideText(row.item.label));
            const QString elided = lm.elidedText(label, Qt::ElideRight, labelWidth);
            const bool cut = elided != label;
            QList<int> positions;
            // Positions count in the full label. In a cut one the last character is the ellipsis,
            // so "abc…" keeps hits 0 to 2 and drops the rest, which would colour the ellipsis or
            // lie past the end.
            for (int pos : row.positions)
                if (!cut || pos < elided.size() - 1)
                    positions.append(pos);
            p.setFont(labelFont);
            int x = textLeft;
            // Centres the ascent and descent together in the row, since drawText at a point takes
            // the baseline and not the top.
            const int baseline = r.top() + (h + lm.ascent() - lm.descent()) / 2;
            for (const HighlightSegment& s : splitByMatches(elided, positions)) {
                p.setPen(s.hit ? kQpAccent : kQpText);
                p.drawText(x, baseline, s.text);
                x += lm.horizontalAdvance(s.text);
            }
            if (hasDescription) {
                p.setFont(descFont);
                p.setPen(kQpDim);
                const int dx = textLeft + labelWidth + 8;
                p.drawText(QRect(dx, r.top(), r.right() - 10 - dx, h), Qt::AlignVCenter | Qt::AlignLeft,
                           dm.elidedText(displayText(OutsideText(*row.item.description)), Qt::ElideRight, r.right() - 10 - dx));
            }
        }
    }

private:
    CcQuickInputOverlay* owner_;
    QVariantAnimation* scroll_;
};

// Whether goToLineCurrent_ is set picks the kind of dialog for good. The line dialog has no list,
// divider, empty label or debounce timer; those pointers stay null, so code shared by both kinds
// must test them.
CcQuickInputOverlay::CcQuickInputOverlay(QWidget* window, QList<QuickPickItem> items, QString hint, QuickPickOptions options,
                                         std::optional<int> goToLineCurrent)
    : QWidget(window), items_(std::move(items)), options_(std::move(options)), goToLineCurrent_(goToLineCurrent)
{
    setObjectName(goToLineCurrent_ ? QStringLiteral("GoToLine") : QStringLiteral("QuickPick"));
    setAttribute(Qt::WA_NoSystemBackground);
    attachToAccount(this, [this] { finish(std::nullopt); });
    panel_ = new QWidget(this);
    panel_->setObjectName(QStringLiteral("quickInputPanel"));
    panel_->setAttribute(Qt::WA_StyledBackground);
    panel_->setStyleSheet(QStringLiteral("#quickInputPanel { background: white; border: 1px solid #E5E7EB; border-radius: 8px; }"));
    panel_->setFocusPolicy(Qt::StrongFocus);
    // With the panel filtered as well as the field, the keys work whichever of the two has the
    // focus.
    panel_->installEventFilter(this);

    auto* column = new QVBoxLayout(panel_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* fieldRow = new QWidget(panel_);
    auto* fieldLayout = new QHBoxLayout(fieldRow);
    fieldLayout->setContentsMargins(10, 8, 10, 8);
    field_ = new QLineEdit(fieldRow);
    neverKeepTypedText(field_); // a query, not work of the user's
    field_->setObjectName(goToLineCurrent_ ? QStringLiteral("goToLineInput") : QStringLiteral("quickPickInput"));
    field_->setPlaceholderText(goToLineCurrent_ ? I(QStringLiteral("Type a line number, or “line:column” (for example 42 or 42:7)")) : hint);
    field_->setFrame(false);
    field_->setStyleSheet(QStringLiteral("QLineEdit { font-size: 13px; background: transparent; }"));
    field_->installEventFilter(this);
    fieldLayout->addWidget(field_, 1);
    spinner_ = new QWidget(fieldRow);
    spinner_->setObjectName(QStringLiteral("quickPickSpinner"));
    spinner_->setFixedSize(12, 12);
    spinnerAnimation_ = new SpinnerAnimation(spinner_);
    spinner_->hide();
    fieldLayout->addWidget(spinner_);
    column->addWidget(fieldRow);
    if (!goToLineCurrent_) {
        divider_ = new QWidget(panel_);
        divider_->setFixedHeight(1);
        divider_->setAttribute(Qt::WA_StyledBackground);
        divider_->setStyleSheet(QStringLiteral("background: #E5E7EB;"));
        column->addWidget(divider_);
        list_ = new CcQuickPickList(this);
        column->addWidget(list_);
        auto* empty = plainLabel(panel_);
        empty->setObjectName(QStringLiteral("quickPickEmpty"));
        empty->setFixedHeight(kRowHeight);
        empty->setContentsMargins(12, 0, 12, 0);
        empty->setStyleSheet(QStringLiteral("color: #6B7280; font-size: 12px;"));
        empty_ = empty;
        column->addWidget(empty_);
        // The first rows are there before the first layout, which takes the list's height from
        // their number.
        for (const QuickPickItem& item : items_.mid(0, kMaxRows))
            rows_.append(Row{item, {}});
        debounce_ = new QTimer(this);
        debounce_->setSingleShot(true);
        debounce_->setInterval(kDebounceMs);
        connect(debounce_, &QTimer::timeout, this, &CcQuickInputOverlay::runQuery);
        // Moving the caret or changing the selection counts as a change as well as typing. One
        // keystroke can raise several of these signals, which refilter folds into one.
        connect(field_, &QLineEdit::textChanged, this, &CcQuickInputOverlay::onFieldChanged);
        connect(field_, &QLineEdit::cursorPositionChanged, this, &CcQuickInputOverlay::onFieldChanged);
        connect(field_, &QLineEdit::selectionChanged, this, &CcQuickInputOverlay::onFieldChanged);
        // The key of an untouched field in refilter's format: caret 0, no selection (-1), length
        // 0, empty text. It must follow that format, or a signal without a change would start a
        // filter run.
        lastValueKey_ = QStringLiteral("0:-1:0:");
    }

    // A click inside a web view page, which this layer never sees, closes the dialog too.
    std::weak_ptr<int> alive = alive_;
    QPointer<CcQuickInputOverlay> self(this);
    ViewClickHub::setOnClick([self, alive] {
        // A click that comes in after the overlay is destroyed finds both guards empty and does
        // nothing.
        if (!alive.expired() && self)
            self->finish(std::nullopt);
    });
    ViewClickHub::watch(true);

    // Must be read before the field takes the focus below, as finish gives the focus back to this
    // widget.
    previousFocus_ = QApplication::focusWidget();
    // The overlay covers its window but is not resized with it, so eventFilter watches for the
    // window's resizes and lays out again.
    window->installEventFilter(this);
    relayout();
    show();
    raise();
    // The panel fades in; its shadow replaces the fade once it is done (one effect at a time).
    auto* fade = new QGraphicsOpacityEffect(panel_);
    fade->setOpacity(0.0);
    panel_->setGraphicsEffect(fade);
    auto* opening = new QVariantAnimation(this);
    opening->setDuration(kQpOpenMs);
    opening->setEasingCurve(qpOpenCurve());
    opening->setStartValue(0.0);
    opening->setEndValue(1.0);
    // With the effect as context, the connection ends when the effect is deleted, so no late step
    // touches a dead one.
    connect(opening, &QVariantAnimation::valueChanged, fade, [fade](const QVariant& v) { fade->setOpacity(v.toDouble()); });
    // The panel owns its effect and deletes the old one when given another, so the fade needs no
    // clean-up of its own.
    connect(opening, &QVariantAnimation::finished, this, [this] { panel_->setGraphicsEffect(qpMakeShadow(panel_)); });
    opening->start(QAbstractAnimation::DeleteWhenStopped);
    // Focus waits for the next turn of the event loop, when the overlay has been set up and shown.
    // The overlay may have closed by then, hence the check.
    QTimer::singleShot(0, this, [this] {
        if (closed_)
            return;
        field_->setFocus(Qt::OtherFocusReason);
        if (options_.onQuery)
            refilter(true);
    });
    if (list_)
        showRows(rows_, 0);
}

// Reached with closed_ still false when the window is destroyed around an open dialog. The click
// hub is released, but finished is not emitted; whoever awaits hears of it through destroyed.
CcQuickInputOverlay::~CcQuickInputOverlay()
{
    if (!closed_) {
        closed_ = true;
        ViewClickHub::setOnClick({});
        ViewClickHub::watch(false);
    }
}

CcQuickInputOverlay* CcQuickInputOverlay::openIn(QWidget* window)
{
    if (!window)
        return nullptr;
    for (auto* o : window->findChildren<CcQuickInputOverlay*>(Qt::FindDirectChildrenOnly))
        if (!o->closed_)
            return o;
    return nullptr;
}

QWidget* CcQuickInputOverlay::listViewport() const
{
    return list_ ? list_->viewport() : nullptr;
}

QStringList CcQuickInputOverlay::rowLabels() const
{
    QStringList out;
    for (const Row& r : rows_)
        out << r.item.label;
    return out;
}

QStringList CcQuickInputOverlay::rowDescriptions() const
{
    QStringList out;
    for (const Row& r : rows_)
        out << r.item.description.value_or(QString());
    return out;
}

QList<QList<int>> CcQuickInputOverlay::rowHighlights() const
{
    QList<QList<int>> out;
    for (const Row& r : rows_)
        out << r.positions;
    return out;
}

QString CcQuickInputOverlay::emptyText() const
{
    auto* label = qobject_cast<QLabel*>(empty_);
    // Asks whether the label itself was hidden, not whether it is on screen, so the answer does
    // not depend on the window being shown. In the line dialog there is no label and the text is
    // empty.
    return label && !label->isHidden() ? label->text() : QString();
}

void CcQuickInputOverlay::relayout()
{
    QWidget* win = parentWidget();
    setGeometry(win->rect());
    // Keeps 24 px free on each side up to a width of 600: a 900 px window gives 600, a 500 px one
    // 452, and one under 48 px gives 0.
    const int width = std::max(0, std::min(kQpPanelMaxWidth, win->width() - 2 * kQpSideMargin));
    const int maxHeight = goToLineCurrent_ ? 60 : int(win->height() * 0.62);
    int height = panel_->layout()->sizeHint().height();
    if (list_) {
        // First gives the list all the height it would like, so the size hint shows how tall the
        // whole panel would be.
        list_->setFixedHeight(list_->isHidden() ? 0 : list_->preferredHeight());
        height = panel_->layout()->sizeHint().height();
        if (height > maxHeight && !list_->isHidden()) {
            // Only the list gives way, so the field keeps its height. In a 600 px window the limit
            // is 372; were the panel 490 with a list of 440, the list would shrink by 118 to 322.
            list_->setFixedHeight(std::max(0, list_->preferredHeight() - (height - maxHeight)));
            height = maxHeight;
        }
    }
    height = std::min(height, maxHeight);
    panel_->setGeometry((win->width() - width) / 2, kQpPanelTop, width, height);
    if (list_)
        list_->refresh();
}

void CcQuickInputOverlay::refreshEmpty()
{
    if (!list_)
        return;
    const bool hasRows = !rows_.isEmpty();
    list_->setVisible(hasRows);
    divider_->setVisible(hasRows || !field_->text().trimmed().isEmpty());
    auto* label = static_cast<QLabel*>(empty_);
    // The "no results" text needs something typed; with an empty field and no rows the panel
    // shrinks to the field alone.
    const bool showEmpty = !hasRows && !field_->text().trimmed().isEmpty();
    label->setText(options_.emptyHint.value_or(I(QStringLiteral("No matching results"))));
    label->setVisible(showEmpty);
    divider_->setVisible(hasRows || showEmpty);
    // Hiding or showing parts changes the panel's height, so the layout comes last.
    relayout();
}

// The one place where a new set of rows takes effect. It uses the list without a check, so it must
// not be called for the line dialog.
void CcQuickInputOverlay::showRows(QList<Row> rows, int selected)
{
    rows_ = std::move(rows);
    // No rows are handled apart, because clamp would get an upper bound of -1 below its lower one.
    // rows_ and selected_ have to be set before refreshEmpty, which sizes the list from them.
    selected_ = rows_.isEmpty() ? 0 : std::clamp(selected, 0, int(rows_.size()) - 1);
    refreshEmpty();
    if (list_->isVisible() || !rows_.isEmpty())
        list_->jumpToTop();
    list_->viewport()->update();
}

void CcQuickInputOverlay::onFieldChanged()
{
    refilter(false);
}

void CcQuickInputOverlay::refilter(bool force)
{
    if (closed_)
        return;
    // One keystroke reports text and caret; the value changed once.
    const QString key = QString::number(field_->cursorPosition()) + u':' + QString::number(field_->selectionStart()) + u':' +
                        QString::number(field_->selectedText().size()) + u':' + field_->text();
    // The key holds caret, selection and text, so repeated signals for the same state stop here.
    // Force lets the opening query through although nothing changed.
    if (key == lastValueKey_ && !force)
        return;
    lastValueKey_ = key;
    // Fixed items are filtered right away; only a query callback goes through the timer and the
    // spinner.
    if (!options_.onQuery) {
        filterStatic();
        return;
    }
    debounce_->stop();
    // Raised at the change itself and not when the timer fires, so an answer still on its way is
    // out of date from this moment and cannot replace the rows during the delay.
    ++queryGeneration_;
    // Stays set over further keystrokes, so the spinner turns without a restart until the latest
    // query has answered.
    if (!loading_) {
        loading_ = true;
        spinner_->show();
        spinnerAnimation_->setActive(true);
    }
    // Each change restarts the delay, so a run of quick keystrokes leads to one query after the
    // last of them.
    debounce_->start();
}

void CcQuickInputOverlay::filterStatic()
{
    const QString text = field_->text().trimmed();
    QList<Row> rows;
    if (text.isEmpty()) {
        for (const QuickPickItem& item : items_.mid(0, kMaxRows))
            rows.append(Row{item, {}});
        showRows(std::move(rows), 0);
        return;
    }
    struct Scored {
        int score;
        int index;
        QList<int> positions;
    };
    std::vector<Scored> scored;
    for (int i = 0; i < items_.size(); ++i) {
        const QuickPickItem& item = items_[i];
        if (const auto m = fuzzyMatch(text, item.label)) {
            scored.push_back({m->score, i, m->positions});
            continue;
        }
        // The description is tried only when the label does not match, and costs 30 points: a
        // description scoring 60 counts as 30 and falls behind a label scoring 40. Its positions
        // are left out, since they would mark the wrong characters in the label.
        if (item.description && !item.description->isEmpty())
            if (const auto m = fuzzyMatch(text, *item.description))
                scored.push_back({m->score - 30, i, {}});
    }
    // Stable, so items with equal scores keep the order in which the caller gave them.
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
    for (const Scored& s : scored) {
        // The limit comes after the sort, so it cuts off the weakest matches and not the items
        // listed last.
        if (rows.size() >= kMaxRows)
            break;
        rows.append(Row{items_[s.index], s.positions});
    }
    showRows(std::move(rows), 0);
}

void CcQuickInputOverlay::runQuery()
{
    // Remembers which change this query belongs to; any later one raises the counter and makes the
    // answer stale.
    const quint64 generation = queryGeneration_;
    const QString text = field_->text();
    QPointer<CcQuickInputOverlay> self(this);
    // The coroutine works on its own copy of the callback, which therefore outlives the overlay if
    // that closes and is deleted during the wait.
    QuickPickQuery query = options_.onQuery;
    spawnDetached([](QPointer<CcQuickInputOverlay> self, QuickPickQuery query, QString text, quint64 generation) -> Task<void> {
        QList<QuickPickItem> items;
        try {
            // The call stands inside the try too, so a callback that throws before giving its task
            // is treated like one that fails later.
            auto asking = query(text);
            items = co_await std::move(asking);
        } catch (...) {
            items.clear(); // a failed query shows as no rows
        }
        // The overlay may be gone after the await, so self is tested before any member is read. An
        // answer from generation 4 is dropped once the counter stands at 5.
        if (!self || self->closed_ || self->queryGeneration_ != generation)
            co_return; // a newer query owns the list; the spinner waits for it
        const QString h = qpHighlightQuery(text);
        QList<Row> rows;
        int exact = -1;
        for (QuickPickItem& item : items) {
            if (rows.size() >= kMaxRows)
                break;
            QList<int> positions;
            // Matching serves only to highlight here: a row that does not match keeps its place
            // without marks, since the callback has already chosen and ordered the items.
            if (!h.isEmpty())
                if (const auto m = fuzzyMatch(h, item.label))
                    positions = m->positions;
            // The first label equal to the query, letter case aside, is selected at the start. For
            // "main.ts:42" the query is "main.ts", so a third row "Main.ts" becomes index 2;
            // without such a row the selection starts at 0.
            if (exact < 0 && !h.isEmpty() && item.label.toLower() == h.toLower())
                exact = int(rows.size());
            rows.append(Row{std::move(item), std::move(positions)});
        }
        self->loading_ = false;
        self->spinnerAnimation_->setActive(false);
        self->spinner_->hide();
        self->showRows(std::move(rows), std::max(0, exact));
    }(self, std::move(query), text, generation), "quick pick query");
}

void CcQuickInputOverlay::select(int index, bool reveal)
{
    if (rows_.isEmpty())
        return;
    // Steps past an end stop there instead of wrapping: with 12 rows, PageDown from 7 asks for 17
    // and gets 11.
    index = std::clamp(index, 0, int(rows_.size()) - 1);
    // Hovering calls this at every mouse move, so an unchanged row returns without a repaint.
    if (index == selected_)
        return;
    selected_ = index;
    if (reveal)
        list_->reveal(index);
    list_->viewport()->update();
}

void CcQuickInputOverlay::commit()
{
    // With no rows Enter does nothing and the dialog stays open.
    if (rows_.isEmpty())
        return;
    finish(rows_[std::clamp(selected_, 0, int(rows_.size()) - 1)].item.value);
}

void CcQuickInputOverlay::finish(std::optional<std::any> value)
{
    // Several ways of closing can meet, and giving back the focus or emitting the signal may lead
    // here again. The flag is set before any of that, so the rest runs once.
    if (closed_)
        return;
    closed_ = true;
    // Must be stored before finished is emitted, because the waiting side reads result() inside
    // its slot.
    result_ = std::move(value);
    ViewClickHub::setOnClick({});
    ViewClickHub::watch(false);
    if (debounce_)
        debounce_->stop();
    hide();
    if (previousFocus_)
        previousFocus_->setFocus(Qt::OtherFocusReason);
    Q_EMIT finished();
    // Deletion is put off, since this often runs inside an event handler of the overlay or its
    // children, which still needs the object on return.
    deleteLater();
}

// Returns true when the key is used up, which keeps the field from handling it as well.
bool CcQuickInputOverlay::handleKey(QKeyEvent* e)
{
    const int key = e->key();
    if (key == Qt::Key_Escape) {
        finish(std::nullopt);
        return true;
    }
    if (goToLineCurrent_) {
        // Repeats of a held key are not taken, so Enter answers once for each press.
        if (e->isAutoRepeat())
            return false;
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            // Text that does not parse leaves the dialog open, yet the key still counts as used.
            if (const auto r = parseGoToLine(field_->text(), *goToLineCurrent_))
                finish(std::any(*r));
            return true;
        }
        return false;
    }
    switch (key) {
    case Qt::Key_Down: select(selected_ + 1); return true;
    case Qt::Key_Up: select(selected_ - 1); return true;
    case Qt::Key_PageDown: select(selected_ + 10); return true;
    case Qt::Key_PageUp: select(selected_ - 10); return true;
    // Home and End move through the rows, so in the list dialog they do not move the field's
    // caret.
    case Qt::Key_Home: select(0); return true;
    case Qt::Key_End: select(int(rows_.size()) - 1); return true;
    case Qt::Key_Return:
    case Qt::Key_Enter: commit(); return true;
    default: return false;
    }
}

bool CcQuickInputOverlay::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        relayout();
    // After closing, the field can still receive keys until it is deleted; they must not select or
    // commit any more.
    if ((watched == field_ || watched == panel_) && event->type() == QEvent::KeyPress && !closed_)
        if (handleKey(static_cast<QKeyEvent*>(event)))
            return true;
    if (watched == field_ && event->type() == QEvent::ShortcutOverride) {
        // The field keeps the keys it would otherwise lose to the window's shortcuts.
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Escape || key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Home || key == Qt::Key_End) {
            // Once this event is accepted, Qt sends the key as an ordinary key press instead of
            // firing a shortcut, and the branch above passes it to handleKey.
            event->accept();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void CcQuickInputOverlay::mousePressEvent(QMouseEvent* event)
{
    // The overlay covers the whole window, so a press beside the panel lands here and dismisses;
    // one inside the panel's box is ignored.
    if (!panel_->geometry().contains(event->position().toPoint()))
        finish(std::nullopt);
}

void CcQuickInputOverlay::keyPressEvent(QKeyEvent* event)
{
    if (!handleKey(event))
        QWidget::keyPressEvent(event);
}

std::optional<GoToLineResult> parseGoToLine(const QString& text, int currentLine)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    if (t.startsWith(u'+') || t.startsWith(u'-')) {
        bool ok = false;
        const qint64 n = t.toLongLong(&ok);
        if (!ok)
            return std::nullopt;
        // Added in 64 bits and clamped before the cast, so "+3000000000" ends at the limit instead
        // of overflowing int.
        return GoToLineResult{int(std::clamp<qint64>(qint64(currentLine) + n, 1, kQpMaxLine)), 1};
    }
    static const QRegularExpression separators(QStringLiteral("[:,]"));
    const QStringList parts = t.split(separators);
    bool ok = false;
    const int line = parts[0].trimmed().toInt(&ok);
    // The line must be a number from 1 up, or there is no result at all. The column is forgiving:
    // "42:7" gives column 7, "42:x" and "42:0" give column 1, and anything after a second
    // separator is ignored.
    if (!ok || line < 1)
        return std::nullopt;
    int column = 1;
    if (parts.size() >= 2) {
        const int c = parts[1].trimmed().toInt(&ok);
        column = ok && c >= 1 ? c : 1;
    }
    return GoToLineResult{line, column};
}

namespace {

Task<std::optional<std::any>> qpAwaitOverlay(CcQuickInputOverlay* overlay)
{
    Completer<std::optional<std::any>> done;
    // The result is read inside the slot, while the overlay still exists; its deferred deletion
    // comes after finished.
    QObject::connect(overlay, &CcQuickInputOverlay::finished, overlay,
                     [done, overlay]() mutable { done.complete(overlay->result()); });
    // An overlay that goes with its window without closing counts as dismissed.
    QObject::connect(overlay, &QObject::destroyed, [done]() mutable { done.complete(std::nullopt); });
    auto waiting = done.future();
    co_return co_await waiting;
}

} // namespace

Task<std::optional<std::any>> showQuickPick(QWidget* context, QList<QuickPickItem> items, QString hint, QuickPickOptions options)
{
    // A second request while one is open is not queued; it gets none at once, just like a
    // dismissed dialog.
    if (!context || qpOpenQuickPicks() >= 1)
        co_return std::nullopt;
    ++qpOpenQuickPicks();
    auto* overlay = new CcQuickInputOverlay(context->window(), std::move(items), std::move(hint), std::move(options), std::nullopt);
    // The count drops as the dialog closes, so a quick pick asked for right after opens.
    auto counted = std::make_shared<bool>(true);
    // Connected to both finished and destroyed, and a normal close raises both. The copies share
    // one flag, and the exchange lets only the first lower the count.
    auto release = [counted] {
        if (std::exchange(*counted, false))
            --qpOpenQuickPicks();
    };
    // Connected before the waiting slot, and Qt calls slots in the order of connection, so the
    // count is down by the time the answer is given.
    QObject::connect(overlay, &CcQuickInputOverlay::finished, release);
    QObject::connect(overlay, &QObject::destroyed, release);
    auto waiting = qpAwaitOverlay(overlay);
    co_return co_await std::move(waiting);
}

Task<std::optional<GoToLineResult>> showGoToLineDialog(QWidget* context, int currentLine)
{
    if (!context)
        co_return std::nullopt;
    auto* overlay = new CcQuickInputOverlay(context->window(), {}, QString(), {}, currentLine);
    auto waiting = qpAwaitOverlay(overlay);
    const std::optional<std::any> result = co_await std::move(waiting);
    // Covers both a dismissed dialog and a result without a value, either of which would make the
    // cast below throw.
    if (!result || !result->has_value())
        co_return std::nullopt;
    // The type must stay the one that handleKey wraps for the line dialog; any_cast throws on any
    // other.
    co_return std::any_cast<GoToLineResult>(*result);
}

} // namespace tallisk
