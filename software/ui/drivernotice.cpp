/*
 * Tells the user, in the log and in a message box, that a DFU unit is connected without a usable
 * USB driver, and how installing the shipped driver package ended. The flashing tool's lines reach
 * listingReported(); the function from driverCheckAfterListing() runs after a listing and queues
 * changed decisions to driverStateReported(). Both paths meet in giveNotice(). The box's button
 * makes requestDriverInstall() emit a signal that connectDriverNotice() wires to
 * ElevatedDriverInstall, whose outcome returns to installNotStarted() or installFinished().
 * followDriverState() must come before driverCheckAfterListing(), which otherwise hands out an
 * empty function.
 */
#include "drivernotice.h"

#include "driverinstall.h"
#include "guisettings.h"
#include "statusmodel.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QMutex>
#include <QMutexLocker>
#include <QPushButton>
#include <QStyle>
#include <QWidget>

namespace {
// The log's words are English, for service; the box's are the user's language.
QString noticeText(bool inUserLanguage, const char *id, const QString &english)
{
    // The English text doubles as the default passed to uiText(), so the log and the box start
    // from the same wording.
    return inUserLanguage ? uiText(QLatin1String(id), english) : english;
}

// The steps for a program without a shipped package, and also the fallback once installing the
// package has failed. They are plain text: callers that put them into HTML escape them.
QStringList driverInstallerSteps(bool inUserLanguage)
{
    return {
        noticeText(inUserLanguage, "box_driverStepInstaller",
                   QStringLiteral("Keep the unit connected in DFU mode and start a USB driver installer such "
                                  "as Zadig as administrator.")),
        noticeText(inUserLanguage, "box_driverStepSelect",
                   QStringLiteral("Choose Options, List All Devices, and select \"STM32 BOOTLOADER\" "
                                  "(USB ID 0483 DF11).")),
        noticeText(inUserLanguage, "box_driverStepWinUsb",
                   QStringLiteral("Choose the WinUSB driver and click Install Driver (or Replace Driver).")),
        noticeText(inUserLanguage, "box_driverStepReconnect", QStringLiteral("Connect the USB cable again.")),
    };
}

// In the box the button is right below the steps; the log names where it is.
QStringList packageSteps(const QString &inf, bool inBox)
{
    // Built from the same arguments() helper that belongs to the install itself, so that the
    // command shown to the user is not spelled out a second time here.
    const QString command = ElevatedDriverInstall::commandLine(ElevatedDriverInstall::arguments(inf));
    const QString install = inBox
        ? uiText(QStringLiteral("box_driverStepPackage"),
                 QStringLiteral("Keep the unit connected in DFU mode and click \"Install the driver\" below "
                                "(Windows asks for an administrator), or as administrator run: pnputil %1."))
              .arg(command)
        : QStringLiteral("Keep the unit connected in DFU mode and click \"Install the driver\" in the "
                         "program's message (Windows asks for an administrator), or as administrator run: "
                         "pnputil %1.")
              .arg(command);
    // inBox also decides the language here: true gives the user's, false the log's English.
    return {
        install,
        noticeText(inBox, "box_driverStepReconnect", QStringLiteral("Connect the USB cable again.")),
    };
}

// Default label for the id box_driverInstallButton. The button and the "try again" sentence both
// use this pair, so the label quoted in the sentence matches the button.
const char installButtonText[] = "Install the driver";
} // namespace

// What the listing thread knows between two listings.
struct DriverProbeState
{
    // Asked without the mutex held; the mutex is taken only afterwards, for reportedOnce and last.
    std::shared_ptr<DriverProbe> probe;
    QPointer<DriverNotice> notice;
    QMutex mutex;
    // Makes the first decision go out even when it equals the default-constructed value of last.
    bool reportedOnce = false;
    DriverDecision last;
};

// The package is looked up once, here; a package added to the folder later is not noticed by this
// object.
DriverNotice::DriverNotice(QObject *parent)
    : QObject(parent)
    , m_driverPackage(shippedDriverPackage(QCoreApplication::applicationDirPath()))
{
}

// Returns the .inf that sorts first by name in the "driver" folder beside the program, or an empty
// string when there is none. An empty result switches the advice to the driver installer steps and
// removes the install button.
QString DriverNotice::shippedDriverPackage(const QString &programDirectory)
{
    const QDir folder(QDir(programDirectory).filePath(QStringLiteral("driver")));
    const QStringList infs = folder.entryList({ QStringLiteral("*.inf") }, QDir::Files, QDir::Name);
    return infs.isEmpty() ? QString() : QDir::toNativeSeparators(folder.filePath(infs.first()));
}

void DriverNotice::followDriverState(std::shared_ptr<DriverProbe> probe)
{
    // Without an applicable probe the state is dropped, so driverCheckAfterListing() returns an
    // empty function from then on.
    if (!probe || !probe->applicable()) {
        m_probeState.reset();
        return;
    }
    // The decision travels through a queued call, and Qt can only copy an argument into its event
    // queue if the type is registered by then.
    qRegisterMetaType<DriverDecision>();
    // A fresh state for each call: functions handed out earlier keep the previous state and its
    // probe alive through their own shared pointer.
    m_probeState = std::make_shared<DriverProbeState>();
    m_probeState->probe = std::move(probe);
    m_probeState->notice = this;
}

// Returns the check to run with each listing's result. It can be empty, so the caller has to test
// it before calling it.
std::function<void(const DfuDeviceList &list)> DriverNotice::driverCheckAfterListing() const
{
    if (!m_probeState)
        return {};
    // The function captures the shared state instead of this, so the state lives as long as any
    // copy of the function.
    const std::shared_ptr<DriverProbeState> state = m_probeState;
    return [state](const DfuDeviceList &list) {
        // A unit the tool lists is one it could open. Asking Windows only while the
        // tool sees nothing costs a look at the device list per poll, no more often
        // than the tool's own.
        DriverDecision decision;
        QVector<DriverProbeEntry> entries;
        if (list.serials.isEmpty()) {
            entries = state->probe->presentUnits();
            decision = decideDriverState(entries);
        } else {
            // entries stays empty on this path, so a change to Usable is passed on without any
            // "Windows lists" line.
            decision.state = DriverState::Usable;
        }
        QMutexLocker locker(&state->mutex);
        // Only changes get past this point. Polls that give NoDriver, NoDriver, Usable are passed
        // on twice: for the first and the third.
        if (state->reportedOnce && decision == state->last)
            return;
        state->reportedOnce = true;
        state->last = decision;
        for (const DriverProbeEntry &entry : entries)
            qInfo().noquote() << QStringLiteral(
                                     "Windows lists %1 with the driver service \"%2\" (problem code %3)")
                                     .arg(entry.hardwareId, entry.service)
                                     .arg(entry.problemCode);
        // Queued, so driverStateReported() runs in the notice's own thread, where it may open a
        // box. The method is found by its name at run time: renaming it without changing this
        // string still compiles, but the call then fails.
        if (state->notice)
            QMetaObject::invokeMethod(state->notice, "driverStateReported", Qt::QueuedConnection,
                                      Q_ARG(DriverDecision, decision));
    };
}

// The log's form of the advice: English steps joined into one line.
QString DriverNotice::advice() const
{
    if (!m_driverPackage.isEmpty())
        return QStringLiteral("Install the USB driver that came with the program. %1")
            .arg(packageSteps(m_driverPackage, false).join(QLatin1Char(' ')));
    return QStringLiteral("Windows has no WinUSB driver bound to the unit's bootloader. %1")
        .arg(driverInstallerSteps(false).join(QLatin1Char(' ')));
}

QString DriverNotice::adviceHtml() const
{
    const bool package = !m_driverPackage.isEmpty();
    QString html = package
        ? uiText(QStringLiteral("box_driverPackageIntro"),
                 QStringLiteral("Install the USB driver that came with the program:"))
        : uiText(QStringLiteral("box_driverWinUsbIntro"),
                 QStringLiteral("Windows needs the WinUSB driver for the unit's bootloader:"));
    html += QStringLiteral("<ol>");
    // Each step is escaped because it holds quotation marks and possibly the package's path, in
    // which a character such as & would otherwise be read as markup.
    for (const QString &step : package ? packageSteps(m_driverPackage, true) : driverInstallerSteps(true))
        html += QStringLiteral("<li>%1</li>").arg(step.toHtmlEscaped());
    return html + QStringLiteral("</ol>");
}

void DriverNotice::listingReported(const QStringList &lines)
{
    // A unit that is plugged in again after being opened fine is reported afresh.
    const bool fresh = !lines.isEmpty() && lines != m_reported;
    // Stored even when empty, which is what rearms the warning. Listings with lines A, A, none, A
    // warn at the first and the fourth.
    m_reported = lines;
    if (!fresh)
        return;
    qWarning().noquote() << QStringLiteral("The flashing tool found a unit in DFU mode but cannot open it:")
                         << lines.join(QStringLiteral("; ")) << advice();
    // Emitted for each fresh report, whereas giveNotice() opens its box for the first one only.
    emit driverMissing(lines);
    giveNotice(uiText(QStringLiteral("box_driverMissing"),
                      QStringLiteral("The unit is connected, but the USB driver it needs is missing.")),
               lines.join(QLatin1Char('\n')));
}

void DriverNotice::driverStateReported(const DriverDecision &decision)
{
    // A decision equal to the stored one changes nothing, so it neither emits the signal nor
    // writes to the log again.
    if (decision == m_driverState)
        return;
    // Has to be read before the next line overwrites the old decision. It limits the message below
    // to a recovery: going from one usable state to another logs nothing.
    const bool wasUnusable = m_driverState.unusable();
    m_driverState = decision;
    emit driverStateChanged(decision);
    if (!decision.unusable()) {
        if (wasUnusable)
            qInfo().noquote()
                << QStringLiteral("The unit in DFU mode: %1.").arg(driverDecisionText(decision));
        return;
    }
    qWarning().noquote() << QStringLiteral(
                                "Windows lists a unit in DFU mode (%1) with %2, which the flashing "
                                "tool cannot use.")
                                .arg(QLatin1String(dfuHardwareId), driverDecisionText(decision))
                         << advice();
    // NoDriver has no service to name. Any other unusable state puts the service into the headline
    // in place of %1.
    const QString headline = decision.state == DriverState::NoDriver
        ? uiText(QStringLiteral("box_driverNone"),
                 QStringLiteral("The unit is connected, but Windows has no USB driver for it."))
        : uiText(QStringLiteral("box_driverWrong"),
                 QStringLiteral(
                     "The unit is connected, but its USB driver (%1) is not one the flashing tool can use."))
              .arg(decision.service);
    giveNotice(headline,
               QStringLiteral("%1: %2").arg(QLatin1String(dfuHardwareId), driverDecisionText(decision)));
}

// Only announces the wish; whoever is connected to the signal does the install. Without a package
// there is nothing to hand over, so nothing is emitted.
void DriverNotice::requestDriverInstall()
{
    if (m_driverPackage.isEmpty())
        return;
    qInfo().noquote() << "Installing the driver package" << m_driverPackage << "as asked";
    emit driverInstallRequested(m_driverPackage);
}

void DriverNotice::installNotStarted(const QString &reason)
{
    qWarning().noquote()
        << QStringLiteral("The driver package %1 cannot be installed: %2.").arg(m_driverPackage, reason);
    // The last argument offers the install button again, since the text tells the user to click
    // it. The outcomes in installFinished() pass false.
    showInstallResult(
        QMessageBox::Warning,
        uiText(QStringLiteral("box_driverNotInstalled"),
               QStringLiteral("The USB driver was not installed: %1."))
            .arg(reason),
        uiText(QStringLiteral("box_driverTryAgain"), QStringLiteral("Click \"%1\" to try again."))
            .arg(uiText(QStringLiteral("box_driverInstallButton"), QLatin1String(installButtonText))),
        true);
}

void DriverNotice::installFinished(int exitCode)
{
    // Asked before succeeded(), so a code that both tests accept gets the restart advice and not
    // the promise that the unit will be found shortly.
    if (ElevatedDriverInstall::restartNeeded(exitCode)) {
        qInfo().noquote() << QStringLiteral(
                                 "The driver package is installed (pnputil ended with %1); Windows "
                                 "must be restarted before the driver is used.")
                                 .arg(exitCode);
        showInstallResult(
            QMessageBox::Information,
            uiText(QStringLiteral("box_driverInstalledRestart"),
                   QStringLiteral("The USB driver is installed, but Windows must be restarted before "
                                  "it is used.")),
            uiText(QStringLiteral("box_driverRestartAdvice"),
                   QStringLiteral("Restart Windows, then start the program and connect the unit again.")),
            false);
    } else if (ElevatedDriverInstall::succeeded(exitCode)) {
        qInfo().noquote() << QStringLiteral(
                                 "The driver package is installed (pnputil ended with %1); the unit "
                                 "is found once Windows has bound the driver.")
                                 .arg(exitCode);
        showInstallResult(
            QMessageBox::Information,
            uiText(QStringLiteral("box_driverInstalled"), QStringLiteral("The USB driver is installed.")),
            uiText(QStringLiteral("box_driverInstalledAdvice"),
                   QStringLiteral("The program finds the unit once Windows has bound the driver to it. "
                                  "If it does not within a few seconds, connect the USB cable again.")),
            false);
    } else {
        qWarning().noquote() << QStringLiteral(
                                    "The driver package could not be installed (pnputil ended with "
                                    "%1). Install the WinUSB driver with a USB driver installer "
                                    "such as Zadig.")
                                    .arg(exitCode);
        // Informative text in HTML, with the list closed where it is passed on below. It names the
        // driver installer even though a package is there, because that package has just failed.
        QString steps
            = uiText(QStringLiteral("box_driverInstallerInstead"),
                     QStringLiteral("Install the WinUSB driver with a USB driver installer instead:"))
            + QStringLiteral("<ol>");
        for (const QString &step : driverInstallerSteps(true))
            steps += QStringLiteral("<li>%1</li>").arg(step.toHtmlEscaped());
        showInstallResult(
            QMessageBox::Warning,
            uiText(QStringLiteral("box_driverInstallFailed"),
                   QStringLiteral("The USB driver could not be installed (pnputil ended with %1)."))
                .arg(exitCode),
            steps + QStringLiteral("</ol>"), false);
    }
}

void DriverNotice::showInstallResult(QMessageBox::Icon icon, const QString &headline,
                                     const QString &informative, bool offerInstall)
{
    // The callers have already logged the outcome, so without a display only the box is dropped.
    if (!hasVisibleDisplay())
        return;
    // Closing the old result box first emits its finished signal, which records its position
    // before showBox() places the new one there.
    if (m_resultBox)
        m_resultBox->close();
    m_resultBox = showBox(icon, headline, informative, offerInstall);
    m_resultBox->setObjectName(QStringLiteral("driverInstallResult"));
}

// Shows at most one box in this object's lifetime, whichever of the two reports comes first. Later
// reports still reach the log and the signals.
void DriverNotice::giveNotice(const QString &headline, const QString &details)
{
    if (m_noticeGiven)
        return;
    // Set before the display is checked, so a notice that could not be shown counts as given and
    // is not made up for later.
    m_noticeGiven = true;
    if (!hasVisibleDisplay())
        return;
    // Passing true only permits the button; showBox() leaves it out when there is no package.
    m_box = showBox(QMessageBox::Warning, headline, adviceHtml(), true);
    m_box->setObjectName(QStringLiteral("driverMessage"));
    m_box->setDetailedText(details);
}

// Returns a box that is already showing and deletes itself when closed, so the pointer must not be
// used after that. If the parent is not a widget, the cast gives null and the box has no parent
// window.
QMessageBox *DriverNotice::showBox(QMessageBox::Icon icon, const QString &headline,
                                   const QString &informative, bool offerInstall)
{
    // Not modal: the window goes on following the unit while the box is open.
    auto *box = new QMessageBox(icon, QStringLiteral("Vantora Firmware Upgrade Tool"), headline,
                                QMessageBox::NoButton, qobject_cast<QWidget *>(parent()));
    box->setInformativeText(informative);
    if (offerInstall && !m_driverPackage.isEmpty()) {
        QPushButton *install = box->addButton(
            uiText(QStringLiteral("box_driverInstallButton"), QLatin1String(installButtonText)),
            QMessageBox::AcceptRole);
        install->setObjectName(QStringLiteral("installDriverButton"));
        // Windows marks what asks for an administrator with its shield.
        install->setIcon(box->style()->standardIcon(QStyle::SP_VistaShield));
        connect(install, &QPushButton::clicked, this, &DriverNotice::requestDriverInstall);
        box->addButton(QMessageBox::Close);
    } else {
        box->addButton(QMessageBox::Ok);
    }
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The next box (how an install ended) comes where this one was: where the
    // user just clicked.
    connect(box, &QDialog::finished, this, [this, box] {
        // Read while the box still exists: deletion on close is deferred until after this signal.
        m_boxPosition = box->pos();
        m_boxPlaced = true;
    });
    box->show();
    // False until a box has been closed, so the first one keeps its default position.
    if (m_boxPlaced)
        box->move(m_boxPosition);
    return box;
}

// Either pointer may be null. Without a notice nothing is wired; without a status model the
// install still works, but driver changes are not passed to a model.
void connectDriverNotice(DriverNotice *notice, StatusModel *status)
{
    if (!notice)
        return;
    if (status)
        QObject::connect(notice, &DriverNotice::driverStateChanged, status, &StatusModel::driverState);
    auto *install = new ElevatedDriverInstall(notice);
    QObject::connect(notice, &DriverNotice::driverInstallRequested, install,
                     [install, notice](const QString &inf) {
                         QString error;
                         // A start that fails is reported at once with its reason; a run that did
                         // start reports its exit code through finished, connected below.
                         if (!install->start(inf, &error))
                             notice->installNotStarted(error);
                     });
    QObject::connect(install, &ElevatedDriverInstall::finished, notice, &DriverNotice::installFinished);
}
