/*
 * Shows a conversation from another host in a sheet along the bottom of the window, and lets the
 * user write to it, stop its turn and answer its cards. RemoteSessionViewer holds the connection
 * and the messages; each change it signals makes sync rebuild the subtitle and the bubbles. Cards
 * arrive through present, which opens a dialog, waits for it and returns the answer as JSON, or
 * nothing when there is none. The sheet sits on a backdrop widget that owns it, so closing the
 * backdrop ends both.
 */
#include "app/dodedov_chat/remote_session_sheet.h"
#include "app/components/account_overlays.h"

#include "app/chat_session/snip_boundary_text.h"
#include "app/components/app_action_button.h"
#include "app/components/app_colors.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_label.h"
#include "app/components/app_toast.h"
#include "app/dodedov_chat/cards/card_glyph_button.h"
#include "app/dodedov_chat/remote_session_viewer.h"
#include "tools/ask_user_choice_tool.h"
#include "utils/async/completer.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/shown_text.h"

#include <QtCore/QTimer>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QTextLayout>
#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

namespace tallisk {

namespace {

const TypedTextKind remoteSheetText("remote-sheet");

// Gives an empty string when the value is not an object, the key is absent or its value is not a
// string, so callers can read host data without checking its shape first.
QString textOf(const Json& j, const char* key)
{
    const auto it = j.is_object() ? j.find(key) : j.end();
    return it != j.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// One message: its text on a rounded fill, at most 320 wide, breaking long words too.
class RemoteBubble : public QWidget {
public:
    RemoteBubble(QString text, bool mine, QWidget* parent = nullptr) : QWidget(parent), text_(std::move(text)), mine_(mine)
    {
        setObjectName(QStringLiteral("remote-bubble"));
        QFont f = font();
        f.setPixelSize(13);
        setFont(f);
        // Maximum keeps the bubble from growing past its size hint; the stretch in the row takes
        // the spare width instead.
        QSizePolicy p(QSizePolicy::Maximum, QSizePolicy::Preferred);
        p.setHeightForWidth(true);
        setSizePolicy(p);
    }
    const QString& text() const { return text_; }
    bool mine() const { return mine_; }
    QSize sizeHint() const override
    {
        // Width of the text on one line plus padding on both sides and 2 spare. Text 100 wide
        // gives 100 + 24 + 2 = 126; text 400 wide gives 426, is held at 320 and wraps.
        const int natural = QFontMetrics(font()).horizontalAdvance(text_) + 2 * kPadX + 2;
        const int w = std::min(natural, kMaxWidth);
        return {w, heightForWidth(w)};
    }
    QSize minimumSizeHint() const override { return {2 * kPadX + 8, heightForWidth(kMaxWidth)}; }
    bool hasHeightForWidth() const override { return true; }
    // Lays the text out without drawing it. At a width of 320 the lines are 320 - 24 = 296 wide,
    // and two lines of 16 give 32 + 16 = 48.
    int heightForWidth(int w) const override { return int(std::ceil(layoutText(w - 2 * kPadX, nullptr))) + 2 * kPadY; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(AppColors::color(mine_ ? AppColors::lightGreen : AppColors::fill));
        p.drawRoundedRect(QRectF(rect()), 10, 10);
        p.setPen(AppColors::color(AppColors::ink));
        // Measuring and painting share one layout routine, so the lines break in the same places
        // and the text fits the height that was reported.
        layoutText(width() - 2 * kPadX, &p);
    }

private:
    static constexpr int kPadX = 12, kPadY = 8, kMaxWidth = 320;
    // The text's height at that width; draws it when given a painter.
    qreal layoutText(int width, QPainter* p) const
    {
        QTextLayout layout(text_, font());
        QTextOption o;
        // Breaks between words where it can and inside a word where it must, so a long path or
        // link stays within the bubble.
        o.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(o);
        layout.beginLayout();
        qreal y = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // A widget narrower than its padding would give a zero or negative width; at least 1
            // keeps the layout valid.
            line.setLineWidth(std::max(1, width));
            line.setPosition(QPointF(0, y));
            y += line.height();
        }
        layout.endLayout();
        if (p)
            layout.draw(p, QPointF(kPadX, kPadY));
        return y;
    }
    QString text_;
    bool mine_;
};

// Builds a full-width row for one message. The stretch goes before the bubble for the user's own
// messages, which pushes them right, and after it for others, which keeps them left.
QWidget* bubble(const Json& message)
{
    const bool mine = textOf(message, "type") == QLatin1String("user");
    auto* row = new QWidget;
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(12, 4, 12, 4);
    auto* b = new RemoteBubble(remoteBubbleText(message), mine);
    if (mine)
        l->addStretch(1);
    l->addWidget(b);
    if (!mine)
        l->addStretch(1);
    return row;
}

QFrame* rule(QWidget* parent)
{
    auto* f = new QFrame(parent);
    f->setFrameShape(QFrame::HLine);
    f->setStyleSheet(QStringLiteral("color: #DADCE0;"));
    return f;
}

// The backdrop and the sheet along the bottom of a window.
class SheetRoute : public QWidget {
public:
    // Takes over the sheet as its child, so deleting the route deletes the sheet too. The filter
    // on the window lets the route follow the window's size, since no layout manages it.
    SheetRoute(QWidget* window, RemoteSessionSheet* sheet) : QWidget(window), sheet_(sheet)
    {
        sheet_->setParent(this);
        window->installEventFilter(this);
        setGeometry(window->rect());
        place();
        // The signal can come from a button inside the sheet. Deferred deletion lets that handler
        // return before its widget is destroyed.
        connect(sheet_, &RemoteSessionSheet::closeRequested, this, [this] { deleteLater(); });
        attachToAccount(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Resize && watched == parentWidget()) {
            setGeometry(parentWidget()->rect());
            place();
        }
        // The resize is watched but not consumed; the window still handles it.
        return QWidget::eventFilter(watched, event);
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), QColor(0, 0, 0, 80));
    }
    void mousePressEvent(QMouseEvent*) override { deleteLater(); }
    void keyPressEvent(QKeyEvent* e) override
    {
        if (e->key() == Qt::Key_Escape)
            deleteLater();
    }

private:
    void place()
    {
        // The sheet takes 70 percent of the height: a window 800 high gives a sheet of 560
        // starting at 240. The top is derived from the rounded height, so the sheet always meets
        // the bottom edge.
        const int h = int(height() * 0.7);
        sheet_->setGeometry(0, height() - h, width(), h);
    }
    RemoteSessionSheet* sheet_;
};

// The host stores its own notes on system entries in English; the sheet draws them in its language.
QString shownSystemNote(const Json& message, const QString& content)
{
    // The caller has already found content in the message, so it is an object here and find may be
    // used on it directly.
    const QString subtype = textOf(message, "subtype");
    if (subtype == u"snip_boundary") {
        const auto meta = message.find("snip_metadata");
        // Stays 0 when the metadata is absent or has another shape; otherwise it is the length of
        // the list of removed ids.
        qsizetype removed = 0;
        if (meta != message.end() && meta->is_object())
            if (const auto uuids = meta->find("removed_uuids"); uuids != meta->end() && uuids->is_array())
                removed = qsizetype(uuids->size());
        const ShownText note = snipBoundaryText(removed);
        // The note is built again from the count and swapped for its translation just when its
        // English form equals the stored text. With three removed ids and a stored note that
        // speaks of something else, the stored text is shown unchanged.
        if (note.english() == content)
            return note.translated();
    }
    if (subtype == u"compact_boundary" && content == u"Conversation compacted")
        return I(QStringLiteral("Conversation compacted"));
    return content;
}

} // namespace

QString remoteBubbleText(const Json& message)
{
    const auto it = message.is_object() ? message.find("content") : message.end();
    // Content that is a list, empty or absent has no text to show, so it falls through to a
    // placeholder: "[Attachment]" for a user message, "[Tool call]" for every other type.
    if (it != message.end() && it->is_string() && !it->get<std::string>().empty()) {
        const QString content = QString::fromStdString(it->get<std::string>());
        return textOf(message, "type") == u"system" ? shownSystemNote(message, content) : content;
    }
    return textOf(message, "type") == QLatin1String("user") ? I(QStringLiteral("[Attachment]")) : I(QStringLiteral("[Tool call]"));
}

// Builds the widgets first and the viewer after them, because sync writes to the labels and the
// bubble list and reads from the viewer.
RemoteSessionSheet::RemoteSessionSheet(std::shared_ptr<RemoteControlService> service, QString sessionId, QString from, QString host,
                                       QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("remote-session-sheet"));
    fillBackground(this, Qt::white);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 12, 8, 8);
    header->setSpacing(8);
    header->addWidget(new CardMarkView(CardMark::smartToy, 18, this));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(appLabel(I(QStringLiteral("Remote conversation")), 13, AppColors::color(AppColors::ink), QFont::DemiBold));
    subtitle_ = appLabel(QString(), 12, AppColors::color(AppColors::muted));
    subtitle_->setWordWrap(true);
    titles->addWidget(subtitle_);
    header->addLayout(titles, 1);
    auto* close = new CardGlyphButton(CardMark::stop, I(QStringLiteral("Close")), [this] { Q_EMIT closeRequested(); }, this);
    close->setObjectName(QStringLiteral("remote-sheet-close"));
    header->addWidget(close, 0, Qt::AlignTop);
    col->addLayout(header);
    col->addWidget(rule(this));

    centre_ = appLabel(QString(), 13, AppColors::color(AppColors::muted));
    centre_->setAlignment(Qt::AlignCenter);
    col->addWidget(centre_, 1);
    scroller_ = new QScrollArea(this);
    scroller_->setFrameShape(QFrame::NoFrame);
    scroller_->setWidgetResizable(true);
    scroller_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = new QWidget;
    bubbles_ = new QVBoxLayout(list);
    bubbles_->setContentsMargins(0, 8, 0, 8);
    bubbles_->setSpacing(0);
    // This stretch keeps a short list of bubbles at the top. It must stay the last item, as sync
    // relies on it when it clears and refills the list.
    bubbles_->addStretch(1);
    scroller_->setWidget(list);
    col->addWidget(scroller_, 1);
    col->addWidget(rule(this));

    auto* inputRow = new QHBoxLayout;
    inputRow->setContentsMargins(12, 8, 12, 12);
    inputRow->setSpacing(8);
    input_ = new QPlainTextEdit(this);
    input_->setPlaceholderText(I(QStringLiteral("Send to the remote conversation…")));
    input_->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid #DADCE0; border-radius: 4px; padding: 4px; font-size: 13px; }"));
    const int lineH = input_->fontMetrics().lineSpacing();
    // The input grows from one line to three; with a line spacing of 16 that is 30 to 62, the 14
    // being room for border and padding.
    input_->setMinimumHeight(lineH + 14);
    input_->setMaximumHeight(3 * lineH + 14);
    // Needed to see Enter before the text edit turns it into a line break.
    input_->installEventFilter(this);
    inputRow->addWidget(input_, 1);
    auto* stop = new CardGlyphButton(CardMark::stop, I(QStringLiteral("Stop")), [this] { stopTurn(); }, this);
    stop->setObjectName(QStringLiteral("remote-sheet-stop"));
    inputRow->addWidget(stop, 0, Qt::AlignVCenter);
    auto* send = new AppActionButton(I(QStringLiteral("Send")), AppActionKind::primary, this);
    send->setObjectName(QStringLiteral("remote-sheet-send"));
    send->onPressed([this] { sendInput(); });
    inputRow->addWidget(send, 0, Qt::AlignVCenter);
    col->addLayout(inputRow);

    // The viewer hands each card to this callback and gets the user's answer from the returned
    // task.
    viewer_ = new RemoteSessionViewer(std::move(service), std::move(sessionId), std::move(from), std::move(host),
                                      [this](Json card) { return present(std::move(card)); }, this);
    connect(viewer_, &RemoteSessionViewer::changed, this, &RemoteSessionSheet::sync);
    connect(viewer_, &RemoteSessionViewer::notice, this, [this](const ShownText& text) { AppToast::info(this, text.translated()); });
    // The id is compared so that a withdrawal of an earlier card does not close the dialog of a
    // later one.
    connect(viewer_, &RemoteSessionViewer::cardWithdrawn, this, [this](const QString& requestId) {
        if (dialog_ && dialogRequestId_ == requestId)
            dialog_->close();
    });
    connect(viewer_, &RemoteSessionViewer::ended, this, [this] { Q_EMIT closeRequested(); });
    keepTypedText(this, remoteSheetText, viewer_->sessionId());
    // The subtitle, the centre text and the translated bubbles are made in sync, so running it
    // again redraws them in the new language.
    connect(&I18n::revision(), &I18nRevision::changed, this, &RemoteSessionSheet::sync);
    sync();
    // Starting comes last, when all signals are connected and the first state is drawn, so nothing
    // reported during the start is missed.
    viewer_->start();
}

RemoteSessionSheet::~RemoteSessionSheet()
{
    // An open question goes with the sheet, after this frame; it sends no answer.
    if (QPointer<AppDialogRoute> d = dialog_)
        QTimer::singleShot(0, d, [d] {
            // The sheet is gone when this runs, so the lambda works on its own copy of the
            // pointer, which turns null if the dialog has been destroyed in the meantime.
            if (d)
                d->close();
        });
}

// Redraws everything from the viewer's present state rather than from what changed, so it can be
// called at any time after the viewer exists. Being connected takes precedence over a timeout, and
// with neither the subtitle says that it is connecting.
void RemoteSessionSheet::sync()
{
    const bool connected = viewer_->isConnected();
    const qsizetype count = viewer_->messages().size();
    if (connected)
        subtitle_->setText(ICount(count, QStringLiteral("Connected (1 message)"), QStringLiteral("Connected ({count} messages)")));
    else if (viewer_->isTimedOut())
        subtitle_->setText(I(QStringLiteral("The host did not respond (\"Allow control from other devices\" may be off)")));
    else
        subtitle_->setText(I(QStringLiteral("Connecting…")));
    // Stops at one item, the closing stretch. takeAt hands over the item but does not delete its
    // widget, so both are deleted here; the bubble goes with its row.
    while (bubbles_->count() > 1) {
        QLayoutItem* item = bubbles_->takeAt(0);
        delete item->widget();
        delete item;
    }
    // The list and the centre text share the same place and exactly one of them is shown. Messages
    // appear just while connected; a lost connection brings the centre text back.
    const bool list = connected && count > 0;
    centre_->setVisible(!list);
    scroller_->setVisible(list);
    centre_->setText(connected ? I(QStringLiteral("No messages yet")) : I(QStringLiteral("Connecting to the host…")));
    if (!list)
        return;
    // Inserting by index keeps the bubbles in message order ahead of the stretch: two messages
    // take places 0 and 1 and the stretch moves to 2.
    int at = 0;
    for (const Json& m : viewer_->messages())
        bubbles_->insertWidget(at++, bubble(m));
}

QString RemoteSessionSheet::subtitleText() const { return subtitle_->text(); }

// isVisibleTo asks whether the label would show if the sheet were shown, so the result is right
// even before the sheet is on screen.
QString RemoteSessionSheet::bodyText() const { return centre_->isVisibleTo(this) ? centre_->text() : QString(); }

QStringList RemoteSessionSheet::bubbleTexts() const
{
    QStringList out;
    // The cast rests on the object name, which RemoteBubble sets on itself. The class has no
    // Q_OBJECT, so qobject_cast is not available for it; no other widget in the list may take this
    // name.
    for (QWidget* w : scroller_->widget()->findChildren<QWidget*>(QStringLiteral("remote-bubble")))
        out << static_cast<RemoteBubble*>(w)->text();
    return out;
}

void RemoteSessionSheet::sendInput()
{
    // Input made up of blanks or line breaks trims to nothing and is neither sent nor cleared.
    const QString text = input_->toPlainText().trimmed();
    if (text.isEmpty())
        return;
    viewer_->sendInput(text);
    input_->clear();
}

void RemoteSessionSheet::stopTurn() { viewer_->cancelTurn(); }

bool RemoteSessionSheet::eventFilter(QObject* watched, QEvent* event)
{
    // Enter sends; Shift+Enter starts a new line.
    if (watched == input_ && event->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(event);
        // Key_Return is the main key and Key_Enter the one on the keypad. Only Shift is tested, so
        // Ctrl+Enter sends as well.
        if ((k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) && !(k->modifiers() & Qt::ShiftModifier)) {
            sendInput();
            // Consuming the event keeps the text edit from adding a line break to the input that
            // was just cleared.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Shows one card and waits for the user. A confirm card returns true or false, any other kind is
// treated as questions and returns the submitted answers, and an empty result means that no
// decision was made. Only the latest dialog is remembered, for withdrawal and for the end of the
// sheet.
Task<std::optional<Json>> RemoteSessionSheet::present(Json card)
{
    QPointer<RemoteSessionSheet> self = this;
    const QString requestId = textOf(card, "request_id");
    if (textOf(card, "kind") == QLatin1String("confirm")) {
        AppConfirmDialog::Options o;
        const QString description = textOf(card, "description");
        if (!description.isEmpty())
            o.detail = description;
        const QString cancel = textOf(card, "cancelLabel");
        // A card without its own labels gets "Reject" here and "Allow" below. Both pass through
        // permissionLabel before they are translated.
        o.cancelLabel = I(RemoteSessionViewer::permissionLabel(cancel.isEmpty() ? QStringLiteral("Reject") : cancel));
        o.destructive = card.value("destructive", false);
        const QString confirm = textOf(card, "confirmLabel");
        AppDialogRoute* route = AppConfirmDialog::open(this, I(RemoteSessionViewer::permissionLabel(confirm.isEmpty() ? QStringLiteral("Allow") : confirm)),
                                                       textOf(card, "title"), std::move(o));
        // Set before the wait, so a withdrawal that arrives while the dialog is open can find it.
        dialog_ = route;
        dialogRequestId_ = requestId;
        const std::optional<ConfirmResult> r = co_await AppConfirmDialog::result(route);
        // A dialog that ends without a result is kept apart from a refusal, which returns false.
        if (!r)
            co_return std::nullopt;
        co_return Json(r->confirmed);
    }
    // A question card: one choice per question (several where the question allows).
    QList<ChoiceQuestion> questions;
    for (const Json& q : card.value("questions", Json::array())) {
        // A question that cannot be read is left out and the others are still asked.
        try {
            questions << ChoiceQuestion::fromJson(q);
        } catch (const std::exception&) {
        }
    }
    auto* body = new QWidget;
    auto* col = new QVBoxLayout(body);
    col->setContentsMargins(0, 0, 0, 0);
    // Pairs each question's text with its buttons, so that submit can collect the answers without
    // looking at the widgets' layout.
    QList<std::pair<QString, QList<QAbstractButton*>>> picks;
    for (const ChoiceQuestion& q : questions) {
        QLabel* title = appLabel(q.question, 13, AppColors::color(AppColors::ink), QFont::DemiBold);
        title->setWordWrap(true);
        col->addWidget(title);
        // All the radio buttons share one parent and would exclude each other across questions; a
        // group per question limits that to its own options. Check boxes need no group, as several
        // may be chosen.
        auto* group = q.multiSelect ? nullptr : new QButtonGroup(body);
        QList<QAbstractButton*> buttons;
        for (const ChoiceOption& o : q.options) {
            QAbstractButton* b = q.multiSelect ? static_cast<QAbstractButton*>(new QCheckBox(o.label)) : new QRadioButton(o.label);
            if (group)
                group->addButton(b);
            col->addWidget(b);
            buttons << b;
        }
        picks.append({q.question, buttons});
    }
    auto* cancel = new AppActionButton(I(QStringLiteral("Cancel")), AppActionKind::text);
    auto* submit = new AppActionButton(I(QStringLiteral("Submit")), AppActionKind::primary);
    AppDialogShell::Options so;
    so.title = I(QStringLiteral("Answer the question"));
    so.body = body;
    so.actions = {cancel, submit};
    auto* route = new AppDialogRoute(window(), new AppDialogShell(so));
    cancel->onPressed([route] { route->close(); });
    submit->onPressed([route, picks] {
        Json answers = Json::object();
        for (const auto& [question, buttons] : picks) {
            QStringList chosen;
            for (QAbstractButton* b : buttons)
                if (b->isChecked())
                    chosen << b->text();
            // A question with nothing chosen gets no entry. With A and C ticked under "Which?" the
            // result is {"Which?":"A, C"}.
            if (!chosen.isEmpty())
                answers[question.toStdString()] = chosen.join(QStringLiteral(", ")).toStdString();
        }
        // The answers travel through the dialog's result as JSON text and are parsed again after
        // the wait. Submitting without a choice sends "{}", which is still a valid value and so
        // differs from no answer.
        route->close(QString::fromStdString(answers.dump()));
    });
    dialog_ = route;
    dialogRequestId_ = requestId;
    Completer<QVariant> done;
    QObject::connect(route, &AppDialogRoute::closed, route, [done](const QVariant& v) mutable { done.complete(v); });
    // Covers a route that is destroyed without having signalled closed; the wait would otherwise
    // never end. The invalid value stands for no answer.
    QObject::connect(route, &QObject::destroyed, [done]() mutable { done.complete(QVariant()); });
    route->show();
    const QVariant v = co_await done.future();
    if (!v.isValid())
        co_return std::nullopt;
    co_return parseJson(v.toString());
}

// Opens the sheet over the whole top-level window, however deep the given widget lies in it. The
// sheet is made without a parent and the route adopts it at once, so the returned pointer is not
// the caller's to delete and ends when the route closes.
RemoteSessionSheet* showRemoteSessionSheet(QWidget* context, std::shared_ptr<RemoteControlService> service, QString sessionId, QString from,
                                           QString host)
{
    QWidget* window = context->window();
    auto* sheet = new RemoteSessionSheet(std::move(service), std::move(sessionId), std::move(from), std::move(host));
    auto* route = new SheetRoute(window, sheet);
    route->show();
    // Puts the backdrop above the widgets already in the window.
    route->raise();
    sheet->input()->setFocus();
    return sheet;
}

} // namespace tallisk
