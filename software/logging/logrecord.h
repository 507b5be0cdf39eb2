#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QtGlobal>

// One message as the log keeps it. Qt's message context only points into memory
// of the thread that raised the message, so the record owns copies of its fields;
// that is what lets a worker-thread message wait in the GUI thread's event queue.
struct LogRecord
{
    QtMsgType type = QtDebugMsg;
    QByteArray file; // null when the build carries no message context
    QByteArray function;
    QByteArray category;
    int line = 0;
    QString text;

    static LogRecord fromMessage(QtMsgType type, const QMessageLogContext &context, const QString &text);
};
Q_DECLARE_METATYPE(LogRecord)

// Writes the record's standard-error line ("Info: text (file:line, function)").
// A type the log does not know writes nothing.
void echoToStandardError(const LogRecord &record);

// The same line as text (UTF-8), with its line end; empty for a type the log does
// not know.
QByteArray standardErrorLine(const LogRecord &record);
