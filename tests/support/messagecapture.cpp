/*
 * Replaces the process-wide Qt message handler for an object's lifetime and appends what arrives
 * to one list that all objects share under one mutex. Messages are not passed on to the previous
 * handler, so they go unprinted meanwhile. Constructing an object empties the list.
 */
#include "messagecapture.h"

#include <mutex>

namespace {
// A standard mutex rather than QMutex: ThreadSanitizer sees how it orders the
// records of several threads, which it cannot for the uninstrumented Qt 5 QMutex.
std::mutex captureMutex;
QList<MessageCapture::Record> captured;
} // namespace

MessageCapture::MessageCapture()
{
    std::lock_guard<std::mutex> lock(captureMutex);
    captured.clear();
    m_previous = qInstallMessageHandler(&MessageCapture::handler);
}

MessageCapture::~MessageCapture()
{
    // Puts back the handler found at construction, so nested captures must end in reverse order.
    qInstallMessageHandler(m_previous);
}

void MessageCapture::handler(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    std::lock_guard<std::mutex> lock(captureMutex);
    captured.append({type, text});
}

QList<MessageCapture::Record> MessageCapture::records() const
{
    std::lock_guard<std::mutex> lock(captureMutex);
    // The copy is made under the lock; callers then filter it unlocked, without seeing later
    // messages.
    return captured;
}

QStringList MessageCapture::texts() const
{
    QStringList result;
    for (const Record &record : records())
        result << record.text;
    return result;
}

QStringList MessageCapture::texts(QtMsgType type) const
{
    QStringList result;
    for (const Record &record : records())
        if (record.type == type)
            result << record.text;
    return result;
}

int MessageCapture::count(const QString &fragment) const
{
    int n = 0;
    for (const Record &record : records())
        if (record.text.contains(fragment))
            ++n;
    return n;
}

void MessageCapture::clear()
{
    std::lock_guard<std::mutex> lock(captureMutex);
    captured.clear();
}
