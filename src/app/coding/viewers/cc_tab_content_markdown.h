#pragma once

#include "app/coding/tabs/cc_editor_group_model.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <optional>

class QTextBrowser;
class QUrl;
class QTextDocument;
class QVBoxLayout;

namespace tallisk {

// The document a preview shows for the Markdown text of the file at documentPath, its own
// images read and decoded within their budget and nested tables past the layout budget flat.
// Built on a worker; the caller owns it.
QTextDocument* markdownPreviewDocument(const QString& text, const QString& documentPath);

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
};

} // namespace tallisk
