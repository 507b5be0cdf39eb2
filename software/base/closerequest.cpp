#include "closerequest.h"

#ifdef Q_OS_WIN
#include <QWinEventNotifier>

#include <windows.h>
#endif

QString CloseRequestListener::runningMutexName()
{
    return QStringLiteral("Local\\VantoraFirmwareUpgradeTool.Running");
}

QString CloseRequestListener::closeEventName()
{
    return QStringLiteral("Local\\VantoraFirmwareUpgradeTool.Close");
}

CloseRequestListener::CloseRequestListener(QObject *parent)
    : CloseRequestListener(runningMutexName(), closeEventName(), parent)
{
}

CloseRequestListener::CloseRequestListener(const QString &mutexName, const QString &eventName,
                                           QObject *parent)
    : QObject(parent)
{
#ifdef Q_OS_WIN
    HANDLE mutex = CreateMutexW(nullptr, TRUE, reinterpret_cast<const wchar_t *>(mutexName.utf16()));
    if (mutex && GetLastError() == ERROR_ALREADY_EXISTS) {
        // Another copy owns it; a handle kept here would keep the name alive after
        // that copy has ended, and setup would wait on an object nobody holds.
        CloseHandle(mutex);
        mutex = nullptr;
    } else if (mutex) {
        m_ownsMutex = true;
    }
    m_mutex = mutex;
    // Manual reset: one request reaches every copy that follows it. Setup resets it
    // once the copies have ended; the object goes with the last handle anyway.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, reinterpret_cast<const wchar_t *>(eventName.utf16()));
    if (!event) {
        m_error = QStringLiteral("the close event %1 cannot be created (error %2)")
                      .arg(eventName)
                      .arg(GetLastError());
        return;
    }
    m_event = event;
    m_notifier = new QWinEventNotifier(event, this);
    connect(m_notifier, &QWinEventNotifier::activated, this, [this] {
        // The event stays set until setup resets it: one request is enough.
        m_notifier->setEnabled(false);
        emit closeRequested();
    });
#else
    Q_UNUSED(mutexName)
    Q_UNUSED(eventName)
    m_error = QStringLiteral("only the Windows program is asked to close this way");
#endif
}

CloseRequestListener::~CloseRequestListener()
{
#ifdef Q_OS_WIN
    delete m_notifier;
    if (m_event)
        CloseHandle(static_cast<HANDLE>(m_event));
    if (m_mutex) {
        if (m_ownsMutex)
            ReleaseMutex(static_cast<HANDLE>(m_mutex));
        CloseHandle(static_cast<HANDLE>(m_mutex));
    }
#endif
}
