/*
 * Turns the text of keybindings.json into rules and error messages, keeps the latest result, and
 * refreshes it when the file changes on disk. The watcher waits for a burst of events to end and
 * calls the store's reload, which reads the text, has comments and trailing commas stripped,
 * parses it and swaps in the new state. onChanged then tells the listener. A bad entry costs only
 * itself and leaves a message, while a file that can't be read or parsed leaves no bindings at
 * all.
 */
#include "keybindings/user_keybindings.h"

#include "tools/file_tools_sandbox.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace tallisk {

// A removal rule is the command id with a leading dash, such as -app.quit. One match whose
// condition holds is enough, wherever it stands in the list; a rule without a condition holds in
// any context.
bool AppUserKeybindingsState::isRemoved(const QString& id, const AppContextKeys& keys) const
{
    for (const auto& r : bindings)
        if (r.command == QLatin1Char('-') + id && (!r.when || r.when->evaluate(keys)))
            return true;
    return false;
}

std::optional<AppShortcut> AppUserKeybindingsState::displayShortcutFor(const QString& id, const AppContextKeys& keys) const
{
    // Walks from the end because a later rule beats an earlier one. Rules without a shortcut are
    // passed over, so the label comes from the last rule that has a key and whose condition holds.
    for (auto it = bindings.crbegin(); it != bindings.crend(); ++it)
        if (it->command == id && it->shortcut && (!it->when || it->when->evaluate(keys)))
            return it->shortcut;
    return std::nullopt;
}

std::optional<QString> appUserKeybindingsPath()
{
    if (!FileToolsSandbox::isWarmed())
        return std::nullopt;
    return QDir(FileToolsSandbox::appDataRootPathSync()).filePath(QStringLiteral("keybindings.json"));
}

QString stripJsonComments(const QString& text)
{
    enum class Mode { normal, literal, line, block } mode = Mode::normal;
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        const QChar next = i + 1 < n ? text[i + 1] : QChar();
        switch (mode) {
        case Mode::normal:
            if (c == u'"') {
                out += c;
                mode = Mode::literal;
            } else if (c == u'/' && next == u'/') {
                ++i;
                mode = Mode::line;
            } else if (c == u'/' && next == u'*') {
                ++i;
                mode = Mode::block;
            } else {
                if (c == u']' || c == u'}') {
                    qsizetype j = out.size() - 1;
                    while (j >= 0 && (out[j] == u' ' || out[j] == u'\t' || out[j] == u'\n' || out[j] == u'\r'))
                        --j;
                    // A comma inside a text can't be hit here, since the closing quote stops the
                    // search first. Just one comma goes: "[1,,]" becomes "[1,]", which the parser
                    // still rejects.
                    if (j >= 0 && out[j] == u',')
                        out.truncate(j);
                }
                out += c;
            }
            break;
        case Mode::literal:
            out += c;
            if (c == u'\\' && i + 1 < n) {
                out += next;
                ++i;
            } else if (c == u'"') {
                mode = Mode::normal;
            }
            break;
        case Mode::line:
            // The line break belongs to the text after the comment and is kept, so what follows
            // stays on its own line.
            if (c == u'\n') {
                out += c;
                mode = Mode::normal;
            }
            break;
        case Mode::block:
            if (c == u'*' && next == u'/') {
                ++i;
                mode = Mode::normal;
            }
            break;
        }
    }
    return out;
}

namespace {

// A value of another type counts as missing: a numeric command is reported just like an absent
// one.
std::optional<QString> textOf(const Json& obj, const char* key)
{
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

AppUserKeybindingsState parseUserKeybindings(const std::optional<QString>& text)
{
    AppUserKeybindingsState state;
    // Set before any return, so a failed parse counts as loaded too and ensureLoaded won't read
    // the file again.
    state.loaded = true;
    if (!text || text->trimmed().isEmpty())
        return state;
    Json doc;
    try {
        doc = parseJson(stripJsonComments(*text));
    } catch (const Json::exception& e) {
        state.errors << I(QStringLiteral("JSON parsing failed: {error}"), {{QStringLiteral("error"), QString::fromUtf8(e.what())}});
        return state;
    }
    if (!doc.is_array()) {
        state.errors << I(QStringLiteral("The top level must be an array (the keybindings.json format)"));
        return state;
    }
    for (int i = 0; i < int(doc.size()); ++i) {
        const Json& entry = doc[size_t(i)];
        // People see positions from 1, while rule.index counts from 0: the third entry is called 3
        // and has index 2. Skipped entries still count in both.
        const QString label = I(QStringLiteral("Entry {number}"), {{QStringLiteral("number"), i + 1}});
        if (!entry.is_object()) {
            state.errors << I(QStringLiteral("{entry}: not an object"), {{QStringLiteral("entry"), label}});
            continue;
        }
        const std::optional<QString> key = textOf(entry, "key");
        const std::optional<QString> command = textOf(entry, "command");
        if (!command) {
            state.errors << I(QStringLiteral("{entry}: command is missing"), {{QStringLiteral("entry"), label}});
            continue;
        }
        // A blank command with a key shields that key. It's stored as an empty command, while
        // other commands keep their spaces as written.
        const bool shield = command->trimmed().isEmpty();
        const bool hasKey = key && !key->trimmed().isEmpty();
        AppUserKeybinding rule;
        rule.command = shield ? QString() : *command;
        rule.key = key;
        rule.index = i;
        if (hasKey) {
            const auto parsed = parseAppKeybinding(*key);
            // Removal rules go through here as well when they give a key, so a bad key drops them
            // too.
            if (parsed.error) {
                state.errors << I(QStringLiteral("{entry}: {key} → {error}"), {{QStringLiteral("entry"), label}, {QStringLiteral("key"), *key}, {QStringLiteral("error"), *parsed.error}});
                continue;
            }
            rule.shortcut = parsed.shortcut;
        } else if (shield) {
            state.errors << I(QStringLiteral("{entry}: an empty command needs a key as well (to shield that key)"), {{QStringLiteral("entry"), label}});
            continue;
        } else if (!command->startsWith(QLatin1Char('-'))) {
            state.errors << I(QStringLiteral("{entry}: key is missing (only a -command removal rule may leave out the key)"), {{QStringLiteral("entry"), label}});
            continue;
        }
        if (const auto when = textOf(entry, "when"); when && !when->trimmed().isEmpty()) {
            const auto parsed = parseAppWhenExpression(*when);
            if (parsed.error) {
                state.errors << I(QStringLiteral("{entry}: when \"{when}\" → {error}"), {{QStringLiteral("entry"), label}, {QStringLiteral("when"), *when}, {QStringLiteral("error"), *parsed.error}});
                // The whole rule is dropped, because keeping it without its condition would make
                // it apply everywhere.
                continue;
            }
            rule.when = parsed.expr;
        }
        if (!shield && entry.contains("args"))
            rule.args = entry.at("args");
        state.bindings << rule;
    }
    return state;
}

AppUserKeybindingsStore::AppUserKeybindingsStore(QString path, Reader r) : filePath(std::move(path)), reader(std::move(r)) {}

// A missing file gives neither text nor error. parseUserKeybindings makes an empty, loaded state
// of that, so deleting the file clears the bindings.
AppKeybindingsRead AppUserKeybindingsStore::defaultReader(const QString& path)
{
    QFile f(path);
    if (!f.exists())
        return {};
    if (!f.open(QIODevice::ReadOnly))
        return {std::nullopt, f.errorString()};
    return {QString::fromUtf8(f.readAll()), std::nullopt};
}

void AppUserKeybindingsStore::reload()
{
    // Without a path there is nothing to read; the state becomes loaded and empty, and onChanged
    // isn't called.
    if (filePath.isEmpty()) {
        current = AppUserKeybindingsState{{}, {}, true};
        return;
    }
    const AppKeybindingsRead read = reader(filePath);
    if (read.error) {
        current = AppUserKeybindingsState{{}, {I(QStringLiteral("Reading {file} failed: {error}"), {{QStringLiteral("file"), filePath}, {QStringLiteral("error"), *read.error}})}, true};
        if (onChanged)
            onChanged(current);
        return;
    }
    AppUserKeybindingsState next = parseUserKeybindings(read.text);
    // An unchanged reread stays silent. The first load does publish even when the file is missing,
    // because the loaded flag alone makes the states differ.
    if (next == current)
        return;
    current = std::move(next);
    if (!current.errors.isEmpty())
        qDebug().noquote() << QStringLiteral("[keybindings] %1 有 %2 条无法解析：%3")
                                  .arg(filePath)
                                  .arg(current.errors.size())
                                  .arg(current.errors.join(QStringLiteral("；")));
    if (onChanged)
        onChanged(current);
}

void AppUserKeybindingsStore::ensureLoaded()
{
    if (!current.loaded)
        reload();
}

// The store is held by reference and must outlive the watcher.
AppUserKeybindingsWatcher::AppUserKeybindingsWatcher(AppUserKeybindingsStore& s, QObject* parent)
    : QObject(parent), store(s)
{
    debounce.setSingleShot(true);
    debounce.setInterval(kDebounceMs);
    connect(&debounce, &QTimer::timeout, this, [this] {
        // The file goes back under watch before it is read, so a save that lands during the read
        // can still raise an event.
        watchFile();
        store.reload();
    });
}

// A missing file gives the default stamp, so two looks at a missing file are equal, while creating
// or deleting it counts as a change.
AppUserKeybindingsWatcher::Stamp AppUserKeybindingsWatcher::stampNow() const
{
    const QFileInfo info(store.path());
    if (!info.exists())
        return {};
    return {true, info.size(), info.lastModified()};
}

// Safe to repeat, since the old watch is dropped first. The folder is watched so that a file
// created later is noticed; if the folder itself doesn't exist, nothing is watched until start is
// called again. The store isn't loaded here.
void AppUserKeybindingsWatcher::start()
{
    stop();
    if (store.path().isEmpty())
        return;
    const QString folder = QFileInfo(store.path()).absolutePath();
    if (!QFileInfo(folder).isDir())
        return;
    watcher = std::make_unique<QFileSystemWatcher>();
    if (!watcher->addPath(folder)) {
        qDebug().noquote() << QStringLiteral("[keybindings] watch failed: cannot watch %1").arg(folder);
        watcher.reset();
        return;
    }
    lastSeen = stampNow();
    watchFile();
    connect(watcher.get(), &QFileSystemWatcher::directoryChanged, this, &AppUserKeybindingsWatcher::onEvent);
    // Writing in place may leave the folder's listing untouched, so the file is watched as well.
    // Its events skip the stamp check and restart the countdown directly.
    connect(watcher.get(), &QFileSystemWatcher::fileChanged, this, [this] { debounce.start(); });
}

void AppUserKeybindingsWatcher::watchFile()
{
    // A save that replaces the file drops it from the watch; add it again each time.
    if (watcher && QFileInfo::exists(store.path()) && !watcher->files().contains(store.path()))
        watcher->addPath(store.path());
}

void AppUserKeybindingsWatcher::onEvent()
{
    // The folder changes for other files too; only a change of this file counts.
    const Stamp now = stampNow();
    if (now == lastSeen)
        return;
    lastSeen = now;
    debounce.start();
}

// Also cancels a reload that is still waiting; the store keeps its last state.
void AppUserKeybindingsWatcher::stop()
{
    debounce.stop();
    watcher.reset();
}

} // namespace tallisk
