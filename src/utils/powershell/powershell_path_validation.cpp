/*
 * Decides whether the file paths a parsed PowerShell command names may be used, and answers with a
 * deny, an ask or an empty result. A table describes the parameters of each known cmdlet, and the
 * extraction step uses it to sort arguments into paths, switches and plain values. The walk then
 * validates each extracted path against the permission context, first for commands and afterwards
 * for redirections. All steps share one pending result: the first ask is kept while the walk goes
 * on, and a deny replaces it and ends the check. Anything that cannot be resolved from the text
 * alone leads to an ask.
 */
#include "utils/powershell/powershell_path_validation.h"

#include "utils/files/fs_paths.h"
#include "utils/i18n/i18n.h"
#include "utils/files/path_style.h"
#include "utils/permissions/dangerous_paths.h"
#include "utils/permissions/path_validation.h"
#include "utils/permissions/permission_context.h"
#include "utils/permissions/shell_glob.h"
#include "utils/powershell/powershell_read_only.h"

#include <QtCore/QHash>

#include <vector>

namespace tallisk {

namespace {

// Describes how one cmdlet's arguments are to be read. A parameter found in none of the lists
// makes the command unvalidatable, so a missing entry costs an approval prompt rather than letting
// a path go unnoticed.
struct CmdletPathConfig {
    bool write = false;
    QStringList pathParams;
    QStringList switches;
    QStringList valueParams;
    // Parameters that take a bare name: a value with a separator, or one that is "." or "..", is
    // not accepted as a path but flagged.
    QStringList leafOnlyPathParams;
    // Number of leading positional arguments that are not paths, such as the address given first
    // to Invoke-WebRequest.
    int positionalSkip = 0;
    // Set for cmdlets that write only when told where to, so finding no path is not a reason to
    // ask.
    bool optionalWrite = false;
};

// Literal form of a table entry, with plain C strings to keep the rows short. The rows are filled
// by position, so the order of these fields must match them.
struct Row {
    const char* name;
    bool write;
    std::vector<const char*> pathParams, switches, valueParams, leafOnly;
    int positionalSkip;
    bool optionalWrite;
};

QStringList listOf(const std::vector<const char*>& names)
{
    QStringList out;
    for (const char* n : names)
        out << QString::fromLatin1(n);
    return out;
}

// The table is built on the first call and lives until the program ends, so references and
// iterators into it stay valid. Its keys are lower-case full cmdlet names, and callers must
// resolve aliases before looking one up.
const QHash<QString, CmdletPathConfig>& cmdletPathConfig()
{
    static const QHash<QString, CmdletPathConfig> table = [] {
        // Parameter names are written in lower case with a leading ASCII dash, because the
        // extraction brings each argument into that form before comparing. Where an abbreviation
        // fits several lists of a row, the path list is tried first, then leaf names, switches and
        // values.
        const std::vector<Row> rows{
        {"set-content", true, {"-path", "-literalpath", "-pspath", "-lp"}, {"-passthru", "-force", "-whatif", "-confirm", "-usetransaction", "-nonewline", "-asbytestream"}, {"-value", "-filter", "-include", "-exclude", "-credential", "-encoding", "-stream"}, {}, 0, false},
        {"add-content", true, {"-path", "-literalpath", "-pspath", "-lp"}, {"-passthru", "-force", "-whatif", "-confirm", "-usetransaction", "-nonewline", "-asbytestream"}, {"-value", "-filter", "-include", "-exclude", "-credential", "-encoding", "-stream"}, {}, 0, false},
        {"remove-item", true, {"-path", "-literalpath", "-pspath", "-lp"}, {"-recurse", "-force", "-whatif", "-confirm", "-usetransaction"}, {"-filter", "-include", "-exclude", "-credential", "-stream"}, {}, 0, false},
        {"clear-content", true, {"-path", "-literalpath", "-pspath", "-lp"}, {"-force", "-whatif", "-confirm", "-usetransaction"}, {"-filter", "-include", "-exclude", "-credential", "-stream"}, {}, 0, false},
        {"out-file", true, {"-filepath", "-path", "-literalpath", "-pspath", "-lp"}, {"-append", "-force", "-noclobber", "-nonewline", "-whatif", "-confirm"}, {"-inputobject", "-encoding", "-width"}, {}, 0, false},
        {"tee-object", true, {"-filepath", "-path", "-literalpath", "-pspath", "-lp"}, {"-append"}, {"-inputobject", "-variable", "-encoding"}, {}, 0, false},
        {"export-csv", true, {"-path", "-literalpath", "-pspath", "-lp"}, {"-append", "-force", "-noclobber", "-notypeinformation", "-includetypeinformation", "-useculture", "-noheader", "-whatif", "-confirm"}, {"-inputobject", "-delimiter", "-encoding", "-quotefields", "-usequotes"}, {}, 0, false},
        {"export-clixml", true, {"-path", "-literalpath", "-pspath", "-lp"}, {"-force", "-noclobber", "-whatif", "-confirm"}, {"-inputobject", "-depth", "-encoding"}, {}, 0, false},
        {"new-item", true, {"-path", "-literalpath", "-pspath", "-lp"}, {"-force", "-whatif", "-confirm", "-usetransaction"}, {"-itemtype", "-value", "-credential", "-type"}, {"-name"}, 0, false},
        {"copy-item", true, {"-path", "-literalpath", "-pspath", "-lp", "-destination"}, {"-container", "-force", "-passthru", "-recurse", "-whatif", "-confirm", "-usetransaction"}, {"-filter", "-include", "-exclude", "-credential", "-fromsession", "-tosession"}, {}, 0, false},
        {"move-item", true, {"-path", "-literalpath", "-pspath", "-lp", "-destination"}, {"-force", "-passthru", "-whatif", "-confirm", "-usetransaction"}, {"-filter", "-include", "-exclude", "-credential"}, {}, 0, false},
        {"rename-item", true, {"-path", "-literalpath", "-pspath", "-lp"}, {"-force", "-passthru", "-whatif", "-confirm", "-usetransaction"}, {"-newname", "-credential", "-filter", "-include", "-exclude"}, {}, 0, false},
        {"set-item", true, {"-path", "-literalpath", "-pspath", "-lp"}, {"-force", "-passthru", "-whatif", "-confirm", "-usetransaction"}, {"-value", "-credential", "-filter", "-include", "-exclude"}, {}, 0, false},
        {"get-content", false, {"-path", "-literalpath", "-pspath", "-lp"}, {"-force", "-usetransaction", "-wait", "-raw", "-asbytestream"}, {"-readcount", "-totalcount", "-tail", "-first", "-head", "-last", "-filter", "-include", "-exclude", "-credential", "-delimiter", "-encoding", "-stream"}, {}, 0, false},
        {"get-childitem", false, {"-path", "-literalpath", "-pspath", "-lp"}, {"-recurse", "-force", "-name", "-usetransaction", "-followsymlink", "-directory", "-file", "-hidden", "-readonly", "-system"}, {"-filter", "-include", "-exclude", "-depth", "-attributes", "-credential"}, {}, 0, false},
        {"get-item", false, {"-path", "-literalpath", "-pspath", "-lp"}, {"-force", "-usetransaction"}, {"-filter", "-include", "-exclude", "-credential", "-stream"}, {}, 0, false},
        {"get-itemproperty", false, {"-path", "-literalpath", "-pspath", "-lp"}, {"-usetransaction"}, {"-name", "-filter", "-include", "-exclude", "-credential"}, {}, 0, false},
        {"get-itempropertyvalue", false, {"-path", "-literalpath", "-pspath", "-lp"}, {"-usetransaction"}, {"-name", "-filter", "-include", "-exclude", "-credential"}, {}, 0, false},
        {"get-filehash", false, {"-path", "-literalpath", "-pspath", "-lp"}, {}, {"-algorithm", "-inputstream"}, {}, 0, false},
        {"get-acl", false, {"-path", "-literalpath", "-pspath", "-lp"}, {"-audit", "-allcentralaccesspolicies", "-usetransaction"}, {"-inputobject", "-filter", "-include", "-exclude"}, {}, 0, false},
        {"format-hex", false, {"-path", "-literalpath", "-pspath", "-lp"}, {"-raw"}, {"-inputobject", "-encoding", "-count", "-offset"}, {}, 0, false},
        {"test-path", false, {"-path", "-literalpath", "-pspath", "-lp"}, {"-isvalid", "-usetransaction"}, {"-filter", "-include", "-exclude", "-pathtype", "-credential", "-olderthan", "-newerthan"}, {}, 0, false},
        {"resolve-path", false, {"-path", "-literalpath", "-pspath", "-lp"}, {"-relative", "-usetransaction", "-force"}, {"-credential", "-relativebasepath"}, {}, 0, false},
        {"convert-path", false, {"-path", "-literalpath", "-pspath", "-lp"}, {"-usetransaction"}, {}, {}, 0, false},
        {"select-string", false, {"-path", "-literalpath", "-pspath", "-lp"}, {"-simplematch", "-casesensitive", "-quiet", "-list", "-notmatch", "-allmatches", "-noemphasis", "-raw"}, {"-inputobject", "-pattern", "-include", "-exclude", "-encoding", "-context", "-culture"}, {}, 0, false},
        {"set-location", false, {"-path", "-literalpath", "-pspath", "-lp"}, {"-passthru", "-usetransaction"}, {"-stackname"}, {}, 0, false},
        {"push-location", false, {"-path", "-literalpath", "-pspath", "-lp"}, {"-passthru", "-usetransaction"}, {"-stackname"}, {}, 0, false},
        {"pop-location", false, {}, {"-passthru", "-usetransaction"}, {"-stackname"}, {}, 0, false},
        {"select-xml", false, {"-path", "-literalpath", "-pspath", "-lp"}, {}, {"-xml", "-content", "-xpath", "-namespace"}, {}, 0, false},
        {"get-winevent", false, {"-path"}, {"-force", "-oldest"}, {"-listlog", "-logname", "-listprovider", "-providername", "-maxevents", "-computername", "-credential", "-filterxpath", "-filterxml", "-filterhashtable"}, {}, 0, false},
        {"invoke-webrequest", true, {"-outfile", "-infile"}, {"-allowinsecureredirect", "-allowunencryptedauthentication", "-disablekeepalive", "-nobodyprogress", "-passthru", "-preservefileauthorizationmetadata", "-resume", "-skipcertificatecheck", "-skipheadervalidation", "-skiphttperrorcheck", "-usebasicparsing", "-usedefaultcredentials"}, {"-uri", "-method", "-body", "-contenttype", "-headers", "-maximumredirection", "-maximumretrycount", "-proxy", "-proxycredential", "-retryintervalsec", "-sessionvariable", "-timeoutsec", "-token", "-transferencoding", "-useragent", "-websession", "-credential", "-authentication", "-certificate", "-certificatethumbprint", "-form", "-httpversion"}, {}, 1, true},
        {"invoke-restmethod", true, {"-outfile", "-infile"}, {"-allowinsecureredirect", "-allowunencryptedauthentication", "-disablekeepalive", "-followrellink", "-nobodyprogress", "-passthru", "-preservefileauthorizationmetadata", "-resume", "-skipcertificatecheck", "-skipheadervalidation", "-skiphttperrorcheck", "-usebasicparsing", "-usedefaultcredentials"}, {"-uri", "-method", "-body", "-contenttype", "-headers", "-maximumfollowrellink", "-maximumredirection", "-maximumretrycount", "-proxy", "-proxycredential", "-responseheadersvariable", "-retryintervalsec", "-sessionvariable", "-statuscodevariable", "-timeoutsec", "-token", "-transferencoding", "-useragent", "-websession", "-credential", "-authentication", "-certificate", "-certificatethumbprint", "-form", "-httpversion"}, {}, 1, true},
        {"expand-archive", true, {"-path", "-literalpath", "-pspath", "-lp", "-destinationpath"}, {"-force", "-passthru", "-whatif", "-confirm"}, {}, {}, 0, false},
        {"compress-archive", true, {"-path", "-literalpath", "-pspath", "-lp", "-destinationpath"}, {"-force", "-update", "-passthru", "-whatif", "-confirm"}, {"-compressionlevel"}, {}, 0, false},
        {"set-itemproperty", true, {"-path", "-literalpath", "-pspath", "-lp"}, {"-passthru", "-force", "-whatif", "-confirm", "-usetransaction"}, {"-name", "-value", "-type", "-filter", "-include", "-exclude", "-credential", "-inputobject"}, {}, 0, false},
        {"new-itemproperty", true, {"-path", "-literalpath", "-pspath", "-lp"}, {"-force", "-whatif", "-confirm", "-usetransaction"}, {"-name", "-value", "-propertytype", "-type", "-filter", "-include", "-exclude", "-credential"}, {}, 0, false},
        {"remove-itemproperty", true, {"-path", "-literalpath", "-pspath", "-lp"}, {"-force", "-whatif", "-confirm", "-usetransaction"}, {"-name", "-filter", "-include", "-exclude", "-credential"}, {}, 0, false},
        {"clear-item", true, {"-path", "-literalpath", "-pspath", "-lp"}, {"-force", "-whatif", "-confirm", "-usetransaction"}, {"-filter", "-include", "-exclude", "-credential"}, {}, 0, false},
        {"export-alias", true, {"-path", "-literalpath", "-pspath", "-lp"}, {"-append", "-force", "-noclobber", "-passthru", "-whatif", "-confirm"}, {"-name", "-description", "-scope", "-as"}, {}, 0, false},
        };
        QHash<QString, CmdletPathConfig> map;
        // The fields are passed by position, so a new one has to go in the same place in Row, in
        // CmdletPathConfig and here.
        for (const Row& r : rows)
            map.insert(QString::fromLatin1(r.name), CmdletPathConfig{r.write, listOf(r.pathParams), listOf(r.switches), listOf(r.valueParams),
                                                                     listOf(r.leafOnly), r.positionalSkip, r.optionalWrite});
        return map;
    }();
    return table;
}

// Accepts a full name or any abbreviation of it, as PowerShell does. For example, "-lit" matches
// "-literalpath".
bool matchesParam(const QString& name, const QStringList& list)
{
    for (const QString& entry : list)
        if (entry == name || (name.size() >= 2 && entry.startsWith(name)))
            return true;
    return false;
}

// Spots values written after a colon that PowerShell would evaluate or split instead of taking
// literally: arrays, escapes, variables, subexpressions, casts and hashtables. "a,b" and "$x"
// count as complex, while "dir(1)" does not, since a parenthesis matters only at the start.
bool hasComplexColonValue(const QString& value)
{
    return value.contains(QLatin1Char(',')) || value.contains(QLatin1Char('`')) || value.contains(QLatin1String("@(")) ||
           value.contains(QLatin1Char('$')) || value.startsWith(QLatin1Char('(')) || value.startsWith(QLatin1Char('[')) ||
           value.startsWith(QLatin1String("@{"));
}

// Drops at most one quote from each end and does not require the two to match. "'a'" becomes "a",
// and "''a''" becomes "'a'".
QString unquoteOnce(QString text)
{
    if (text.startsWith(QLatin1Char('\'')) || text.startsWith(QLatin1Char('"')))
        text.remove(0, 1);
    // This looks at the text after the first removal, so a lone quote has already become empty and
    // nothing more is cut.
    if (text.endsWith(QLatin1Char('\'')) || text.endsWith(QLatin1Char('"')))
        text.chop(1);
    return text;
}

// Carries the outcome across all commands and redirections of one check. It holds references to
// the context and the working directory, so it must not outlive the call that made it. An empty
// result means that nothing has been objected to so far.
struct Walk {
    const QvPermissionContext& context;
    const QString& cwd;
    std::optional<BashPathResult> result;

    bool isDeny() const { return result && result->verdict == BashPathVerdict::deny; }

    // The model reads the English; the user's screen draws the template in its own language.
    void ask(ShownText text, std::optional<QString> blocked = std::nullopt,
             std::optional<PermissionDecisionReason> reason = std::nullopt)
    {
        // Only the first ask is kept, so the user sees the earliest concern. Later calls do
        // nothing, even when the pending result is a deny.
        if (result)
            return;
        BashPathResult r;
        r.verdict = BashPathVerdict::ask;
        // The English text must be read before the next line moves the template away.
        r.message = text.english();
        r.shown = std::move(text);
        r.blockedPath = std::move(blocked);
        r.decisionReason = std::move(reason);
        result = r;
    }

    // Overwrites a pending ask, since a refusal outranks a question. The walk is expected to stop
    // once isDeny() holds.
    void deny(const QString& message, std::optional<PermissionDecisionReason> reason, std::optional<QString> blocked = std::nullopt)
    {
        BashPathResult r;
        r.verdict = BashPathVerdict::deny;
        r.message = message;
        r.blockedPath = std::move(blocked);
        r.decisionReason = std::move(reason);
        result = r;
    }

    QString directories() const { return formatDirectoryList(context.workingDirectories.roots()); }

    // Judges one command. After most asks it carries on instead of returning, because a later path
    // may still match a rule that denies the whole command.
    void runCmd(const ParsedCommandElement& element, bool cwdChanged)
    {
        const PsExtractedPaths extracted = extractPowerShellCommandPaths(element);
        const QString name = resolveToCanonical(element.name);
        // Relative paths are resolved against the starting directory, which no longer applies once
        // the command has changed it. Reads are left to the path check below. Testing the result
        // here merely avoids building a reason that ask() would discard.
        if (cwdChanged && extracted.write && !result) {
            PermissionDecisionReason reason;
            reason.type = QStringLiteral("other");
            reason.reason = QStringLiteral("Compound command changes directories before writing");
            ask({I18N_NOOP("Commands that change directories and write require approval.")}, std::nullopt, reason);
        }
        // There is no return here: the paths that could be read are still validated, so a deny
        // rule on one of them takes precedence over this question.
        if (extracted.hasUnvalidatablePathArg)
            ask({I18N_NOOP("{command} uses a parameter or complex path expression that cannot be statically validated and "
                           "requires manual approval"),
                 {{"command", name}}});
        // Only a cmdlet that must write somewhere, yet shows no path, skips this block and reaches
        // the ask at the end. A read without paths, a download without an output file and a cmdlet
        // absent from the table all come in here, find nothing to loop over and raise no
        // objection.
        if (!extracted.write || extracted.optionalWrite || !extracted.paths.isEmpty()) {
            const PathStyle style = context.workingDirectories.style();
            for (const QString& path : extracted.paths) {
                // Removal gets a stricter test ahead of the ordinary validation, so a protected
                // path is denied even if it lies in an allowed directory.
                if (name == QLatin1String("remove-item")) {
                    // Quotes must come off before the tilde is expanded, because a tilde counts
                    // only at the start of the text.
                    QString plain = FsPaths::expandTilde(unquoteOnce(path), style);
                    // With a single kind of separator, both spellings of a path go through the
                    // same test.
                    plain.replace(QLatin1Char('\\'), QLatin1Char('/'));
                    const QString absolute = normalizePath(joinPath(cwd, plain, style), style);
                    // The text is tested both as written and after resolving it. With /home/u as
                    // the working directory, "../.." looks harmless as text but leads to the root.
                    if (isDangerousRemovalPath(plain, style) || isDangerousRemovalPath(absolute, style)) {
                        PermissionDecisionReason reason;
                        reason.type = QStringLiteral("other");
                        reason.reason = QStringLiteral("Removal targets a protected system path");
                        deny(QStringLiteral("Remove-Item on system path '") + plain + QStringLiteral("' is blocked. This path is protected from removal."),
                             reason);
                        return;
                    }
                }
                // The kind of operation belongs to the cmdlet, not to the parameter, so every path
                // of a writing cmdlet is validated as a write. The source of Copy-Item is
                // therefore held to the same rules as its destination.
                const PathValidation v = validatePath(path, cwd, context, extracted.write ? FileOperationType::write : FileOperationType::read);
                if (v.allowed)
                    continue;
                // A block that comes from a rule is final, whereas any other block, such as a path
                // outside the working directories, is put to the user.
                if (v.blockReason == BlockReasonKind::rule) {
                    deny(v.message.value_or(QString()), v.decisionReason, v.resolvedPath);
                    return;
                }
                // The validation may supply its own wording for the user; the general message is
                // used only when it does not.
                if (v.shown)
                    ask(*v.shown, v.resolvedPath, v.decisionReason);
                else
                    ask({I18N_NOOP("{command} in '{path}' was blocked. For security, the app may only access files in the allowed "
                                   "working directories for this session: {directories}."),
                         {{"command", name}, {"path", v.resolvedPath}, {"directories", directories()}}},
                        v.resolvedPath, v.decisionReason);
            }
            return;
        }
        ask({I18N_NOOP("{command} is a write operation but no target path could be determined; requires manual approval"),
             {{"command", name}}});
    }

    // Applies the same deny and ask rules as runCmd to the target of one redirection.
    void checkRedir(const ParsedRedirection& r)
    {
        // Merging one stream into another, as in "2>&1", names no file, and output sent to $null
        // is discarded, so there is nothing to validate.
        if (r.isMerging || r.target.isEmpty() || isNullRedirectionTarget(r.target))
            return;
        // Validated as a creation, because a redirection brings its target into being when it does
        // not exist yet.
        const PathValidation v = validatePath(r.target, cwd, context, FileOperationType::create);
        if (v.allowed)
            return;
        if (v.blockReason == BlockReasonKind::rule) {
            deny(v.message.value_or(QString()), v.decisionReason, v.resolvedPath);
            return;
        }
        if (v.shown)
            ask(*v.shown, v.resolvedPath, v.decisionReason);
        else
            ask({I18N_NOOP("Output redirection to '{path}' was blocked. For security, the app may only write to files in the "
                           "allowed working directories for this session: {directories}."),
                 {{"path", v.resolvedPath}, {"directories", directories()}}},
                v.resolvedPath, v.decisionReason);
    }
};

} // namespace

// Sorts a command's arguments into paths by walking them once from left to right, using the
// cmdlet's table entry. A cmdlet without an entry gives an empty result that is neither a write
// nor flagged. The flag for unvalidatable arguments does not stop the walk, so the caller still
// gets the paths that could be read.
PsExtractedPaths extractPowerShellCommandPaths(const ParsedCommandElement& element)
{
    PsExtractedPaths out;
    const auto it = cmdletPathConfig().find(resolveToCanonical(element.name));
    if (it == cmdletPathConfig().end())
        return out;
    const CmdletPathConfig& config = it.value();
    out.write = config.write;
    out.optionalWrite = config.optionalWrite;
    // These belong to PowerShell's common parameters, which cmdlets accept in addition to their
    // own, so they are added to each entry's lists here rather than repeated in the table.
    static const QStringList commonSwitches{QStringLiteral("-verbose"), QStringLiteral("-debug")};
    static const QStringList commonValues{QStringLiteral("-erroraction"),       QStringLiteral("-warningaction"),
                                          QStringLiteral("-informationaction"), QStringLiteral("-progressaction"),
                                          QStringLiteral("-errorvariable"),     QStringLiteral("-warningvariable"),
                                          QStringLiteral("-informationvariable"), QStringLiteral("-outvariable"),
                                          QStringLiteral("-outbuffer"),         QStringLiteral("-pipelinevariable")};
    const QStringList switches = config.switches + commonSwitches;
    const QStringList values = config.valueParams + commonValues;
    const QStringList& args = element.args;
    const auto isParam = [&](qsizetype i) {
        // The kind reported by the parser decides when there is one, so a quoted '-x' is a value
        // and not a parameter. Only without it does the leading dash decide.
        const std::optional<QString> kind = element.argKind(i);
        if (kind)
            return *kind == QLatin1String("Parameter");
        return !args[i].isEmpty() && isPsDash(args[i].front());
    };
    const auto testKind = [&](qsizetype i) {
        const std::optional<QString> kind = element.argKind(i);
        // A variable, subexpression or similar gets its value only at run time, so its text says
        // nothing reliable about the path. An argument without a recorded kind is not flagged.
        if (kind && *kind != QLatin1String("StringConstant") && *kind != QLatin1String("Parameter"))
            out.hasUnvalidatablePathArg = true;
    };
    // The value after a parameter written without a colon, when there is one.
    const auto takeNext = [&](qsizetype& i) -> std::optional<QString> {
        // A following parameter is left alone, so in "-Path -Force" the second word is still read
        // as a switch.
        if (i + 1 < args.size() && !args[i + 1].isEmpty() && !isParam(i + 1)) {
            // The index is the loop's own, taken by reference. Advancing it keeps the value from
            // being visited again as a positional argument.
            ++i;
            testKind(i);
            return args[i];
        }
        return std::nullopt;
    };
    int positional = 0;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (arg.isEmpty())
            continue;
        if (!isParam(i)) {
            // The count goes up for skipped arguments too. With a skip of 1, as for
            // Invoke-WebRequest, the first positional compares 0 with 1 and is passed over, and
            // the second compares 1 with 1 and becomes a path.
            if (positional++ >= config.positionalSkip) {
                out.paths << arg;
                testKind(i);
            }
            continue;
        }
        // The first character is replaced because PowerShell also accepts other dash characters,
        // while the table uses only the ASCII one.
        QString name = QLatin1Char('-') + arg.mid(1);
        std::optional<QString> inlineValue;
        // Only the first colon separates name and value, so "-Path:C:\x" gives "-Path" and "C:\x"
        // with the drive colon intact.
        const qsizetype colon = name.indexOf(QLatin1Char(':'), 1);
        if (colon >= 1) {
            inlineValue = name.mid(colon + 1);
            name.truncate(colon);
        }
        // Lowered only after the value has been split off, so the path keeps its letter case.
        name = name.toLower();
        // Fetches the value from behind the colon or, failing that, from the next argument. A
        // complex inline value sets the flag and gives nothing, and the next argument is then not
        // taken in its place.
        const auto valueOf = [&]() -> std::optional<QString> {
            if (inlineValue) {
                if (hasComplexColonValue(*inlineValue)) {
                    out.hasUnvalidatablePathArg = true;
                    return std::nullopt;
                }
                return inlineValue;
            }
            return takeNext(i);
        };
        // The order of these tests settles ambiguous abbreviations. For Set-Content, "-pa" fits
        // both "-path" and "-passthru" and is read as the path, so its value gets validated. A
        // switch takes no value, so its branch is empty and the next argument stays positional.
        if (matchesParam(name, config.pathParams)) {
            if (const std::optional<QString> v = valueOf())
                out.paths << *v;
        } else if (!config.leafOnlyPathParams.isEmpty() && matchesParam(name, config.leafOnlyPathParams)) {
            if (const std::optional<QString> v = valueOf()) {
                // With a separator or a dot name, the value could point outside the directory the
                // item is meant for: "notes.txt" is kept as a path, while "..\notes.txt" only sets
                // the flag.
                if (v->contains(QLatin1Char('/')) || v->contains(QLatin1Char('\\')) || *v == QLatin1String(".") || *v == QLatin1String(".."))
                    out.hasUnvalidatablePathArg = true;
                else
                    out.paths << *v;
            }
        } else if (matchesParam(name, switches)) {
        } else if (matchesParam(name, values)) {
            // The value is not a path, but it has to be consumed all the same, or it would be
            // counted as a positional path. Its kind is checked on the way, so "-Value $x" flags
            // the command as well.
            if (inlineValue) {
                if (hasComplexColonValue(*inlineValue))
                    out.hasUnvalidatablePathArg = true;
            } else {
                takeNext(i);
            }
        } else {
            // It is unknown whether an unlisted parameter takes a value, so the command is flagged
            // and the next argument is left to be handled as positional. A plain inline value is
            // still recorded as a path, which lets a deny rule match it.
            out.hasUnvalidatablePathArg = true;
            if (inlineValue && !hasComplexColonValue(*inlineValue))
                out.paths << *inlineValue;
        }
    }
    return out;
}

// Runs the whole check on a parsed command. A default result means that no objection was found
// here, and a deny is returned as soon as it comes up.
BashPathResult checkPowerShellPathConstraints(const ParsedPowerShellCommand& parsed, const QvPermissionContext& context,
                                              const QString& cwd, bool cwdChangedBeforeWrite)
{
    // A failed parse offers no dependable statements to walk, so this check gives no verdict on
    // it.
    if (!parsed.valid)
        return {};
    // PowerShell's wildcards take no case and no leading dot into account.
    ShellGlobOptions wildcards;
    wildcards.dotglob = wildcards.nocaseglob = true;
    // The options stay in force until this object is destroyed at the end of the function, so it
    // has to be created before the first path is validated.
    const ShellGlobOptionsScope globs(wildcards);
    // One walk serves both passes, which is how a deny found in a redirection can still replace an
    // ask raised by a command.
    Walk walk{context, cwd, std::nullopt};
    // Elements that are not commands, such as bare expressions, have no cmdlet name to look up and
    // are skipped.
    for (const ParsedStatement& s : parsed.statements) {
        for (const ParsedCommandElement& c : s.commands)
            if (c.elementType == QLatin1String("CommandAst")) {
                walk.runCmd(c, cwdChangedBeforeWrite);
                if (walk.isDeny())
                    return *walk.result;
            }
        // Commands nested in a statement, for instance inside a script block, pass through the
        // same check as the outer ones.
        if (s.nestedCommands)
            for (const ParsedCommandElement& c : *s.nestedCommands)
                if (c.elementType == QLatin1String("CommandAst")) {
                    walk.runCmd(c, cwdChangedBeforeWrite);
                    if (walk.isDeny())
                        return *walk.result;
                }
    }
    // Redirections are visited only after all commands, so when both give rise to an ask, the
    // command's is the one reported.
    for (const ParsedStatement& s : parsed.statements) {
        for (const ParsedRedirection& r : s.redirections) {
            walk.checkRedir(r);
            if (walk.isDeny())
                return *walk.result;
        }
        // The statement's own list does not stand in for nested commands, so their redirections
        // are read from the elements themselves.
        if (s.nestedCommands)
            for (const ParsedCommandElement& c : *s.nestedCommands)
                if (c.redirections)
                    for (const ParsedRedirection& r : *c.redirections) {
                        walk.checkRedir(r);
                        if (walk.isDeny())
                            return *walk.result;
                    }
    }
    // Each deny has already returned above, so what remains is the first ask or, if nothing was
    // raised, the default result.
    return walk.result.value_or(BashPathResult{});
}

} // namespace tallisk
