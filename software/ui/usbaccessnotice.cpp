#include "usbaccessnotice.h"

#include "guisettings.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QWidget>

namespace {
// How long a reasonless open failure must stay in the listings to count.
constexpr int reasonlessConfirmMs = 3000;
} // namespace

UsbAccessNotice::UsbAccessNotice(QObject *parent, int periodMs, const QString &sysfsRoot,
                                 const QString &devRoot, const AccessIdentity &identity)
    : UsbAccessNotice(parent, periodMs,
                      UsbAccessSource { [devRoot] { return usbDeviceNodes(devRoot); },
                                        [sysfsRoot, devRoot, identity] {
                                            return inaccessibleDfuDevices(sysfsRoot, devRoot, identity);
                                        } })
{
}

UsbAccessNotice::UsbAccessNotice(QObject *parent, int periodMs, const UsbAccessSource &source)
    : QObject(parent)
    , m_source(source)
    , m_ruleDirectories { QStringLiteral("/etc/udev/rules.d"), QStringLiteral("/run/udev/rules.d"),
                          QStringLiteral("/lib/udev/rules.d"), QStringLiteral("/usr/lib/udev/rules.d") }
{
    connect(&m_timer, &QTimer::timeout, this, &UsbAccessNotice::check);
    m_timer.start(periodMs);
    // A unit that is already plugged in is reported as soon as the event loop runs.
    QTimer::singleShot(0, this, &UsbAccessNotice::check);
}

bool UsbAccessNotice::ruleInstalled() const
{
    // One hit in any directory is enough. Only the file's presence is tested, on disk at each
    // call, so a rule installed while the program runs changes the next advice.
    for (const QString &directory : m_ruleDirectories) {
        if (QFile::exists(QDir(directory).filePath(QLatin1String(usbAccessRuleName))))
            return true;
    }
    return false;
}

UsbAccessNotice::Advice UsbAccessNotice::adviceParts(bool inUserLanguage) const
{
    const auto text = [inUserLanguage](const char *id, const QString &english) {
        return inUserLanguage ? uiText(QLatin1String(id), english) : english;
    };
    const QString rule = QLatin1String(usbAccessRuleName);
    Advice advice;
    advice.commands = QStringList { QStringLiteral("sudo udevadm control --reload"),
                                    QStringLiteral("sudo udevadm trigger") };
    if (ruleInstalled()) {
        advice.before = text("box_usbAccessRuleInstalled",
                             QStringLiteral("The USB access rule %1 is installed but not in force for this "
                                            "unit. Run"))
                            .arg(rule);
        advice.after
            = text("box_usbAccessRuleInstalledAfter",
                   QStringLiteral("or connect the USB cable again. The rule gives access to the user "
                                  "logged in at this computer's own screen, not to a remote login."));
    } else {
        advice.before
            = text("box_usbAccessNoRule",
                   QStringLiteral("Install the Vantora Firmware Upgrade Tool package, which brings the "
                                  "USB access rule %1 (or copy that rule into /etc/udev/rules.d), "
                                  "then run"))
                  .arg(rule);
        advice.after = text("box_usbAccessNoRuleAfter", QStringLiteral("and connect the USB cable again."));
    }
    return advice;
}

QString UsbAccessNotice::advice() const
{
    const Advice parts = adviceParts(false);
    return QStringLiteral("%1 '%2' %3")
        .arg(parts.before, parts.commands.join(QStringLiteral("' and '")), parts.after);
}

QString UsbAccessNotice::adviceHtml() const
{
    // Each command on a line of its own, so that wrapping never splits one.
    const Advice parts = adviceParts(true);
    QString html = parts.before.toHtmlEscaped();
    for (const QString &command : parts.commands)
        html += QStringLiteral("<br><nobr><tt>%1</tt></nobr>").arg(command.toHtmlEscaped());
    return html + QStringLiteral("<br>") + parts.after.toHtmlEscaped();
}

void UsbAccessNotice::check()
{
    // A unit's access is settled when its node is made (the udev rule, logind's
    // ACL for the seat); only a refused one is watched for the access granted.
    const QStringList nodes = m_source.deviceNodes();
    if (m_looked && nodes == m_nodesLooked && m_reported.isEmpty())
        return;
    m_looked = true;
    m_nodesLooked = nodes;
    const QStringList denied = m_source.inaccessibleUnits();
    QStringList fresh;
    for (const QString &node : denied) {
        if (!m_reported.contains(node))
            fresh.append(node);
    }
    // Forgetting the nodes that went away lets a unit plugged in again under the
    // same number be reported afresh.
    m_reported = denied;
    updateRefused();
    report(fresh);
}

void UsbAccessNotice::listingReported(const QStringList &unopenedLines)
{
    // The tool may not open what the system's list says is open to this user (a
    // rule that came after the unit, a system without sysfs access): its own word
    // counts too. Its line names the unit by bus and device number.
    m_toolLines = unopenedLines;
    for (int i = m_confirmedLines.size() - 1; i >= 0; --i) {
        if (!unopenedLines.contains(m_confirmedLines.at(i)))
            m_confirmedLines.removeAt(i);
    }
    // 0.8 and 0.9 give no reason: a unit that left the bus while it was listed
    // looks the same. A line that is still there a few listings later is a unit
    // this user may not open; a unit that left is gone by then.
    bool unsure = false;
    for (const QString &line : unopenedLines)
        unsure
            = unsure || (!line.contains(QLatin1String("LIBUSB_ERROR_")) && !m_confirmedLines.contains(line));
    if (unsure) {
        const QStringList seen = unopenedLines;
        QTimer::singleShot(reasonlessConfirmMs, this, [this, seen] {
            for (const QString &line : seen) {
                if (!line.contains(QLatin1String("LIBUSB_ERROR_")) && m_toolLines.contains(line)
                    && !m_confirmedLines.contains(line))
                    m_confirmedLines.append(line);
            }
            reportToolLines();
        });
    }
    reportToolLines();
}

void UsbAccessNotice::reportToolLines()
{
    // Only a refused access, or a reasonless failure that stayed: a unit that left
    // the bus while it was listed, or one that another program holds, is no matter
    // of this user's rights.
    QStringList refused;
    for (const QString &line : m_toolLines) {
        if (line.contains(QLatin1String("LIBUSB_ERROR_ACCESS")) || m_confirmedLines.contains(line))
            refused.append(line);
    }
    QStringList fresh;
    for (const QString &line : refused) {
        if (!m_toolReported.contains(line))
            fresh.append(line);
    }
    m_toolReported = refused;
    updateRefused();
    report(fresh);
}

void UsbAccessNotice::updateRefused()
{
    const bool refused = !m_reported.isEmpty() || !m_toolReported.isEmpty();
    if (refused == m_refused)
        return;
    m_refused = refused;
    emit accessRefusedChanged(refused);
}

void UsbAccessNotice::report(const QStringList &fresh)
{
    if (fresh.isEmpty())
        return;
    qWarning().noquote() << QStringLiteral(
                                "This user may not open the unit in DFU mode (USB 0483:df11) at %1.")
                                .arg(fresh.join(QStringLiteral(", ")))
                         << advice();
    emit accessDenied(fresh);
    if (!m_noticeGiven) {
        m_noticeGiven = true;
        showMessage(fresh);
    }
}

void UsbAccessNotice::showMessage(const QStringList &nodes)
{
    if (!hasVisibleDisplay())
        return;
    // Not modal: the window goes on following the unit while the box is open.
    m_box = new QMessageBox(
        QMessageBox::Warning, QStringLiteral("Vantora Firmware Upgrade Tool"),
        uiText(QStringLiteral("box_usbAccess"),
               QStringLiteral("The unit is connected, but this user may not open it over USB.")),
        QMessageBox::Ok, qobject_cast<QWidget *>(parent()));
    m_box->setObjectName(QStringLiteral("usbAccessMessage"));
    m_box->setInformativeText(adviceHtml());
    m_box->setDetailedText(nodes.join(QLatin1Char('\n')));
    // QMessageBox makes itself application modal unless told otherwise.
    m_box->setWindowModality(Qt::NonModal);
    m_box->setAttribute(Qt::WA_DeleteOnClose);
    m_box->show();
}
