/*
 * Decides whether a host and path belong to a fixed list of documentation sites. Entries without a
 * slash admit the whole host and are found through a hash set; entries with a slash admit only one
 * part of a site and are compared one by one. Both the list and the set are built on first use and
 * never change afterwards.
 */
#include "tools/web_fetch_preapproved.h"

#include <QtCore/QSet>
#include <QtCore/QStringList>

namespace tallisk {

namespace {
const QStringList& entries()
{
    // Write an entry as a lower-case host, optionally followed by a path without a trailing slash.
    // Subdomains aren't implied, so each one needs its own entry.
    static const QStringList list{
        // languages and their references
        "docs.python.org", "en.cppreference.com", "doc.rust-lang.org", "go.dev", "pkg.go.dev", "docs.oracle.com",
        "kotlinlang.org", "docs.swift.org", "www.typescriptlang.org", "nodejs.org", "ruby-doc.org", "www.php.net",
        "docs.julialang.org", "www.haskell.org", "hackage.haskell.org", "elixir-lang.org", "hexdocs.pm",
        "www.scala-lang.org", "dart.dev", "ziglang.org", "docs.perl.org", "www.lua.org", "clojure.org",
        "learn.microsoft.com/en-us", "developer.mozilla.org/en-US",
        // libraries and frameworks
        "react.dev", "vuejs.org", "angular.dev", "svelte.dev", "nextjs.org", "nuxt.com", "expressjs.com",
        "docs.djangoproject.com", "flask.palletsprojects.com", "fastapi.tiangolo.com", "numpy.org", "pandas.pydata.org",
        "scikit-learn.org", "pytorch.org", "www.tensorflow.org", "matplotlib.org", "docs.scipy.org",
        "spring.io", "laravel.com", "guides.rubyonrails.org", "api.rubyonrails.org", "doc.qt.io", "www.boost.org",
        "tailwindcss.com", "getbootstrap.com", "jquery.com", "lodash.com", "redux.js.org", "vitejs.dev", "webpack.js.org",
        "jestjs.io", "playwright.dev", "docs.pytest.org", "graphql.org", "www.electronjs.org", "flutter.dev",
        // tools and platforms
        "git-scm.com", "docs.github.com", "docs.gitlab.com", "docs.docker.com", "kubernetes.io", "helm.sh",
        "www.terraform.io", "developer.hashicorp.com", "docs.aws.amazon.com", "cloud.google.com", "docs.npmjs.com",
        "pip.pypa.io", "packaging.python.org", "cmake.org", "gcc.gnu.org", "clang.llvm.org", "llvm.org",
        "www.postgresql.org", "dev.mysql.com", "www.sqlite.org", "redis.io", "www.mongodb.com", "nginx.org",
        "httpd.apache.org", "docs.anthropic.com", "platform.openai.com", "www.rabbitmq.com"};
    return list;
}
} // namespace

bool isPreapprovedWebFetchHost(const QString& host, const QString& path)
{
    static const QSet<QString> bareHosts = [] {
        QSet<QString> set;
        for (const QString& e : entries())
            if (!e.contains(u'/'))
                set.insert(e);
        return set;
    }();
    // A bare entry covers every path of its host, so the path isn't looked at.
    if (bareHosts.contains(host))
        return true;
    for (const QString& e : entries()) {
        const qsizetype slash = e.indexOf(u'/');
        if (slash < 0 || e.left(slash) != host)
            continue;
        const QString prefix = e.mid(slash);
        // The added slash makes the prefix end at a whole path segment: "/en-us" admits "/en-us"
        // and "/en-us/x" but not "/en-usa".
        if (path == prefix || path.startsWith(prefix + u'/'))
            return true;
    }
    return false;
}

} // namespace tallisk
