#pragma once

#include "app/coding/tabs/cc_editor_group_model.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QPdfDocument;
class QToolButton;
class QTimer;
class QPdfView;
class QVBoxLayout;

namespace tallisk {

// A PDF file in the PDF view, pages one under the other, zoomable. The document is opened and
// parsed on a thread of its own; a missing file shows "File not found", a damaged one its
// error, one whose page tree holds itself or multiplies into too many pages says so, and one
// that is still not open after the time limit says so too. The page tree is looked at by a
// walk of our own that a cancel (the view going, quitting) ends, and a tree that walk cannot
// read is refused unless the file is encrypted. The PDF library cannot be stopped once it runs:
// quitting stops the walks and waits for the library's loads up to the time limit.
class CcTabContentPdf : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDefaultLoadLimitMs = 20000;
    // For every viewer made afterwards.
    static void setLoadLimitMs(int ms);
    // Loads whose thread has not ended yet.
    static int runningLoads();
    // Cancels every load and waits up to wait for their threads to end (quitting does this);
    // false when one still runs.
    static bool stopLoads(std::chrono::milliseconds wait);

    explicit CcTabContentPdf(TabItem tab, QWidget* parent = nullptr);
    ~CcTabContentPdf() override;

    std::optional<QString> errorText() const { return m_error; }
    bool isLoaded() const { return m_loaded; }
    QPdfView* view() const { return m_view; }
    QPdfDocument* document() const { return m_document; }

    // The toolbar over the pages: the page shown (0-based) of how many, and the zoom in percent.
    int currentPage() const;
    int zoomPercent() const;
    void goToPage(int page);
    void zoomIn() { zoomBy(kZoomStep); }
    void zoomOut() { zoomBy(1.0 / kZoomStep); }
    void fitToWidth();
    static constexpr double kZoomStep = 1.25;
    static constexpr double kMinZoom = 0.25;
    static constexpr double kMaxZoom = 5.0;

Q_SIGNALS:
    void loadFinished();

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct Outcome;
    void load();
    void apply(int generation, std::shared_ptr<Outcome> outcome);
    void setBody(QWidget* body);
    QWidget* makeViewer();
    void zoomBy(double factor);
    // The factor that fits the first page's width into the view, as the view computes it.
    double fitWidthFactor() const;
    void syncToolbar();

    TabItem m_tab;
    QVBoxLayout* m_layout = nullptr;
    QPointer<QWidget> m_body;
    QPdfView* m_view = nullptr;
    QPdfDocument* m_document = nullptr;
    std::optional<QString> m_error;
    bool m_loaded = false;
    bool m_missingShown = false;
    int m_generation = 0;
    QTimer* m_deadline = nullptr;
    // Set when the view goes, loads again or the application quits.
    std::shared_ptr<std::atomic<bool>> m_cancel = std::make_shared<std::atomic<bool>>(false);
    QPointer<QWidget> m_toolbar;
    QPointer<QLineEdit> m_pageField;
    QPointer<QLabel> m_pageCount;
    QPointer<QLabel> m_zoomLabel;
    QPointer<QToolButton> m_prev;
    QPointer<QToolButton> m_next;
};

} // namespace tallisk
