#pragma once

#include "utils/async/task_scope.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <functional>
#include <memory>

namespace tallisk {

class StateContainer;
class ToolRegistry;
struct ChatImageRef;
struct ChatLinkHandlers;

// The current conversation's chat area, rebuilt when another conversation becomes current; a
// spinner while its model and tools are being resolved, and the error card when its model
// cannot be resolved.
class MainPageChatBody : public QWidget {
    Q_OBJECT
public:
    struct Handlers {
        std::function<void(const ChatImageRef&)> onHistoricalPhotoTap;
        // A link to the features of the navigation.
        std::function<void()> onOpenFeaturePage;
    };

    MainPageChatBody(StateContainer& container, Handlers handlers, QWidget* parent = nullptr);
    ~MainPageChatBody() override;

    QWidget* area() const { return area_; }
    // What the conversation's links do: files and pages in the workspace, places over the chat.
    ChatLinkHandlers chatLinks();

private:
    enum class Shown { loading, error, area };

    void rebuild();
    void followModel();
    void show(QWidget* view, Shown shown);
    Task<void> build(QString conversationId, int generation);

    StateContainer& container_;
    Handlers handlers_;
    QPointer<QWidget> area_;
    std::shared_ptr<ToolRegistry> registry_;
    QString shownId_;
    Shown shown_ = Shown::loading;
    QString shownError_;
    bool building_ = false;
    // Ends the model watch of the conversation shown before.
    QPointer<QObject> modelWatch_;
    int generation_ = 0;
    TaskScope tasks_;
};

} // namespace tallisk
