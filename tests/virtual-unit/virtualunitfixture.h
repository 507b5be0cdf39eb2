#pragma once

// Runs the virtual-unit command and the real flashing tool against a bus of
// virtual units kept in a temporary directory.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QVersionNumber>
#include <QtEndian>

#include <cstring>

struct RunResult
{
    int code = -1;
    QByteArray out;
    QByteArray err;
    bool finished = false;

    QString describe() const
    {
        return QStringLiteral("exit %1\nstdout:\n%2\nstderr:\n%3")
            .arg(code)
            .arg(QString::fromLocal8Bit(out.right(2000)), QString::fromLocal8Bit(err.right(2000)));
    }
};

class VirtualBus
{
public:
    VirtualBus()
        : m_bus(m_dir.path() + QStringLiteral("/bus"))
    {
    }

    bool isValid() const { return m_dir.isValid(); }
    QString busDir() const { return m_bus; }
    QString path(const QString &name) const { return m_dir.path() + QLatin1Char('/') + name; }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VIRTUAL_UNIT_DIR"), m_bus);
        env.insert(QStringLiteral("LD_LIBRARY_PATH"), QStringLiteral(VIRTUAL_UNIT_LIBRARY_DIR));
        return env;
    }

    RunResult run(const QString &program, const QStringList &arguments, int timeoutMs = 120000) const
    {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.setWorkingDirectory(m_dir.path());
        process.start(program, arguments);
        RunResult result;
        if (!process.waitForStarted(10000))
            return result;
        result.finished = process.waitForFinished(timeoutMs);
        if (!result.finished) {
            process.kill();
            process.waitForFinished();
        }
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        result.code
            = process.exitStatus() == QProcess::NormalExit && result.finished ? process.exitCode() : -1;
        return result;
    }

    RunResult unit(const QStringList &arguments) const
    {
        return run(QStringLiteral(VIRTUAL_UNIT_COMMAND), arguments);
    }

    RunResult dfuUtil(const QStringList &arguments, int timeoutMs = 120000) const
    {
        return run(QStringLiteral(DFU_UTIL_PATH), arguments, timeoutMs);
    }

    // Starts the control command's "hold": it claims the unit's DFU interface as a
    // tool run does and keeps the claim until its standard input is closed or it
    // ends. True once it reported the claim.
    bool startHolder(QProcess &holder, const QString &serial) const
    {
        holder.setProcessEnvironment(environment());
        holder.start(QStringLiteral(VIRTUAL_UNIT_COMMAND), { QStringLiteral("hold"), serial });
        if (!holder.waitForStarted(10000))
            return false;
        QByteArray out;
        while (!out.contains("claimed\n") && holder.waitForReadyRead(30000))
            out += holder.readAllStandardOutput();
        return out.contains("claimed\n");
    }

    // "free" or "claimed by process PID".
    QString claimState(const QString &serial) const
    {
        return QString::fromLatin1(unit({ QStringLiteral("claim-state"), serial }).out.trimmed());
    }

    QByteArray dump(const QString &serial, const QString &area) const
    {
        const QString file = path(QStringLiteral("dump-%1-%2.bin").arg(serial, area));
        QFile::remove(file);
        if (unit({ QStringLiteral("dump"), serial, area, file }).code != 0)
            return QByteArray();
        return readFile(file);
    }

    QString mode(const QString &serial) const
    {
        return QString::fromLatin1(unit({ QStringLiteral("state"), serial }).out.trimmed());
    }

    bool writeFile(const QString &name, const QByteArray &bytes) const
    {
        QFile file(path(name));
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    }

    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QTemporaryDir m_dir;
    QString m_bus;
};

#ifdef DFU_UTIL_BANNER
// The version of the tool under test, from the first line of its -V banner
// ("dfu-util 0.9"), which the build read when it was configured.
inline QVersionNumber toolVersion()
{
    return QVersionNumber::fromString(QStringLiteral(DFU_UTIL_BANNER).section(QLatin1Char(' '), 1, 1));
}

// The exit code of a run that a USB error ends during an upload. The versions
// differ here: 0.10 ends such a run with 1, those before and after it with
// EX_IOERR (74). The program takes any other code than 0 for a failure.
inline int exitCodeOfUsbErrorDuringUpload()
{
    return toolVersion().normalized() == QVersionNumber(0, 10) ? 1 : 74;
}

// 0.10 and later erase every sector a download touches before they write the
// first byte (their output shows an erase phase); 0.8 and 0.9 erase each sector
// when the write reaches it.
inline bool toolErasesBeforeWriting()
{
    return toolVersion() >= QVersionNumber(0, 10);
}
#endif

// A flash image that starts like an STM32 vector table (initial stack pointer in
// SRAM, reset handler in flash), so the tool never takes its first bytes for a
// file prefix; the rest follows a seeded pattern.
inline QByteArray firmwareImage(int size, quint32 seed)
{
    QByteArray image(size, '\0');
    quint32 x = seed * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        image[i] = char(x >> 24);
    }
    const quint32 vectors[2] = { 0x20020000u, 0x08000195u };
    for (int i = 0; i < 2 && 4 * i + 4 <= size; ++i)
        qToLittleEndian(vectors[i], image.data() + 4 * i);
    return image;
}

inline quint32 dfuCrc(const QByteArray &bytes)
{
    quint32 crc = 0xffffffffu;
    for (char c : bytes) {
        crc ^= quint8(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return crc;
}

// A DfuSe container with one target (alt 0) holding one element, and the
// DFU suffix with its CRC.
inline QByteArray dfuseContainer(const QByteArray &image, quint32 address)
{
    QByteArray element(8, '\0');
    qToLittleEndian(address, element.data());
    qToLittleEndian(quint32(image.size()), element.data() + 4);
    element += image;

    char header[274] = {};
    std::memcpy(header, "Target", 6);
    header[6] = 0; // alternate setting
    header[7] = 1; // named
    std::memcpy(header + 11, "ST...", 5);
    qToLittleEndian(quint32(element.size()), header + 266);
    qToLittleEndian(quint32(1), header + 270);
    QByteArray target(header, sizeof header);
    target += element;

    QByteArray file(11, '\0');
    std::memcpy(file.data(), "DfuSe", 5);
    file[5] = 1;
    qToLittleEndian(quint32(11 + target.size()), file.data() + 6);
    file[10] = 1;
    file += target;

    QByteArray suffix(16, '\0');
    qToLittleEndian(quint16(0xffff), suffix.data());
    qToLittleEndian(quint16(0xdf11), suffix.data() + 2);
    qToLittleEndian(quint16(0x0483), suffix.data() + 4);
    qToLittleEndian(quint16(0x011a), suffix.data() + 6);
    std::memcpy(suffix.data() + 8, "UFD", 3);
    suffix[11] = 16;
    file += suffix.left(12);
    QByteArray crc(4, '\0');
    qToLittleEndian(dfuCrc(file), crc.data());
    return file + crc;
}

inline QByteArray otpRecord(quint8 type)
{
    QByteArray area(512, '\xff');
    const char record[8] = { 0x11, 0x47, 0x23, 0x01, char(type), '\xff', '\xff', '\xff' };
    area.replace(0, 8, QByteArray(record, 8));
    area.replace(8, 8, QByteArray(8, '\0'));
    return area;
}
