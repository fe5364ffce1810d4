#pragma once

// Keys typed while an editor save is on its worker: the next save of a file waits before its
// check until the model has taken the text typed through the page.
#include "app/coding/editor/cc_code_editor_controller.h"
#include "app/coding/editor/cc_text_file_editor_model.h"
#include "utils/async/task.h"
#include "utils/files/user_file_save.h"

#include <QtCore/QThread>
#include <QtCore/QTimer>

#include <atomic>
#include <memory>

namespace tallisk::test {

class TypingDuringSave {
public:
    TypingDuringSave(CodeEditorController* controller, CcTextFileEditorModel* model, QString text)
        : state_(std::make_shared<State>())
    {
        std::shared_ptr<State> state = state_;
        setUserFileSaveHookForTests([state](UserFileSaveStage stage, const QString&) {
            int idle = 0;
            if (stage != UserFileSaveStage::beforeCheck || !state->phase.compare_exchange_strong(idle, 1))
                return;
            // Bounded, so a page that never types cannot hold the worker.
            for (int i = 0; i < 60000 && state->phase.load() != 2; ++i)
                QThread::msleep(1);
        });
        QObject::connect(model, &CcTextFileEditorModel::edited, &poll_, [state] {
            if (state->phase.load() == 1)
                state->phase = 2;
        });
        QObject::connect(&poll_, &QTimer::timeout, &poll_, [this, controller, text] {
            if (state_->phase.load() != 1 || typed_)
                return;
            typed_ = true;
            spawnDetached([](CodeEditorController* c, QString t) -> Task<void> {
                co_await c->evaluate(QStringLiteral("(qv.editor.focus(), qv.editor.trigger('keyboard', 'type', {text: %1}), true)").arg(CodeEditorController::literal(t)));
            }(controller, text), "type during save");
        });
        poll_.start(5);
    }
    ~TypingDuringSave() { setUserFileSaveHookForTests({}); }
    TypingDuringSave(const TypingDuringSave&) = delete;
    TypingDuringSave& operator=(const TypingDuringSave&) = delete;

    // The keys reached the model while the save waited.
    bool typed() const { return state_->phase.load() == 2; }

private:
    struct State {
        std::atomic<int> phase{0}; // 0 no save yet, 1 a save waits, 2 the keys reached the model
    };
    std::shared_ptr<State> state_;
    QTimer poll_;
    bool typed_ = false;
};

} // namespace tallisk::test
