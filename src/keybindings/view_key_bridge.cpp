/*
 * Lets a web page hand key presses to the application's AppHostKeyHub. A script injected at
 * document creation opens the web channel and reports ready, upon which the bridge pushes the
 * current key table into the page. The page's listener compares each key press with that table and
 * posts the ones the application wants; post and onEvent pass them to the hub. When the hub's
 * table changes, it is pushed again.
 */
#include "keybindings/view_key_bridge.h"

#include "utils/json.h"

#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtWebChannel/QWebChannel>
#include <QtWebEngineCore/QWebEnginePage>
#include <QtWebEngineCore/QWebEngineScript>
#include <QtWebEngineCore/QWebEngineScriptCollection>

namespace tallisk {

namespace {

// The channel and both scripts must share one world, since the listener reads window variables
// that the connecting script sets. The page's own scripts run in another world and don't see them.
constexpr quint32 kWorld = QWebEngineScript::ApplicationWorld;

// Runs at document creation, before any script of the page: connects the channel.
const char* const kConnectScript = R"js(
(function () {
  if (typeof qt === 'undefined' || !qt.webChannelTransport) return;
  new QWebChannel(qt.webChannelTransport, function (channel) {
    window.__qvKeyChannel = channel.objects.qvKeyBridge;
    // A page that posts messages to the application hands them over as DOM events: it never
    // sees the channel itself.
    var relay = channel.objects.qvPageRelay;
    if (relay) {
      document.addEventListener('qv-post', function (e) { if (typeof e.detail === 'string') relay.post(e.detail); });
      relay.ready();
    }
    window.__qvKeyChannel.ready();
  });
})();
)js";

// Stores the table (substituted for %1) and installs the key listener once per page. The token
// rules must stay those of viewKeyToken.
const char* const kPushScript = R"js(
(function () {
  try {
    window.__qvKeyState = %1;
    if (window.__qvKeyBridgeInstalled) return '';
    window.__qvKeyBridgeInstalled = true;
    var named = ['Escape', 'Tab', 'Space', 'Enter', 'Backspace', 'Delete', 'Insert', 'Home', 'End',
      'PageUp', 'PageDown', 'ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'AudioVolumeUp',
      'AudioVolumeDown', 'AudioVolumeMute', 'MediaPlayPause', 'MediaStop', 'MediaTrackNext',
      'MediaTrackPrevious'];
    var ignored = ['Shift', 'Control', 'Alt', 'Meta', 'CapsLock'];
    function tokenOf(code, key) {
      if (named.indexOf(code) >= 0 || /^F\d+$/.test(code) || code.indexOf('Numpad') === 0) return code;
      if (typeof key === 'string' && key.length === 1) {
        var c = key.toLowerCase();
        if (/^[a-z0-9]$/.test(c)) return 'ch:' + c;
      }
      return code ? code : null;
    }
    window.addEventListener('keydown', function (e) {
      var state = window.__qvKeyState;
      if (!state || !state.enabled || !e.isTrusted || e.isComposing) return;
      if (ignored.indexOf(e.key) >= 0) return;
      var token = tokenOf(e.code || '', e.key);
      var entry = null;
      var keys = state.keys || [];
      for (var i = 0; token && i < keys.length; ++i) {
        var k = keys[i];
        if (k.k === token && k.ctrl === e.ctrlKey && k.shift === e.shiftKey && k.alt === e.altKey &&
            k.meta === e.metaKey) { entry = k; break; }
      }
      if (!entry && !state.armed) return;
      if (e.defaultPrevented) return;
      var channel = window.__qvKeyChannel;
      if (!channel) return;
      e.preventDefault();
      e.stopPropagation();
      if (entry && entry.p) state.armed = true;
      channel.post('qvKeydown', {code: e.code, key: e.key, matched: !!entry, ctrl: e.ctrlKey,
        shift: e.shiftKey, alt: e.altKey, meta: e.metaKey, repeat: e.repeat});
    }, true);
    return '';
  } catch (err) {
    return String(err);
  }
})()
)js";

// The library has to come first because the connecting code uses its QWebChannel constructor;
// joining them in one source fixes that order.
QString channelScriptSource()
{
    QFile f(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()) + QString::fromLatin1(kConnectScript);
}

} // namespace

// The page becomes the parent and so deletes the bridge along with itself.
MonacoKeyBridge::MonacoKeyBridge(QWebEnginePage* page) : QObject(page), page(page)
{
    setObjectName(QStringLiteral("MonacoKeyBridge"));
    auto* channel = page->webChannel();
    // A channel already set on the page is kept, since setting a new one would cut off the objects
    // registered there.
    if (!channel) {
        channel = new QWebChannel(page);
        page->setWebChannel(channel, kWorld);
    }
    // The name must be the one the connecting script looks up, qvKeyBridge.
    channel->registerObject(QString::fromLatin1(kChannelName), this);

    QWebEngineScript connect;
    connect.setName(QStringLiteral("tallisk-key-bridge"));
    connect.setSourceCode(channelScriptSource());
    connect.setInjectionPoint(QWebEngineScript::DocumentCreation);
    connect.setWorldId(kWorld);
    connect.setRunsOnSubFrames(false);
    page->scripts().insert(connect);

    QObject::connect(&AppHostKeyHub::instance(), &AppHostKeyHub::tableChanged, this,
                     [this](const AppHostKeyTable& t) { pushTable(t); });
    // Serves a document that is already open. Until its channel is connected, the listener finds
    // none and leaves keys to the page.
    pushTable(AppHostKeyHub::instance().table());
}

void MonacoKeyBridge::ready()
{
    // A new document has no table yet: give it the current one.
    pushTable(AppHostKeyHub::instance().table());
    // The push above runs asynchronously, so receivers can't count on the table being in the page
    // yet.
    Q_EMIT pageReady();
}

// Called from the page. The map goes through JSON text to become the Json type the report is read
// from; data that fails to convert is dropped.
void MonacoKeyBridge::post(const QString& event, const QVariantMap& data)
{
    if (auto json = tryParseJson(QJsonDocument::fromVariant(data).toJson(QJsonDocument::Compact)))
        onEvent(event, *json);
}

void MonacoKeyBridge::onEvent(const QString& event, const Json& data)
{
    if (event != QLatin1String("qvKeydown"))
        return;
    if (auto report = AppViewKeyReport::fromJson(data))
        AppHostKeyHub::instance().handle(*report);
}

// May run any number of times per document: the table is replaced, while the listener is installed
// once and looks the table up at each key press. A matched entry with p set arms the page's copy
// at once, so the next key is posted even if it matches nothing, without waiting for the
// application. The next push overwrites that flag.
void MonacoKeyBridge::pushTable(const AppHostKeyTable& table)
{
    if (!page)
        return;
    // The table's JSON is put in as a JavaScript literal. With a single arg call, percent signs
    // inside the table aren't taken for markers.
    const QString source = QString::fromLatin1(kPushScript).arg(toJsonText(table.toJson()));
    // No result at all means the document went away; its successor asks for the table when ready.
    page->runJavaScript(source, kWorld, [](const QVariant& result) {
        const QString error = result.toString();
        if (!error.isEmpty())
            qDebug().noquote() << QStringLiteral("[monaco-key] push failed: ") + error;
    });
}

// Gives one bridge per page, found among the page's direct children, so repeated calls return the
// same object. The page owns it; callers must not delete it.
MonacoKeyBridge* attachViewKeyBridge(QWebEnginePage* page)
{
    if (!page)
        return nullptr;
    if (auto* existing = page->findChild<MonacoKeyBridge*>(QString(), Qt::FindDirectChildrenOnly))
        return existing;
    return new MonacoKeyBridge(page);
}

} // namespace tallisk
