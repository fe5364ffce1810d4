/*
 * Answers parse runs from files. The constructor writes a bash script named pwsh into a temporary
 * folder, and record or recordRaw leaves an answer under table/, in files named by the SHA-256 of
 * the command. The script works out the same name from its arguments, so that folder is all that
 * the C++ side and the runs share, and a command has to be recorded before it is parsed. The
 * builders in ps make the JSON to record: simple cuts up a plain command text and passes the
 * pieces through command, statement and parse, which can also be called directly for other shapes.
 */
#include "tests/support/powershell_stand_in.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <stdexcept>

namespace tallisk::test {

namespace {

// The script finds its folder from the path it was started by and logs its process id before
// anything can end the run, so failed runs count too. A parse run needs the first line of the
// decoded script to assign a quoted base64 literal to $EncodedCommand; the decoded literal is
// piped straight into sha256sum, so trailing newlines of the command count in the key. In a tool
// run eval works in the script's own shell, not a subshell, so a cd in the command shows in the
// $PWD written afterwards. The sed patterns depend on the exact form of the wrapper's lines.
const char kScript[] =
    "#!/bin/bash\n"
    "# Answers a parse run with the output recorded for its command.\n"
    "dir=\"${0%/*}\"\n"
    "echo $$ >> \"$dir/runs.log\"\n"
    "enc=\"\"\n"
    "cmd=\"\"\n"
    "while [ $# -gt 0 ]; do\n"
    "  if [ \"$1\" = \"-EncodedCommand\" ]; then enc=\"$2\"; fi\n"
    "  if [ \"$1\" = \"-Command\" ]; then cmd=\"$2\"; fi\n"
    "  shift\n"
    "done\n"
    "# A tool run: the command inside the wrapper's block runs, its output and final folder go\n"
    "# where the wrapper sends them.\n"
    "if [ -n \"$cmd\" ]; then\n"
    "  body=$(printf '%s\\n' \"$cmd\" | sed -n '2,/^} >> /p' | sed '$d')\n"
    "  out=$(printf '%s\\n' \"$cmd\" | sed -n \"s/^} >> '\\(.*\\)' 2>&1$/\\1/p\" | sed \"s/''/'/g\")\n"
    "  cwdfile=$(printf '%s\\n' \"$cmd\" | sed -n \"s/.*Out-File -FilePath '\\(.*\\)' -Encoding.*/\\1/p\" | sed \"s/''/'/g\")\n"
    "  { eval \"$body\"; } >> \"$out\" 2>&1\n"
    "  ec=$?\n"
    "  printf '%s' \"$PWD\" > \"$cwdfile\"\n"
    "  exit $ec\n"
    "fi\n"
    "# Nothing recorded: answered without starting a single other program.\n"
    "shopt -s nullglob\n"
    "recorded=(\"$dir\"/table/*)\n"
    "if [ ${#recorded[@]} -eq 0 ]; then echo \"no parse recorded\" >&2; exit 1; fi\n"
    "first=$(printf '%s' \"$enc\" | base64 -d | iconv -f UTF-16LE -t UTF-8 | head -n 1)\n"
    "literal=${first#\\$EncodedCommand = \\'}\n"
    "literal=${literal%\\'}\n"
    "key=$(printf '%s' \"$literal\" | base64 -d | sha256sum | cut -d' ' -f1)\n"
    "entry=\"$dir/table/$key\"\n"
    "if [ -f \"$entry.sleep\" ]; then sleep \"$(cat \"$entry.sleep\")\"; fi\n"
    "if [ -f \"$entry.err\" ]; then cat \"$entry.err\" >&2; fi\n"
    "if [ -f \"$entry.out\" ]; then cat \"$entry.out\"; else echo \"no parse recorded for $key\" >&2; exit 1; fi\n"
    "if [ -f \"$entry.exit\" ]; then exit \"$(cat \"$entry.exit\")\"; fi\n"
    "exit 0\n";

// Throws when the file cannot be opened or takes fewer bytes than given, so a failed recording
// stops the test here and does not show up later as an unrecorded command.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

// A file that cannot be opened reads as empty: before the first run there is no runs.log, and
// pids() is then an empty list.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// PowerShell also takes the en dash, the em dash and the horizontal bar as the start of a
// parameter.
bool isDash(QChar c)
{
    return c == QLatin1Char('-') || c == QChar(0x2013) || c == QChar(0x2014) || c == QChar(0x2015);
}

// Judges a word by its first characters and a few marks inside it, without parsing it; the order
// of the tests decides. $x is a variable, $x.Length a member, $x.Trim() an invocation, and a word
// that fits nothing, the empty one included, is a string constant.
QString typeOfValue(const QString& word)
{
    // Has to come before the test for a lone $, which would take $(Get-Date) for a method
    // invocation because of its parenthesis.
    if (word.startsWith(QLatin1String("$(")))
        return QStringLiteral("SubExpressionAst");
    if (word.startsWith(QLatin1String("@(")))
        return QStringLiteral("ArrayExpressionAst");
    if (word.startsWith(QLatin1Char('{')))
        return QStringLiteral("ScriptBlockExpressionAst");
    if (word.startsWith(QLatin1Char('(')))
        return QStringLiteral("ParenExpressionAst");
    if (word.startsWith(QLatin1Char('$')) || (word.startsWith(QLatin1Char('@')) && word.size() > 1)) {
        if (word.contains(QLatin1Char('(')))
            return QStringLiteral("InvokeMemberExpressionAst");
        if (word.contains(QLatin1Char('.')))
            return QStringLiteral("MemberExpressionAst");
        return QStringLiteral("VariableExpressionAst");
    }
    // [int] is a type, [Math]::PI a member and [Math]::Abs(1) an invocation.
    if (word.startsWith(QLatin1Char('[')))
        return word.contains(QLatin1String("::")) ? (word.contains(QLatin1Char('(')) ? QStringLiteral("InvokeMemberExpressionAst")
                                                                                      : QStringLiteral("MemberExpressionAst"))
                                                  : QStringLiteral("TypeExpressionAst");
    if (word.startsWith(QLatin1Char('"')) && word.contains(QLatin1Char('$')))
        return QStringLiteral("ExpandableStringExpressionAst");
    // Quoted words are left out, so 'a,b' stays one string while a,b is an array.
    if (!word.startsWith(QLatin1Char('\'')) && !word.startsWith(QLatin1Char('"')) && word.contains(QLatin1Char(',')))
        return QStringLiteral("ArrayLiteralAst");
    static const QRegularExpression number(QStringLiteral("^\\d+$"));
    if (number.match(word).hasMatch())
        return QStringLiteral("ConstantExpressionAst");
    return QStringLiteral("StringConstantExpressionAst");
}

// Takes off one matching pair of quotes and leaves escapes inside as they are. The length check
// keeps a lone quote character, which both starts and ends with itself.
QString unquoted(const QString& word)
{
    if (word.size() >= 2 && ((word.startsWith(QLatin1Char('\'')) && word.endsWith(QLatin1Char('\''))) ||
                             (word.startsWith(QLatin1Char('"')) && word.endsWith(QLatin1Char('"')))))
        return word.mid(1, word.size() - 2);
    return word;
}

bool isRedirection(const QString& word)
{
    static const QStringList ops{QStringLiteral(">"),  QStringLiteral(">>"), QStringLiteral("2>"), QStringLiteral("2>>"),
                                 QStringLiteral("*>"), QStringLiteral("*>>"), QStringLiteral("2>&1")};
    return ops.contains(word);
}

// Adds the variables a word names, repeats included. Single-quoted text is typed as a constant and
// adds nothing, while a double-quoted word with a $ in it is searched.
void collectVariables(const QString& word, QStringList& variables)
{
    const QString type = typeOfValue(word);
    if (type == QLatin1String("SubExpressionAst") || type == QLatin1String("StringConstantExpressionAst"))
        return;
    static const QRegularExpression var(QStringLiteral("([$@])([\\w:]+)"));
    auto it = var.globalMatch(word);
    while (it.hasNext()) {
        const auto m = it.next();
        // The @ is kept as the splat mark that parse() reads, the $ is dropped: $env:PATH gives
        // env:PATH and @opts gives @opts.
        variables << (m.captured(1) == QLatin1String("@") ? QStringLiteral("@") : QString()) + m.captured(2);
    }
}

} // namespace

PowerShellStandIn::PowerShellStandIn()
{
    if (!dir_.isValid())
        throw std::runtime_error("no temporary folder");
    // Opening a file for writing does not create its folder, so the table has to exist before the
    // first recording. While it is empty the script fails each parse run with exit code 1.
    QDir(dir_.path()).mkdir(QStringLiteral("table"));
    writeFile(executable(), kScript);
    // A newly written file has no execute bit, and without one the script could not be started as
    // a program.
    QFile::setPermissions(executable(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QString PowerShellStandIn::executable() const
{
    return dir_.filePath(QStringLiteral("pwsh"));
}

// Has to match the script's key byte for byte: SHA-256 over the command's UTF-8 in lower-case hex,
// as sha256sum prints it. One blank more in the command gives another entry.
QString PowerShellStandIn::entry(const QString& command) const
{
    const QByteArray key = QCryptographicHash::hash(command.toUtf8(), QCryptographicHash::Sha256).toHex();
    return dir_.filePath(QStringLiteral("table/") + QString::fromLatin1(key));
}

void PowerShellStandIn::record(const QString& command, const Json& output)
{
    recordRaw(command, toJsonBytes(output) + '\n');
}

// Recording the same command again replaces .out, but the other three files only when it gives
// them a value other than the default.
void PowerShellStandIn::recordRaw(const QString& command, const QByteArray& out, int exitCode, const QByteArray& err, int sleepSeconds)
{
    const QString e = entry(command);
    // Written even when out is empty, since the script takes a missing .out for a command that was
    // not recorded.
    writeFile(e + QStringLiteral(".out"), out);
    if (exitCode != 0)
        writeFile(e + QStringLiteral(".exit"), QByteArray::number(exitCode));
    if (!err.isEmpty())
        writeFile(e + QStringLiteral(".err"), err);
    if (sleepSeconds > 0)
        writeFile(e + QStringLiteral(".sleep"), QByteArray::number(sleepSeconds));
}

int PowerShellStandIn::runs() const
{
    return int(pids().size());
}

// Covers parse runs and tool runs alike, as both log themselves first. The log's last newline
// leaves an empty piece after the split, which is skipped.
QList<qint64> PowerShellStandIn::pids() const
{
    QList<qint64> out;
    for (const QByteArray& line : readFile(dir_.filePath(QStringLiteral("runs.log"))).split('\n'))
        if (!line.trimmed().isEmpty())
            out << line.trimmed().toLongLong();
    return out;
}

namespace ps {

Json element(const QString& word)
{
    Json e = Json::object();
    e["text"] = word;
    if (!word.isEmpty() && isDash(word.front())) {
        e["type"] = "CommandParameterAst";
        // The search starts after the dash. -Path:$x gets the child $x of type
        // VariableExpressionAst, and -Path: gets a child with empty text.
        const qsizetype colon = word.indexOf(QLatin1Char(':'), 1);
        if (colon > 0) {
            const QString value = word.mid(colon + 1);
            e["children"] = Json::array({Json{{"type", typeOfValue(value)}, {"text", value}}});
        }
        return e;
    }
    const QString type = typeOfValue(word);
    e["type"] = type;
    // Only strings carry a value, which is the text without its quotes: 'a.txt' has the value
    // a.txt.
    if (type == QLatin1String("StringConstantExpressionAst") || type == QLatin1String("ExpandableStringExpressionAst"))
        e["value"] = unquoted(word);
    return e;
}

Json command(const QString& text, const QStringList& words, std::vector<Json> redirections)
{
    Json elements = Json::array();
    for (const QString& w : words)
        elements.push_back(element(w));
    // redirections is written even when empty, whereas statement() leaves the key out then.
    return Json{{"type", "CommandAst"}, {"text", text}, {"commandElements", elements}, {"redirections", Json(redirections)}};
}

Json expression(const QString& text, const QString& type, const QString& expressionType)
{
    return Json{{"type", type}, {"text", text}, {"expressionType", expressionType}, {"redirections", Json::array()}};
}

Json fileRedirection(const QString& target, const QString& stream, bool append)
{
    return Json{{"type", "FileRedirectionAst"}, {"append", append}, {"fromStream", stream}, {"locationText", target}};
}

Json mergingRedirection()
{
    return Json{{"type", "MergingRedirectionAst"}};
}

Json statement(const Statement& s)
{
    Json o = Json::object();
    o["type"] = s.type;
    o["text"] = s.text;
    if (s.type == QLatin1String("PipelineAst"))
        o["elements"] = Json(s.elements);
    if (!s.nested.empty())
        o["nestedCommands"] = Json(s.nested);
    if (!s.redirections.empty())
        o["redirections"] = Json(s.redirections);
    // Patterns become an object of flags, such as hasScriptBlocks set to true; with no patterns
    // the key is absent.
    if (!s.patterns.isEmpty()) {
        Json p = Json::object();
        for (const QString& name : s.patterns)
            p[name.toStdString()] = true;
        o["securityPatterns"] = p;
    }
    return o;
}

Json parse(const Parse& p, const QString& originalCommand)
{
    Json variables = Json::array();
    for (const QString& v : p.variables)
        variables.push_back(Json{{"path", v.startsWith(QLatin1Char('@')) ? v.mid(1) : v}, {"isSplatted", v.startsWith(QLatin1Char('@'))}});
    Json errors = Json::array();
    for (const auto& [id, message] : p.errors)
        errors.push_back(Json{{"message", message}, {"errorId", id}});
    Json types = Json::array();
    for (const QString& t : p.typeLiterals)
        types.push_back(t);
    return Json{{"valid", p.valid},
                {"errors", errors},
                {"statements", Json(p.statements)},
                {"variables", variables},
                {"hasStopParsing", p.hasStopParsing},
                {"originalCommand", originalCommand},
                {"typeLiterals", types},
                {"hasUsingStatements", p.hasUsingStatements},
                {"hasScriptRequirements", p.hasScriptRequirements}};
}

// Takes "Get-Content a.txt | Select-String x > out.txt; Get-Date" as two statements, the first
// with two elements, the second of which holds the words Select-String and x and a redirection to
// out.txt. Errors, type literals and the has… flags keep their defaults, so a test that needs them
// fills a Parse itself.
Json simple(const QString& commandText)
{
    Parse p;
    for (const QString& statementText : commandText.split(QStringLiteral("; "))) {
        Statement s;
        s.text = statementText;
        QSet<QString> patterns;
        for (const QString& elementText : statementText.split(QStringLiteral(" | "))) {
            QStringList words = elementText.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            // The call operator is no command element: it leaves the words but stays in the
            // element's text.
            if (!words.isEmpty() && words.front() == QLatin1String("&"))
                words.removeFirst();
            QStringList commandWords;
            std::vector<Json> redirections;
            for (qsizetype i = 0; i < words.size(); ++i) {
                if (isRedirection(words[i])) {
                    // This one has no target, so the word after it stays an argument.
                    if (words[i] == QLatin1String("2>&1")) {
                        redirections.push_back(mergingRedirection());
                        continue;
                    }
                    const QString op = words[i];
                    const QString stream = op.startsWith(QLatin1Char('2')) ? QStringLiteral("Error")
                                           : op.startsWith(QLatin1Char('*')) ? QStringLiteral("All")
                                                                             : QStringLiteral("Output");
                    // Moving i past the target keeps it out of the command's words. An operator at
                    // the very end gets an empty target.
                    const QString target = i + 1 < words.size() ? words[++i] : QString();
                    redirections.push_back(fileRedirection(target, stream, op.endsWith(QLatin1String(">>"))));
                    s.redirections.push_back(redirections.back());
                    continue;
                }
                commandWords << words[i];
                collectVariables(words[i], p.variables);
                // For -x:v the value decides the pattern: -Filter:{$_} counts as a script block,
                // while the whole word would pass for a string constant.
                const QString type = words[i].front() == QLatin1Char('-') && words[i].indexOf(QLatin1Char(':'), 1) > 0
                                         ? typeOfValue(words[i].mid(words[i].indexOf(QLatin1Char(':'), 1) + 1))
                                         : typeOfValue(words[i]);
                if (type == QLatin1String("ScriptBlockExpressionAst"))
                    patterns << QStringLiteral("hasScriptBlocks");
                else if (type == QLatin1String("SubExpressionAst") || type == QLatin1String("ArrayExpressionAst") ||
                         type == QLatin1String("ParenExpressionAst"))
                    patterns << QStringLiteral("hasSubExpressions");
                else if (type == QLatin1String("ExpandableStringExpressionAst"))
                    patterns << QStringLiteral("hasExpandableStrings");
                else if (type == QLatin1String("MemberExpressionAst") || type == QLatin1String("InvokeMemberExpressionAst"))
                    patterns << QStringLiteral("hasMemberInvocations");
            }
            s.elements.push_back(command(elementText, commandWords, redirections));
        }
        s.patterns = QStringList(patterns.begin(), patterns.end());
        p.statements.push_back(statement(s));
    }
    return parse(p, commandText);
}

} // namespace ps

} // namespace tallisk::test
