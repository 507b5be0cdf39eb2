/*
 * Copies a Qt message into a record that owns its data, and formats such a record as one line,
 * either straight to standard error or as UTF-8 bytes. Both outputs take their layout from the
 * same pattern table, so they differ only in text encoding.
 */
#include "logrecord.h"

#include <cstdio>

namespace {
// glibc prints "(null)" for a null string, but passing one to %s is undefined
// behaviour; release builds have no file or function name in the context.
const char *printable(const QByteArray &value)
{
    // The pointer leads into the caller's array and is valid only as long as that is unchanged.
    return value.isNull() ? "(null)" : value.constData();
}

// Every pattern takes text, file, unsigned line and function in this order; both callers rely on
// it. Null means an unknown type.
const char *standardErrorPattern(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "Debug: %s (%s:%u, %s)\n";
    case QtWarningMsg:
        return "Warning: %s (%s:%u, %s)\n";
    case QtCriticalMsg:
        return "Critical: %s (%s:%u, %s)\n";
    case QtFatalMsg:
        return "Fatal: %s (%s:%u, %s)\n";
    case QtInfoMsg:
        return "Info: %s (%s:%u, %s)\n";
    }
    return nullptr;
}
} // namespace

LogRecord LogRecord::fromMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    LogRecord record;
    record.type = type;
    // A null pointer gives a null array, which printable later tells apart from an empty name.
    record.file = QByteArray(context.file);
    record.function = QByteArray(context.function);
    record.category = QByteArray(context.category);
    record.line = context.line;
    record.text = text;
    return record;
}

void echoToStandardError(const LogRecord &record)
{
    const char *pattern = standardErrorPattern(record.type);
    if (!pattern)
        return;
    const QByteArray text = record.text.toLocal8Bit();
    fprintf(stderr, pattern, text.constData(), printable(record.file), unsigned(record.line),
            printable(record.function));
    fflush(stderr);
}

QByteArray standardErrorLine(const LogRecord &record)
{
    const char *pattern = standardErrorPattern(record.type);
    if (!pattern)
        return QByteArray();
    // UTF-8 whatever the locale: the file is read on another computer.
    const QByteArray text = record.text.toUtf8();
    const QByteArray file = printable(record.file);
    const QByteArray function = printable(record.function);
    QByteArray line = QByteArray(pattern);
    const int size = std::snprintf(nullptr, 0, pattern, text.constData(), file.constData(),
                                   unsigned(record.line), function.constData());
    if (size < 0)
        return QByteArray();
    line.resize(size + 1);
    std::snprintf(line.data(), size_t(size) + 1, pattern, text.constData(), file.constData(),
                  unsigned(record.line), function.constData());
    line.resize(size);
    return line;
}
