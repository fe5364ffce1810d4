/*
 * Checks the window layout code with tables of inputs and exact expected results. One test covers
 * the JSON form of AppLayoutSnapshot; the others cover AppLayoutPolicy: dividing the window width,
 * fitting and resizing the editor and explorer columns, and keeping window frames on the screen. A
 * loop walks each table and prints part of the failing input, so a new rule usually needs just one
 * more row. No window is created, because the functions work on plain values.
 */
#include "app/app_layout_model.h"

#include <gtest/gtest.h>

#include <limits>

using namespace tallisk;

namespace {

AppLayoutSnapshot openPanel(double explorer = 300, double editor = 500)
{
    AppLayoutSnapshot s;
    s.panelOpen = true;
    s.explorerWidth = explorer;
    s.editorWidth = editor;
    return s;
}

TEST(AppLayoutSnapshot, FileFormRoundTripsAndRejectsWrongKinds)
{
    // The text is compared whole, so the key order and the written form of numbers, 300.0 and not
    // 300, are part of what is tested.
    EXPECT_EQ(toJsonText(AppLayoutSnapshot{}.toJson()),
              R"({"explorerWidth":300.0,"editorWidth":500.0,"panelOpen":false,"hasStored":false,"explorerHidden":false,"chatHidden":false,"openFrame":null,"closeFrame":null})");
    AppLayoutSnapshot stored = openPanel();
    stored.hasStored = true;
    stored.openFrame = QRectF(0, 0, 1440, 900);
    stored.closeFrame = QRectF(0, 0, 480, 900);
    const QString text = toJsonText(stored.toJson());
    EXPECT_EQ(text,
              R"({"explorerWidth":300.0,"editorWidth":500.0,"panelOpen":true,"hasStored":true,"explorerHidden":false,"chatHidden":false,"openFrame":{"x":0.0,"y":0.0,"w":1440.0,"h":900.0},"closeFrame":{"x":0.0,"y":0.0,"w":480.0,"h":900.0}})");
    EXPECT_EQ(AppLayoutSnapshot::fromJson(parseJson(text)), stored);
    EXPECT_EQ(AppLayoutSnapshot::fromJson(AppLayoutSnapshot{}.toJson()), AppLayoutSnapshot{});

    AppLayoutSnapshot explorer280;
    explorer280.explorerWidth = 280;
    AppLayoutSnapshot partial;
    partial.closeFrame = QRectF(1, 2, 3, 4);
    partial.chatHidden = true;
    // An integer is accepted for a real, null counts as missing and unknown keys are ignored. A
    // frame that is no object, or that lacks a coordinate, becomes no frame while the other keys
    // still load; of two closeFrame keys the later one wins. A wrong kind for a number or flag,
    // inside a frame too, rejects the whole snapshot, as does a top level that is no object.
    const QList<std::pair<const char*, std::optional<AppLayoutSnapshot>>> cases = {
        {"{}", AppLayoutSnapshot{}},
        {R"({"explorerWidth": 280})", explorer280},
        {R"({"explorerWidth": 280.0, "editorWidth": null, "other": "x"})", explorer280},
        {R"({"openFrame": {"x": 10, "y": 20, "w": 800}, "closeFrame": {"x": 1, "y": 2, "w": 3, "h": 4}, "chatHidden": true})", partial},
        {R"({"openFrame": "wide", "closeFrame": [1, 2, 3, 4], "chatHidden": true, "closeFrame": {"x": 1, "y": 2, "w": 3, "h": 4}})", partial},
        {R"({"openFrame": {"x": 1, "y": null, "w": 1, "h": 1}})", AppLayoutSnapshot{}},
        {R"({"explorerWidth": "280"})", std::nullopt},
        {R"({"panelOpen": 1})", std::nullopt},
        {R"({"hasStored": "true"})", std::nullopt},
        {R"({"openFrame": {"x": "10", "y": 0, "w": 1, "h": 1}})", std::nullopt},
        {R"({"openFrame": {"x": 10, "w": true}})", std::nullopt},
        {"[]", std::nullopt},
    };
    for (const auto& [json, expected] : cases)
        EXPECT_EQ(AppLayoutSnapshot::fromJson(parseJson(QString::fromUtf8(json))), expected) << json;
}

TEST(AppLayoutPolicy, DividesTheWindowWidth)
{
    using M = AppMainLayoutMode;
    AppLayoutSnapshot chatHidden = openPanel();
    chatHidden.chatHidden = true;
    AppLayoutSnapshot explorerHidden = openPanel();
    explorerHidden.explorerHidden = true;
    struct Case {
        AppLayoutSnapshot snapshot;
        double width;
        AppLayoutPlan expected;
    };
    // With both columns shown, the coding width, 4 for the divider and the chat width add up to
    // the window: 804 + 4 + 632 = 1440. As the window narrows the chat stops at 300 and the coding
    // side gives way, 596 at 900 and 196 at 500, until at 200 it gets nothing. With the chat
    // hidden the coding side takes all 1440, yet the plan still carries the chat width of 632.
    const QList<Case> cases = {
        {AppLayoutSnapshot{}, 599, {M::compactChat, 0, 599, false}},
        {AppLayoutSnapshot{}, 600, {M::desktop, 0, 600, false}},
        {openPanel(), 1440, {M::desktop, 804, 632, true}},
        {openPanel(), 900, {M::desktop, 596, 300, true}},
        {openPanel(), 500, {M::desktop, 196, 300, true}},
        {openPanel(), 200, {M::desktop, 0, 200, false}},
        {chatHidden, 1440, {M::desktop, 1440, 632, false}},
        {explorerHidden, 1440, {M::desktop, 500, 936, true}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AppLayoutPolicy::forWidth(c.snapshot, c.width), c.expected) << c.width;
    EXPECT_EQ(toString(M::compactChat), "AppMainLayoutMode.compactChat");

    // Showing the explorer adds 250 with or without the chat (550 to 800, 246 to 496), and showing
    // the chat adds 304 with or without the explorer.
    EXPECT_EQ(AppLayoutPolicy::codingMinimumWidth(true, true), 800);
    EXPECT_EQ(AppLayoutPolicy::codingMinimumWidth(true, false), 550);
    EXPECT_EQ(AppLayoutPolicy::codingMinimumWidth(false, true), 496);
    EXPECT_EQ(AppLayoutPolicy::codingMinimumWidth(false, false), 246);
    EXPECT_EQ(AppLayoutPolicy::minimumWindowWidth(AppLayoutSnapshot{}), 400);
    EXPECT_EQ(AppLayoutPolicy::minimumWindowWidth(chatHidden), 496);
}

TEST(AppLayoutPolicy, FitsAndResizesColumns)
{
    struct Fit {
        bool chat, explorer;
        double editor, explorerWidth, window;
        std::pair<double, double> expected;
    };
    // With both columns beside the chat, 308 of the window is not theirs. At 1000 that leaves 692,
    // so the explorer keeps 300 and the editor drops to 392. At 800 it leaves 492, and both end at
    // the floor of 246. At 1500 there is room to spare and the widths stay as they were; they are
    // not stretched.
    const QList<Fit> fits = {
        {true, true, 500, 300, 1000, {392, 300}},
        {true, true, 500, 300, 800, {246, 246}},
        {true, true, 500, 300, 1500, {500, 300}},
        {true, true, 500, 300, 600, {246, 246}}, // narrower than the minimum: both at their floor
        {true, false, 500, 100, 700, {396, 246}}, // a hidden explorer keeps its (raised) width
        {false, false, 100, 300, 1000, {246, 300}},
    };
    for (const Fit& f : fits)
        EXPECT_EQ(AppLayoutPolicy::fitCodingWidths(f.chat, f.explorer, f.editor, f.explorerWidth, f.window), f.expected)
            << f.window;

    struct Resize {
        AppLayoutSnapshot snapshot;
        double delta;
        double editor, explorer;
    };
    AppLayoutSnapshot hidden = openPanel(300, 400);
    hidden.explorerHidden = true;
    // A shrinking window takes from the editor down to 246 and only then from the explorer: at
    // -200 the editor gives 154 and the explorer the remaining 46, which leaves 254. Growth goes
    // to the editor alone, 400 + 120 = 520. A hidden explorer is not touched.
    const QList<Resize> resizes = {
        {openPanel(300, 400), -300, 246, 246},
        {openPanel(300, 400), 120, 520, 300},
        {openPanel(300, 400), -100, 300, 300},
        {openPanel(300, 400), -200, 246, 254},
        {hidden, -300, 246, 300},
        {openPanel(200, 400), -300, 246, 200}, // a hand-edited narrow explorer keeps its width
    };
    for (const Resize& r : resizes) {
        const AppLayoutSnapshot out = AppLayoutPolicy::resizeCodingWidths(r.snapshot, r.delta);
        EXPECT_EQ(out.editorWidth, r.editor) << r.delta;
        EXPECT_EQ(out.explorerWidth, r.explorer) << r.delta;
    }
}

TEST(AppLayoutPolicy, KeepsFramesOnTheScreen)
{
    const QRectF area(0, 0, 1920, 1080);
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A frame with only 70 of its width on the screen is pulled back to 1920 - 800 = 1120, while
    // one with 220 showing stays put. A frame larger than the area is cut to it. Empty, negative,
    // NaN or infinite sizes or positions give nothing, even without an area; a usable frame
    // without an area comes back unchanged. The last row has an area with a negative origin, so a
    // negative x alone is no reason to move a frame.
    const QList<std::tuple<QRectF, std::optional<QRectF>, std::optional<QRectF>>> cases = {
        {QRectF(1850, 100, 800, 600), area, QRectF(1120, 100, 800, 600)},
        {QRectF(1700, 100, 800, 600), area, QRectF(1700, 100, 800, 600)},
        {QRectF(-50, -20, 3000, 600), area, QRectF(0, 0, 1920, 600)},
        {QRectF(100, 1000, 800, 600), area, QRectF(100, 480, 800, 600)},
        {QRectF(100, 100, 0, 600), area, std::nullopt},
        {QRectF(100, 100, 800, -1), area, std::nullopt},
        {QRectF(nan, 100, 800, 600), area, std::nullopt},
        {QRectF(100, 100, inf, 600), std::nullopt, std::nullopt},
        {QRectF(5000, 100, 800, 600), std::nullopt, QRectF(5000, 100, 800, 600)},
        {QRectF(-1800, 100, 800, 600), QRectF(-1920, 0, 1920, 1080), QRectF(-1800, 100, 800, 600)},
    };
    for (const auto& [frame, screen, expected] : cases)
        EXPECT_EQ(AppLayoutPolicy::validateFrame(frame, screen), expected) << frame.x() << "," << frame.y();

    // Widening keeps the left edge if it can: 1500 + 800 passes 1920, so x moves to 1120. A frame
    // that is already wide enough is returned as it is, even where it reaches past the edge. In an
    // area of 700 the minimum of 800 wins and the frame starts at the area's left edge.
    const QList<std::tuple<QRectF, std::optional<QRectF>, double, QRectF>> widen = {
        {QRectF(1500, 0, 400, 900), area, 800, QRectF(1120, 0, 800, 900)},
        {QRectF(1500, 0, 900, 900), area, 800, QRectF(1500, 0, 900, 900)},
        {QRectF(1500, 0, 400, 900), std::nullopt, 800, QRectF(1500, 0, 800, 900)},
        {QRectF(100, 0, 400, 900), QRectF(0, 0, 700, 900), 800, QRectF(0, 0, 800, 900)},
        {QRectF(-100, 0, 400, 900), area, 800, QRectF(0, 0, 800, 900)},
    };
    for (const auto& [frame, screen, minimum, expected] : widen)
        EXPECT_EQ(AppLayoutPolicy::frameWithMinimumWidth(frame, screen, minimum), expected) << frame.x();
}

} // namespace
