/*
 * Builds and runs the form that records one pest report for a tree. The form's state sits in plain
 * members; handlers change those members and then call refresh(), which rewrites the widgets from
 * them. show() puts the form in a PestSheet and turns the way it closed into an optional bool.
 * Identification and saving are coroutines spawned on scope_, guarded by flags that are set before
 * the spawn. A photo passes through picking, JPEG encoding on a worker, upload, the vision service
 * and a dictionary lookup, and an answer replaces the chosen pest only on an exact canonical name
 * match.
 */
#include "plugins/orchard/pest_control/presentation/pest_report_sheet.h"
#include "plugins/orchard/plant_library/types/dictionary_name.h"
#include "app/components/account_overlays.h"

#include "app/components/app_action_button.h"
#include "app/components/app_text_field.h"
#include "app/photo_picker.h"
#include "app/state/auth/auth_providers.h"
#include "platform/outside_text.h"
#include "plugins/orchard/pest_control/application/pest_providers.h"
#include "plugins/orchard/pest_control/presentation/pest_picker_sheet.h"
#include "plugins/orchard/pest_control/presentation/pest_sheet.h"
#include "plugins/shared/user_table_rows.h"
#include "services/storage_service.h"
#include "utils/failures.h"
#include "utils/state/state_container.h"
#include "utils/shown_failure.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_composed.h"
#include "utils/image/image_decode.h"
#include "utils/async/on_worker.h"

#include <QtCore/QBuffer>
#include <QtCore/QFile>
#include <QtCore/QTimer>
#include <QtGui/QImage>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QSlider>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {
// show() passes this to keepTypedText() together with the tree's id.
const TypedTextKind pestReportText("pest-report");
} // namespace

namespace {

// In pixels. uploadJpegNow() allows eight times this as the height, 12800, so the width sets the
// scale for pictures up to eight times as tall as they are wide.
constexpr int kMaxPhotoWidth = 1600;
// On Qt's scale of 0 to 100.
constexpr int kJpegQuality = 85;

// The code is what parts_ and the saved report hold. The label is the catalog key, translated by
// I() when a chip's text is composed, and the emoji is UTF-8, so neither may go through
// fromLatin1().
struct Part {
    const char* code;
    const char* label;
    const char* emoji;
};
// The order is the order of the chips. partCodes() and partChips_ are both filled by walking this
// array, and refresh() pairs them by index.
const Part kParts[] = {{"leaf", I18N_NOOP("Leaves"), "🍃"}, {"fruit", I18N_NOOP("Fruit"), "🍓"}, {"stem", I18N_NOOP("Stems"), "🪵"},
                       {"root", I18N_NOOP("Roots"), "🌱"},  {"whole", I18N_NOOP("Whole plant"), "🌳"}};

// Keeps a level inside the slider's range: a suggested 7 becomes 5 and a 0 becomes 1.
int clampLevel(int v) { return std::clamp(v, 1, 5); }

// The bordered row that opens the pest picker.
class PestSelectorRow : public QWidget {
public:
    // onTap is called without a check, so it must hold something callable.
    PestSelectorRow(std::function<void()> onTap, QWidget* parent) : QWidget(parent), onTap_(std::move(onTap))
    {
        setObjectName(QStringLiteral("pestSelector"));
        // The row has no paint code of its own; this has Qt paint the style sheet's background and
        // border for it.
        setAttribute(Qt::WA_StyledBackground);
        setCursor(Qt::PointingHandCursor);
        // Selecting by object name keeps the border off the labels placed inside the row.
        setStyleSheet(QStringLiteral("#pestSelector { border: 1px solid #CBD5E1; border-radius: 12px; background: white; }"));
    }

protected:
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        // A tap counts on release, and only inside the row, so a press can be taken back by
        // dragging off before letting go.
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
            onTap_();
    }

private:
    std::function<void()> onTap_;
};

// 64 MiB, or 67,108,864 bytes. The product is computed in int before it is widened, so a limit of
// 2 GiB or more would need a qint64 factor.
constexpr qint64 kMaxPickedPhotoBytes = 64 * 1024 * 1024;

// The picked image at no more than the upload width, as JPEG; decoded at that width, never at
// the photo's own, and on a worker.
QByteArray uploadJpegNow(const QString& path)
{
    const QImage image = decodeRasterFile(path, kMaxPickedPhotoBytes, ImageBudget{QSize(kMaxPhotoWidth, kMaxPhotoWidth * 8)}, true);
    // A null image is how the decoder reports failure. Throwing here keeps an empty JPEG from
    // being uploaded.
    if (image.isNull())
        throw Error(ErrorKind::generic, I(QStringLiteral("The picture could not be read: it is damaged, too large or not a picture")));
    QByteArray bytes;
    // The buffer writes straight into bytes, which is declared first so that it outlives the
    // buffer.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", kJpegQuality);
    return bytes;
}

// The path is taken by value because the coroutine keeps using it after the caller's expression
// has ended.
Task<QByteArray> uploadJpeg(QString path)
{
    // Named first: g++ 12 frees the captures of a lambda written inside co_await twice.
    std::function<QByteArray()> work = [path = std::move(path)] { return uploadJpegNow(path); };
    co_return co_await onWorker<QByteArray>(blockingWorkPool(), std::move(work));
}

} // namespace

// Built from kParts on the first call and kept for the life of the program, so the returned
// reference stays valid.
const QStringList& PestReportSheet::partCodes()
{
    static const QStringList codes = [] {
        QStringList out;
        for (const Part& p : kParts)
            out << QString::fromLatin1(p.code);
        return out;
    }();
    return codes;
}

// Creates the widgets once; later changes of state go through refresh(). The container is held by
// reference and must outlive the form, and onClose is called unchecked by Cancel and after a save.
PestReportSheet::PestReportSheet(StateContainer& container, TreeEntity tree, std::function<void(bool)> onClose, QWidget* parent)
    : QWidget(parent), container_(container), tree_(std::move(tree)), onClose_(std::move(onClose))
{
    setObjectName(QStringLiteral("PestReportSheet"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the scroll area stretch the form to the viewport's width; otherwise the form would keep
    // its own size.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto* body = new AppFormFocusScope;
    body->setObjectName(QStringLiteral("pestReportForm"));
    body->setAttribute(Qt::WA_StyledBackground);
    body->setStyleSheet(QStringLiteral("#pestReportForm { background: white; }"));
    // The viewport is a widget of its own and shows wherever the form does not cover it.
    scroll->viewport()->setStyleSheet(QStringLiteral("background: white;"));
    form_ = body;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    scroll->setWidget(body);
    const QString ink = QStringLiteral("#0F172A");
    const QString grey = QStringLiteral("#64748B");

    column->addWidget(pest_ui::dragHandle(body), 0, Qt::AlignHCenter);
    column->addWidget(pest_ui::label(I(QStringLiteral("Record a pest")), 17, ink, body, true));

    auto* selector = new PestSelectorRow(
        [this] {
            // The task uses this form again after the picker closes, so it is spawned on the
            // form's own scope_.
            scope_.spawn(
                [this]() -> Task<void> {
                    std::optional<PestEntity> picked = co_await PestPickerSheet::show(this, container_);
                    // Leaving the picker without a choice keeps the pest, severity and parts as
                    // they were.
                    if (picked)
                        choosePest(*picked);
                },
                "pest picker");
        },
        body);
    auto* selectorRow = new QHBoxLayout(selector);
    selectorRow->setContentsMargins(12, 10, 12, 10);
    pestEmoji_ = pest_ui::label(QStringLiteral("🐛"), 18, ink, selector);
    // Labels whose text depends on state start empty and are filled by the refresh() that ends the
    // constructor.
    pestName_ = pest_ui::label(QString(), 14, ink, selector);
    pestName_->setObjectName(QStringLiteral("pestSelectorName"));
    selectorRow->addWidget(pestEmoji_);
    selectorRow->addWidget(pestName_, 1);
    selectorRow->addWidget(pest_ui::label(QStringLiteral("›"), 18, grey, selector));
    column->addWidget(selector);

    identifyButton_ = new AppActionButton(QString(), AppActionKind::secondary, body);
    identifyButton_->setObjectName(QStringLiteral("identifyButton"));
    identifyButton_->onPressed([this] { pickImageAndIdentify(); });
    identifyButton_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(identifyButton_);
    preview_ = new QWidget(body);
    auto* previewRow = new QHBoxLayout(preview_);
    previewRow->setContentsMargins(0, 0, 0, 0);
    thumbnail_ = plainLabel(preview_);
    // The same 64 by 64 that identify() crops the picture to.
    thumbnail_->setFixedSize(64, 64);
    previewRow->addWidget(thumbnail_, 0, Qt::AlignTop);
    auto* previewTexts = new QVBoxLayout;
    previewText_ = pest_ui::label(QString(), 13, grey, preview_);
    previewText_->setObjectName(QStringLiteral("previewText"));
    previewPest_ = pest_ui::label(QString(), 14, ink, preview_, true);
    previewPest_->setObjectName(QStringLiteral("previewPest"));
    previewExplanation_ = pest_ui::label(QString(), 12, grey, preview_);
    previewExplanation_->setObjectName(QStringLiteral("previewExplanation"));
    previewExplanation_->setWordWrap(true);
    for (QLabel* l : {previewText_, previewPest_, previewExplanation_})
        previewTexts->addWidget(l);
    previewRow->addLayout(previewTexts, 1);
    column->addWidget(preview_);
    noticeLabel_ = pest_ui::label(QString(), 12, QStringLiteral("#EF4444"), body);
    noticeLabel_->setObjectName(QStringLiteral("identifyNotice"));
    noticeLabel_->setWordWrap(true);
    column->addWidget(noticeLabel_);

    column->addWidget(pest_ui::label(I(QStringLiteral("Severity")), 13, ink, body, true));
    auto* sliderRow = new QHBoxLayout;
    slider_ = new QSlider(Qt::Horizontal, body);
    slider_->setObjectName(QStringLiteral("severitySlider"));
    // Set before the handler is connected: raising the minimum moves the value from 0 to 1 and
    // emits valueChanged. A connected handler would then overwrite the starting severity of 3 and
    // call refresh() while later widgets are still null.
    slider_->setRange(1, 5);
    // Qt's default page step of 10 would cross the whole range with one click beside the handle.
    slider_->setPageStep(1);
    slider_->setTickInterval(1);
    connect(slider_, &QSlider::valueChanged, this, [this](int v) {
        if (v == severity_)
            return;
        severity_ = clampLevel(v);
        refresh();
    });
    sliderRow->addWidget(slider_, 1);
    // Not kept in a member: refresh() finds this label by its object name, so the two strings must
    // stay the same.
    auto* value = pest_ui::label(QString(), 13, ink, body, true);
    value->setObjectName(QStringLiteral("severityValue"));
    sliderRow->addWidget(value);
    column->addLayout(sliderRow);
    auto* captions = new QHBoxLayout;
    captions->addWidget(pest_ui::label(I(QStringLiteral("Mild")), 11, grey, body));
    captions->addStretch();
    captions->addWidget(pest_ui::label(I(QStringLiteral("Moderate")), 11, grey, body));
    captions->addStretch();
    captions->addWidget(pest_ui::label(I(QStringLiteral("Severe")), 11, grey, body));
    column->addLayout(captions);

    column->addWidget(pest_ui::label(I(QStringLiteral("Affected parts")), 13, ink, body, true));
    auto* chips = new QHBoxLayout;
    chips->setSpacing(8);
    for (const Part& p : kParts) {
        // The text is composed by a function rather than stored, so emoji and translated label can
        // be put together again when the language changes. The captured pointers refer to string
        // literals and stay valid.
        auto* chip = new QPushButton(IComposed([emoji = p.emoji, label = p.label]() -> QString { return QString::fromUtf8(emoji) + QLatin1Char(' ') + I(QString::fromUtf8(label)); }), body);
        chip->setObjectName(QStringLiteral("partChip_") + QString::fromLatin1(p.code));
        chip->setCursor(Qt::PointingHandCursor);
        const QString code = QString::fromLatin1(p.code);
        // A click toggles the code in parts_. New codes go to the end, so the list follows the
        // order of the taps: fruit and then leaf is kept as fruit, leaf.
        connect(chip, &QPushButton::clicked, this, [this, code] {
            if (parts_.contains(code))
                parts_.removeAll(code);
            else
                parts_ << code;
            refresh();
        });
        partChips_ << chip;
        chips->addWidget(chip);
    }
    chips->addStretch();
    column->addLayout(chips);

    column->addWidget(pest_ui::label(I(QStringLiteral("Notes (optional)")), 13, ink, body, true));
    notes_ = new AppTextField({.hint = I(QStringLiteral("e.g. Grey-white mould under the leaves, worse after rain")), .maxLength = 300, .maxLines = 3}, body);
    notes_->setObjectName(QStringLiteral("pestNotes"));
    column->addWidget(notes_);
    saveErrorLabel_ = pest_ui::label(QString(), 12, QStringLiteral("#EF4444"), body);
    saveErrorLabel_->setObjectName(QStringLiteral("saveError"));
    saveErrorLabel_->setWordWrap(true);
    column->addWidget(saveErrorLabel_);

    auto* actions = new QHBoxLayout;
    cancel_ = new AppActionButton(I(QStringLiteral("Cancel")), AppActionKind::text, body);
    cancel_->setObjectName(QStringLiteral("cancelButton"));
    cancel_->onPressed([this] { onClose_(false); });
    saveButton_ = new AppActionButton(I(QStringLiteral("Save")), AppActionKind::primary, body);
    saveButton_->setObjectName(QStringLiteral("saveButton"));
    saveButton_->onPressed([this] { save(); });
    actions->addWidget(cancel_);
    actions->addStretch();
    actions->addWidget(saveButton_);
    column->addLayout(actions);
    // Must come after the last widget is created, since refresh() uses the member widgets without
    // null checks.
    refresh();
    // Plant and pest names are the dictionary's, not catalog texts: built again in the new language.
    watchI18n(this, [this] { refresh(); });
}

// Both Cancel and a dismissal end as none; true comes only from a form that closed itself after a
// save. The container is used through a reference for as long as the sheet is open.
Task<std::optional<bool>> PestReportSheet::show(QWidget* context, StateContainer& container, TreeEntity tree)
{
    // Copied now because the tree is moved into the form below.
    const QString reported = tree.id;
    auto* sheet = new PestSheet(context, std::nullopt);
    // Shared by the form's callback and this coroutine, so the flag does not depend on which of
    // the two goes first.
    auto saved = std::make_shared<bool>(false);
    auto* form = new PestReportSheet(
        container, std::move(tree),
        [sheet, saved](bool ok) {
            *saved = ok;
            // The flag is written before finish(), which may let the waiting coroutine go on and
            // read it.
            sheet->finish(ok);
        },
        sheet->card());
    sheet->content()->addWidget(form);
    keepTypedText(sheet, pestReportText, reported);
    // The constructor's refresh() has already queued its resize notice, but that runs from the
    // event loop, when this callback is in place. The direct relayout() below does not wait for
    // it.
    form->onResized([sheet] { sheet->relayout(); });
    sheet->relayout();
    const bool withValue = co_await sheet->closed();
    // After Cancel the flag is false, so the result is none even if closed() reports a value.
    co_return withValue && *saved ? std::optional<bool>(true) : std::nullopt;
}

// Takes over the pest's defaults. A pest without a default severity leaves the slider where it
// was, while the ticked parts are always replaced, including those set by hand.
void PestReportSheet::choosePest(const PestEntity& pest)
{
    pest_ = pest;
    if (pest.severityDefault)
        severity_ = clampLevel(*pest.severityDefault);
    parts_ = pest.affectedParts;
    // A part listed twice in the dictionary would otherwise be saved twice.
    parts_.removeDuplicates();
    refresh();
}

// Brings the widgets in line with the members and must follow a change to them. It can be repeated
// freely, and it leaves the notes field alone so that typed text survives.
void PestReportSheet::refresh()
{
    pestEmoji_->setText(pest_ ? pest_->emoji : QStringLiteral("🐛"));
    pestName_->setText(pest_ ? dictionaryName(*pest_) : I(QStringLiteral("Choose a pest…")));
    pestName_->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(pest_ ? QStringLiteral("#0F172A") : QStringLiteral("#94A3B8")));

    identifyButton_->setText(identifying_ ? I(QStringLiteral("AI identifying…")) : photo_ ? I(QStringLiteral("Choose another picture")) : I(QStringLiteral("📷 Identify from a photo")));
    // The kit has no hourglass: a running identification shows the button's spinner.
    identifyButton_->setIcon(identifying_ ? std::nullopt : std::optional(AppGlyph::camera));
    identifyButton_->setLoading(identifying_);
    preview_->setVisible(photo_.has_value());
    if (photo_) {
        if (result_) {
            // Confidence is a fraction: 0.87 is shown as 87%. Rounding keeps a product just under
            // 87 from being cut to 86.
            previewText_->setText(I(QStringLiteral("✨ AI identified · confidence {percent}%"), {{QStringLiteral("percent"), qRound(result_->confidence * 100)}}));
            // The chosen pest's name comes first. With aphid chosen and an answer the dictionary
            // lacks, this still reads as aphid; the model's own name appears when nothing is
            // chosen.
            previewPest_->setText(pest_ ? dictionaryName(*pest_) : result_->canonicalName);
            const QString explanation = result_->explanation.value_or(QString());
            // At most three lines, cut with an ellipsis.
            QString shown = explanation;
            // A label that has not been laid out yet can be very narrow; the floor keeps the
            // measurement below usable.
            const int width = std::max(120, previewExplanation_->width());
            const QFontMetrics fm(previewExplanation_->font());
            // Measures the wrapped text at the label's width. If it is too tall, it is cut to
            // three line widths less four average characters, which allows for space lost at line
            // ends: at 300 pixels and 6 per character, 876 pixels.
            if (fm.boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap, explanation).height() > 3 * fm.lineSpacing())
                shown = fm.elidedText(explanation, Qt::ElideRight, width * 3 - fm.averageCharWidth() * 4);
            previewExplanation_->setText(shown);
            previewExplanation_->setVisible(!explanation.isEmpty());
            previewPest_->setVisible(true);
        } else {
            previewText_->setText(I(QStringLiteral("Picture uploaded; waiting for the AI's analysis…")));
            previewPest_->setVisible(false);
            previewExplanation_->setVisible(false);
        }
    }
    noticeLabel_->setVisible(notice_.has_value());
    noticeLabel_->setText(notice_.value_or(QString()));

    const QString color = pestLevelColor(severity_);
    // Blocked so that writing severity_ into the slider is not taken for a move by the user.
    slider_->blockSignals(true);
    slider_->setValue(severity_);
    slider_->blockSignals(false);
    slider_->setStyleSheet(QStringLiteral("QSlider::sub-page:horizontal { background: %1; border-radius: 2px; } "
                                          "QSlider::groove:horizontal { height: 4px; background: #E2E8F0; border-radius: 2px; } "
                                          "QSlider::handle:horizontal { background: %1; width: 16px; margin: -6px 0; border-radius: 8px; }")
                               .arg(color));
    if (auto* value = findChild<QLabel*>(QStringLiteral("severityValue")))
        value->setText(QString::number(severity_));
    // Chip i belongs to partCodes()[i], as both follow kParts.
    for (int i = 0; i < partChips_.size(); ++i) {
        const bool on = parts_.contains(partCodes()[i]);
        // The property exposes the state to readers such as the tests; the look comes from the
        // style sheet set next.
        partChips_[i]->setProperty("selected", on);
        partChips_[i]->setStyleSheet(on ? QStringLiteral("QPushButton { color: #16A34A; background: rgba(34, 197, 94, 30); border: 1px solid #22C55E; "
                                                         "border-radius: 14px; padding: 4px 10px; }")
                                        : QStringLiteral("QPushButton { color: #334155; background: white; border: 1px solid #CBD5E1; "
                                                         "border-radius: 14px; padding: 4px 10px; }"));
    }
    saveErrorLabel_->setVisible(saveError_.has_value());
    saveErrorLabel_->setText(saveError_.value_or(QString()));
    cancel_->setEnabled(!saving_);
    // save() checks the same two conditions itself, because it is public and can be called without
    // the button.
    saveButton_->setEnabled(pest_.has_value() && !saving_);
    saveButton_->setLoading(saving_);
    // Tells the surrounding layout that sizeHint() may have changed.
    updateGeometry();
    // After the layouts have taken in what was shown or hidden.
    QTimer::singleShot(0, this, [this] {
        // The callback is optional, as a form can be built without show(). With this form as the
        // timer's context, the call is dropped if the form is destroyed first.
        if (onResized_)
            onResized_();
    });
}

// Uses the inner form's hint because a QScrollArea caps its own and would not grow with the
// content.
QSize PestReportSheet::sizeHint() const { return form_ ? form_->sizeHint() + QSize(0, 8) : QWidget::sizeHint(); }

// Clears the previous outcome and raises identifying_ before the task is spawned, so a second
// press finds the flag set and starts no second upload.
void PestReportSheet::pickImageAndIdentify()
{
    if (identifying_)
        return;
    notice_.reset();
    result_.reset();
    identifying_ = true;
    refresh();
    scope_.spawn([this]() -> Task<void> { co_await identify(); }, "pest identify");
}

// Does the whole identification in one try block, so a failing step becomes a notice. The ways out
// lower identifying_ and refresh, except for cancellation, which is passed on.
Task<void> PestReportSheet::identify()
{
    try {
        // Holding the shared pointer keeps this picker alive across the wait even if another one
        // is installed meanwhile.
        std::shared_ptr<PhotoLibraryPicker> picker = photoLibraryPicker();
        const QStringList picked = co_await picker->pickImages(this);
        // An empty list means no picture was chosen, which is not an error and gets no notice.
        if (picked.isEmpty()) {
            identifying_ = false;
            refresh();
            co_return;
        }
        // Only the first picture is used, even if several were picked.
        Task<QByteArray> encoding = uploadJpeg(picked.first());
        photo_ = co_await std::move(encoding);
        // Decoded once, on a worker; a refresh shows what was decoded.
        Task<QImage> decoding = decodeRasterBytesOffThread(*photo_, ImageBudget{QSize(256, 256)});
        const QImage image = co_await std::move(decoding);
        // The picture is scaled to cover the square and cut from its top left corner: a 2:1
        // picture becomes 128 by 64 and keeps its left half.
        thumbnail_->setPixmap(QPixmap::fromImage(image.scaled(64, 64, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation).copy(0, 0, 64, 64)));
        refresh();
        BackendClient* client = container_.read(supabaseClientProvider);
        const std::optional<QString> user = backendUserId(client);
        // Thrown inside the try block, so it reaches the user as a notice.
        if (!user)
            throw Error(ErrorKind::generic, I(QStringLiteral("Not signed in")));
        StorageService storage(client);
        // photo_ cannot change during this wait, because identifying_ keeps a second run from
        // starting.
        const UploadedPhoto uploaded = co_await storage.uploadBytes(*photo_, *user);
        std::shared_ptr<PestVisionService> vision = container_.read(pestVisionServiceProvider);
        // The service gets the uploaded picture's address rather than its bytes, the cultivar as a
        // hint, and the scope's signal for cancellation.
        const std::optional<PestIdentificationResult> result = co_await vision->identifyFromImage(uploaded.publicUrl, tree_.cultivarName, scope_.signal());
        if (!result)
            throw Error(ErrorKind::generic, I(QStringLiteral("The AI could not identify it clearly; please choose by hand")));
        std::shared_ptr<PestRepository> pests = container_.read(pestRepositoryProvider);
        // The list may hold more than the pest asked for, such as aphid-lion beside aphid, so the
        // loop accepts an equal canonical name and not simply the first row.
        const QList<PestEntity> matches = co_await pests->listPests(result->canonicalName);
        std::optional<PestEntity> match;
        for (const PestEntity& p : matches)
            if (p.canonicalName == result->canonicalName) {
                match = p;
                break;
            }
        result_ = result;
        identifying_ = false;
        // Without a match the chosen pest, severity and parts stay as they were.
        if (!match) {
            notice_ = I(QStringLiteral("\"{name}\" is not in the dictionary; please choose by hand"), {{QStringLiteral("name"), result->canonicalName}});
        } else {
            pest_ = match;
            // The model's suggestion wins, then the dictionary's default, then the current value.
            // A suggestion of 7 gives 5; with no suggestion, a default of 2 gives 2.
            if (result->suggestedSeverity)
                severity_ = clampLevel(*result->suggestedSeverity);
            else if (match->severityDefault)
                severity_ = clampLevel(*match->severityDefault);
            // The two lists are not merged: if the model says leaf and the dictionary says fruit,
            // only leaf is ticked.
            parts_ = result->affectedParts.isEmpty() ? match->affectedParts : result->affectedParts;
            parts_.removeDuplicates();
        }
        refresh();
    } catch (const CancelledError&) {
        // Passed on so that a cancelled run is not shown as a failed identification.
        throw;
    } catch (...) {
        // current_exception() has to be read here, while the exception is still being handled.
        notice_ = I(QStringLiteral("Identification failed: {error}"), {{QStringLiteral("error"), shownFailureText(std::current_exception())}});
        identifying_ = false;
        refresh();
    }
}

void PestReportSheet::save()
{
    if (!pest_ || saving_)
        return;
    // Raised before the spawn, so a second press cannot create a second report.
    saving_ = true;
    saveError_.reset();
    refresh();
    scope_.spawn([this]() -> Task<void> { co_await runSave(); }, "pest report save");
}

// The report is filled in completely before the first wait, so later changes to the form do not
// reach it. pest_ is read unchecked because save() has tested it.
Task<void> PestReportSheet::runSave()
{
    PestReportEntity report;
    report.treeId = tree_.id;
    report.pestId = pest_->id;
    // A report carries a day and no time: one made at 17:40 is stored as that day's local
    // midnight.
    report.reportedAt = QDateTime(QDate::currentDate(), QTime(0, 0), Qt::LocalTime);
    report.severity = severity_;
    report.affectedParts = parts_;
    const QString note = notes_->text().trimmed();
    // A note of blanks alone is trimmed to nothing and left unset.
    if (!note.isEmpty())
        report.notes = note;
    // One reading of the clock serves both fields, so they start out equal.
    report.createdAt = report.updatedAt = QDateTime::currentDateTimeUtc();
    try {
        std::shared_ptr<PestRepository> pests = container_.read(pestRepositoryProvider);
        (void)co_await pests->createReport(std::move(report));
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        // The form keeps its contents, and lowering saving_ enables Save again for another try.
        saveError_ = shownFailureText(std::current_exception());
        saving_ = false;
        refresh();
        co_return;
    }
    // Kept last because closing the sheet may destroy this form. saving_ stays raised, so the
    // buttons remain disabled while the sheet goes away.
    onClose_(true);
}

} // namespace tallisk
