#pragma once

#include "app/coding/tabs/cc_editor_group_model.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <optional>

class QTextBrowser;
class QUrl;
class QVBoxLayout;

namespace tallisk {

// A Word document as one white column of text. The file is unzipped and its main part read
// on a worker by the reader of cc_docx_reader; the text can be zoomed from 0.5 to 4 times.
class CcTabContentDocx : public QWidget {
    Q_OBJECT
public:
    static constexpr double kMinZoom = 0.5;
    static constexpr double kMaxZoom = 4.0;
    static constexpr qint64 kMaxFileBytes = 256LL * 1024 * 1024;

    explicit CcTabContentDocx(TabItem tab, QWidget* parent = nullptr);
    ~CcTabContentDocx() override;

    std::optional<QString> messageText() const { return m_message; }
    bool isLoaded() const { return m_loaded; }
    QTextBrowser* browser() const { return m_browser; }
    double zoom() const { return m_zoom; }
    void setZoom(double zoom);

Q_SIGNALS:
    void loadFinished();
    // A link in the document was clicked (an anchor inside it is followed in place).
    void linkActivated(const QUrl& url);

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Outcome;
    void load();
    void apply(int generation, Outcome outcome);
    void setBody(QWidget* body);

    TabItem m_tab;
    QVBoxLayout* m_layout = nullptr;
    QPointer<QWidget> m_body;
    QTextBrowser* m_browser = nullptr;
    std::optional<QString> m_message;
    bool m_loaded = false;
    bool m_missingShown = false;
    double m_zoom = 1.0;
    int m_generation = 0;
};

} // namespace tallisk
