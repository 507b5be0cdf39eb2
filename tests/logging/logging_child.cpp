// Installs the log window's message handler, logs what its first argument names
// and prints the dialog's plain text to standard output at the end (or, for a
// fatal message, while the process aborts).
#include "logwindowdialog.h"
#include "messagehandler.h"
#include "testcompat.h"

#include <QApplication>
#include <QDebug>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QMouseEvent>
#include <QTextBrowser>
#include <QTextDocument>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {
void printDialogText()
{
    const QByteArray text = logWindow->dialog()->textArea()->toPlainText().toUtf8();
    if (write(STDOUT_FILENO, text.constData(), size_t(text.size())) < 0)
        perror("write");
}

extern "C" void printDialogOnAbort(int)
{
    printDialogText();
}

// Runs `work` on a thread of its own and waits for it.
void runOnWorker(void (*work)())
{
    QThread *worker = threadRunning(work);
    worker->start();
    worker->wait();
    delete worker;
}

void logEveryFormat()
{
    const QMessageLogContext context("src/unit.cpp", 42, "void probe()", "default");
    messageHandler(QtDebugMsg, context, QStringLiteral("a debug text"));
    messageHandler(QtInfoMsg, context, QStringLiteral("an info text"));
    messageHandler(QtWarningMsg, context, QStringLiteral("a warning text"));
    messageHandler(QtCriticalMsg, context, QStringLiteral("a critical text"));
    messageHandler(QtMsgType(5), context, QStringLiteral("a text of no known type"));
    messageHandler(QtInfoMsg, QMessageLogContext(), QStringLiteral("without context"));
    messageHandler(QtInfoMsg, context, QStringLiteral("100%1 kept"));
    messageHandler(QtInfoMsg, context, QStringLiteral("<b>bold</b> &amp;"));
    messageHandler(QtInfoMsg, context, QString::fromUtf8("Gr\u00fc\u00dfe"));
    // Through Qt's own message functions and debug stream.
    QMessageLogger("src/shell.cpp", 7, "void setupApplication()").info()
        << "Will use real device (i.e. no option 'use_simulator'.)";
    QMessageLogger("src/worker.cpp", 99, "void SM_A::run()").warning() << "state" << QString("B1") << true;
}
} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QString mode = app.arguments().value(1);

    // "end-of-loop": a worker's record queued just as the loop ends, before the log
    // window flushes what is queued (this slot runs first, connected before it).
    if (mode == QLatin1String("end-of-loop")) {
        QObject::connect(&app, &QCoreApplication::aboutToQuit, [] {
            runOnWorker([] {
                QMessageLogger("src/worker.cpp", 4, "void SM_A::run()").info("queued before the end");
            });
        });
    }

    logWindow = new LogWindow;
    qInstallMessageHandler(messageHandler);

    if (mode == QLatin1String("formats")) {
        logEveryFormat();
    } else if (mode == QLatin1String("fatal")) {
        signal(SIGABRT, printDialogOnAbort);
        QMessageLogger("src/unit.cpp", 5, "void probe()").info() << "before the end";
        QMessageLogger("src/unit.cpp", 6, "void probe()").fatal("the end of %s", "the unit");
        return 0; // not reached
    } else if (mode == QLatin1String("fatal-worker")) {
        QThread *worker = threadRunning(
            [] { QMessageLogger("src/worker.cpp", 8, "void SM_A::run()").fatal("worker gave up"); });
        worker->start();
        worker->wait();
        return 0; // not reached
    } else if (mode == QLatin1String("show")) {
        // For a look at the real window: the log beside a main window for a few seconds.
        QMainWindow mainWindow;
        mainWindow.setGeometry(20, 20, 665, 517);
        mainWindow.show();
        logEveryFormat();
        QMessageLogger().debug().noquote()
            << "Found DFU: [0483:df11] ver=2200, devnum=5, cfg=1, intf=0, path=\"1-1\", alt=0, "
               "name=\"<img src=x>@Internal Flash  /0x08000000/04*016Kg\", serial=\"<b>3276</b>\"";
        logWindow->toggle_visibility(&mainWindow);
        QTimer::singleShot(app.arguments().value(2, "4000").toInt(), &app, &QApplication::quit);
        app.exec();
    } else if (mode == QLatin1String("flood")) {
        // Qt's own debug categories on, as QT_LOGGING_RULES="*.debug=true" does: the
        // text layout then reports every layout and repaint of the log itself.
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
        QMainWindow mainWindow;
        mainWindow.setGeometry(20, 20, 150, 100);
        mainWindow.show();
        logWindow->toggle_visibility(&mainWindow);
        for (int i = 0; i < 5; ++i)
            QMessageLogger("src/unit.cpp", i, "void probe()").info("record %d", i);
        QTimer::singleShot(1500, &app, &QApplication::quit);
        app.exec();
        QLoggingCategory::setFilterRules(QString());
    } else if (mode == QLatin1String("nested-flood")) {
        // Qt's debug categories on, and a nested event loop inside the text area's
        // own mouse handling (as a drag from the log runs one): records raised in it
        // are shown afterwards, and the layout messages of showing them are not.
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
        QMainWindow mainWindow;
        mainWindow.setGeometry(20, 20, 150, 100);
        mainWindow.show();
        logWindow->toggle_visibility(&mainWindow);
        for (int i = 0; i < 3; ++i)
            QMessageLogger("src/unit.cpp", i, "void probe()").info("record %d", i);
        QTextBrowser *text = logWindow->dialog()->textArea();
        bool nested = false;
        QObject::connect(text, &QTextBrowser::selectionChanged, [&nested] {
            if (nested)
                return;
            nested = true;
            QEventLoop loop;
            QTimer::singleShot(0, &loop, [&loop] {
                for (int i = 0; i < 3; ++i)
                    QMessageLogger("src/unit.cpp", 10 + i, "void probe()").info("nested %d", i);
                loop.quit();
            });
            loop.exec();
        });
        QTimer::singleShot(300, text, [text] {
            const QPoint at = text->cursorRect(text->document()->find(QStringLiteral("record"))).center();
            for (QEvent::Type type : { QEvent::MouseButtonPress, QEvent::MouseButtonRelease,
                                       QEvent::MouseButtonDblClick, QEvent::MouseButtonRelease }) {
                QMouseEvent event(type, at, text->viewport()->mapToGlobal(at), Qt::LeftButton,
                                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                                  Qt::NoModifier);
                QCoreApplication::sendEvent(text->viewport(), &event);
            }
            // Back in the main loop, the layout's own work goes on for a while.
            QTimer::singleShot(500, QCoreApplication::instance(), &QCoreApplication::quit);
        });
        app.exec();
        QLoggingCategory::setFilterRules(QString());
        if (!nested)
            fprintf(stderr, "no nested loop ran\n");
    } else if (mode == QLatin1String("after-loop")) {
        QTimer::singleShot(0, &app, [] {
            QMessageLogger("src/unit.cpp", 1, "void probe()").info("inside the loop");
            QCoreApplication::quit();
        });
        app.exec();
        QMessageLogger("src/unit.cpp", 2, "void probe()").info("after the loop");
        QThread *worker = threadRunning(
            [] { QMessageLogger("src/worker.cpp", 3, "void SM_A::run()").info("worker after the loop"); });
        worker->start();
        worker->wait();
        delete worker;
    } else if (mode == QLatin1String("end-of-loop")) {
        // The flush delivers the queued record; while it is shown, the worker raises
        // another, which that flush no longer takes in.
        bool raised = false;
        QTextDocument *document = logWindow->dialog()->textArea()->document();
        QObject::connect(document, &QTextDocument::contentsChanged, [document, &raised] {
            if (raised || !document->toPlainText().contains(QLatin1String("queued before the end")))
                return;
            raised = true;
            runOnWorker([] {
                QMessageLogger("src/worker.cpp", 5, "void SM_A::run()").info("raised during the last flush");
            });
        });
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
        app.exec();
        if (!raised)
            fprintf(stderr, "the queued record never reached the dialog\n");
    } else {
        fprintf(stderr, "unknown mode\n");
        return 2;
    }

    qInstallMessageHandler(nullptr);
    printDialogText();
    return 0;
}
