/*
 * Holds one fixed set of PowerShell parameter names, built at the first call and shared by later
 * ones.
 */
#include "utils/powershell/powershell_common_parameters.h"

namespace tallisk {

const QSet<QString>& commonParameters()
{
    // Lookup is exact: callers must lower-case the name and cut off a ":value" first, and short
    // aliases such as "-ev" are not found.
    static const QSet<QString> names{QStringLiteral("-verbose"),          QStringLiteral("-debug"),
                                     QStringLiteral("-erroraction"),      QStringLiteral("-warningaction"),
                                     QStringLiteral("-informationaction"), QStringLiteral("-progressaction"),
                                     QStringLiteral("-errorvariable"),    QStringLiteral("-warningvariable"),
                                     QStringLiteral("-informationvariable"), QStringLiteral("-outvariable"),
                                     QStringLiteral("-outbuffer"),        QStringLiteral("-pipelinevariable")};
    return names;
}

} // namespace tallisk
