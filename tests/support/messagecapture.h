#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects every Qt message while it exists (from any thread), so tests can check
// log texts exactly as the debug stream formatted them.
class MessageCapture
{
public:
    struct Record
    {
        QtMsgType type;
        QString text;
    };

    MessageCapture();
    ~MessageCapture();

    QList<Record> records() const;
    QStringList texts() const;
    QStringList texts(QtMsgType type) const;
    // How many records' text contains `fragment`.
    int count(const QString &fragment) const;
    bool contains(const QString &fragment) const { return count(fragment) > 0; }
    void clear();

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &text);
    QtMessageHandler m_previous;
};
