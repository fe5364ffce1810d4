#pragma once

// The small views the chat area places around its rows: the centred lines of system entries,
// the banners above the list, the persona selector of an empty conversation, the row height
// reporter and the header of the error cards shown when a conversation cannot start.

#include "app/components/app_glyphs.h"

#include <QtCore/QMap>
#include <QtCore/QStringList>
#include <QtGui/QColor>
#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

class QHBoxLayout;
class QVBoxLayout;

namespace tallisk {

class Persona;

// "Conversation compacted" between two rules.
class CompactBoundaryDivider : public QWidget {
    Q_OBJECT
public:
    explicit CompactBoundaryDivider(QWidget* parent = nullptr);
};

class MemorySavedLine : public QWidget {
    Q_OBJECT
public:
    MemorySavedLine(const QString& verb, int count, QWidget* parent = nullptr);
    static QString text(const QString& verb, int count);
};

class AwaySummaryLine : public QWidget {
    Q_OBJECT
public:
    explicit AwaySummaryLine(const QString& text, QWidget* parent = nullptr);
};

struct ChatErrorShown;

// A full-width strip in one colour: icon, text and "Close".
class ChatBanner : public QWidget {
    Q_OBJECT
public:
    ChatBanner(AppGlyph icon, QRgb color, const QString& text, std::function<void()> onClose, QWidget* parent = nullptr);
    QRgb color() const { return color_; }
    // A smaller line under the text: the raw reason behind it.
    void setDetail(const QString& detail);
    // A button before "Close" that leads where the text says.
    void addAction(const QString& label, const QString& objectName, std::function<void()> onPressed);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QRgb color_;
    QVBoxLayout* texts_;
    QHBoxLayout* row_;
};

// The conversation's error, in red: the sentence, the raw reason beneath it, and Settings when
// the way out is the model settings.
ChatBanner* makeErrorBanner(const ChatErrorShown& error, std::function<void()> onClose);
// Credits used up (red) or running low (amber).
ChatBanner* makeCreditsBanner(double balance, std::function<void()> onClose);

// What the chat area shows above its list, in order.
struct ChatBannerInputs {
    std::optional<QString> error;
    bool errorDismissed = false;
    std::optional<double> balance;
    std::optional<double> dismissedBalance;
    std::optional<QString> smallFastError;
    std::optional<QString> dismissedSmallFastError;
};
struct ChatBannerChoice {
    enum class Kind { error, credits, smallFastError };
    Kind kind;
    QString text; // the error text; empty for credits
    bool operator==(const ChatBannerChoice&) const = default;
};
QList<ChatBannerChoice> visibleChatBanners(const ChatBannerInputs& in);

// The persona selector of an empty conversation.
class PersonaMenuButton : public QWidget {
    Q_OBJECT
public:
    PersonaMenuButton(QString currentPersonaId, QStringList enabledPersonaIds, std::function<void(const QString&)> onSelected,
                      QWidget* parent = nullptr);
    // The personas offered, in order: a current one that is no longer enabled comes first.
    static QList<std::shared_ptr<const Persona>> resolvePersonas(const QString& currentPersonaId, const QStringList& enabledPersonaIds);
};

// Reports its child's height after every layout, so the chat area can estimate rows it has
// not built.
class MeasuredExtent : public QWidget {
    Q_OBJECT
public:
    MeasuredExtent(int index, std::function<void(int index, double height)> onMeasured, QWidget* child, QWidget* parent = nullptr);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    int index_;
    std::function<void(int, double)> onMeasured_;
};
// Stores the height unless it is within 0.5 of the stored one; true when it stored.
bool storeMeasuredExtent(QMap<int, double>& cache, int index, double height);

// The header of the cards shown when a conversation cannot start.
class ErrorHeader : public QWidget {
    Q_OBJECT
public:
    ErrorHeader(AppGlyph icon, QColor color, const QString& title, QWidget* parent = nullptr);
};

} // namespace tallisk
