/*
 * Picks the viewer widget for a tab by its kind and passes later tab changes on to a viewer that
 * takes them.
 */
#include "app/coding/cc_tab_content_factory.h"

#include "app/coding/cc_tab_content_audio.h"
#include "app/coding/cc_tab_content_docx.h"
#include "app/coding/cc_tab_content_image.h"
#include "app/coding/cc_tab_content_markdown.h"
#include "app/coding/cc_tab_content_pdf.h"

namespace tallisk {

QWidget* createCcViewerTabContent(StateContainer& container, const TabItem& tab, QWidget* parent)
{
    switch (tab.kind) {
    case TabKind::image: return new CcTabContentImage(container, tab, parent);
    case TabKind::markdown: return new CcTabContentMarkdown(tab, parent);
    case TabKind::pdf: return new CcTabContentPdf(tab, parent);
    case TabKind::docx: return new CcTabContentDocx(tab, parent);
    case TabKind::audio: return new CcTabContentAudio(tab, parent);
    // Other kinds have no viewer here, so the caller has to expect null.
    default: return nullptr;
    }
}

void updateCcViewerTabContent(QWidget* content, const TabItem& tab)
{
    // The cast gives null for the other viewers, which therefore keep the tab they were created
    // with.
    if (auto* image = qobject_cast<CcTabContentImage*>(content))
        image->setTab(tab);
}

} // namespace tallisk
