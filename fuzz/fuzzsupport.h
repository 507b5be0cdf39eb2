#pragma once

#include <QtGlobal>

// The decoders log what they reject. Formatting still runs (it is part of what
// is fuzzed); only the writing is dropped, so the fuzzer's own output stays
// readable and fast.
inline void silenceQtMessages()
{
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &) {
        // A fatal message would abort anyway; let it, so the fuzzer records it.
        if (type == QtFatalMsg)
            abort();
    });
}
