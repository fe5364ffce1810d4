#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// One domain tool object serves every call of a conversation and of its subagents, so what one
// call validated must not sit in the tool's members for another call's card to pick up. What a
// card names is kept in DeleteCardSubjects, by the ids each call gives; a tool writing a member
// of its own outside its constructor keeps per-call state around it.
TEST(DomainToolStateRules, DomainToolsWriteNoMembersOfTheirOwnAfterConstruction)
{
    // name_ = …, name_ << …, name_.clear(), name_.reset(), … (a member, not another object's).
    const QRegularExpression write(QStringLiteral(R"((?<![\w.>])[a-z]\w*_\s*(?:=(?!=)|<<|\+=|)"
                                                  R"(\.(?:clear|reset|insert|append|emplace\w*|push_back|remove\w*|swap|prepend|replace|fill)\s*\())"));
    // A member's declaration with its initial value, in a header.
    const QRegularExpression declaration(QStringLiteral(R"(^\s*[\w:<>, *&]+\s+\w+_\s*(?:=|\{))"));
    QStringList found;
    const QStringList lines = tallisk::test::sourceLinesMatching(write, [](const QString& rel) {
        return rel.startsWith(QLatin1String("plugins/")) && rel.contains(QLatin1String("/tools/")) &&
               !rel.endsWith(QLatin1String("/delete_card_subjects.h")) && !rel.endsWith(QLatin1String("/delete_card_subjects.cpp"));
    });
    for (const QString& where : lines) {
        const qsizetype colon = where.lastIndexOf(u':');
        const QString file = where.left(colon);
        const int line = where.mid(colon + 1).toInt();
        const QString text = tallisk::test::sourceText(file).split(u'\n').value(line - 1);
        if (file.endsWith(QLatin1String(".h")) && declaration.match(text).hasMatch())
            continue;
        found << where;
    }
    EXPECT_EQ(found, QStringList()) << "a domain tool keeps a call's state in its members: " << found.join(u' ').toStdString();
}
