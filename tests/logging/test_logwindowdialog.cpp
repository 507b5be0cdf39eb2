#include "logwindow.h"
#include "logwindowdialog.h"
#include "messagehandler.h"
#include "platform.h"
#include "privatedatafolder.h"
#include "servicerecords.h"
#include "sessionlog.h"
#include "testcompat.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLayout>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTimer>
#include <QtTest>

#include <cstdio>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
// Answers every modal window that opens while it watches: records what it showed
// and closes it the way the test says.
class ModalWatcher : public QObject
{
public:
    struct Seen
    {
        QString className;
        QString title;
        QString text;
        int icon = -1;
        int buttons = 0;
    };
    std::function<void(QWidget *)> answer;
    QList<Seen> seen;

    ModalWatcher()
    {
        connect(&m_timer, &QTimer::timeout, this, &ModalWatcher::check);
        m_timer.start(10);
    }

private:
    void check()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || m_answered.contains(modal))
            return;
        m_answered << modal;
        Seen entry { modal->metaObject()->className(), modal->windowTitle(), QString(), -1, 0 };
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            entry.text = box->text();
            entry.icon = box->icon();
            entry.buttons = int(box->standardButtons());
        }
        seen << entry;
        if (answer)
            answer(modal);
        else if (auto *box = qobject_cast<QMessageBox *>(modal))
            box->button(QMessageBox::Ok)->click();
        else if (auto *dialog = qobject_cast<QDialog *>(modal))
            dialog->reject();
    }

    QTimer m_timer;
    QList<QWidget *> m_answered;
};

// The file the user would pick; the rest of save() is the program's own.
class PickingLogDialog : public LogWindowDialog
{
public:
    QString pick;
    int asked = 0;

protected:
    QString askFileName() override
    {
        ++asked;
        return pick;
    }
};

LogRecord record(QtMsgType type, const QString &text)
{
    LogRecord result;
    result.type = type;
    result.text = text;
    return result;
}

QPushButton *button(QWidget *dialog, const char *name)
{
    return dialog->findChild<QPushButton *>(name);
}

QString fileContent(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll())
                                          : QString("<cannot read %1>").arg(path);
}

// What a file holds and when it was last changed, or that there is none.
QByteArray fileState(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("no file");
    return QFileInfo(file).lastModified().toString(Qt::ISODate).toUtf8() + '\n' + file.readAll();
}

// While it exists, file permissions hold for this thread also when it runs as
// root: the capabilities that override them are out of its effective set.
class PermissionsEnforced
{
public:
    PermissionsEnforced()
    {
        if (::geteuid() != 0) {
            m_active = true;
            return;
        }
        if (syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct lowered[2] = { m_saved[0], m_saved[1] };
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_active = syscall(SYS_capset, &m_header, lowered) == 0;
        m_restore = m_active;
    }
    ~PermissionsEnforced()
    {
        if (m_restore && syscall(SYS_capset, &m_header, m_saved) != 0)
            qFatal("cannot restore the capabilities");
    }
    PermissionsEnforced(const PermissionsEnforced &) = delete;
    PermissionsEnforced &operator=(const PermissionsEnforced &) = delete;

    bool isActive() const { return m_active; }

private:
    __user_cap_header_struct m_header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct m_saved[2] {};
    bool m_active = false;
    bool m_restore = false;
};

const QString errorText = QStringLiteral("<nobr>File '%1'<br/>cannot be opened for writing.<br/><br/>The log "
                                         "output could <b>not</b> be saved!</nobr>");
} // namespace

class TestLogWindowDialog : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir *m_dir = nullptr;
    LogWindow *m_window = nullptr;
    QMainWindow *m_main = nullptr;
    const QString m_ownConfigFolder;
    const QString m_userSettingsFile;
    const QByteArray m_userSettingsBefore;

    LogWindowDialog *dialog() const { return m_window->dialog(); }
    QString shown() const { return dialog()->textArea()->toPlainText(); }
    void fill(LogWindowDialog *target)
    {
        target->outputMessage(record(QtInfoMsg, "Starting sm_A"));
        target->outputMessage(record(QtWarningMsg, "Oops, SM_A not dead yet"));
        target->outputMessage(record(QtDebugMsg, "name=\"<b>@Internal Flash</b>\""));
    }
    const QString filledText = QStringLiteral(
        "Starting sm_A\nWarning: Oops, SM_A not dead yet\nDebug: name=\"<b>@Internal Flash</b>\"");

public:
    TestLogWindowDialog(const QString &ownConfigFolder, const QString &userSettingsFile,
                        const QByteArray &userSettingsBefore)
        : m_ownConfigFolder(ownConfigFolder)
        , m_userSettingsFile(userSettingsFile)
        , m_userSettingsBefore(userSettingsBefore)
    {
    }

private slots:
    void init()
    {
        m_dir = new QTemporaryDir;
        QVERIFY(m_dir->isValid());
        m_window = new LogWindow;
        m_main = new QMainWindow;
        m_main->setGeometry(100, 80, 665, 517);
        m_main->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_main));
    }
    void cleanup()
    {
        delete m_main;
        delete m_window;
        delete m_dir;
    }

    void layout()
    {
        QCOMPARE(dialog()->parent(), nullptr);
        QVERIFY(dialog()->isWindow());
        QVERIFY(!dialog()->isVisible());
        QVERIFY(!dialog()->isModal());
        // Named for the program and as its log, in the task bar and the window switcher.
        QCOMPARE(dialog()->windowTitle(), QStringLiteral("Vantora Firmware Upgrade Tool \u2013 Log"));
        QCOMPARE(dialog()->size(), QSize(600, 400));
        QTextBrowser *text = dialog()->findChild<QTextBrowser *>("logText");
        QVERIFY(text);
        QVERIFY(text->isReadOnly());
        QPushButton *clear = button(dialog(), "clearButton");
        QPushButton *save = button(dialog(), "saveButton");
        QPushButton *hide = button(dialog(), "hideButton");
        QVERIFY(clear && save && hide);
        QCOMPARE(clear->text(), QString("clear"));
        QCOMPARE(save->text(), QString("save output"));
        QCOMPARE(hide->text(), QString("hide log"));

        m_window->toggle_visibility(m_main);
        QVERIFY(QTest::qWaitForWindowExposed(dialog()));
        // The text fills the width; the buttons sit below it, pushed to the right in their order.
        QCOMPARE(text->width(), dialog()->width() - 2 * dialog()->layout()->contentsMargins().left());
        QVERIFY(clear->y() > text->geometry().bottom());
        QVERIFY(clear->x() > dialog()->width() / 2);
        QVERIFY(clear->geometry().right() < save->x());
        QVERIFY(save->geometry().right() < hide->x());
        QCOMPARE(hide->geometry().right(),
                 dialog()->width() - 1 - dialog()->layout()->contentsMargins().right());
    }

    // A long run, or a tool that prints without end: the text keeps the newest
    // lines, its first line says that older ones were dropped, and one huge record
    // is cut with its size.
    void memoryStaysBounded()
    {
        LogWindowDialog *target = dialog();
        const int records = LogWindowDialog::lineLimit * 2 + 7;
        for (int i = 0; i < records; ++i)
            target->outputMessage(record(QtInfoMsg, QString("record %1").arg(i)));
        QTextDocument *document = target->textArea()->document();
        QVERIFY2(document->blockCount() <= LogWindowDialog::lineLimit + LogWindowDialog::lineLimit / 10 + 1,
                 qPrintable(QString::number(document->blockCount())));
        QVERIFY(document->blockCount() > LogWindowDialog::lineLimit);
        QCOMPARE(document->firstBlock().text(),
                 QString("[Older lines are no longer shown here; the session log has them.]"));
        QCOMPARE(document->lastBlock().text(), QString("record %1").arg(records - 1));
        QCOMPARE(document->findBlockByNumber(1).text().left(7), QString("record "));
        QVERIFY(!document->isUndoAvailable());

        const QString huge(5 * LogWindowDialog::recordCharacterLimit, QLatin1Char('o'));
        target->outputMessage(record(QtInfoMsg, huge));
        QCOMPARE(document->lastBlock().text(),
                 QString("[cut: the record held %1 characters]").arg(huge.size()));
        QCOMPARE(document->lastBlock().previous().text().size(), LogWindowDialog::recordCharacterLimit);
        // Cleared, the text starts afresh, without the note.
        button(target, "clearButton")->click();
        target->outputMessage(record(QtInfoMsg, "fresh"));
        QCOMPARE(shown(), QString("fresh"));
    }

    // Few lines, each of them huge (a tool's output that has no line ends): the line
    // limit alone would let the text hold thousands of records of the record limit.
    // The text keeps the newest records up to its character limit, the newest whole,
    // and says that older ones were dropped.
    void hugeLinesKeepTheTextBounded_data()
    {
        QTest::addColumn<int>("lineCharacters");
        QTest::addColumn<int>("linesPerRecord");
        QTest::addColumn<int>("records");
        const int recordLimit = LogWindowDialog::recordCharacterLimit;
        const int needed = 3 * LogWindowDialog::characterLimit / recordLimit;
        QTest::newRow("one line of the record limit each") << recordLimit << 1 << needed;
        QTest::newRow("a mebibyte in one line each, cut") << 1024 * 1024 << 1 << needed;
        QTest::newRow("records of sixteen lines of 4000 characters") << 4000 << 16 << needed;
    }
    void hugeLinesKeepTheTextBounded()
    {
        QFETCH(int, lineCharacters);
        QFETCH(int, linesPerRecord);
        QFETCH(int, records);
        // Every record is echoed to standard error as well: into the test's own
        // folder, not a hundred megabytes into the test's output.
        QFile echo(m_dir->path() + "/stderr.txt");
        QVERIFY(echo.open(QIODevice::WriteOnly));
        std::fflush(stderr);
        const int savedError = ::dup(STDERR_FILENO);
        QVERIFY(savedError >= 0);
        QVERIFY(::dup2(echo.handle(), STDERR_FILENO) == STDERR_FILENO);
        const auto restoreError = [savedError] {
            std::fflush(stderr);
            ::dup2(savedError, STDERR_FILENO);
            ::close(savedError);
        };
        auto restoreOnFailure = scopeGuard(restoreError);

        LogWindowDialog *target = dialog();
        QTextDocument *document = target->textArea()->document();
        const QString line(lineCharacters, QLatin1Char('o'));
        QStringList lines;
        for (int i = 0; i < linesPerRecord; ++i)
            lines << line;
        const QString body = lines.join('\n');
        int mostCharacters = 0;
        for (int i = 0; i < records; ++i) {
            target->outputMessage(record(QtInfoMsg, QString("record %1 ").arg(i, 4) + body));
            mostCharacters = qMax(mostCharacters, document->characterCount());
        }
        restoreOnFailure.dismiss();
        restoreError();

        QVERIFY2(mostCharacters <= LogWindowDialog::characterLimit + LogWindowDialog::characterLimit / 10,
                 qPrintable(QString("%1 characters").arg(mostCharacters)));
        QCOMPARE(document->firstBlock().text(),
                 QString("[Older lines are no longer shown here; the session log has them.]"));
        // The newest record whole (cut at the record limit, with its note).
        const QString shownText = shown();
        const QString newest = QString("record %1 ").arg(records - 1, 4);
        const int newestAt = shownText.lastIndexOf(newest);
        QVERIFY(newestAt > 0);
        const QString newestShown = shownText.mid(newestAt);
        const QString expected = (newest + body).left(LogWindowDialog::recordCharacterLimit);
        QVERIFY2(newestShown.startsWith(expected), "the newest record is not shown whole");
        QCOMPARE(newestShown.size() > expected.size(), newest.size() + body.size() > expected.size());
        // Only as much dropped as the limit asks: the newest lines that fit stay.
        QVERIFY2(document->characterCount() > LogWindowDialog::characterLimit
                         - 2 * qMin(lineCharacters, LogWindowDialog::recordCharacterLimit) - 100,
                 qPrintable(QString("%1 characters").arg(document->characterCount())));
        QVERIFY(!shownText.contains(QString("record %1 ").arg(0, 4)));
    }

    // The session log that reaches its bound or cannot be written any more says so
    // in the log window too: in a line of the text and in the note under it.
    void saysWhenTheSessionLogStops()
    {
        const QByteArray dataBefore = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir->path() + "/data"));
        const QtMessageHandler handlerBefore = qInstallMessageHandler(nullptr);
        qInstallMessageHandler(handlerBefore);
        logWindow = m_window;
        auto restore = scopeGuard([&] {
            stopServiceRecords();
            stopRecordsToLogWindow();
            qInstallMessageHandler(handlerBefore);
            qputenv("XDG_DATA_HOME", dataBefore);
            logWindow = nullptr;
        });
        startServiceRecords();
        sendRecordsToLogWindow();
        QTRY_VERIFY_WITH_TIMEOUT(dialog()->sessionLogNote().startsWith("This session's log: "), 20000);
        QString error;
        SessionLog *log = SessionLog::open(recordsDirectory(), QDateTime::currentDateTime(), &error,
                                           1024 * 1024, SessionLog::KeepOldLogs);
        QVERIFY2(log, qPrintable(error));
        const QString filler(1000, QLatin1Char('x'));
        for (int i = 0; i < 1500; ++i)
            log->add(record(QtInfoMsg, QString::number(i) + ' ' + filler));
        log->drain();
        const QString said = "The session log " + QDir::toNativeSeparators(log->path())
            + " has reached its limit of 1 MiB; later records are not in it.";
        QTRY_COMPARE_WITH_TIMEOUT(dialog()->sessionLogNote(), said, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(shown().contains("Warning: " + said), 20000);
        QCOMPARE(shown().count("has reached its limit"), 1);
    }

    // Where this session's log is kept, under the text.
    void saysWhereTheSessionLogIs()
    {
        QLabel *note = dialog()->findChild<QLabel *>("sessionLogNote");
        QVERIFY(note);
        dialog()->setSessionLogNote("This session's log: /home/u/.local/share/vantora-upgrade/session-1.log");
        m_window->toggle_visibility(m_main);
        QVERIFY(QTest::qWaitForWindowExposed(dialog()));
        QVERIFY(note->isVisible());
        QCOMPARE(note->text(),
                 QString("This session's log: /home/u/.local/share/vantora-upgrade/session-1.log"));
        QTextBrowser *text = dialog()->textArea();
        QVERIFY(note->geometry().top() > text->geometry().bottom());
        QVERIFY(note->geometry().bottom() < button(dialog(), "clearButton")->geometry().top());
    }

    // The test screen is 800 x 600: main windows small enough for the log beside them.
    void toggleShowsBesideTheMainWindowAndHides()
    {
        m_main->setGeometry(10, 20, 150, 100);
        m_window->toggle_visibility(m_main);
        QVERIFY(dialog()->isVisible());
        QCOMPARE(dialog()->geometry(), QRect(10 + 150 - 1, 20, 600, 400));
        m_window->toggle_visibility(m_main);
        QVERIFY(!dialog()->isVisible());
    }

    void userSizeKeptAndPlacedBesideAgain()
    {
        m_window->toggle_visibility(m_main);
        dialog()->resize(420, 310);
        m_window->toggle_visibility(m_main);
        m_main->setGeometry(40, 60, 300, 200);
        m_window->toggle_visibility(m_main);
        QCOMPARE(dialog()->geometry(), QRect(40 + 300 - 1, 60, 420, 310));
    }

    // Where the place beside the main window leaves the screen, the dialog is moved
    // inside the screen's available area; with room on neither side, to where it
    // covers least of the main window.
    void movedInsideTheScreenWhereBesideDoesNotFit_data()
    {
        QTest::addColumn<QRect>("main");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("moved");
        QTest::newRow("no room on either side")
            << QRect(100, 80, 665, 517) << QSize(600, 400) << "least covered";
        QTest::newRow("bottom off the screen") << QRect(10, 500, 150, 50) << QSize(600, 400) << "up";
        QTest::newRow("wider than the screen")
            << QRect(10, 20, 150, 50) << QSize(850, 200) << "to the left edge, below";
    }
    void movedInsideTheScreenWhereBesideDoesNotFit()
    {
        QFETCH(QRect, main);
        QFETCH(QSize, size);
        QFETCH(QString, moved);
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        QCOMPARE(screen, QRect(0, 0, 800, 600));
        m_main->setGeometry(main);
        dialog()->resize(size);
        m_window->toggle_visibility(m_main);
        const QRect frame = dialog()->frameGeometry();
        const QRect mainFrame = m_main->frameGeometry();
        QCOMPARE(dialog()->size(), size);
        if (moved == QLatin1String("least covered")) {
            QVERIFY(screen.contains(frame));
            // Where it used to go, at the main window's top against the screen's
            // right edge, it would cover more of it.
            const QRect atTop(QPoint(screen.right() - frame.width() + 1, m_main->frameGeometry().top()),
                              frame.size());
            const QRect covered = frame.intersected(mainFrame);
            const QRect coveredAtTop = atTop.intersected(mainFrame);
            QVERIFY2(covered.width() * covered.height() < coveredAtTop.width() * coveredAtTop.height(),
                     qPrintable(QStringLiteral("%1x%2 covered").arg(covered.width()).arg(covered.height())));
        } else if (moved == QLatin1String("up")) {
            QCOMPARE(frame.bottom(), screen.bottom());
            QCOMPARE(dialog()->geometry().x(), main.x() + main.width() - 1);
            QVERIFY(screen.contains(frame));
        } else {
            // Its left edge, with the buttons' row start, stays reachable; below the
            // main window it covers none of it.
            QCOMPARE(frame.left(), screen.left());
            QVERIFY(frame.top() > mainFrame.bottom());
            QVERIFY(!frame.intersects(mainFrame));
        }
    }

    // The dialog takes the main window's scale factor for its size once, when it is
    // first shown; a size given before or after that stays.
    void firstShowingScalesTheSize_data()
    {
        QTest::addColumn<QVariant>("factor");
        QTest::addColumn<QSize>("resizedBefore");
        QTest::addColumn<QSize>("expected");
        QTest::newRow("scale 1.25") << QVariant(1.25) << QSize() << QSize(750, 500);
        // 900 x 600 with its frame would not fit on the 800 x 600 screen: -1 stands
        // for the screen's width or height less the frame.
        QTest::newRow("scale 1.5, as large as the screen allows")
            << QVariant(1.5) << QSize() << QSize(-1, -1);
        QTest::newRow("no factor: a window of another kind") << QVariant() << QSize() << QSize(600, 400);
        QTest::newRow("size given before") << QVariant(1.5) << QSize(420, 310) << QSize(420, 310);
    }
    void firstShowingScalesTheSize()
    {
        QFETCH(QVariant, factor);
        QFETCH(QSize, resizedBefore);
        QFETCH(QSize, expected);
        m_main->setGeometry(10, 20, 100, 100);
        m_main->setProperty("scaleFactor", factor);
        if (resizedBefore.isValid())
            dialog()->resize(resizedBefore);
        m_window->toggle_visibility(m_main);
        if (expected.width() < 0) {
            const QSize frame = dialog()->frameGeometry().size() - dialog()->size();
            expected = QGuiApplication::primaryScreen()->availableGeometry().size() - frame;
            QVERIFY(expected.width() < 900 && expected.height() < 600);
        }
        QCOMPARE(dialog()->size(), expected);
        // Hidden, resized by the user and shown again: the user's size stays.
        m_window->toggle_visibility(m_main);
        dialog()->resize(333, 222);
        m_window->toggle_visibility(m_main);
        QCOMPARE(dialog()->size(), QSize(333, 222));
    }

    void showsWithoutAMainWindow()
    {
        m_window->toggle_visibility(nullptr);
        QVERIFY(dialog()->isVisible());
        QCOMPARE(dialog()->size(), QSize(600, 400));
    }

    void keysDoNotCloseOrPress_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("Escape") << int(Qt::Key_Escape);
        QTest::newRow("Return") << int(Qt::Key_Return);
        QTest::newRow("Enter") << int(Qt::Key_Enter);
    }
    void keysDoNotCloseOrPress()
    {
        QFETCH(int, key);
        fill(dialog());
        m_window->toggle_visibility(m_main);
        // Make "clear" the dialog's default button, as a click on it would.
        button(dialog(), "clearButton")->setDefault(true);
        QTest::keyClick(dialog()->textArea(), Qt::Key(key));
        QVERIFY(dialog()->isVisible());
        QCOMPARE(shown(), filledText);
    }

    void returnOnAFocusedButtonKeepsTheLog_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("Return") << int(Qt::Key_Return);
        QTest::newRow("Enter") << int(Qt::Key_Enter);
    }
    void returnOnAFocusedButtonKeepsTheLog()
    {
        QFETCH(int, key);
        fill(dialog());
        m_window->toggle_visibility(m_main);
        QTest::keyClick(button(dialog(), "clearButton"), Qt::Key(key));
        QTest::keyClick(button(dialog(), "hideButton"), Qt::Key(key));
        QVERIFY(dialog()->isVisible());
        QCOMPARE(shown(), filledText);
    }

    void closingHidesAndKeepsTheLog()
    {
        fill(dialog());
        m_window->toggle_visibility(m_main);
        QVERIFY(dialog()->close());
        QVERIFY(!dialog()->isVisible());
        QCOMPARE(shown(), filledText);
        m_window->toggle_visibility(m_main);
        QVERIFY(dialog()->isVisible());
        QCOMPARE(shown(), filledText);
    }

    void clearEmptiesAndHideHides()
    {
        fill(dialog());
        m_window->toggle_visibility(m_main);
        QTest::mouseClick(button(dialog(), "clearButton"), Qt::LeftButton);
        QCOMPARE(shown(), QString());
        QVERIFY(dialog()->isVisible());
        dialog()->outputMessage(record(QtInfoMsg, "after clear"));
        QCOMPARE(shown(), QString("after clear"));
        QTest::mouseClick(button(dialog(), "hideButton"), Qt::LeftButton);
        QVERIFY(!dialog()->isVisible());
        QCOMPARE(shown(), QString("after clear"));
    }

    // The log is the main window's companion: closing the main window ends the
    // event loop even while the log is shown, and the log leaves the screen.
    void mainWindowClosedWhileTheLogIsShown()
    {
        // Qt reports the last window closed only from a running event loop.
        QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);
        QVERIFY(lastClosed.isValid());
        m_window->toggle_visibility(m_main);
        QVERIFY(dialog()->isVisible());
        QVERIFY(!m_window->hasEventLoopEnded());
        int afterMainClosed = -1;
        QTimer::singleShot(0, this, [&] {
            m_main->close();
            afterMainClosed = lastClosed.count();
        });
        QTimer bound;
        bound.setSingleShot(true);
        connect(&bound, &QTimer::timeout, qApp, [] { QCoreApplication::exit(2); });
        bound.start(10000);
        const int result = QCoreApplication::exec();
        bound.stop();
        QCOMPARE(afterMainClosed, 1);
        QCOMPARE(result, 0);
        QVERIFY(m_window->hasEventLoopEnded());
        QVERIFY(!dialog()->isVisible());
    }

    void outputOfUnknownTypeIgnored()
    {
        // Values without a name, but inside the enumeration's range (0 to 7): any
        // other value would be undefined behaviour before the dialog saw it.
        dialog()->outputMessage(record(QtMsgType(5), "nothing"));
        dialog()->outputMessage(record(QtMsgType(7), "nothing"));
        QCOMPARE(shown(), QString());
    }

    void saveWritesTheLinesExactly()
    {
        PickingLogDialog picking;
        fill(&picking);
        picking.pick = pathIn(*m_dir, "log.txt");
        {
            QFile old(picking.pick);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write(QByteArray(4096, 'o'));
        }
        ModalWatcher watcher;
        QTest::mouseClick(button(&picking, "saveButton"), Qt::LeftButton);
        QCOMPARE(picking.asked, 1);
        QCOMPARE(watcher.seen.size(), 0);
        QCOMPARE(fileContent(picking.pick), filledText);
    }

    void saveFailureShowsTheErrorBox_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("missing directory") << "missing/log.txt";
        QTest::newRow("a directory") << "";
        QTest::newRow("full disk") << "/dev/full";
    }
    void saveFailureShowsTheErrorBox()
    {
        QFETCH(QString, path);
        PickingLogDialog picking;
        fill(&picking);
        picking.pick = path.startsWith('/') ? path : QDir(m_dir->path()).filePath(path);
        ModalWatcher watcher;
        QTest::mouseClick(button(&picking, "saveButton"), Qt::LeftButton);
        QCOMPARE(watcher.seen.size(), 1);
        QCOMPARE(watcher.seen.at(0).className, QString("QMessageBox"));
        QCOMPARE(watcher.seen.at(0).title, QString("Error"));
        QCOMPARE(watcher.seen.at(0).text, errorText.arg(picking.pick));
        QCOMPARE(watcher.seen.at(0).icon, int(QMessageBox::Warning));
        QCOMPARE(watcher.seen.at(0).buttons, int(QMessageBox::Ok));
        QCOMPARE(picking.textArea()->toPlainText(), filledText);
    }

    // A FIFO (or any target that is not a regular file) is refused at once: writing
    // to it would block the window until someone reads the other end.
    void saveRefusesAFifo()
    {
        const QString fifo = QDir(m_dir->path()).filePath("log.fifo");
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        PickingLogDialog picking;
        fill(&picking);
        picking.pick = fifo;
        ModalWatcher watcher;
        QElapsedTimer timer;
        timer.start();
        QTest::mouseClick(button(&picking, "saveButton"), Qt::LeftButton);
        QVERIFY(timer.elapsed() < 5000);
        QCOMPARE(watcher.seen.size(), 1);
        QCOMPARE(watcher.seen.at(0).text, errorText.arg(fifo));
        QVERIFY(QFileInfo(fifo).exists() && !QFileInfo(fifo).isFile());
    }

    // A log file the user may write is written also in a folder where no new file
    // can be created (the safe way, a new file renamed over the old one, cannot be
    // taken there). Root's permissions count only while its override is dropped.
    void saveIntoAWritableFileInAReadOnlyFolder()
    {
        const QString folder = QDir(m_dir->path()).filePath("readonly");
        QVERIFY(QDir().mkpath(folder));
        const QString target = folder + "/logfile.txt";
        {
            QFile old(target);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write(QByteArray(4096, 'o'));
        }
        QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        const auto writableAgain = scopeGuard([&folder] {
            QFile::setPermissions(folder,
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        });
        PickingLogDialog picking;
        fill(&picking);
        picking.pick = target;
        ModalWatcher watcher;
        {
            const PermissionsEnforced enforced;
            if (!enforced.isActive())
                QSKIP("cannot drop root's permission override for this thread");
            const QByteArray probe = QFile::encodeName(folder + "/probe");
            const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (fd >= 0) {
                ::close(fd);
                ::unlink(probe.constData());
                QSKIP("the read-only folder takes new files here (permissions not enforced)");
            }
            QTest::mouseClick(button(&picking, "saveButton"), Qt::LeftButton);
        }
        QCOMPARE(watcher.seen.size(), 0);
        QCOMPARE(fileContent(target), filledText);
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList({ "logfile.txt" }));
    }

    // Saving over a log on a disk that fills up: the error box, and the old file
    // stays whole. Needs a small file system of its own, mounted as root.
    void fullDiskKeepsTheOldFile()
    {
        if (::geteuid() != 0)
            QSKIP("mounting the small file system needs root");
        const QString mountPoint = QDir(m_dir->path()).filePath("small");
        QVERIFY(QDir().mkpath(mountPoint));
        if (::mount("tmpfs", QFile::encodeName(mountPoint).constData(), "tmpfs", 0, "size=64k") != 0)
            QSKIP("cannot mount a tmpfs here (no mount permission in this container)");
        const auto unmount
            = scopeGuard([&mountPoint] { ::umount(QFile::encodeName(mountPoint).constData()); });
        const QString target = mountPoint + "/logfile.txt";
        const QByteArray old(20 * 1024, 'o');
        {
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(old), qint64(old.size()));
        }
        PickingLogDialog picking;
        // Far more than the 44 KiB left.
        for (int i = 0; i < 2000; ++i)
            picking.outputMessage(record(QtInfoMsg, QString(60, QLatin1Char('x'))));
        picking.pick = target;
        ModalWatcher watcher;
        QTest::mouseClick(button(&picking, "saveButton"), Qt::LeftButton);
        QCOMPARE(watcher.seen.size(), 1);
        QCOMPARE(watcher.seen.at(0).text, errorText.arg(target));
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), old);
        // Nothing half-written is left beside it.
        QCOMPARE(QDir(mountPoint).entryList(QDir::Files | QDir::Hidden), QStringList({ "logfile.txt" }));
    }

    // A record raised inside an event loop that the text area's own work runs (a
    // drag from the log, a modal dialog opened from one of its signals) is shown
    // once that work has ended, in the order raised; one that the work itself raises
    // goes to standard error only.
    void recordsOfANestedLoopShownAfterIt()
    {
        fill(dialog());
        m_window->toggle_visibility(m_main);
        QVERIFY(QTest::qWaitForWindowExposed(dialog()));
        QTextBrowser *text = dialog()->textArea();
        int nestedLoops = 0;
        bool shownInsideTheLoop = true;
        const auto runNestedLoop = [&] {
            if (nestedLoops > 0)
                return;
            ++nestedLoops;
            dialog()->outputMessage(record(QtInfoMsg, "raised by the text area's own work"));
            QEventLoop loop;
            // As a worker's record arrives: through the event queue.
            QMetaObject::invokeMethod(
                dialog(), "outputMessage", Qt::QueuedConnection,
                Q_ARG(LogRecord, record(QtInfoMsg, "from the worker, during the loop")));
            QTimer::singleShot(0, &loop, [&] {
                dialog()->outputMessage(record(QtWarningMsg, "raised inside the loop"));
                shownInsideTheLoop = shown().contains("inside the loop");
                loop.quit();
            });
            loop.exec();
        };
        connect(text, &QTextBrowser::selectionChanged, this, runNestedLoop);
        connect(text, &QTextBrowser::cursorPositionChanged, this, runNestedLoop);
        // A double click selects the first word, inside the text area's mouse handling.
        const QRect first = text->cursorRect(text->document()->find("Starting"));
        QTest::mouseDClick(text->viewport(), Qt::LeftButton, Qt::NoModifier, first.center());
        QCOMPARE(nestedLoops, 1);
        QVERIFY(!shownInsideTheLoop);
        QCOMPARE(shown(), filledText + "\nfrom the worker, during the loop\nWarning: raised inside the loop");
        // Nothing is held back any more: the next record follows at once.
        dialog()->outputMessage(record(QtInfoMsg, "afterwards"));
        QVERIFY(shown().endsWith("inside the loop\nafterwards"));
    }

    // The view follows new records while it is at the end, also while the dialog is
    // hidden (its layout then comes only when it is shown), and keeps its place when
    // the user has scrolled up.
    void viewFollowsAtTheEndOnly()
    {
        QScrollBar *scrollBar = dialog()->textArea()->verticalScrollBar();
        for (int i = 0; i < 200; ++i)
            dialog()->outputMessage(record(QtInfoMsg, QStringLiteral("hidden %1").arg(i)));
        m_window->toggle_visibility(m_main);
        QVERIFY(QTest::qWaitForWindowExposed(dialog()));
        QTRY_VERIFY(scrollBar->maximum() > 0);
        QTRY_COMPARE(scrollBar->value(), scrollBar->maximum());

        for (int i = 0; i < 50; ++i)
            dialog()->outputMessage(record(QtInfoMsg, QStringLiteral("shown %1").arg(i)));
        QTest::qWait(50);
        QCOMPARE(scrollBar->value(), scrollBar->maximum());

        scrollBar->setValue(scrollBar->maximum() / 2);
        const int place = scrollBar->value();
        for (int i = 0; i < 50; ++i)
            dialog()->outputMessage(record(QtInfoMsg, QStringLiteral("scrolled up %1").arg(i)));
        QTest::qWait(50);
        QCOMPARE(scrollBar->value(), place);
        QVERIFY(scrollBar->maximum() > place);

        scrollBar->setValue(scrollBar->maximum());
        dialog()->outputMessage(record(QtInfoMsg, QStringLiteral("back at the end")));
        QTest::qWait(50);
        QCOMPARE(scrollBar->value(), scrollBar->maximum());
    }

    void cancelledSaveDoesNothing()
    {
        PickingLogDialog picking;
        fill(&picking);
        ModalWatcher watcher;
        QTest::mouseClick(button(&picking, "saveButton"), Qt::LeftButton);
        QCOMPARE(picking.asked, 1);
        QCOMPARE(watcher.seen.size(), 0);
        QCOMPARE(picking.textArea()->toPlainText(), filledText);
    }

    void standardFileDialogProposesLogfileInRecordsFolder_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::addColumn<bool>("recordsFolder");
        QTest::newRow("accepted, in the records folder") << true << true;
        QTest::newRow("cancelled, in the records folder") << false << true;
        QTest::newRow("accepted, no records folder: home") << true << false;
        QTest::newRow("cancelled, no records folder: home") << false << false;
    }
    void standardFileDialogProposesLogfileInRecordsFolder()
    {
        QFETCH(bool, accept);
        QFETCH(bool, recordsFolder);
        const QByteArray oldHome = qgetenv("HOME");
        const QByteArray oldData = qgetenv("XDG_DATA_HOME");
        qputenv("HOME", QFile::encodeName(m_dir->path()));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir->path() + "/data"));
        if (!recordsDirectory().startsWith(m_dir->path())) {
            qputenv("HOME", oldHome);
            qputenv("XDG_DATA_HOME", oldData);
            // Windows takes the data folder from the user's profile: a test must not
            // touch the records there.
            QSKIP("the records folder is not below the test's folder on this platform");
        }
        QDir(recordsDirectory()).removeRecursively();
        if (recordsFolder)
            QVERIFY(QDir().mkpath(recordsDirectory()));
        const QString home = m_dir->path();
        const QString folder = recordsFolder ? recordsDirectory() : home;
        const QString proposed = folder + "/logfile.txt";
        QFile::remove(proposed);
        fill(dialog());
        m_window->toggle_visibility(m_main);

        QStringList filters;
        QString selectedFilter;
        QStringList selectedFiles;
        int acceptMode = -1;
        ModalWatcher watcher;
        watcher.answer = [&](QWidget *modal) {
            auto *fileDialog = qobject_cast<QFileDialog *>(modal);
            if (!fileDialog) {
                qobject_cast<QDialog *>(modal)->reject();
                return;
            }
            filters = fileDialog->nameFilters();
            selectedFilter = fileDialog->selectedNameFilter();
            selectedFiles = fileDialog->selectedFiles();
            acceptMode = fileDialog->acceptMode();
            if (accept)
                static_cast<QDialog *>(fileDialog)->accept();
            else
                fileDialog->reject();
        };
        QTest::mouseClick(button(dialog(), "saveButton"), Qt::LeftButton);
        qputenv("HOME", oldHome);
        const QString records = recordsDirectory();
        qputenv("XDG_DATA_HOME", oldData);

        QCOMPARE(watcher.seen.size(), 1);
        QCOMPARE(watcher.seen.at(0).className, QString("QFileDialog"));
        QCOMPARE(watcher.seen.at(0).title, QString("Save Log Output"));
        QCOMPARE(filters, QStringList({ "Text Files (*.txt)", "All Files (*)" }));
        QCOMPARE(selectedFilter, QString("Text Files (*.txt)"));
        QCOMPARE(selectedFiles, QStringList({ proposed }));
        QCOMPARE(acceptMode, int(QFileDialog::AcceptSave));
        if (accept) {
            QCOMPARE(fileContent(proposed), filledText);
            if (!proposed.startsWith(m_dir->path()))
                QFile::remove(proposed);
        } else {
            QVERIFY(!QFile::exists(proposed));
            QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files), QStringList());
        }
        QVERIFY(records.startsWith(m_dir->path()));
    }

    // The standard file dialog remembers its folder and view in Qt's own settings
    // file in the configuration folder: the tests give it a folder of their own and
    // leave the user's file as it was.
    void fileDialogStateStaysInTheTestsFolder()
    {
        fill(dialog());
        m_window->toggle_visibility(m_main);
        ModalWatcher watcher;
        QTest::mouseClick(button(dialog(), "saveButton"), Qt::LeftButton);
        QCOMPARE(watcher.seen.size(), 1);
        QCOMPARE(watcher.seen.at(0).className, QString("QFileDialog"));

        QVERIFY2(QFile::exists(m_ownConfigFolder + "/QtProject.conf"),
                 qPrintable("no QtProject.conf in " + m_ownConfigFolder));
        QCOMPARE(fileState(m_userSettingsFile), m_userSettingsBefore);
    }
};

// Where Qt keeps its own settings for this user (the file dialog's among them),
// read before the test's folders replace it.
QString userQtSettingsFile()
{
    QString folder = QFile::decodeName(qgetenv("XDG_CONFIG_HOME"));
    if (!QDir::isAbsolutePath(folder))
        folder = QDir::homePath() + "/.config";
    return folder + "/QtProject.conf";
}

int main(int argc, char **argv)
{
    const QString userSettings = userQtSettingsFile();
    const QByteArray userSettingsBefore = fileState(userSettings);
    // Before the application: Qt settles where its settings file lives once.
    PrivateDataFolder privateFolders;
    QApplication application(argc, argv);
    application.setAttribute(Qt::AA_Use96Dpi, true);
    TestLogWindowDialog test(privateFolders.configPath(), userSettings, userSettingsBefore);
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_logwindowdialog.moc"
