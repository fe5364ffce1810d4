#pragma once

#include "app/coding/tabs/cc_editor_group_model.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <atomic>
#include <memory>
#include <optional>

class QTextBrowser;
class QUrl;
class QTextDocument;
class QVBoxLayout;

namespace tallisk {

// The document a preview shows for the Markdown text of the file at documentPath, its own
// images read and decoded within their budget and nested tables past the layout budget flat.
// Long tables end in longTableNote and their other rows as text. Built on a worker; the caller
// owns it. Throws CancelledError at its next step once *cancelled is set.
QTextDocument* markdownPreviewDocument(const QString& text, const QString& documentPath, const QString& longTableNote,
                                       const std::atomic<bool>* cancelled = nullptr);
// The text with each piece of HTML the Markdown reader finds (an HTML block, the HTML of a
// paragraph) replaced by its text when it nests past the budget, as HTML5 or Qt's own parser
// nests it, or when its tags do not close as Qt's importer counts them: what the preview gives
// Qt's HTML importer.
QString withDeepHtmlBounded(const QString& text);
// The text with each piece of HTML whose tables take the document past cellsLeft cells (a
// grid of rows by the widest row) cut where they do, and note after it; cellsLeft keeps what
// is left.
QString withLongHtmlTablesCut(const QString& text, const QString& note, qsizetype& cellsLeft);

// A read-only, selectable preview of a Markdown file, read once when the view is made. The
// file is read, checked as UTF-8 and laid out into a document on a worker.
class CcTabContentMarkdown : public QWidget {
    Q_OBJECT
public:
    explicit CcTabContentMarkdown(TabItem tab, QWidget* parent = nullptr);
    ~CcTabContentMarkdown() override;

    std::optional<QString> errorText() const { return m_error; }
    bool isLoaded() const { return m_loaded; }
    QTextBrowser* browser() const { return m_browser; }

Q_SIGNALS:
    void loadFinished();
    // A link in the document was clicked (an anchor inside it is followed in place).
    void linkActivated(const QUrl& url);

private:
    struct Outcome;
    void apply(Outcome outcome);

    TabItem m_tab;
    QVBoxLayout* m_layout = nullptr;
    QPointer<QWidget> m_body;
    QTextBrowser* m_browser = nullptr;
    std::optional<QString> m_error;
    bool m_loaded = false;
    std::shared_ptr<std::atomic<bool>> m_cancelled = std::make_shared<std::atomic<bool>>(false);
};

} // namespace tallisk
