#include "platform.h"
#include "testcompat.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

// releaseMappedFilePages() hands back the clean pages of read-only private file
// mappings and nothing else: a page someone wrote, and every writable or shared
// mapping, keeps what it holds and stays resident.
class TestPageRelease : public QObject
{
    Q_OBJECT

    static constexpr int pages = 32;

#ifdef Q_OS_LINUX
    static quintptr pageSize()
    {
        return quintptr(sysconf(_SC_PAGESIZE));
    }

    // How many of the pages from address on are present in this process's page
    // table, from /proc/self/pagemap (bit 63 of each page's entry).
    static int presentPages(const void *address, int count)
    {
        const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
        if (pagemap < 0)
            return -1;
        int present = 0;
        for (int i = 0; i < count; ++i) {
            quint64 entry = 0;
            const off_t at = off_t((quintptr(address) / pageSize() + quintptr(i)) * sizeof entry);
            if (pread(pagemap, &entry, sizeof entry, at) != ssize_t(sizeof entry)) {
                ::close(pagemap);
                return -1;
            }
            present += (entry >> 63) & 1;
        }
        ::close(pagemap);
        return present;
    }

    // Every page of the file starts with its number and is filled with 'f'.
    static QByteArray fileContents()
    {
        QByteArray data(int(pageSize()) * pages, 'f');
        for (int i = 0; i < pages; ++i)
            data[int(pageSize()) * i] = char('A' + i);
        return data;
    }

    static quint64 readAll(const char *data)
    {
        // Through a volatile pointer, so that every page is really read.
        quint64 sum = 0;
        for (int i = 0; i < pages; ++i)
            sum += static_cast<const volatile char *>(data)[pageSize() * quintptr(i)];
        return sum;
    }
#endif

private slots:
    void mappingsKeepWhatTheyHold_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("cleanPagesHandedBack");
        // The program's code and constant data are mapped like this.
        QTest::newRow("read-only private file mapping") << "readonly" << true;
        // Relocated data: written, then made read-only. The written pages are copies
        // that exist nowhere else; the others of the mapping are still the file's.
        QTest::newRow("written, then made read-only") << "relocated" << true;
        // Writable: a page read now may be written at any moment.
        QTest::newRow("writable private file mapping") << "writable" << false;
        QTest::newRow("read-only shared file mapping") << "shared" << false;
        QTest::newRow("anonymous memory made read-only") << "anonymous" << false;
    }
    void mappingsKeepWhatTheyHold()
    {
#ifndef Q_OS_LINUX
        QSKIP("the resident pages are read from Linux's /proc");
#else
        QFETCH(QString, kind);
        QFETCH(bool, cleanPagesHandedBack);
        QTemporaryDir dir;
        const QString path = pathIn(dir, "mapped.bin");
        const QByteArray contents = fileContents();
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(contents), qint64(contents.size()));
        }
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
        QVERIFY(fd >= 0);
        const size_t length = size_t(contents.size());
        const bool anonymous = kind == "anonymous";
        const int flags = kind == "shared" ? MAP_SHARED : MAP_PRIVATE | (anonymous ? MAP_ANONYMOUS : 0);
        const int protection = kind == "readonly" || kind == "shared" ? PROT_READ : PROT_READ | PROT_WRITE;
        void *mapped = mmap(nullptr, length, protection, flags, anonymous ? -1 : fd, 0);
        ::close(fd);
        QVERIFY(mapped != MAP_FAILED);
        char *data = static_cast<char *>(mapped);

        // The expected contents: the file's, with every fourth page written over
        // where the mapping may be written.
        QByteArray expected = anonymous ? QByteArray(int(length), '\0') : contents;
        int written = 0;
        if (protection & PROT_WRITE) {
            for (int i = 0; i < pages; i += 4, ++written) {
                memset(data + pageSize() * quintptr(i), 'w', pageSize());
                memset(expected.data() + pageSize() * quintptr(i), 'w', pageSize());
            }
        }
        if (kind == "relocated" || anonymous)
            QCOMPARE(mprotect(mapped, length, PROT_READ), 0);
        readAll(data);
        QCOMPARE(presentPages(data, pages), pages);

        QVERIFY(releaseMappedFilePages() >= (cleanPagesHandedBack ? pages - written : 0));

        QCOMPARE(presentPages(data, pages), cleanPagesHandedBack ? written : pages);
        // Whatever was handed back reads as before, from the file.
        QCOMPARE(QByteArray(data, int(length)), expected);
        QCOMPARE(presentPages(data, pages), pages);
        munmap(mapped, length);
#endif
    }

    // What the process runs on is such a mapping too: handing back its pages while
    // running on them, then running on, works.
    void codeAndConstantDataComeBackFromTheFiles()
    {
#ifndef Q_OS_LINUX
        QSKIP("the resident pages are read from Linux's /proc");
#else
        // A function of Qt's this test calls nowhere else: its first page of code.
        QByteArray (*const compress)(const uchar *, int, int) = &qCompress;
        const void *code = reinterpret_cast<const void *>(compress);
        const QByteArray text(4096, 'x');
        const QByteArray packed = qCompress(text);
        QCOMPARE(presentPages(code, 1), 1);
        QVERIFY(releaseMappedFilePages() > 0);
        QCOMPARE(presentPages(code, 1), 0);
        QCOMPARE(qCompress(text), packed);
        QCOMPARE(presentPages(code, 1), 1);
#endif
    }
};

QTEST_APPLESS_MAIN(TestPageRelease)
#include "test_pagerelease.moc"
