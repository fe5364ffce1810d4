/*
 * Assembles a fixed set of allow, deny and ask rules from two tables held here and three glob
 * lists obtained by call. The tables are built once and shared by reference, while the rule set is
 * a new value each time, so a caller may change its copy without touching another's. Tool names
 * become allow rules with no content, and hosts become WebFetch domain rules. The globs become
 * deny rules for writing and reading or ask rules for looking at the application's state.
 */
#include "utils/permissions/bundled_rules.h"

#include "utils/permissions/dangerous_paths.h"

namespace tallisk {

namespace {

// Tools that only read or edit the user's own records, and the browser tools acting on pages the
// user shared.
const std::vector<std::string>& preallowedTools()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The order here is the order of the first allow rules, and the tests count 50 of them,
    // so a new entry means changing the numbers there too.
    static const std::vector<std::string> tools{
        "browser_snapshot", "browser_take_screenshot", "browser_click", "browser_type", "browser_hover",
        "browser_drag", "browser_handle_dialog", "browser_tabs", "browser_request_takeover",
        "Skill",
        "g_inventory_query",
        "orchard_query_trees", "orchard_query_growth_history", "orchard_query_care_logs", "orchard_list_species",
        "orchard_list_cultivars", "orchard_search_recipes", "orchard_get_recipe", "orchard_list_my_recipes",
        "orchard_list_my_bundles", "orchard_list_tree_selections", "orchard_summarize",
        "orchard_log_care", "orchard_log_pest", "orchard_register_tree", "orchard_bulk_register_trees",
        "orchard_update_tree_info", "orchard_delete_tree", "orchard_delete_all_trees",
        "g_photo_delete", "g_photo_delete_all", "g_inventory_add", "g_inventory_update", "g_inventory_delete",
        "orchard_select_recipe", "orchard_unselect_recipe", "orchard_draft_recipe", "orchard_revise_my_recipe",
        "orchard_publish_my_recipe", "orchard_delete_my_recipe", "orchard_update_my_recipe", "orchard_draft_bundle",
        "orchard_publish_my_bundle", "orchard_delete_my_bundle", "orchard_update_my_bundle",
        "g_episode_save", "g_episode_query", "g_episode_delete",
        "cooking_add_recipe", "cooking_delete_recipe",
    };
    return tools;
}

} // namespace

const QStringList& preapprovedWebHosts()
{
    static const QStringList hosts{
        // The model vendor's platform and coding agent, the Model Context Protocol, agent skills.
        "docs.rarudarud.com", "platform.rarudarud.com", "code.rarudarud.com", "modelcontextprotocol.io",
        "github.com/modelcontextprotocol", "agentskills.io", "github.com/rarudarud",
        // Languages.
        "docs.python.org", "en.cppreference.com", "doc.rust-lang.org", "go.dev", "pkg.go.dev",
        "www.typescriptlang.org", "developer.mozilla.org", "nodejs.org", "docs.oracle.com", "kotlinlang.org",
        "docs.swift.org", "learn.microsoft.com", "www.php.net", "ruby-doc.org", "www.lua.org", "ziglang.org",
        "docs.scala-lang.org", "elixir-lang.org", "hexdocs.pm", "dart.dev",
        // Web and mobile frameworks.
        "react.dev", "nextjs.org", "vuejs.org", "angular.dev", "svelte.dev", "expressjs.com", "tailwindcss.com",
        "vite.dev", "webpack.js.org", "docs.djangoproject.com", "flask.palletsprojects.com", "fastapi.tiangolo.com",
        "rubyonrails.org", "laravel.com", "docs.spring.io", "reactnative.dev", "docs.flutter.dev", "doc.qt.io",
        "developer.android.com",
        // Python data and machine-learning libraries.
        "numpy.org", "pandas.pydata.org", "scikit-learn.org", "matplotlib.org", "docs.scipy.org", "pytorch.org",
        "www.tensorflow.org", "docs.pydantic.dev",
        // JVM and .NET tooling.
        "maven.apache.org", "docs.gradle.org", "dotnet.microsoft.com", "www.nuget.org",
        // Databases.
        "www.postgresql.org", "dev.mysql.com", "www.sqlite.org", "www.mongodb.com", "redis.io",
        // Cloud and infrastructure.
        "docs.docker.com", "kubernetes.io", "helm.sh", "developer.hashicorp.com", "docs.aws.amazon.com",
        "cloud.google.com", "docs.github.com", "docs.gitlab.com", "cmake.org", "www.gnu.org", "docs.npmjs.com",
        "pip.pypa.io", "packaging.python.org",
        // Test tools.
        "docs.pytest.org", "jestjs.io", "vitest.dev", "playwright.dev", "www.selenium.dev", "google.github.io",
        // Game engines.
        "docs.unity3d.com", "docs.godotengine.org", "dev.epicgames.com",
        // Git and web servers.
        "git-scm.com", "nginx.org", "httpd.apache.org",
    };
    return hosts;
}

// The order of the pushes is fixed and the tests index into it: whole-tool allows come before
// domain allows, and in the deny list all Write globs come first, then all Edit globs, then the
// Read ones.
PermissionRuleSet bundledDefaultRules()
{
    PermissionRuleSet set;
    for (const std::string& tool : preallowedTools())
        set.allow.push_back({tool, std::nullopt});
    // "docs.python.org" becomes the rule content "domain:docs.python.org". An entry such as
    // "github.com/modelcontextprotocol" is skipped, since cutting it down to its host would open
    // the whole of github.com.
    for (const QString& host : preapprovedWebHosts())
        if (!host.contains(u'/'))
            set.allow.push_back({"WebFetch", "domain:" + host.toStdString()});
    // Fetched once because both writing tools walk the same list, which gives two deny rules for
    // each glob.
    const QStringList protectedGlobs = qvProtectedWriteGlobs();
    for (const char* tool : {"Write", "Edit"})
        for (const QString& glob : protectedGlobs)
            set.deny.push_back({tool, glob.toStdString()});
    for (const QString& glob : readExcludeGlobs())
        set.deny.push_back({"Read", glob.toStdString()});
    // These are ask rules, not denials, so the user can still let a read through. Each glob is
    // repeated for the three tools because a rule names exactly one tool.
    for (const char* tool : {"Read", "Grep", "Glob"})
        for (const QString& glob : applicationStateGlobs())
            set.ask.push_back({tool, glob.toStdString()});
    return set;
}

} // namespace tallisk
