// The driver package for the unit's upgrade mode (packaging/windows/driver): an INF
// that binds Windows' own WinUSB to the STM32 DFU bootloader, 0483:DF11 only, on
// 64-bit Windows 10 and 11, through the references to winusb.inf that Windows
// ships, with a device interface GUID for libusb, and nothing of its own to copy
// or run (no co-installer). Windows cannot install what is checked here, so it
// is checked as text.
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QStringList>
#include <QUuid>
#include <QtTest>

namespace {

// Holds the INF as readInf() parses it. Section names are stored in lower case, so a direct lookup
// in sections must lower its name too. sections.value() gives the same empty list for a missing
// section and an empty one; only contains() tells them apart.
struct Inf
{
    // Section name (lower case) -> its lines, comments and blanks removed.
    QMap<QString, QStringList> sections;
    // Empty when the file was read. Otherwise sections is empty too, because readInf() gives up
    // before it parses a line.
    QString error;

    // Collects, in file order, the text after the first '=' of each line whose left side is the
    // key in any case. Lines without '=' or starting with it are passed over. Later '=' signs and
    // double quotes stay in the value: Name = "a=b" gives "a=b" with its quotes.
    QStringList values(const QString &section, const QString &key) const
    {
        QStringList found;
        for (const QString &line : sections.value(section.toLower())) {
            const int equals = line.indexOf(QLatin1Char('='));
            if (equals > 0 && line.left(equals).trimmed().compare(key, Qt::CaseInsensitive) == 0)
                found << line.mid(equals + 1).trimmed();
        }
        return found;
    }
    // A key that is missing and a key given twice both yield a null string, so a duplicate fails
    // the comparison instead of passing on its first line.
    QString value(const QString &section, const QString &key) const
    {
        const QStringList found = values(section, key);
        return found.size() == 1 ? found.first() : QString();
    }
};

// A semicolon outside double quotes starts a comment.
QString withoutComment(const QString &line)
{
    // A doubled quote inside a string flips this twice and so leaves it as it was.
    bool quoted = false;
    for (int i = 0; i < line.size(); ++i) {
        if (line.at(i) == QLatin1Char('"'))
            quoted = !quoted;
        else if (line.at(i) == QLatin1Char(';') && !quoted)
            return line.left(i);
    }
    return line;
}

// Lines are filed under the latest header seen; any before the first header would go under the
// empty name.
Inf readInf(const QString &path)
{
    Inf inf;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        inf.error = file.errorString();
        return inf;
    }
    const QByteArray bytes = file.readAll();
    // The cast is needed where char is signed: byte 0xE9 would be -23 there and pass the test. CR,
    // LF and tabs pass, while a UTF-8 or UTF-16 byte order mark is refused.
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) > 0x7e) {
            inf.error = QStringLiteral("not plain ASCII");
            return inf;
        }
    }
    QString section;
    for (QString line : QString::fromLatin1(bytes).split(QLatin1Char('\n'))) {
        // The comment goes first, so that "[Version] ; text" still ends in ']' for the header test
        // below. Trimming also takes off the CR that splitting at LF leaves on a CR LF line.
        line = withoutComment(line).trimmed();
        if (line.isEmpty())
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            section = line.mid(1, line.size() - 2).trimmed().toLower();
            // Looking the name up with operator[] creates the section even if no line follows, so
            // contains() finds empty ones. A header that appears twice adds to the same list.
            inf.sections[section];
            continue;
        }
        inf.sections[section] << line;
    }
    return inf;
}

// The models sections the [Manufacturer] entries name: "Vantora, NTamd64.10.0"
// stands for [Vantora.NTamd64.10.0].
QStringList modelSections(const Inf &inf)
{
    QStringList models;
    for (const QString &line : inf.sections.value(QStringLiteral("manufacturer"))) {
        // Without '=', indexOf() gives -1 and the whole line is split. The loop below starts at
        // the second part, so an entry with no target system after its name adds nothing.
        const QStringList parts = line.mid(line.indexOf(QLatin1Char('=')) + 1).split(QLatin1Char(','));
        const QString base = parts.first().trimmed();
        for (int i = 1; i < parts.size(); ++i)
            models << base + QLatin1Char('.') + parts.at(i).trimmed();
    }
    return models;
}

} // namespace

// The INF is read once in initTestCase() and the tests only look things up in it, so they do not
// depend on their order. If reading fails, Qt Test skips them all.
class TestDriverInf : public QObject
{
    Q_OBJECT

private:
    Inf inf;

    // The install section of the one device entry.
    QString installSection() const
    {
        // The entry has the form "description = install section, hardware ID", and the text
        // between '=' and the first comma is returned. With more or fewer than one models section,
        // or one entry in it, the result is null, so no section is picked by guesswork.
        const QStringList models = modelSections(inf);
        if (models.size() != 1)
            return QString();
        const QStringList entries = inf.sections.value(models.first().toLower());
        if (entries.size() != 1)
            return QString();
        const QString entry = entries.first();
        return entry.mid(entry.indexOf(QLatin1Char('=')) + 1).section(QLatin1Char(','), 0, 0).trimmed();
    }

private slots:
    void initTestCase()
    {
        inf = readInf(QStringLiteral(DRIVER_INF));
        QVERIFY2(inf.error.isEmpty(), qPrintable(inf.error));
    }

    void version_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        // The parser keeps double quotes, so this expected value carries them while the unquoted
        // ones below do not. The comparison is exact, including the case of the GUID's letters.
        QTest::newRow("signature") << "Signature"
                                   << "\"$Windows NT$\"";
        QTest::newRow("class") << "Class"
                               << "USBDevice";
        QTest::newRow("class GUID") << "ClassGuid"
                                    << "{88BAE032-5A81-49f0-BC3D-A4FF138216D6}";
        QTest::newRow("catalog") << "CatalogFile"
                                 << "vantora-dfu.cat";
        QTest::newRow("locked down") << "PnpLockdown"
                                     << "1";
    }
    void version()
    {
        QFETCH(QString, key);
        QFETCH(QString, expected);
        QCOMPARE(inf.value(QStringLiteral("Version"), key), expected);
    }

    void driverVersion()
    {
        const QString version = inf.value(QStringLiteral("Version"), QStringLiteral("DriverVer"));
        // Only the shape is checked: a one-digit month, a space after the comma or a version of
        // three parts fails, but month 99 would pass.
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d\\d/\\d\\d/\\d{4},\\d+\\.\\d+\\.\\d+\\.\\d+$"))
                     .match(version)
                     .hasMatch(),
                 qPrintable(version));
    }

    // Only x64 Windows 10 and later, and only the bootloader's USB ID.
    void hardwareId()
    {
        // The whole list is compared, so a models section added for another architecture or
        // Windows version fails here.
        QCOMPARE(modelSections(inf), QStringList { QStringLiteral("Vantora.NTamd64.10.0") });
        const QStringList entries = inf.sections.value(QStringLiteral("vantora.ntamd64.10.0"));
        QCOMPARE(entries.size(), 1);
        const QStringList fields
            = entries.first().mid(entries.first().indexOf(QLatin1Char('=')) + 1).split(QLatin1Char(','));
        // The two fields are the install section and one hardware ID; a further ID on the line
        // would make three.
        QCOMPARE(fields.size(), 2);
        QCOMPARE(fields.at(1).trimmed(), QStringLiteral("USB\\VID_0483&PID_DF11"));
        QVERIFY(inf.sections.contains(installSection().toLower()));
    }

    void inboxReferences_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        // An empty suffix means the install section itself. Include names the INF to load and
        // Needs the sections to take from it, so each place requires both.
        QTest::newRow("driver from winusb.inf") << ""
                                                << "Include"
                                                << "winusb.inf";
        QTest::newRow("driver section") << ""
                                        << "Needs"
                                        << "WINUSB.NT";
        QTest::newRow("service from winusb.inf") << ".Services"
                                                 << "Include"
                                                 << "winusb.inf";
        QTest::newRow("service section") << ".Services"
                                         << "Needs"
                                         << "WINUSB.NT.Services";
    }
    void inboxReferences()
    {
        QFETCH(QString, suffix);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        const QString section = installSection() + suffix;
        // Checked first so that a missing section is reported by name, not as an empty value in
        // the comparison below.
        QVERIFY2(inf.sections.contains(section.toLower()), qPrintable(section));
        QCOMPARE(inf.value(section, key), expected);
    }

    // libusb finds a WinUSB device by its interface GUID, a REG_MULTI_SZ value.
    void interfaceGuid()
    {
        // The registry lines are reached in two steps: the ".HW" section's AddReg names the
        // section that holds them.
        const QString addReg = inf.value(installSection() + QStringLiteral(".HW"), QStringLiteral("AddReg"));
        QVERIFY(!addReg.isEmpty());
        const QStringList lines = inf.sections.value(addReg.toLower());
        QCOMPARE(lines.size(), 1);
        const QStringList fields = lines.first().split(QLatin1Char(','));
        // The fields are root, subkey, value name, flags and data. Since the split is at every
        // comma, a second GUID in the list would make six.
        QCOMPARE(fields.size(), 5);
        QCOMPARE(fields.at(0).trimmed(), QStringLiteral("HKR"));
        QCOMPARE(fields.at(2).trimmed(), QStringLiteral("DeviceInterfaceGUIDs"));
        // Compared as text, so the same number written with leading zeros would fail.
        QCOMPARE(fields.at(3).trimmed(), QStringLiteral("0x10000"));
        QString guid = fields.at(4).trimmed();
        QVERIFY(guid.startsWith(QLatin1Char('"')) && guid.endsWith(QLatin1Char('"')));
        guid = guid.mid(1, guid.size() - 2);
        // QUuid is null for text it cannot parse and for the all-zero GUID, so both are refused.
        QVERIFY2(!QUuid(guid).isNull(), qPrintable(guid));
        // The setup class and the device interface are separate identities, so one GUID must not
        // serve as both. Comparing as QUuid ignores the case of the letters.
        QVERIFY(QUuid(guid) != QUuid(inf.value(QStringLiteral("Version"), QStringLiteral("ClassGuid"))));
    }

    // Nothing of our own to copy or run on Windows 10 and 11.
    void nothingOfItsOwn_data()
    {
        QTest::addColumn<QString>("pattern");
        // Each pattern is tried on section names as well as lines, so this one, not tied to the
        // start, also catches a section name that ends in ".CoInstallers".
        QTest::newRow("co-installer") << "coinstaller";
        QTest::newRow("files copied") << "^\\s*copyfiles\\s*=";
        QTest::newRow("source disks") << "^sourcedisks";
        QTest::newRow("service of its own") << "^\\s*addservice\\s*=";
        // NTamd64 does not match, while NTx86 and NTarm64 do.
        QTest::newRow("32-bit or ARM models") << "nt(x86|arm|ia64)";
    }
    void nothingOfItsOwn()
    {
        QFETCH(QString, pattern);
        const QRegularExpression expression(pattern, QRegularExpression::CaseInsensitiveOption);
        for (auto section = inf.sections.cbegin(); section != inf.sections.cend(); ++section) {
            QVERIFY2(!expression.match(section.key()).hasMatch(), qPrintable(section.key()));
            for (const QString &line : section.value())
                QVERIFY2(!expression.match(line).hasMatch(), qPrintable(line));
        }
    }

    // Every %name% used is defined in [Strings].
    void strings()
    {
        // The search goes on after the closing '%', so "%A% = %B%" gives A and B, not the text
        // between them.
        const QRegularExpression token(QStringLiteral("%([^%]+)%"));
        int used = 0;
        for (auto section = inf.sections.cbegin(); section != inf.sections.cend(); ++section) {
            if (section.key() == QLatin1String("strings"))
                continue;
            for (const QString &line : section.value()) {
                for (auto match = token.globalMatch(line); match.hasNext();) {
                    const QString name = match.next().captured(1);
                    // A name defined twice fails too, since value() wants exactly one. A name
                    // defined as "" passes, because its quotes are kept.
                    QVERIFY2(!inf.value(QStringLiteral("Strings"), name).isEmpty(), qPrintable(name));
                    ++used;
                }
            }
        }
        // Without this count, an INF with no %name% at all would pass because the loops had
        // nothing to check.
        QVERIFY(used >= 2);
    }
};

QTEST_GUILESS_MAIN(TestDriverInf)
#include "test_driverinf.moc"
