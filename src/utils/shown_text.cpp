/*
 * Fills a template with its named values, either in English or in the current locale, where values
 * marked isText are translated as well.
 */
#include "utils/shown_text.h"

#include "utils/i18n/i18n.h"

namespace tallisk {

QString ShownText::english() const
{
    I18nArgs values;
    for (const ShownTextArg& a : args)
        values.insert(a.name, a.value);
    return formatI18nTemplate(source, values);
}

QString ShownText::translated() const
{
    I18nArgs values;
    for (const ShownTextArg& a : args)
        values.insert(a.name, a.isText ? I(a.value) : a.value);
    return I(source, values);
}

} // namespace tallisk
