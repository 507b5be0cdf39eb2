#include "closerequest.h"

#include <QSignalSpy>
#include <QUuid>
#include <QtTest>

#include <memory>
#include <thread>
#include <vector>

#include <windows.h>

// What setup and uninstall rely on to find the running program and ask it to close:
// the named mutex it holds while it runs, and the named event it follows.
class TestCloseRequest : public QObject
{
    Q_OBJECT

    // Names of this test's own, so that nothing else in the session answers.
    static QString uniqueName(const char *what)
    {
        return QStringLiteral("Local\\VantoraTest.%1.%2")
            .arg(QLatin1String(what), QUuid::createUuid().toString().remove('{').remove('}'));
    }
    static std::wstring wide(const QString &text) { return text.toStdWString(); }

    // Waits on `mutex` from another thread, as setup does from another process (a
    // mutex is always free to the thread that owns it).
    static DWORD waitElsewhere(HANDLE mutex)
    {
        DWORD result = WAIT_FAILED;
        std::thread waiter([&] {
            result = WaitForSingleObject(mutex, 0);
            if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED)
                ReleaseMutex(mutex);
        });
        waiter.join();
        return result;
    }

private slots:
    void closeRequestReachesEveryCopy_data()
    {
        QTest::addColumn<int>("copies");
        QTest::newRow("one copy") << 1;
        QTest::newRow("two copies, as a second start before the hand-over") << 2;
    }
    void closeRequestReachesEveryCopy()
    {
        QFETCH(int, copies);
        const QString mutexName = uniqueName("Running");
        const QString eventName = uniqueName("Close");
        std::vector<std::unique_ptr<CloseRequestListener>> listeners;
        std::vector<std::unique_ptr<QSignalSpy>> spies;
        for (int i = 0; i < copies; ++i) {
            listeners.emplace_back(new CloseRequestListener(mutexName, eventName));
            QVERIFY2(listeners.back()->isListening(), qPrintable(listeners.back()->errorString()));
            spies.emplace_back(new QSignalSpy(listeners.back().get(), &CloseRequestListener::closeRequested));
            QVERIFY(spies.back()->isValid());
        }
        QVERIFY(listeners.front()->ownsRunningMutex());
        for (int i = 1; i < copies; ++i)
            QVERIFY2(!listeners[size_t(i)]->ownsRunningMutex(), "a later copy took the running mark");

        // Nothing asked yet.
        QTest::qWait(300);
        for (const auto &spy : spies)
            QCOMPARE(spy->count(), 0);

        const HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, wide(eventName).c_str());
        QVERIFY2(event, qPrintable(QString::number(GetLastError())));
        QVERIFY(SetEvent(event));
        for (const auto &spy : spies)
            QTRY_COMPARE_WITH_TIMEOUT(spy->count(), 1, 15000);
        // The event stays set until setup resets it; the request still counts once.
        QTest::qWait(500);
        for (const auto &spy : spies)
            QCOMPARE(spy->count(), 1);
        CloseHandle(event);
    }

    // Setup learns that the program runs by opening the mutex, and that it has ended
    // by getting it; a copy that did not take it keeps no handle that would outlive
    // the first.
    void runningMutexHeldUntilTheProgramGoes()
    {
        const QString mutexName = uniqueName("Running");
        const QString eventName = uniqueName("Close");
        auto first = std::make_unique<CloseRequestListener>(mutexName, eventName);
        auto second = std::make_unique<CloseRequestListener>(mutexName, eventName);
        QVERIFY(first->ownsRunningMutex());
        const HANDLE mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, wide(mutexName).c_str());
        QVERIFY2(mutex, qPrintable(QString::number(GetLastError())));
        QCOMPARE(waitElsewhere(mutex), DWORD(WAIT_TIMEOUT));
        first.reset();
        const DWORD ended = waitElsewhere(mutex);
        QVERIFY2(ended == WAIT_OBJECT_0 || ended == WAIT_ABANDONED, qPrintable(QString::number(ended)));
        CloseHandle(mutex);
        // Only the second copy is left, and it holds no handle: the name is gone.
        QVERIFY(!OpenMutexW(SYNCHRONIZE, FALSE, wide(mutexName).c_str()));
        QCOMPARE(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
        QVERIFY(second->isListening());
    }

    // Setup and uninstall open the program's objects by the names they were built
    // with: a name changed on one side only would let them find no program.
    void setupOpensTheProgramsNames()
    {
        QFile include(QStringLiteral(RUNNING_PROGRAM_NSH));
        QVERIFY2(include.open(QIODevice::ReadOnly), RUNNING_PROGRAM_NSH);
        const QString text = QString::fromUtf8(include.readAll());
        for (const QString &name :
             { CloseRequestListener::runningMutexName(), CloseRequestListener::closeEventName() })
            QVERIFY2(text.contains(QLatin1Char('"') + name + QLatin1Char('"')), qPrintable(name));
        QVERIFY(text.contains(QStringLiteral("OpenMutexW")));
        QVERIFY(text.contains(QStringLiteral("OpenEventW")));
    }
};

QTEST_GUILESS_MAIN(TestCloseRequest)
#include "test_closerequest.moc"
