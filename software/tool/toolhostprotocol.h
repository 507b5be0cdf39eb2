#pragma once

// What the program and its tool host (vantora-toolhost) say to each other.
//
// The host's standard input is one end of a socket pair, the control channel: for
// each of its threads that runs tools the program passes it one byte with the
// host's end of a new socket pair attached (SCM_RIGHTS). The host never writes to
// the control channel; when the program is gone, reading it gives end of file.
//
// On a thread's socket the program writes one request per run, the next only
// after the last run's end: the length (4 bytes, big endian) followed by the
// program path and the argument list in a QDataStream.
// The host answers with frames of one type byte, a length (4 bytes, big endian)
// and the payload: Started or FailedToStart (the process error text), then
// StandardOutput and StandardError pieces as the tool writes them, and Exited
// (one byte, 1 for a normal exit, and the exit code, 4 bytes, big endian) as the
// last frame.
#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <QString>
#include <QStringList>
#include <QtEndian>

namespace toolhost {

enum FrameType : char {
    Started = 'S',
    FailedToStart = 'F',
    StandardOutput = 'O',
    StandardError = 'E',
    Exited = 'X',
};

constexpr int frameHeaderBytes = 5;
// Larger than any piece the host sends and than any request the program makes;
// anything longer is a broken peer.
constexpr int maxPayloadBytes = 1024 * 1024;
// The host cuts the tool's pieces to this size.
constexpr int pieceBytes = 64 * 1024;

inline QByteArray lengthPrefix(int length)
{
    QByteArray bytes(4, '\0');
    qToBigEndian<quint32>(quint32(length), bytes.data());
    return bytes;
}

inline int lengthAt(const QByteArray &bytes, int offset)
{
    return int(qFromBigEndian<quint32>(bytes.constData() + offset));
}

inline QByteArray frame(FrameType type, const QByteArray &payload = QByteArray())
{
    return QByteArray(1, char(type)) + lengthPrefix(payload.size()) + payload;
}

inline QByteArray request(const QString &program, const QStringList &arguments)
{
    QByteArray payload;
    QDataStream stream(&payload, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_5_6);
    stream << program << arguments;
    return lengthPrefix(payload.size()) + payload;
}

inline bool decodeRequest(const QByteArray &payload, QString *program, QStringList *arguments)
{
    QDataStream stream(payload);
    stream.setVersion(QDataStream::Qt_5_6);
    stream >> *program >> *arguments;
    return stream.status() == QDataStream::Ok && stream.atEnd() && !program->isEmpty();
}

inline QByteArray exitPayload(bool normalExit, qint32 code)
{
    QByteArray payload(5, '\0');
    payload[0] = normalExit ? 1 : 0;
    qToBigEndian<qint32>(code, payload.data() + 1);
    return payload;
}

inline bool decodeExit(const QByteArray &payload, bool *normalExit, qint32 *code)
{
    if (payload.size() != 5)
        return false;
    *normalExit = payload.at(0) == 1;
    *code = qFromBigEndian<qint32>(payload.constData() + 1);
    return true;
}

} // namespace toolhost
