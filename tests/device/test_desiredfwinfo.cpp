// The desired FW_Info is read once per process, so each run of this test checks one
// first read: with the embedded image in place (FIRST_READ_FINDS_IMAGE 1), or with
// no image yet (0), which must stay the default for the rest of the run.
#include "fwinfo.h"
#include "messagecapture.h"
#include "workdir.h"

#include <QFile>
#include <QtTest>

class TestDesiredFwInfo : public QObject
{
    Q_OBJECT

private:
    static bool writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile::remove(path);
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }

    static QByteArray embeddedImage()
    {
        QFile image(QStringLiteral(FIRMWARE_BIN_PATH));
        return image.open(QIODevice::ReadOnly) ? image.readAll() : QByteArray();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(workDir.isValid());
        if (FIRST_READ_FINDS_IMAGE)
            QVERIFY(QFile::copy(QStringLiteral(FIRMWARE_BIN_PATH), workFilePath(FirmwareBin)));
        else
            QVERIFY(!QFile::exists(workFilePath(FirmwareBin)));
    }

    void readOnceAndHeld()
    {
        const QString path = workFilePath(FirmwareBin);
        QCOMPARE(path, workDir.path() + QStringLiteral("/firmware.bin"));
        MessageCapture capture;

        const FW_Info &first = desiredFwInfo();
        QCOMPARE(first.valid, bool(FIRST_READ_FINDS_IMAGE));
        if (FIRST_READ_FINDS_IMAGE) {
            QCOMPARE(int(first.product.type), 3);
            QCOMPARE(first.revision, QStringLiteral("C2"));
            QCOMPARE(first.details.size(), 9);
        }
        const QString firstText = fwInfoText(first);
        QCOMPARE(capture.texts(QtDebugMsg),
                 QStringList { QStringLiteral("Reading desired FW_Info from  \"%1\"").arg(path) });

        // Whatever lies in the file now, the record of the first read stays.
        QVERIFY(writeFile(path, FIRST_READ_FINDS_IMAGE ? QByteArray(2048, '\xff') : embeddedImage()));
        capture.clear();
        const FW_Info &second = desiredFwInfo();
        QCOMPARE(&second, &first);
        QCOMPARE(fwInfoText(second), firstText);
        QCOMPARE(capture.count(QStringLiteral("Reading desired FW_Info from ")), 0);
        QCOMPARE(capture.count(QStringLiteral("index_beg")), 0);
    }
};

QTEST_GUILESS_MAIN(TestDesiredFwInfo)
#include "test_desiredfwinfo.moc"
