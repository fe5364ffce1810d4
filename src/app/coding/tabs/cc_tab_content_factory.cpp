/*
 * Picks the widget that shows a viewer tab by the tab's kind and decides what a click on a link in
 * it does. Markdown links are followed through the container, with a toast when that fails, while
 * a click in a Word document is answered by a toast alone. Later changes to a tab reach its
 * existing widget through the update function, which acts on image viewers only.
 */
#include "app/coding/tabs/cc_tab_content_factory.h"

#include "app/coding/viewers/cc_tab_content_audio.h"
#include "app/coding/viewers/cc_tab_content_docx.h"
#include "app/coding/viewers/cc_tab_content_image.h"
#include "app/coding/viewers/cc_tab_content_markdown.h"
#include "app/coding/viewers/cc_tab_content_pdf.h"
#include "app/coding/viewers/cc_viewer_common.h"
#include "app/components/app_toast.h"
#include "utils/i18n/i18n.h"

namespace tallisk {

namespace {

// A link that cannot be followed says why, in a toast over the preview.
template <class Preview>
Preview* followingLinks(Preview* preview, StateContainer& container, const QString& path)
{
    // The preview is sender and context at once, so the connection ends with it. The path is
    // copied into the lambda, but the container is held by reference and must outlive the preview.
    QObject::connect(preview, &Preview::linkActivated, preview, [preview, &container, path](const QUrl& url) {
        if (const std::optional<QString> why = ccFollowPreviewLink(container, path, url))
            AppToast::show(preview, *why);
    });
    return preview;
}

} // namespace

QWidget* createCcViewerTabContent(StateContainer& container, const TabItem& tab, QWidget* parent)
{
    switch (tab.kind) {
    case TabKind::image: return new CcTabContentImage(container, tab, parent);
    case TabKind::markdown: return followingLinks(new CcTabContentMarkdown(tab, parent), container, tab.filePath);
    case TabKind::pdf: return new CcTabContentPdf(tab, parent);
    case TabKind::docx: {
        // The preview shows a Word document's links without their targets.
        auto* docx = new CcTabContentDocx(tab, parent);
        QObject::connect(docx, &CcTabContentDocx::linkActivated, docx, [docx](const QUrl&) {
            AppToast::show(docx, I(QStringLiteral("Links in Word documents are shown but not followed in the preview.")));
        });
        return docx;
    }
    case TabKind::audio: return new CcTabContentAudio(tab, parent);
    default: return nullptr;
    }
}

void updateCcViewerTabContent(QWidget* content, const TabItem& tab)
{
    // qobject_cast gives null for another viewer class and for a null content, so both pass
    // through untouched.
    if (auto* image = qobject_cast<CcTabContentImage*>(content))
        image->setTab(tab);
}

} // namespace tallisk
