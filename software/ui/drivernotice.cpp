#include "drivernotice.h"

#include "dfulist.h"
#include "guisettings.h"

#include <QDebug>
#include <QWidget>

namespace {
const QStringList &adviceSteps()
{
    static const QStringList steps {
        QStringLiteral("Keep the unit connected in DFU mode and start a USB driver installer such as "
                       "Zadig as administrator."),
        QStringLiteral("Choose Options, List All Devices, and select \"STM32 BOOTLOADER\" "
                       "(USB ID 0483 DF11)."),
        QStringLiteral("Choose the WinUSB driver and click Install Driver (or Replace Driver)."),
        QStringLiteral("Connect the USB cable again."),
    };
    return steps;
}
} // namespace

DriverNotice::DriverNotice(QObject *parent)
    : QObject(parent)
{
}

void DriverNotice::followListings()
{
    QPointer<DriverNotice> notice(this);
    setDfuOpenFailureHandler([notice](const QStringList &lines) {
        // Called on the worker thread: the notice takes it on its own thread.
        if (notice)
            QMetaObject::invokeMethod(notice, "listingReported", Qt::QueuedConnection,
                                      Q_ARG(QStringList, lines));
    });
}

QString DriverNotice::advice()
{
    return QStringLiteral("Windows has no WinUSB driver bound to the unit's bootloader. %1")
        .arg(adviceSteps().join(QLatin1Char(' ')));
}

QString DriverNotice::adviceHtml()
{
    QString html = QStringLiteral("Windows needs the WinUSB driver for the unit's bootloader:<ol>");
    for (const QString &step : adviceSteps())
        html += QStringLiteral("<li>%1</li>").arg(step.toHtmlEscaped());
    return html + QStringLiteral("</ol>");
}

void DriverNotice::listingReported(const QStringList &lines)
{
    // A unit that is plugged in again after being opened fine is reported afresh.
    const bool fresh = !lines.isEmpty() && lines != m_reported;
    m_reported = lines;
    if (!fresh)
        return;
    qWarning().noquote() << QStringLiteral("The flashing tool found a unit in DFU mode but cannot open it:")
                         << lines.join(QStringLiteral("; ")) << advice();
    emit driverMissing(lines);
    if (!m_noticeGiven) {
        m_noticeGiven = true;
        showMessage(lines);
    }
}

void DriverNotice::showMessage(const QStringList &lines)
{
    if (!hasVisibleDisplay())
        return;
    // Not modal: the window goes on following the unit while the box is open.
    m_box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Vantora Firmware Upgrade Tool"),
                            QStringLiteral("The unit is connected, but the USB driver it needs is missing."),
                            QMessageBox::Ok, qobject_cast<QWidget *>(parent()));
    m_box->setObjectName(QStringLiteral("driverMessage"));
    m_box->setInformativeText(adviceHtml());
    m_box->setDetailedText(lines.join(QLatin1Char('\n')));
    m_box->setWindowModality(Qt::NonModal);
    m_box->setAttribute(Qt::WA_DeleteOnClose);
    m_box->show();
}
