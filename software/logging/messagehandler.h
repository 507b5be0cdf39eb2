#pragma once

#include "logwindow.h"

#include <QPointer>
#include <QtGlobal>

// The one log window of the process; created by start-up and never deleted.
extern QPointer<LogWindow> logWindow;

// Installed with qInstallMessageHandler when the log window is wanted. Sends every
// message to logWindow (dropped while there is none); nothing goes to Qt's own output.
void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &text);
