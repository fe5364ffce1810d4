/*
 * Checks the path lookup against a fixed Windows project list through one table of cases, then
 * checks letter case with a POSIX list. The Windows list is built so that wrong candidates come
 * first and must be passed over.
 */
#include "utils/project/project_inference.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

TEST(ProjectInference, FindsTheFirstOtherUserProjectHoldingThePath)
{
    const ProjectMeta sandbox{"s", "Sandbox", ProjectKind::sandbox};
    const ProjectMeta current{"c", "Current", ProjectKind::user};
    const ProjectMeta noRoot{"n", "No root", ProjectKind::user};
    const ProjectMeta web{"w", "Web", ProjectKind::user};
    const ProjectMeta api{"a", "Api", ProjectKind::user};
    // Order matters: web comes before api and holds D:\shared, so D:\shared\api\x goes to web
    // although api lists the closer folder.
    const QList<InferenceProject> winProjects = {
        {sandbox, "C:\\work", {}},
        {current, "C:\\work\\web", {}},
        {noRoot, std::nullopt, {"C:\\work"}},
        {web, "C:\\work\\web\\", {"D:\\shared"}},
        {api, "C:\\work\\api", {"D:\\shared\\api", "C:\\work\\web"}},
    };
    struct Case {
        QString path;
        std::optional<ProjectInferenceResult> expected;
    };
    // A sibling such as webby must not match web, which shows that the prefix test respects folder
    // boundaries. The dotted api path matches only once normalised.
    const QList<Case> cases = {
        {"C:\\work\\web\\src\\a.ts", ProjectInferenceResult{web, "C:\\work\\web"}},
        {"c:/WORK/web", ProjectInferenceResult{web, "C:\\work\\web"}},
        {"D:\\shared\\api\\x", ProjectInferenceResult{web, "D:\\shared"}},
        {"C:\\work\\api\\..\\api\\y", ProjectInferenceResult{api, "C:\\work\\api"}},
        {"C:\\work\\webby\\x", std::nullopt},
        {"C:\\work\\readme.md", std::nullopt}, // only the sandbox and a rootless project hold it
        {"web\\src\\a.ts", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(inferProjectFromPath(c.path, winProjects, "c", PathStyle::windows), c.expected) << c.path.toStdString();

    const QList<InferenceProject> posixProjects = {{web, "/w/Web", {}}};
    // In POSIX style /w/web and /w/Web differ, while the Windows table accepts c:/WORK/web.
    EXPECT_EQ(inferProjectFromPath("/w/web/a", posixProjects, "c", PathStyle::posix), std::nullopt);
    EXPECT_EQ(inferProjectFromPath("/w/Web/a", posixProjects, "c", PathStyle::posix),
              (ProjectInferenceResult{web, "/w/Web"}));
}

} // namespace
