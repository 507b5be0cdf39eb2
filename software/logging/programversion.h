#pragma once

#include <QString>

// The program's version ("1.0.0"), as the session log's header and every line of
// the upgrade history give it.
QString programVersion();
