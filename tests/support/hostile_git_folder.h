#pragma once

// A git folder whose configuration and attributes name a program for every way git may start
// one while it only looks: a clean/smudge/process filter, a text conversion, a diff driver, an
// external diff, a pager, an fsmonitor, a promisor remote's transport and every hook. Each writes
// a line to the marker file, so a test reads there whether anything ran.
#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QString>

#include <gtest/gtest.h>

namespace tallisk::test {

inline void appendTo(const QString& path, const QByteArray& text, QFile::Permissions mode = {})
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::Append)) << path.toStdString();
    f.write(text);
    f.close();
    if (mode)
        f.setPermissions(mode);
}

// Plants the programs in gitDir (a ".git" folder or a bare-shaped one); the script they all run
// lives beside the marker, outside the tree git looks at.
inline void plantGitPrograms(const QString& gitDir, const QString& marker)
{
    const QString script = marker + QStringLiteral(".sh");
    const QFile::Permissions run = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    // Passes its input on, so a filter or a conversion still gives git what it asked for.
    appendTo(script, "#!/bin/sh\necho \"$0 $*\" >> '" + QFile::encodeName(marker) + "'\ncat 2>/dev/null\nexit 0\n", run);
    const QByteArray s = QFile::encodeName(script);
    appendTo(gitDir + QStringLiteral("/config"),
             "[filter \"x\"]\n\tclean = " + s + " clean\n\tsmudge = " + s + " smudge\n"
             "[filter \"p\"]\n\tprocess = " + s + " process\n"
             // A driver whose name holds "=": "-c name=value" would read it wrongly.
             "[filter \"a=b\"]\n\tclean = " + s + " clean-a=b\n"
             "[diff \"x\"]\n\ttextconv = " + s + " textconv\n\tcommand = " + s + " command\n"
             "[diff]\n\texternal = " + s + " external\n"
             "[core]\n\tpager = " + s + " pager\n\tfsmonitor = " + s + "\n\tsshCommand = " + s + " ssh\n"
             "[pager]\n\tdiff = " + s + " pager.diff\n"
             "[log]\n\tshowSignature = true\n[gpg]\n\tprogram = " + s + "\n"
             "[remote \"origin\"]\n\turl = ext::" + s + " ext\n\tpromisor = true\n\tpartialclonefilter = blob:none\n"
             "[protocol]\n\tallow = always\n[extensions]\n\tpartialClone = origin\n");
    appendTo(gitDir + QStringLiteral("/info/attributes"), "* filter=x diff=x\n*.bin filter=p\n*.md filter=a=b diff=x\n");
    for (const char* hook : {"pre-commit", "post-checkout", "post-index-change", "reference-transaction", "pre-auto-gc"})
        appendTo(gitDir + QStringLiteral("/hooks/") + QLatin1String(hook), "#!/bin/sh\n" + s + " hook\n", run);
}

inline QByteArray markerText(const QString& marker)
{
    QFile f(marker);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace tallisk::test
