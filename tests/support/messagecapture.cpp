#include "messagecapture.h"

#include <QMutexLocker>

namespace {
QMutex captureMutex;
QList<MessageCapture::Record> captured;
} // namespace

MessageCapture::MessageCapture()
{
    QMutexLocker lock(&captureMutex);
    captured.clear();
    m_previous = qInstallMessageHandler(&MessageCapture::handler);
}

MessageCapture::~MessageCapture()
{
    qInstallMessageHandler(m_previous);
}

void MessageCapture::handler(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    QMutexLocker lock(&captureMutex);
    captured.append({type, text});
}

QList<MessageCapture::Record> MessageCapture::records() const
{
    QMutexLocker lock(&captureMutex);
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
    QMutexLocker lock(&captureMutex);
    captured.clear();
}
