/*
 * Shows an image file in a zoomable viewport with a status bar, or a spinner or error in its
 * place. load decodes on a worker, applyLoad takes over the newest result, and rebuild makes the
 * body anew from m_image, m_error and m_notFound. The file watcher triggers reloads, while the
 * zoom controller outlives them. Counters mark outdated loads and playback steps so that late
 * results are dropped. Commands and context keys are registered while this tab is both active and
 * visible.
 */
#include "app/coding/viewers/cc_tab_content_image.h"

#include "app/coding/cc_coding_providers.h"
#include "app/coding/tabs/cc_editor_reopen.h"
#include "app/coding/explorer/cc_file_watcher_provider.h"
#include "app/coding/viewers/cc_image_decode.h"
#include "app/coding/viewers/cc_image_status_bar.h"
#include "app/coding/viewers/cc_image_viewport.h"
#include "app/coding/viewers/cc_viewer_common.h"
#include "app/components/app_popup_menu.h"
#include "app/components/app_toast.h"
#include "keybindings/app_contribution_scope.h"
#include "platform/outside_text.h"
#include "utils/async/task.h"
#include "utils/i18n/i18n.h"
#include "utils/image/image_decode.h"
#include "utils/image/image_upload_compression.h"
#include "utils/files/regular_file.h"
#include "utils/state/state_container.h"
#include "utils/async/on_worker.h"
#include "utils/i18n/i18n_composed.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMimeData>
#include <QtCore/QTimer>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QVBoxLayout>

#include <cmath>

namespace tallisk {

// With no image and notFound false, the file was there but could not be read or decoded.
struct CcTabContentImage::LoadOutcome {
    std::optional<DecodedImage> image;
    bool notFound = false;
};

namespace {

// The decision rests on the file name, ignoring case, and is passed to the decoder along with the
// bytes.
bool isSvgPath(const QString& path)
{
    return path.toLower().endsWith(QLatin1String(".svg"));
}

bool fileExists(const QString& path)
{
    return QFileInfo(path).isFile();
}

QColor disabledColor(const QWidget* w)
{
    return w->palette().color(QPalette::Disabled, QPalette::WindowText);
}

// 8-unit squares, transparent between them; one tile per theme brightness for the process.
const QImage& checkerTile(bool dark)
{
    // Each tile is painted on first use and then kept. Nothing guards that step, so the function
    // belongs on the UI thread.
    static QImage tiles[2];
    QImage& tile = tiles[dark ? 1 : 0];
    if (tile.isNull()) {
        tile = QImage(16, 16, QImage::Format_ARGB32_Premultiplied);
        tile.fill(Qt::transparent);
        QPainter p(&tile);
        const QColor c = dark ? QColor(0xFF141414) : QColor(0xFFE6E6E6);
        // Two squares on the diagonal of a 16 × 16 tile are enough, as repeating the tile
        // completes the chequered pattern.
        p.fillRect(8, 0, 8, 8, c);
        p.fillRect(0, 8, 8, 8, c);
    }
    return tile;
}

QString mimeOf(ImageFormatKind kind)
{
    switch (kind) {
    case ImageFormatKind::png: return QStringLiteral("image/png");
    case ImageFormatKind::jpeg: return QStringLiteral("image/jpeg");
    case ImageFormatKind::gif: return QStringLiteral("image/gif");
    case ImageFormatKind::bmp: return QStringLiteral("image/bmp");
    case ImageFormatKind::webp: return QStringLiteral("image/webp");
    default: return {};
    }
}

} // namespace

// The menu can stay open while the tab is closed, so the viewer is held by a QPointer and tested
// again after the wait. The arguments are taken by value because the coroutine outlives the call
// that started it.
Task<void> runImageContextMenu(QPointer<CcTabContentImage> self, QList<AppPopupMenuOption> options, QPoint at)
{
    const std::optional<QVariant> chosen = co_await showAppPopupMenu(self, std::move(options), at);
    if (self && chosen && chosen->toString() == QLatin1String("copy"))
        self->copyImage();
}

CcTabContentImage::CcTabContentImage(StateContainer& container, TabItem tab, QWidget* parent)
    : QWidget(parent), m_container(container), m_tab(std::move(tab))
{
    // The controller belongs to the tab and not to the viewport, so the chosen zoom survives when
    // a reload rebuilds the widgets.
    m_controller = new CcImageViewportController(this);
    m_scope = std::make_unique<AppContributionScope>(container);
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);

    // A change recorded before this tab opened is noted as already seen, since the load below
    // reads the current file anyway. Without this the next watcher signal would cause a needless
    // reload.
    auto& watcher = container.read(fileWatcherProvider);
    if (const FileChange* c = findFileChange(watcher.value(), m_tab.filePath))
        m_lastChange = c->timestamp;
    connect(&watcher, &Notifier<FileChangeMap>::changed, this, &CcTabContentImage::onFileChanged);
    connect(&container.read(openTabsProvider), &Notifier<OpenTabsState>::changed, this, &CcTabContentImage::syncActive);
    // With neither an image nor an error set yet, this puts up the spinner that stays until the
    // first load ends.
    rebuild();
    load();
}

CcTabContentImage::~CcTabContentImage()
{
    ++m_loadGeneration;
    m_scope->dispose();
}

void CcTabContentImage::setTab(TabItem tab)
{
    // A tab update with the same path just replaces the stored data. A new path needs its own
    // starting timestamp, or the old file's time would be compared with the new file's changes.
    const bool pathChanged = tab.filePath != m_tab.filePath;
    m_tab = std::move(tab);
    if (!pathChanged)
        return;
    const FileChange* c = findFileChange(m_container.read(fileWatcherProvider).value(), m_tab.filePath);
    m_lastChange = c ? std::optional<QDateTime>(c->timestamp) : std::nullopt;
    load();
}

CcTabContentImage::Display CcTabContentImage::display() const
{
    // The image is tested first, and applyLoad clears the error fields whenever it sets one, so
    // the states do not overlap.
    if (m_image)
        return Display::shown;
    return (m_error || m_notFound) ? Display::error : Display::loading;
}

QString CcTabContentImage::errorText() const
{
    return m_notFound ? I(QStringLiteral("Image not found")) : m_error.value_or(QString());
}

bool CcTabContentImage::canCopy() const
{
    // Copying passes on encoded bytes, so it needs an image for which the decoder supplied them.
    // SVG is excluded in any case.
    return m_image && !m_image->svg && m_image->copyBytes.has_value();
}

// Starts a decode on a worker and leaves the current body in place, so that a reload does not
// flash a spinner over an image that is showing.
void CcTabContentImage::load()
{
    const int generation = ++m_loadGeneration;
    // The worker gets its own copy of the path and does not touch the widget, which may change tab
    // or be destroyed meanwhile.
    const QString path = m_tab.filePath;
    QFuture<std::shared_ptr<LoadOutcome>> work = QtConcurrent::run(blockingWorkPool(), [path] {
        auto out = std::make_shared<LoadOutcome>();
        if (!fileExists(path)) {
            out->notFound = true;
            return out;
        }
        try {
            // The largest frame the decoder reads whole, stored raw, with room for its headers.
            constexpr qint64 kMaxImageFileBytes = kImageMaxWorkingBytes + 64 * 1024 * 1024;
            // The size limit is applied by the read itself, so an oversized file fails here and
            // takes the same path as an unreadable one.
            const RegularFileRead read = readRegularFile(path, kMaxImageFileBytes);
            if (!read.ok())
                throw std::runtime_error("unreadable");
            const QByteArray& bytes = read.bytes;
            out->image = decodeImageBytes(bytes, isSvgPath(path));
            out->image->fileSize = bytes.size();
        } catch (...) {
            // Decoding may have failed after a result was set, so it is dropped. The existence
            // check is repeated because the file can vanish between the first check and the read,
            // and that should show as missing and not as a loading error.
            out->image.reset();
            out->notFound = !fileExists(path);
        }
        return out;
    });
    work.then(this, [this, generation](std::shared_ptr<LoadOutcome> outcome) { applyLoad(generation, std::move(outcome)); });
}

void CcTabContentImage::applyLoad(int generation, std::shared_ptr<LoadOutcome> outcome)
{
    // A newer load has begun, perhaps for another path, and its result is the one to show.
    if (generation != m_loadGeneration)
        return;
    ++m_loadsDone;
    // An image replaces what is showing, and so does a missing file. A decoding failure counts
    // just when there is no image yet, so a file caught half written does not blank the viewer.
    if (outcome->image || outcome->notFound || !m_image) {
        ++m_hoverGeneration;
        // The readout belongs to the old image and would be wrong for the new one.
        if (m_statusBar)
            m_statusBar->setPixel(std::nullopt);
        m_notFound = outcome->notFound;
        m_error = (!outcome->image && !outcome->notFound)
            ? std::optional<QString>(I(QStringLiteral("An error occurred while loading the image.")))
            : std::nullopt;
        // The old image lives on in the widgets being replaced, which go after this event.
        m_image = outcome->image ? std::make_shared<const DecodedImage>(std::move(*outcome->image)) : nullptr;
        rebuild();
        // rebuild updates the commands just when the active state changes. The keys also depend on
        // the image, so they are refreshed separately.
        syncContextKeys();
    }
    // A failed reload while an image shows keeps it and shows nothing.
    Q_EMIT loadFinished();
}

// Takes the old body's state apart before building the new one. The plain pointers are cleared
// first because the widgets they point to are about to be replaced, and events arriving meanwhile
// test them for null.
void CcTabContentImage::rebuild()
{
    // The timer is a child of the tab and not of the viewport, so it would outlive the old body if
    // it were not removed here.
    if (m_frameTimer) {
        m_frameTimer->stop();
        m_frameTimer->deleteLater();
    }
    m_frameTimer = nullptr;
    m_frame.reset();
    // This has to run while m_playButton still points to the old button, whose text it updates. It
    // also makes a frame still being decoded stale.
    stopPlaying();
    m_stream.reset();
    m_streamed.reset();
    m_playButton = nullptr;
    m_viewport = nullptr;
    m_statusBar = nullptr;
    QWidget* body = nullptr;
    if (m_image) {
        body = buildViewer();
    } else if (m_error || m_notFound) {
        body = buildError();
    } else {
        body = ccViewerSpinner(this);
    }
    ccReplaceBody(m_layout, m_body, body);
    syncActive();
}

// A missing file is shown with its path. A file that exists but cannot be decoded gets a link to
// open it as text instead.
QWidget* CcTabContentImage::buildError()
{
    auto* box = new QWidget(this);
    auto* outer = new QVBoxLayout(box);
    outer->addStretch(1);
    auto* icon = plainLabel(box);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(48, 48, QIcon::Disabled));
    icon->setAlignment(Qt::AlignCenter);
    outer->addWidget(icon);
    outer->addSpacing(8);
    outer->addWidget(ccViewerMessage(errorText(), box));
    if (m_notFound) {
        outer->addSpacing(4);
        QLabel* path = ccViewerMessage(m_tab.filePath, box);
        QFont small = path->font();
        small.setPixelSize(12);
        path->setFont(small);
        outer->addWidget(path);
    } else {
        outer->addSpacing(8);
        auto* link = new QLabel(box);
        link->setTextFormat(Qt::RichText); // a link composed here around escaped text
        const QString colour = palette().color(QPalette::Highlight).name();
        link->setText(IComposed([colour]() -> QString {
            return QStringLiteral("<a href=\"reopen\" style=\"color:%1; text-decoration: underline;\">%2</a>")
                .arg(colour, I(QStringLiteral("Open file using the text editor?")).toHtmlEscaped());
        }));
        link->setAlignment(Qt::AlignCenter);
        link->setCursor(Qt::PointingHandCursor);
        link->setObjectName(QStringLiteral("reopenLink"));
        connect(link, &QLabel::linkActivated, this,
                [this] { reopenActiveEditorWith(this, m_container, m_tab, QStringLiteral("workbench.editor.text")); });
        outer->addWidget(link);
    }
    outer->addStretch(1);
    return box;
}

// The painters and the frame timer hold their own reference to the image. An old viewport waiting
// to be deleted can therefore still paint after m_image has changed.
QWidget* CcTabContentImage::buildViewer()
{
    std::shared_ptr<const DecodedImage> image = m_image;
    auto* box = new QWidget(this);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* viewport = new CcImageViewport(m_controller, image->displaySize, image->intrinsicSize.has_value(), box);
    viewport->setObjectName(QStringLiteral("imageViewport"));
    m_viewport = viewport;

    // The frame index and the streamed picture are shared between the painter, which reads them,
    // and the timer or playNextFrame, which write them. New ones are made for each viewer, so
    // writes for an old one do not reach the new one.
    auto frame = std::make_shared<int>(0);
    m_frame = frame;
    auto streamed = std::make_shared<QImage>();
    m_streamed = streamed;
    if (image->animated && image->frames.size() > 1) {
        m_frameTimer = new QTimer(this);
        // Frames can have different delays, so the timer is restarted for each: with delays of 100
        // and 500, the first frame stays for 100 ms and the second for 500 ms.
        m_frameTimer->setSingleShot(true);
        m_frameTimer->setInterval(image->frameDelaysMs.value(0));
        QTimer* timer = m_frameTimer;
        // The viewport is the context object, so the connection ends with it and the plain pointer
        // in the lambda is not used afterwards.
        connect(timer, &QTimer::timeout, viewport, [image, frame, timer, viewport] {
            *frame = (*frame + 1) % int(image->frames.size());
            timer->start(image->frameDelaysMs.value(*frame));
            viewport->update();
        });
        timer->start();
    }
    CcImageViewportController* controller = m_controller;
    // Read once per build: the brightness, like the border colour below, stays as it is until the
    // next rebuild.
    const bool dark = palette().color(QPalette::Window).lightness() < 128;
    viewport->setBackgroundPainter([image, dark](QPainter& p, const ImageTransform& t, QSizeF area) {
        const QSizeF c = image->displaySize;
        // At high zoom the image can be far larger than the area, so the fill is cut down to the
        // part that shows.
        const QRectF onScreen = QRectF(t.tx, t.ty, c.width() * t.scale, c.height() * t.scale) & QRectF(QPointF(0, 0), area);
        if (onScreen.isEmpty())
            return;
        QBrush brush(checkerTile(dark));
        // The squares stay anchored to the image and are 8 image units wide at every zoom.
        brush.setTransform(QTransform::fromTranslate(t.tx, t.ty).scale(t.scale, t.scale));
        p.save();
        p.setRenderHint(QPainter::SmoothPixmapTransform, t.scale < 1);
        p.fillRect(onScreen, brush);
        p.restore();
    });
    const QColor border = palette().color(QPalette::Mid);
    viewport->setContentPainter([image, controller, frame, streamed, border](QPainter& p, const ImageTransform& t, QSizeF) {
        const QSizeF c = image->displaySize;
        p.save();
        p.translate(t.tx, t.ty);
        p.scale(t.scale, t.scale);
        // The chosen zoom decides, not the drawn scale: a whole image is smoothed even when
        // fitting enlarges it past 300%.
        const ImageScale s = controller ? controller->scale() : ImageScale::fit();
        // At 300% and more each pixel shows as a square.
        p.setRenderHint(QPainter::SmoothPixmapTransform, s.isFit || s.value < 3.0);
        // The picture is replayed as drawing commands under the current scale, so an SVG is not
        // drawn from an enlarged bitmap.
        if (image->svg) {
            p.drawPicture(0, 0, image->picture);
        } else if (image->animated) {
            // Until playback on request has delivered its first picture, the frame kept from
            // decoding is shown.
            p.drawImage(QRectF(QPointF(0, 0), c), streamed->isNull() ? image->frames.value(*frame) : *streamed);
        } else {
            p.drawImage(QRectF(QPointF(0, 0), c), image->image);
        }
        p.restore();
        // One screen pixel at every zoom.
        p.setPen(QPen(border, 1));
        p.setBrush(Qt::NoBrush);
        // The line is centred on the rectangle, so moving it out by half a pixel puts it just
        // outside the image. With tx = 10 and a drawn width of 500 it runs from 9.5 to 510.5 and
        // covers 9 to 10 and 510 to 511. It is drawn after restore so that the zoom does not widen
        // it.
        p.drawRect(QRectF(t.tx - 0.5, t.ty - 0.5, c.width() * t.scale + 1, c.height() * t.scale + 1));
    });
    viewport->setHoverCallback([this](std::optional<QPoint> at) { onHover(at); });
    // Right clicks on the viewport are caught in eventFilter to open the menu.
    viewport->installEventFilter(this);
    column->addWidget(viewport, 1);

    if (image->playsOnRequest) {
        m_playButton = new QPushButton(box);
        m_playButton->setObjectName(QStringLiteral("playAnimation"));
        m_playButton->setFlat(true);
        m_playButton->setCursor(Qt::PointingHandCursor);
        m_playButton->setToolTip(plainToolTip(I(QStringLiteral("Too large to keep every frame: each is decoded as it plays"))));
        // One button both starts and pauses, and m_playing decides which. syncPlayButton keeps its
        // text in step.
        connect(m_playButton, &QPushButton::clicked, this, [this] { m_playing ? stopPlaying() : startPlaying(); });
        column->addWidget(m_playButton, 0, Qt::AlignLeft);
        syncPlayButton();
    }

    std::optional<QString> dims;
    // Without an intrinsic size the status bar is given no dimensions.
    if (image->intrinsicSize)
        dims = QStringLiteral("%1x%2").arg(qRound64(image->intrinsicSize->width())).arg(qRound64(image->intrinsicSize->height()));
    m_statusBar = new CcImageStatusBar(m_controller, dims, image->fileSize, box);
    column->addWidget(m_statusBar);
    return box;
}

void CcTabContentImage::onHover(std::optional<QPoint> at)
{
    ++m_hoverGeneration;
    if (!m_statusBar)
        return;
    // SVG and animated images have no single bitmap to read, so their readout stays empty.
    if (!at || !m_image || m_image->svg || m_image->animated) {
        m_statusBar->setPixel(std::nullopt);
        return;
    }
    const DecodedImage& img = *m_image;
    const int w = int(std::lround(img.displaySize.width()));
    const int h = int(std::lround(img.displaySize.height()));
    const int x = at->x(), y = at->y();
    // The test against w and h also rules out a zero size, which the divisions below depend on.
    if (x < 0 || y < 0 || x >= w || y >= h) {
        m_statusBar->setPixel(std::nullopt);
        return;
    }
    // The pixel comes from the bitmap already in memory, the one drawn there when the file was
    // decoded smaller than its size: nothing is decoded a second time for the readout.
    std::optional<QRgb> rgba;
    // Scales the position to the bitmap in memory: at a display width of 8000 and a bitmap width
    // of 4000, x = 7999 reads column 3999. The product is formed in 64 bits, as it can exceed int
    // for large images.
    const int ix = int(qint64(x) * img.image.width() / w);
    const int iy = int(qint64(y) * img.image.height() / h);
    if (ix < img.image.width() && iy < img.image.height())
        rgba = img.image.pixelColor(ix, iy).rgba();
    if (!rgba) {
        m_statusBar->setPixel(std::nullopt);
        return;
    }
    // The position reported is the one in the full-size image, even when the colour was read from
    // a smaller bitmap.
    m_statusBar->setPixel(ImagePixel{x, y, qRed(*rgba), qGreen(*rgba), qBlue(*rgba), qAlpha(*rgba)});
}

void CcTabContentImage::startPlaying()
{
    if (!m_image || !m_image->playsOnRequest || m_playing)
        return;
    // Pausing keeps the stream, so playing again asks the same one for its next frame. rebuild
    // drops it, because a new image needs a new stream.
    if (!m_stream)
        m_stream = std::make_shared<AnimationFrameStream>(m_image->streamBytes, ImageBudget{}, RasterFormats::content);
    m_playing = true;
    syncPlayButton();
    // The new number marks this run of playback, so that steps left over from an earlier run do
    // not carry on beside it.
    playNextFrame(++m_playGeneration);
}

void CcTabContentImage::stopPlaying()
{
    // Raising the number is what ends playback: a frame still being decoded and a delay still
    // running both find it changed and do nothing.
    ++m_playGeneration;
    m_playing = false;
    syncPlayButton();
}

void CcTabContentImage::syncPlayButton()
{
    if (m_playButton)
        m_playButton->setText(m_playing ? I(QStringLiteral("Pause animation")) : I(QStringLiteral("Play animation")));
}

// One frame is decoded at a time on a worker; the next is asked for once this one has shown
// for its delay, so a slow decode slows the animation rather than queueing frames.
void CcTabContentImage::playNextFrame(int generation)
{
    // The worker holds its own reference, so the stream stays alive if rebuild drops it or the tab
    // closes during a decode.
    std::shared_ptr<AnimationFrameStream> stream = m_stream;
    if (!stream)
        return;
    QFuture<std::optional<AnimationFrameStream::Frame>> work
        = QtConcurrent::run(blockingWorkPool(), [stream] { return stream->next(); });
    work.then(this, [this, generation](std::optional<AnimationFrameStream::Frame> next) {
        // Playback was paused or the body rebuilt while this frame was being decoded, so the frame
        // is dropped.
        if (generation != m_playGeneration || !m_streamed)
            return;
        // No further frame could be had, so playback stops and the last picture stays on screen.
        if (!next) {
            stopPlaying();
            return;
        }
        *m_streamed = std::move(next->image);
        if (m_frame)
            *m_frame = next->index;
        if (m_viewport)
            m_viewport->update();
        // The delay starts once the frame has been handed to the viewport, so decoding time is
        // added to it. The number is checked again because a pause can fall within the wait.
        QTimer::singleShot(next->delayMs, this, [this, generation] {
            if (generation == m_playGeneration)
                playNextFrame(generation);
        });
    });
}

void CcTabContentImage::onFileChanged()
{
    const FileChange* c = findFileChange(m_container.read(fileWatcherProvider).value(), m_tab.filePath);
    // The watcher signals changes to other files as well, and can signal again while this file's
    // entry is the same. The timestamp tells a new change from one already handled.
    if (!c || (m_lastChange && *m_lastChange == c->timestamp))
        return;
    m_lastChange = c->timestamp;
    // A file reported as deleted may exist again, for instance when it was saved by deleting and
    // writing anew. It is then reloaded and the tab stays open.
    if (c->type == FileChangeType::deleted && !fileExists(m_tab.filePath)) {
        // Only this viewer's tab: a text tab of the same file may hold unsaved text.
        m_container.read(openTabsProvider).closeTabById(m_tab.id);
        return;
    }
    load();
}

void CcTabContentImage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    syncActive();
}

void CcTabContentImage::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // Playback does not resume when the tab is shown again: the user has to press the button.
    if (m_playing)
        stopPlaying(); // frames decoded for nobody to see
    syncActive();
}

// Runs on tab changes, showing, hiding and rebuilding, since the result depends on both the active
// tab and visibility. setActive is called just when the answer changes, so the handlers are not
// registered twice.
void CcTabContentImage::syncActive()
{
    const std::optional<TabItem> active = m_container.read(openTabsProvider).value().activeTab();
    const bool on = active && active->id == m_tab.id && isVisible();
    if (on != m_active)
        setActive(on);
}

void CcTabContentImage::setActive(bool active)
{
    m_active = active;
    // Once inactive, the scope is emptied so that these command ids no longer lead to this viewer.
    if (!active) {
        m_scope->clear();
        return;
    }
    QPointer<CcTabContentImage> self(this);
    // Wraps a step as a command handler that ignores its argument and does nothing once the viewer
    // is gone. The step is a plain function pointer, so the lambdas below cannot capture and are
    // given the viewer instead.
    auto run = [self](void (*step)(CcTabContentImage&)) {
        return [self, step](std::optional<Json>) -> Task<void> {
            if (self)
                step(*self);
            co_return;
        };
    };
    m_scope->handle(QStringLiteral("imagePreview.zoomIn"), run([](CcTabContentImage& v) { v.m_controller->zoomIn(); }));
    m_scope->handle(QStringLiteral("imagePreview.zoomOut"), run([](CcTabContentImage& v) { v.m_controller->zoomOut(); }));
    m_scope->handle(QStringLiteral("imagePreview.actualSize"),
                    run([](CcTabContentImage& v) { v.m_controller->setScale(ImageScale::factor(1.0)); }));
    m_scope->handle(QStringLiteral("imagePreview.fitToWindow"),
                    run([](CcTabContentImage& v) { v.m_controller->setScale(ImageScale::fit()); }));
    m_scope->handle(QStringLiteral("imagePreview.copyImage"), run([](CcTabContentImage& v) { v.copyImage(); }));
    // The general copy command and the viewer's own one both lead to copyImage.
    m_scope->handle(QStringLiteral("app.edit.copy.activeEditor"), run([](CcTabContentImage& v) { v.copyImage(); }));
    // Keys are not set while the viewer is inactive, so they have to be filled in now.
    syncContextKeys();
}

void CcTabContentImage::syncContextKeys()
{
    if (!m_active)
        return;
    // The keys tell whether an image is showing and whether it can be copied, so this must run
    // again after each change of m_image.
    m_scope->setKey(AppRawContextKey{QStringLiteral("imageEditorActive"), false}, Json(m_image != nullptr));
    m_scope->setKey(AppRawContextKey{QStringLiteral("imageCanCopy"), false}, Json(canCopy()));
}

void CcTabContentImage::copyImage()
{
    if (!m_image)
        return;
    // The menu disables its entry in this case, but the commands come here directly, so the check
    // is repeated and the user is told why nothing was copied.
    if (!canCopy()) {
        AppToast::warning(this, I(QStringLiteral("This image format cannot be copied")));
        return;
    }
    const QByteArray& bytes = *m_image->copyBytes;
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) {
        AppToast::error(this, I(QStringLiteral("Copy failed: {error}"), {{QStringLiteral("error"), QStringLiteral("no clipboard")}}));
        return;
    }
    auto* mime = new QMimeData;
    // The encoded bytes go out as they are, and their type is taken from their content and not
    // from the file name, which may have the wrong extension.
    mime->setData(mimeOf(sniffImageFormat(bytes)), bytes);
    // The clipboard takes ownership of the data object.
    clipboard->setMimeData(mime);
}

void CcTabContentImage::showContextMenu(QPoint globalPos)
{
    // Before an image is there, a right click opens no menu.
    if (!m_image)
        return;
    AppPopupMenuOption copy;
    copy.value = QStringLiteral("copy");
    copy.label = I(QStringLiteral("Copy"));
    copy.enabled = canCopy();
    // The menu runs on its own after this returns, with a guarded pointer to the viewer.
    spawnDetached(runImageContextMenu(this, QList<AppPopupMenuOption>{copy}, globalPos), "image context menu");
}

bool CcTabContentImage::eventFilter(QObject* watched, QEvent* event)
{
    // A right press opens the menu and is consumed, so the viewport does not handle it as well.
    // Other events pass through untouched.
    if (watched == m_viewport && event->type() == QEvent::MouseButtonPress) {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() == Qt::RightButton) {
            showContextMenu(e->globalPosition().toPoint());
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

CcImageViewport* CcTabContentImage::viewport() const
{
    return m_viewport;
}

CcImageStatusBar* CcTabContentImage::statusBar() const
{
    return m_statusBar;
}

} // namespace tallisk
