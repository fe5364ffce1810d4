/*
 * Words validation findings and schema errors in the interface language. A finding's keyword picks
 * the sentence, and small helpers read its values from params, giving an empty string or 0 where a
 * value is missing, so an incomplete finding still gets a sentence. The keys read here, such as
 * limit or missingProperty, have to match those the validator writes, since a mismatch shows as a
 * gap in the text and not as an error.
 */
#include "utils/json_schema_text.h"

#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"
#include "utils/i18n/i18n_composed.h"

#include <QtCore/QHash>
#include <QtCore/QStringList>

namespace tallisk {

namespace {

// The static table is filled once and keeps the source wording; I() is applied at each lookup, so
// the table itself holds no translated text. A type name without an entry is shown as given.
QString typeName(const QString& type)
{
    static const QHash<QString, const char*> names{
        {QStringLiteral("null"), I18N_NOOP("an empty value (null)")},
        {QStringLiteral("boolean"), I18N_NOOP("true or false")},
        {QStringLiteral("object"), I18N_NOOP("an object")},
        {QStringLiteral("array"), I18N_NOOP("a list")},
        {QStringLiteral("number"), I18N_NOOP("a number")},
        {QStringLiteral("integer"), I18N_NOOP("a whole number")},
        {QStringLiteral("string"), I18N_NOOP("a text")},
    };
    const auto it = names.constFind(type);
    return it == names.constEnd() ? type : I(QString::fromUtf8(*it));
}

// Only the formats the checker checks can fail; any other name shows as written.
QString formatName(const QString& format)
{
    static const QHash<QString, const char*> names{
        {QStringLiteral("date"), I18N_NOOP("a date (YYYY-MM-DD)")},
        {QStringLiteral("time"), I18N_NOOP("a time of day (hh:mm:ss with a time zone)")},
        {QStringLiteral("date-time"), I18N_NOOP("a date and time")},
        {QStringLiteral("email"), I18N_NOOP("an email address")},
        {QStringLiteral("uri"), I18N_NOOP("an address with a scheme (URI)")},
        {QStringLiteral("uuid"), I18N_NOOP("a UUID")},
    };
    const auto it = names.constFind(format);
    return it == names.constEnd() ? format : I(QString::fromUtf8(*it));
}

// A string comes back without quotes, any other value as JSON text. A missing key gives an empty
// string, which lets callers compare a reason without first asking whether there is one.
QString text(const Json& params, const char* key)
{
    const auto it = params.find(key);
    if (it == params.end())
        return QString();
    return it->is_string() ? QString::fromStdString(it->get<std::string>()) : toJsonText(*it);
}

// Meant for whole numbers such as lengths and indexes: 3.0 gives 3, and a fraction is cut off. A
// missing or non-numeric value gives 0.
qint64 count(const Json& params, const char* key)
{
    const auto it = params.find(key);
    return it != params.end() && it->is_number() ? it->get<qint64>() : 0;
}

// Strings keep their JSON quotes here, so that the text "1" and the number 1 stay distinct in a
// list of allowed values.
QString values(const Json& list)
{
    QStringList shown;
    if (list.is_array())
        for (const Json& v : list)
            shown << toJsonText(v);
    return IJoined(shown, I(QStringLiteral(", ")));
}

} // namespace

QString jsonSchemaIssueText(const JsonSchemaIssue& issue)
{
    const QString& k = issue.keyword;
    // value() throws on Json that is not an object, so other params are read as an empty object.
    // The conditional yields a temporary copy, which the const reference keeps alive to the end of
    // the function.
    const Json& p = issue.params.is_object() ? issue.params : Json::object();
    const auto limit = count(p, "limit");
    if (k == u"false schema")
        return I(QStringLiteral("No value is allowed here"));
    // The types ["string","null"] give "Must be a text or an empty value (null)" in the source
    // wording.
    if (k == u"type") {
        QStringList names;
        if (const auto it = p.find("types"); it != p.end() && it->is_array())
            for (const Json& t : *it)
                names << typeName(t.is_string() ? QString::fromStdString(t.get<std::string>()) : toJsonText(t));
        return I(QStringLiteral("Must be {types}"), {{QStringLiteral("types"), IJoined(names, I(QStringLiteral(" or ")))}});
    }
    if (k == u"enum")
        return I(QStringLiteral("Must be one of: {values}"), {{QStringLiteral("values"), values(p.value("allowedValues", Json::array()))}});
    if (k == u"const")
        return I(QStringLiteral("Must be {value}"), {{QStringLiteral("value"), toJsonText(p.value("allowedValue", Json()))}});
    // Numeric bounds go through text() and not through limit, which is a whole number: a bound of
    // 0.5 would otherwise read as 0.
    if (k == u"minimum")
        return I(QStringLiteral("Must be at least {limit}"), {{QStringLiteral("limit"), text(p, "limit")}});
    if (k == u"maximum")
        return I(QStringLiteral("Must be at most {limit}"), {{QStringLiteral("limit"), text(p, "limit")}});
    if (k == u"exclusiveMinimum")
        return I(QStringLiteral("Must be greater than {limit}"), {{QStringLiteral("limit"), text(p, "limit")}});
    if (k == u"exclusiveMaximum")
        return I(QStringLiteral("Must be less than {limit}"), {{QStringLiteral("limit"), text(p, "limit")}});
    if (k == u"multipleOf")
        return I(QStringLiteral("Must be a multiple of {factor}"), {{QStringLiteral("factor"), text(p, "multipleOf")}});
    if (k == u"minLength")
        return ICount(limit, QStringLiteral("Must be at least 1 character long"), QStringLiteral("Must be at least {count} characters long"));
    if (k == u"maxLength")
        return ICount(limit, QStringLiteral("Must be at most 1 character long"), QStringLiteral("Must be at most {count} characters long"));
    // The two reasons must be tested before the plain pattern branch, which looks at the keyword
    // alone and would report a mismatch for a value whose match was not decided.
    if (k == u"pattern" && text(p, "reason") == u"too_costly")
        return I(QStringLiteral("Could not be checked: the pattern {pattern} is too costly to match"), {{QStringLiteral("pattern"), text(p, "pattern")}});
    if (k == u"pattern" && text(p, "reason") == u"over_budget")
        return I(QStringLiteral("Not checked: the form's patterns took too long to check"));
    if (k == u"pattern")
        return I(QStringLiteral("Must match the pattern {pattern}"), {{QStringLiteral("pattern"), text(p, "pattern")}});
    if (k == u"format")
        return I(QStringLiteral("Must be {format}"), {{QStringLiteral("format"), formatName(text(p, "format"))}});
    if (k == u"minItems")
        return ICount(limit, QStringLiteral("Must have at least 1 item"), QStringLiteral("Must have at least {count} items"));
    if (k == u"maxItems")
        return ICount(limit, QStringLiteral("Must have at most 1 item"), QStringLiteral("Must have at most {count} items"));
    if (k == u"uniqueItems") // the checker counts from 0, a person from 1
        return I(QStringLiteral("Items {first} and {second} are the same"),
                 {{QStringLiteral("first"), count(p, "i") + 1}, {QStringLiteral("second"), count(p, "j") + 1}});
    if (k == u"contains")
        return I(QStringLiteral("Must hold at least one item that fits"));
    if (k == u"minProperties")
        return ICount(limit, QStringLiteral("Must have at least 1 field"), QStringLiteral("Must have at least {count} fields"));
    if (k == u"maxProperties")
        return ICount(limit, QStringLiteral("Must have at most 1 field"), QStringLiteral("Must have at most {count} fields"));
    if (k == u"required")
        return I(QStringLiteral("The required field {field} is missing"), {{QStringLiteral("field"), text(p, "missingProperty")}});
    // With "b" as missingProperty and "a" as property this reads "The field b is required when a
    // is given".
    if (k == u"dependencies")
        return I(QStringLiteral("The field {field} is required when {present} is given"),
                 {{QStringLiteral("field"), text(p, "missingProperty")}, {QStringLiteral("present"), text(p, "property")}});
    if (k == u"propertyNames")
        return I(QStringLiteral("The field name {field} is not allowed"), {{QStringLiteral("field"), text(p, "propertyName")}});
    if (k == u"additionalProperties")
        return I(QStringLiteral("The field {field} is not allowed here"), {{QStringLiteral("field"), text(p, "additionalProperty")}});
    if (k == u"anyOf")
        return I(QStringLiteral("Fits none of the allowed forms"));
    if (k == u"oneOf")
        return I(QStringLiteral("Must fit exactly one of the allowed forms"));
    if (k == u"not")
        return I(QStringLiteral("Must not fit the excluded form"));
    if (k == u"if")
        return I(QStringLiteral("Does not meet the condition set for this value"));
    // Reached by a keyword with no branch above, so a keyword added to the validator still gets a
    // text, if a vague one.
    return I(QStringLiteral("Does not fit the form"));
}

// Chooses by the error's code alone; its own message is not shown. Codes other than the depth
// code, the default compile code among them, get the second sentence.
QString jsonSchemaErrorText(const JsonSchemaError& error)
{
    if (error.code() == QLatin1String(JsonSchemaError::kDepthCode))
        return I(QStringLiteral("The value nests too deeply, or the schema refers to itself without end"));
    return I(QStringLiteral("The schema is invalid"));
}

} // namespace tallisk
