#pragma once

class QCoreApplication;

namespace simulator {
// True selects simulator mode: a script stands in for the flashing tool.
extern bool use;
} // namespace simulator

// True makes start-up install the log window's message handler.
extern bool useLogWindow;

// Reads the command line into the two flags. An unknown option ends the process
// with exit code 1 (the parser's own handling).
void parseOptions(QCoreApplication &application);
