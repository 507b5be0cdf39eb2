#include "platform.h"
#include "testcompat.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_LINUX
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

// releaseMappedFilePages() hands back the clean pages of the read-only segments of
// the program and the libraries loaded into it, and nothing else: a page someone
// wrote, every writable segment and every other mapping keep what they hold and
// stay resident; and a library whose pages it handed back can no longer be
// unloaded, so that no other thread can put other memory where they were.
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

    // The fixture library's symbols, looked up in the loaded copy.
    static const char *symbol(void *library, const char *name)
    {
        return static_cast<const char *>(dlsym(library, name));
    }
#endif

private slots:
    // Mappings the program makes itself, or a library makes, may be unmapped by
    // whoever made them at any moment: none of their pages is handed back.
    void otherMappingsStayAsTheyAre_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a file mapped read-only") << "readonly";
        // Written, then made read-only, as a loader does with relocated data.
        QTest::newRow("a file mapping written, then made read-only") << "relocated";
        QTest::newRow("writable private file mapping") << "writable";
        QTest::newRow("read-only shared file mapping") << "shared";
        QTest::newRow("anonymous memory made read-only") << "anonymous";
    }
    void otherMappingsStayAsTheyAre()
    {
#ifndef Q_OS_LINUX
        QSKIP("the resident pages are read from Linux's /proc");
#else
        QFETCH(QString, kind);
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
        if (protection & PROT_WRITE) {
            for (int i = 0; i < pages; i += 4) {
                memset(data + pageSize() * quintptr(i), 'w', pageSize());
                memset(expected.data() + pageSize() * quintptr(i), 'w', pageSize());
            }
        }
        if (kind == "relocated" || anonymous)
            QCOMPARE(mprotect(mapped, length, PROT_READ), 0);
        readAll(data);
        QCOMPARE(presentPages(data, pages), pages);

        QVERIFY(releaseMappedFilePages() > 0);

        QCOMPARE(presentPages(data, pages), pages);
        QCOMPARE(QByteArray(data, int(length)), expected);
        munmap(mapped, length);
#endif
    }

    // A library's segments, loaded as the program loads Qt's plug-ins. The rows
    // that write into the constant data come after the one that reads it: the
    // library stays loaded from the first hand-back on.
    void libraryPagesComeBackFromItsFile_data()
    {
        QTest::addColumn<QString>("symbolName");
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("writeSome");
        QTest::addColumn<bool>("handedBack");
        QTest::newRow("constant data") << "pageReleaseConstants" << pages << false << true;
        QTest::newRow("writable data") << "pageReleaseWritable" << pages << false << false;
        // Written by the loader, then made read-only: in the writable segment.
        QTest::newRow("relocated data") << "pageReleaseRelocated" << 4 << false << false;
        // Pages of the constant data made writable, written and made read-only again:
        // copies that exist nowhere else, beside pages that are still the file's.
        QTest::newRow("constant data with written pages") << "pageReleaseConstants" << pages << true << true;
    }
    void libraryPagesComeBackFromItsFile()
    {
#ifndef Q_OS_LINUX
        QSKIP("the resident pages are read from Linux's /proc");
#else
        QFETCH(QString, symbolName);
        QFETCH(int, length);
        QFETCH(bool, writeSome);
        QFETCH(bool, handedBack);
        void *library = dlopen(PAGE_RELEASE_FIXTURE, RTLD_NOW);
        QVERIFY2(library, dlerror());
        const auto closeLibrary = scopeGuard([library] { dlclose(library); });
        const char *data = symbol(library, symbolName.toLatin1().constData());
        QVERIFY(data);
        QCOMPARE(quintptr(data) % pageSize(), quintptr(0));
        const size_t bytes = size_t(length) * pageSize();

        // The constant data is the pattern; the relocated data points into it.
        QByteArray expected = QByteArray(data, int(bytes));
        if (symbolName != "pageReleaseRelocated")
            QCOMPARE(expected, fileContents());
        int written = 0;
        if (writeSome) {
            char *writable = const_cast<char *>(data);
            QCOMPARE(mprotect(writable, bytes, PROT_READ | PROT_WRITE), 0);
            for (int i = 0; i < length; i += 4, ++written) {
                memset(writable + pageSize() * quintptr(i), 'w', pageSize());
                memset(expected.data() + pageSize() * quintptr(i), 'w', pageSize());
            }
            QCOMPARE(mprotect(writable, bytes, PROT_READ), 0);
        }
        for (int i = 0; i < length; ++i)
            (void)static_cast<const volatile char *>(data)[pageSize() * quintptr(i)];
        QCOMPARE(presentPages(data, length), length);

        QVERIFY(releaseMappedFilePages() >= (handedBack ? length - written : 0));

        QCOMPARE(presentPages(data, length), handedBack ? written : length);
        // Whatever was handed back reads as before, from the file.
        QCOMPARE(QByteArray(data, int(bytes)), expected);
        QCOMPARE(presentPages(data, length), length);
#endif
    }

    // A library can be unloaded by any thread at any moment: once its pages have
    // been handed back it stays loaded, so that nothing else is mapped where the
    // hand-back found its segments.
    void libraryStaysLoaded()
    {
#ifndef Q_OS_LINUX
        QSKIP("libraries are loaded with Linux's dynamic loader here");
#else
        void *library = dlopen(PAGE_RELEASE_FIXTURE, RTLD_NOW);
        QVERIFY2(library, dlerror());
        const char *constants = symbol(library, "pageReleaseConstants");
        QVERIFY(constants);
        // What it holds now (an earlier case may have written pages of it).
        const QByteArray before(constants, pages * int(pageSize()));
        QVERIFY(releaseMappedFilePages() > 0);
        QCOMPARE(dlclose(library), 0);

        void *again = dlopen(PAGE_RELEASE_FIXTURE, RTLD_NOW | RTLD_NOLOAD);
        QVERIFY2(again, "the library was unloaded");
        QCOMPARE(symbol(again, "pageReleaseConstants"), constants);
        QCOMPARE(QByteArray(constants, pages * int(pageSize())), before);
        dlclose(again);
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
