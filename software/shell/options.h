#pragma once

#include <QString>

class QCoreApplication;

namespace simulator {
// True selects simulator mode: a script stands in for the flashing tool.
extern bool use;
} // namespace simulator

// True makes start-up install the log window's message handler.
extern bool useLogWindow;

// The language --language asks for; empty when not given.
extern QString forcedLanguage;

// Reads the command line into the flags and the language. An unknown option ends the process
// with exit code 1 (the parser's own handling).
void parseOptions(QCoreApplication &application);
