#pragma once

#include <QtCore/QHashFunctions>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

enum class TabKind { file, image, markdown, html, audio, pdf, docx, web, findResults };

// One tab of the editor group. Each kind uses its own fields and leaves the others empty, so
// equality over all fields is equality over the kind's fields.
struct TabItem {
    TabKind kind = TabKind::file;
    QString id;
    QString sessionKey;
    // The file kinds (all but web and find results).
    QString filePath;
    QString fileName;
    bool isDirty = false; // file only
    // Web tabs; find results use title too.
    QString url;
    QString title;
    bool agentShared = false;

    bool operator==(const TabItem&) const = default;

    static TabItem file(QString id, QString filePath, QString fileName, QString sessionKey, bool isDirty = false);
    // Image, Markdown, HTML, audio, PDF and DOCX tabs.
    static TabItem viewer(TabKind kind, QString id, QString filePath, QString fileName, QString sessionKey);
    static TabItem web(QString id, QString url, QString title, QString sessionKey, bool agentShared = false);
    static TabItem findResults();

    bool isFileKind() const;
    // The identity its content view is kept under.
    QString widgetKey() const;
    // The file path, the URL of a web tab, nothing for find results.
    QString locationPath() const;
    // "TabItem.file(id: …, …)".
    QString debugText() const;
};

size_t qHash(const TabItem& tab, size_t seed = 0) noexcept;

// "sk", a process-wide sequence number, "_" and the time in microseconds.
QString newTabSessionKey();

// The editor group as one immutable value; every new state is a change.
struct OpenTabsState {
    QList<TabItem> tabs;
    int activeIndex = 0; // -1 after the last tab was closed
    std::optional<QString> previewTabId;

    std::optional<TabItem> activeTab() const;
    bool isPreview(const TabItem& tab) const { return previewTabId && *previewTabId == tab.id; }
    bool isPinned(const TabItem& tab) const { return !isPreview(tab); }
    int indexOfId(const QString& id) const;
};

} // namespace tallisk
