#pragma once

// PowerShell does not run on this machine. The stand-in is an executable script that takes the
// parse run's arguments as PowerShell would, decodes the parse script, finds the command inside
// it and prints the parser output recorded for that command, so the parse run, the cache and
// everything after them work on the real JSON shapes. Given a tool run's wrapped command, it runs
// the command inside the wrapper's block with bash and writes its output and final folder where
// the wrapper says, so the tool's own machinery runs for real.

#include "utils/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <initializer_list>
#include <optional>
#include <vector>

namespace tallisk::test {

class PowerShellStandIn {
public:
    PowerShellStandIn();
    QString executable() const;
    QString folder() const { return dir_.path(); }

    // What the stand-in prints for the command (one compact JSON line).
    void record(const QString& command, const Json& output);
    // Raw standard output, exit code, standard error and a delay before answering.
    void recordRaw(const QString& command, const QByteArray& out, int exitCode = 0, const QByteArray& err = {},
                   int sleepSeconds = 0);
    int runs() const;
    // The process ids of the runs, in order.
    QList<qint64> pids() const;

private:
    QString entry(const QString& command) const;
    QTemporaryDir dir_;
};

// Builders of the parse script's JSON, as PowerShell's parser reports the commands.
namespace ps {

// One command element as the script writes it. Words are read the way the parser types them:
// -x a parameter (-x:v with its argument as a child), $x a variable, 'x' a constant, "x" an
// expandable string when it holds a $, {…} a script block, $(…) a sub-expression, (…) a
// parenthesised expression, anything else a bare word.
Json element(const QString& word);
// A pipeline element: a command of these words, with its own redirections.
Json command(const QString& text, const QStringList& words, std::vector<Json> redirections = {});
Json expression(const QString& text, const QString& type, const QString& expressionType);
Json fileRedirection(const QString& target, const QString& stream = QStringLiteral("Output"), bool append = false);
Json mergingRedirection();

struct Statement {
    QString type = QStringLiteral("PipelineAst");
    QString text;
    std::vector<Json> elements; // pipelines only
    std::vector<Json> nested;   // nested commands
    std::vector<Json> redirections;
    QStringList patterns;
};
Json statement(const Statement& s);

struct Parse {
    std::vector<Json> statements;
    QStringList variables;         // paths; "@x" marks a splat
    QStringList typeLiterals;
    bool valid = true;
    std::vector<std::pair<QString, QString>> errors; // (errorId, message)
    bool hasStopParsing = false;
    bool hasUsingStatements = false;
    bool hasScriptRequirements = false;
};
Json parse(const Parse& p, const QString& originalCommand);

// A command made of pipelines split at " | " and statements split at "; ", with redirections
// written as separate words (">", ">>", "2>", "2>&1", "*>" followed by the target). Enough for
// commands whose words hold no blanks, quotes with blanks or nested structures.
Json simple(const QString& commandText);

} // namespace ps

} // namespace tallisk::test
