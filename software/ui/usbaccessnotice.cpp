#include "usbaccessnotice.h"

#include "guisettings.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QWidget>

UsbAccessNotice::UsbAccessNotice(QObject *parent, int periodMs, const QString &sysfsRoot,
                                 const QString &devRoot, const AccessIdentity &identity)
    : QObject(parent)
    , m_sysfsRoot(sysfsRoot)
    , m_devRoot(devRoot)
    , m_identity(identity)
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
    for (const QString &directory : m_ruleDirectories) {
        if (QFile::exists(QDir(directory).filePath(QLatin1String(usbAccessRuleName))))
            return true;
    }
    return false;
}

QString UsbAccessNotice::advice() const
{
    const QString rule = QLatin1String(usbAccessRuleName);
    if (ruleInstalled()) {
        return QStringLiteral(
                   "The USB access rule %1 is installed but not in force for this unit: run "
                   "'sudo udevadm control --reload' and 'sudo udevadm trigger', or connect the USB "
                   "cable again. The rule gives access to the user logged in at this computer's "
                   "own screen, not to a remote login.")
            .arg(rule);
    }
    return QStringLiteral(
               "Install the Vantora Firmware Upgrade Tool package, which brings the USB access rule "
               "%1 (or copy that rule into /etc/udev/rules.d), then run 'sudo udevadm control "
               "--reload' and 'sudo udevadm trigger' and connect the USB cable again.")
        .arg(rule);
}

void UsbAccessNotice::check()
{
    const QStringList denied = inaccessibleDfuDevices(m_sysfsRoot, m_devRoot, m_identity);
    QStringList fresh;
    for (const QString &node : denied) {
        if (!m_reported.contains(node))
            fresh.append(node);
    }
    // Forgetting the nodes that went away lets a unit plugged in again under the
    // same number be reported afresh.
    m_reported = denied;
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
    m_box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Vantora Firmware Upgrade Tool"),
                            QStringLiteral("The unit is connected, but this user may not open it over USB."),
                            QMessageBox::Ok, qobject_cast<QWidget *>(parent()));
    m_box->setObjectName(QStringLiteral("usbAccessMessage"));
    m_box->setInformativeText(advice());
    m_box->setDetailedText(nodes.join(QLatin1Char('\n')));
    m_box->setAttribute(Qt::WA_DeleteOnClose);
    m_box->show();
}
