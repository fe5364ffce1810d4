/*
 * Checks the recorder where no audio input exists: stopping yields no clip, starting throws an
 * Error with the code no_input, and nothing is left at the requested path.
 */
#include "app/command_bar/qt_audio_recorder.h"

#include "tests/support/async_test.h"
#include "utils/error.h"

#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;

// Runs with or without a microphone: what must hold either way.
TEST(QtAudioRecorder, WithoutAnInputStartFailsClearlyAndStopHasNoClip)
{
    QTemporaryDir dir;
    QtAudioRecorder recorder;
    EXPECT_EQ(runTask(recorder.stop()), std::nullopt);
    // Everything below relies on there being no input, so a machine that has one runs only the
    // stop check above.
    if (runTask(recorder.hasPermission()))
        GTEST_SKIP() << "this machine has a microphone";
    try {
        runTask(recorder.start(AudioClipFormat{}, dir.filePath("chat_voice_1.m4a")));
        ADD_FAILURE() << "start without an input succeeded";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), "no_input");
    }
    EXPECT_EQ(runTask(recorder.stop()), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("chat_voice_1.m4a")));
}

} // namespace
} // namespace tallisk
