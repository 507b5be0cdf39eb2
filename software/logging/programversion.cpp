#include "programversion.h"

QString programVersion()
{
    return QStringLiteral(VANTORA_PROGRAM_VERSION);
}
