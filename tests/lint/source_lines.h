#pragma once

#include "test_paths.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include <functional>

namespace tallisk::test {

// One file of the checkout by its path there ("src/…"); empty when it cannot be read.
inline QString sourceText(const QString& relative)
{
    QFile f(sourceDir() + u'/' + relative);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The definition in text that starts with head, up to its closing line ("}" alone); empty when
// there is none.
inline QString definitionStartingWith(const QString& text, const QString& head)
{
    const qsizetype from = text.indexOf(head);
    if (from < 0)
        return {};
    const qsizetype to = text.indexOf(QLatin1String("\n}\n"), from);
    return text.mid(from, to < 0 ? -1 : to - from);
}

// Each code file under src/ (tests excluded), by its path under src/, with its text.
inline void forEachSourceFile(const std::function<void(const QString& rel, const QString& text)>& visit)
{
    const QString root = sourceDir() + QStringLiteral("/src/");
    QDirIterator it(root, {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(QLatin1String("_test.cpp")))
            continue;
        QFile f(path);
        if (f.open(QIODevice::ReadOnly))
            visit(path.mid(root.size()), QString::fromUtf8(f.readAll()));
    }
}

// Each code file of the local backend (tests and test fixtures excluded), by its path in the
// checkout ("localbackend/…"), with its text.
inline void forEachBackendSourceFile(const std::function<void(const QString& rel, const QString& text)>& visit)
{
    const QString root = sourceDir() + QStringLiteral("/");
    QDirIterator it(root + QStringLiteral("localbackend"), {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = path.mid(root.size());
        if (relative.endsWith(QLatin1String("_test.cpp")) || relative.startsWith(QLatin1String("localbackend/test_")))
            continue;
        QFile f(path);
        if (f.open(QIODevice::ReadOnly))
            visit(relative, QString::fromUtf8(f.readAll()));
    }
}

// Where re matches the application's code outside "//" comments, as "src/<file>:<line>", in the
// files (tests excluded) whose path under src/ inScope accepts.
inline QStringList sourceLinesMatching(const QRegularExpression& re, const std::function<bool(const QString& rel)>& inScope)
{
    const QString root = sourceDir() + QStringLiteral("/src/");
    QStringList found;
    QDirIterator it(root, {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = path.mid(root.size());
        if (rel.endsWith(QLatin1String("_test.cpp")) || !inScope(rel))
            continue;
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (re.match(lines[i].section(QLatin1String("//"), 0, 0)).hasMatch())
                found << QStringLiteral("src/%1:%2").arg(rel).arg(i + 1);
        }
    }
    return found;
}

// The files under src/ (tests excluded) where re matches outside "//" comments, but for allowed.
inline QStringList sourceFilesMatching(const QString& pattern, const QStringList& allowed)
{
    QStringList files;
    for (const QString& line : sourceLinesMatching(QRegularExpression(pattern), [&](const QString& rel) { return !allowed.contains(rel); }))
        files << line.section(u':', 0, 0);
    files.removeDuplicates();
    return files;
}

// Where re matches a test file outside "//" comments, as "<folder>/<file>:<line>".
inline QStringList testLinesMatching(const QRegularExpression& re)
{
    QStringList found;
    for (const char* folder : {"src", "tests", "localbackend"}) {
        const QString root = sourceDir() + QLatin1Char('/');
        QDirIterator it(root + QLatin1String(folder), {"*_test.cpp"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile f(path);
            if (!f.open(QIODevice::ReadOnly))
                continue;
            const QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
            for (qsizetype i = 0; i < lines.size(); ++i)
                if (re.match(lines[i].section(QLatin1String("//"), 0, 0)).hasMatch())
                    found << QStringLiteral("%1:%2").arg(path.mid(root.size())).arg(i + 1);
        }
    }
    return found;
}

// Where the bracket that opens at text[open] ('{', '(' or '[') closes, past string and character
// literals (raw ones too) and comments; -1 when it does not.
inline qsizetype closingBracket(const QString& text, qsizetype open)
{
    const QChar opener = text.at(open);
    const QChar closer = opener == u'(' ? u')' : opener == u'[' ? u']' : u'}';
    int depth = 0;
    for (qsizetype i = open; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'/' && i + 1 < text.size() && text[i + 1] == u'/') {
            i = text.indexOf(u'\n', i);
            if (i < 0)
                return -1;
        } else if (c == u'/' && i + 1 < text.size() && text[i + 1] == u'*') {
            i = text.indexOf(QLatin1String("*/"), i + 2);
            if (i < 0)
                return -1;
            ++i;
        } else if (c == u'"' && i > 0 && text[i - 1] == u'R') {
            const qsizetype paren = text.indexOf(u'(', i);
            const QString close = u')' + text.mid(i + 1, paren - i - 1) + u'"';
            i = text.indexOf(close, paren);
            if (i < 0)
                return -1;
            i += close.size() - 1;
        } else if (c == u'"' || c == u'\'') {
            for (++i; i < text.size() && text[i] != c; ++i)
                if (text[i] == u'\\')
                    ++i;
        } else if (c == opener) {
            ++depth;
        } else if (c == closer && --depth == 0) {
            return i;
        }
    }
    return -1;
}

} // namespace tallisk::test
