#pragma once

#include <QString>

// Runs one scenario of the whole program in this process: the real start-up
// sequence in device mode, the embedded flashing tool talking to virtual units
// created in a fresh directory, the upgrade driven through the window. Each
// scenario needs a fresh process, since the start-up sequence sets up
// process-wide objects. `program` is this executable. Returns the exit code.
int runDeviceScenario(const QString &program, const QString &name);

// Walks an upgrade of a virtual unit with the chip's timing on a real X server and
// saves flow-b2.png, flow-b3.png (the bar part-way, its share from the tool),
// flow-b6.png, flow-log.png, flow-unreadable.png and flow-stopped.png into
// `directory`. Returns the exit code.
int takeDeviceFlowScreenshots(const QString &directory);

// The window in each state a person can meet during an upgrade of virtual units, on
// a real X server: state-NAME.png into `directory` (state-NAME-log.png with the log
// dialog beside the window when `withLog`). With `closing`, only the window closed
// during a write (state-closing.png), which ends the program. Returns the exit code.
int takeStateScreenshots(const QString &directory, bool withLog, bool closing);

// A whole upgrade of a virtual unit and a failed write with the window forced into
// `language`, on a real X server: lang-LANGUAGE-NAME.png into `directory` for the
// offer, the write, the write done, the upgrade confirmed and the failed write.
// With `readBack`, each picture's status line, steps, button and bar are read back
// with tesseract and compared with the language's texts. Returns the exit code.
int takeLanguageScreenshots(const QString &directory, const QString &language, bool readBack);
