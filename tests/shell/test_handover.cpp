// The hand-over from a second copy of the program to the running one: the running
// copy's listener acts on its one fixed request only and drops every other peer;
// the second copy's request is answered, or fails without an answer; and the
// window that is asked for comes back to the front.

#include "handover.h"
#include "messagecapture.h"

#include <QAtomicInt>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMainWindow>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

// Generous: every wait below holds on a machine much slower than the one it was
// written on.
constexpr int waitMs = 20000;

// Spins the event loop until `condition` holds; false after `timeoutMs`.
template<typename Condition> bool waitUntil(Condition condition, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QTest::qWait(10);
    }
    return true;
}

// A name for the listener inside the test's own folder on Linux; a pipe name made
// unique by that folder on Windows.
QString serverNameIn(const QTemporaryDir &dir)
{
#ifdef Q_OS_WIN
    return QStringLiteral("vantora-upgrade-test-") + QFileInfo(dir.path()).fileName();
#else
    return dir.path() + QStringLiteral("/handover.socket");
#endif
}

// The running copy for askRunningCopyForItsWindow(), which blocks: a listener in a
// thread of its own. With `reply` set it is not the program's listener but one
// that answers every connection with `reply` (or, when empty, never answers).
class ListenerThread : public QThread
{
public:
    explicit ListenerThread(const QString &name)
        : m_name(name)
    {
    }
    ListenerThread(const QString &name, const QByteArray &reply)
        : m_name(name)
        , m_plain(true)
        , m_reply(reply)
    {
    }
    ~ListenerThread() override
    {
        quit();
        wait();
    }

    // Starts the thread and waits until it listens.
    bool begin()
    {
        start();
        return m_ready.tryAcquire(1, waitMs) && m_listening;
    }
    int requests() const { return m_requests.loadAcquire(); }

protected:
    void run() override
    {
        if (m_plain) {
            QLocalServer server;
            m_listening = server.listen(m_name);
            QObject::connect(&server, &QLocalServer::newConnection, [&server, this] {
                while (QLocalSocket *peer = server.nextPendingConnection()) {
                    if (!m_reply.isEmpty())
                        QObject::connect(peer, &QLocalSocket::readyRead, [peer, this] {
                            peer->readAll();
                            peer->write(m_reply);
                        });
                }
            });
            m_ready.release();
            exec();
            return;
        }
        HandoverServer server;
        QString error;
        m_listening = server.listen(m_name, &error);
        QObject::connect(&server, &HandoverServer::windowRequested,
                         [this] { m_requests.fetchAndAddOrdered(1); });
        m_ready.release();
        exec();
    }

private:
    const QString m_name;
    const bool m_plain = false;
    const QByteArray m_reply;
    bool m_listening = false;
    QSemaphore m_ready;
    QAtomicInt m_requests;
};

} // namespace

class TestHandover : public QObject
{
    Q_OBJECT

    // Sends `chunks` one after the other to the listener at `name`, as another
    // program would, and gathers what comes back until the listener closes the
    // connection.
    static QByteArray talkTo(const QString &name, const QList<QByteArray> &chunks, bool *closed)
    {
        QLocalSocket peer;
        peer.connectToServer(name);
        QByteArray received;
        QObject::connect(&peer, &QLocalSocket::readyRead, [&peer, &received] { received += peer.readAll(); });
        if (!waitUntil([&peer] { return peer.state() == QLocalSocket::ConnectedState; }, waitMs))
            return "(not connected)";
        for (const QByteArray &chunk : chunks) {
            peer.write(chunk);
            peer.flush();
            // Each piece on its own, as far as the system lets the listener see it.
            QTest::qWait(50);
        }
        *closed = waitUntil([&peer] { return peer.state() == QLocalSocket::UnconnectedState; }, waitMs);
        received += peer.readAll();
        return received;
    }

private slots:
    void exactBytes()
    {
        // One line each, so that a request is never mistaken for a part of another.
        QVERIFY(handoverRequest().endsWith('\n'));
        QCOMPARE(handoverRequest().count('\n'), 1);
        QVERIFY(handoverAnswer().endsWith('\n'));
        QVERIFY(handoverAnswer() != handoverRequest());
    }

    // What a peer sends decides alone: the program's request is answered and asked
    // for the window; everything else (another program, another version, more or
    // less than the request) is dropped without an answer, and the listener goes on
    // serving the next peer.
    void peers_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<bool>("acted");
        const QByteArray request = handoverRequest();
        QTest::newRow("the request") << QList<QByteArray> { request } << true;
        QTest::newRow("the request in three pieces")
            << QList<QByteArray> { request.left(3), request.mid(3, 9), request.mid(12) } << true;
        QTest::newRow("an HTTP request") << QList<QByteArray> { "GET / HTTP/1.0\r\n\r\n" } << false;
        QTest::newRow("the request with more after it")
            << QList<QByteArray> { request + "rm -rf\n" } << false;
        QTest::newRow("the request, more in a second piece")
            << QList<QByteArray> { request.left(request.size() - 1), "\nx" } << false;
        QTest::newRow("another version's request")
            << QList<QByteArray> { QByteArray(request).replace("upgrade 1", "upgrade 2") } << false;
        QTest::newRow("the request in upper case") << QList<QByteArray> { request.toUpper() } << false;
        QTest::newRow("the answer instead of the request") << QList<QByteArray> { handoverAnswer() } << false;
        QTest::newRow("NUL bytes") << QList<QByteArray> { QByteArray(64, '\0') } << false;
        QTest::newRow("a megabyte that starts like the request")
            << QList<QByteArray> { request.left(10) + QByteArray(1 << 20, 'v') } << false;
        QTest::newRow("the start of the request, then silence")
            << QList<QByteArray> { request.left(8) } << false;
        QTest::newRow("silence") << QList<QByteArray>() << false;
    }
    void peers()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(bool, acted);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString name = serverNameIn(dir);
        HandoverServer server;
        // A silent peer is dropped this long after it connected.
        server.setPeerTimeout(300);
        QString error;
        QVERIFY2(server.listen(name, &error), qPrintable(error));
        QVERIFY(server.isListening());
        QSignalSpy requested(&server, &HandoverServer::windowRequested);
        QSignalSpy ignored(&server, &HandoverServer::peerIgnored);
        QVERIFY(requested.isValid() && ignored.isValid());
        MessageCapture capture;

        bool closed = false;
        const QByteArray received = talkTo(name, chunks, &closed);
        QVERIFY2(closed, "the listener keeps the connection open");
        QCOMPARE(received, acted ? handoverAnswer() : QByteArray());
        QCOMPARE(requested.count(), acted ? 1 : 0);
        QTRY_COMPARE_WITH_TIMEOUT(ignored.count(), acted ? 0 : 1, waitMs);
        QCOMPARE(capture.count(QStringLiteral("Ignored a connection to the window hand-over")),
                 acted ? 0 : 1);

        // The next peer is served as if nothing had happened.
        const QByteArray next = talkTo(name, { handoverRequest() }, &closed);
        QVERIFY(closed);
        QCOMPARE(next, handoverAnswer());
        QCOMPARE(requested.count(), acted ? 2 : 1);
    }

    // What is connected to the request has run when the second copy hears back:
    // the answer means "shown", not "will be shown".
    void answerComesAfterTheWindow()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        HandoverServer server;
        QString error;
        QVERIFY2(server.listen(serverNameIn(dir), &error), qPrintable(error));
        QLocalSocket peer;
        bool shown = false;
        bool answeredBeforeShown = false;
        connect(&server, &HandoverServer::windowRequested, this, [&shown] { shown = true; });
        connect(&peer, &QLocalSocket::readyRead, this,
                [&shown, &answeredBeforeShown] { answeredBeforeShown = !shown; });
        peer.connectToServer(serverNameIn(dir));
        QVERIFY(peer.waitForConnected(waitMs));
        peer.write(handoverRequest());
        QTRY_VERIFY_WITH_TIMEOUT(peer.bytesAvailable() > 0, waitMs);
        QVERIFY(shown);
        QVERIFY(!answeredBeforeShown);
    }

    // The second copy's side, against the program's listener and against what it
    // may meet instead: nothing, a listener that never answers, one that answers
    // something else. Only the program's answer counts as shown.
    void ask_data()
    {
        QTest::addColumn<QString>("listener");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QString>("reason");
        QTest::newRow("the running copy") << "program" << true << QString();
        QTest::newRow("nobody listening") << "none" << false << "nothing listens on";
        QTest::newRow("a listener that never answers") << "silent" << false << "no answer within";
        QTest::newRow("a listener that answers something else")
            << "other" << false << "an answer that is not this program's";
    }
    void ask()
    {
        QFETCH(QString, listener);
        QFETCH(bool, shown);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString name = serverNameIn(dir);
        QScopedPointer<ListenerThread> thread;
        if (listener == QLatin1String("program"))
            thread.reset(new ListenerThread(name));
        else if (listener == QLatin1String("silent"))
            thread.reset(new ListenerThread(name, QByteArray()));
        else if (listener == QLatin1String("other"))
            thread.reset(new ListenerThread(name, "vantora-upgrade 1 busy\n"));
        if (thread)
            QVERIFY(thread->begin());

        QString detail;
        // Short for the silent listener; the others answer (or fail) at once.
        QCOMPARE(
            askRunningCopyForItsWindow(name, listener == QLatin1String("silent") ? 500 : waitMs, &detail),
            shown);
        if (shown) {
            QCOMPARE(thread->requests(), 1);
        } else {
            QVERIFY2(detail.contains(reason), qPrintable(detail));
        }
    }

#ifdef Q_OS_UNIX
    // The copy that holds the instance lock listens even where a copy that crashed
    // left its socket; the new one is for the user alone.
    void listensWhereACrashedCopyListened_data()
    {
        QTest::addColumn<QString>("left");
        QTest::newRow("nothing") << "none";
        QTest::newRow("a socket nobody listens on") << "socket";
        QTest::newRow("a file") << "file";
    }
    void listensWhereACrashedCopyListened()
    {
        QFETCH(QString, left);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString name = serverNameIn(dir);
        if (left == QLatin1String("socket")) {
            // A listener whose socket stays when it goes, as one in a killed process.
            QLocalServer crashed;
            QVERIFY(crashed.listen(name));
            const QString kept = name + QStringLiteral(".kept");
            QVERIFY(QFile::rename(name, kept));
            crashed.close();
            QVERIFY(QFile::rename(kept, name));
        } else if (left == QLatin1String("file")) {
            QFile file(name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("left over\n");
        }
        HandoverServer server;
        QString error;
        QVERIFY2(server.listen(name, &error), qPrintable(error));
        struct stat info;
        QVERIFY(::lstat(QFile::encodeName(name).constData(), &info) == 0);
        QVERIFY(S_ISSOCK(info.st_mode));
        QCOMPARE(int(info.st_mode & 077), 0);
        bool closed = false;
        QCOMPARE(talkTo(name, { handoverRequest() }, &closed), handoverAnswer());
    }

    // The socket's folder removed while the program runs (a cleared ~/.cache) and
    // made again, as the locks' renewal does, or the socket alone removed or
    // replaced: the listener makes its socket again, the user's alone, and a copy
    // started afterwards is answered. A socket still in place is left as it is,
    // and one that cannot be made again is said once.
    void listensAgainWhereItsSocketWent_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("madeAgain");
        QTest::newRow("the folder removed and made again") << "folder" << true;
        QTest::newRow("the socket removed") << "socket" << true;
        QTest::newRow("a file in the socket's place") << "file" << true;
        QTest::newRow("nothing changed") << "none" << false;
    }
    void listensAgainWhereItsSocketWent()
    {
        QFETCH(QString, change);
        QFETCH(bool, madeAgain);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder = dir.path() + QStringLiteral("/locks");
        QVERIFY(QDir().mkpath(folder));
        const QString name = folder + QStringLiteral("/vantora-upgrade.socket");
        HandoverServer server;
        QString error;
        QVERIFY2(server.listen(name, &error), qPrintable(error));
        QSignalSpy requested(&server, &HandoverServer::windowRequested);
        QVERIFY(requested.isValid());
        if (change == QLatin1String("folder")) {
            QVERIFY(QDir(folder).removeRecursively());
            QVERIFY(QDir().mkpath(folder));
        } else if (change != QLatin1String("none")) {
            QVERIFY(QFile::remove(name));
            if (change == QLatin1String("file")) {
                QFile file(name);
                QVERIFY(file.open(QIODevice::WriteOnly));
                file.write("not a socket\n");
            }
        }
        struct stat before;
        const bool there = ::lstat(QFile::encodeName(name).constData(), &before) == 0;
        QCOMPARE(there && S_ISSOCK(before.st_mode), !madeAgain);

        MessageCapture capture;
        server.listenAgainIfGone();
        QCOMPARE(capture.count(QStringLiteral("was gone: listening on a new one")), madeAgain ? 1 : 0);
        struct stat after;
        QVERIFY(::lstat(QFile::encodeName(name).constData(), &after) == 0);
        QVERIFY(S_ISSOCK(after.st_mode));
        QCOMPARE(int(after.st_mode & 077), 0);
        if (!madeAgain)
            QCOMPARE(after.st_ino, before.st_ino);
        bool closed = false;
        QCOMPARE(talkTo(name, { handoverRequest() }, &closed), handoverAnswer());
        QCOMPARE(requested.count(), 1);
        // Looked at again with the socket in place: nothing more happens.
        server.listenAgainIfGone();
        QCOMPARE(capture.count(QStringLiteral("was gone")), madeAgain ? 1 : 0);

        // The folder gone for good: said once however often it is tried, and made
        // again once the folder is back.
        QVERIFY(QDir(folder).removeRecursively());
        server.listenAgainIfGone();
        server.listenAgainIfGone();
        QCOMPARE(capture.count(QStringLiteral("is gone and cannot be made again")), 1);
        QVERIFY(QDir().mkpath(folder));
        server.listenAgainIfGone();
        QCOMPARE(capture.count(QStringLiteral("was gone: listening on a new one")), madeAgain ? 2 : 1);
        QCOMPARE(talkTo(name, { handoverRequest() }, &closed), handoverAnswer());
        QCOMPARE(requested.count(), 2);
    }
#endif

    // The window asked for is shown as it was before it was minimised, and ends up
    // active, whatever state it was left in.
    void bringWindowToFront_data()
    {
        QTest::addColumn<QString>("state");
        QTest::newRow("behind another window") << "behind";
        QTest::newRow("minimised") << "minimised";
        QTest::newRow("minimised from maximised") << "maximisedThenMinimised";
        QTest::newRow("hidden") << "hidden";
    }
    void bringWindowToFront()
    {
        QFETCH(QString, state);
        QMainWindow window;
        window.setObjectName(QStringLiteral("runningCopy"));
        window.resize(300, 200);
        QWidget other;
        other.resize(200, 100);
        window.show();
        other.show();
        other.activateWindow();
        QTRY_VERIFY_WITH_TIMEOUT(other.isActiveWindow(), waitMs);
        QVERIFY(!window.isActiveWindow());
        if (state == QLatin1String("minimised")) {
            window.showMinimized();
        } else if (state == QLatin1String("maximisedThenMinimised")) {
            window.showMaximized();
            window.showMinimized();
        } else if (state == QLatin1String("hidden")) {
            window.hide();
        }
        QCOMPARE(window.isMinimized(), state.contains(QLatin1String("inimised")));

        ::bringWindowToFront(&window);
        QVERIFY(window.isVisible());
        QVERIFY(!window.isMinimized());
        QCOMPARE(window.isMaximized(), state == QLatin1String("maximisedThenMinimised"));
        QTRY_VERIFY_WITH_TIMEOUT(window.isActiveWindow(), waitMs);
        QVERIFY(!other.isActiveWindow());
    }
};

QTEST_MAIN(TestHandover)
#include "test_handover.moc"
