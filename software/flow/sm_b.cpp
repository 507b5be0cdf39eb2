/*
 * Builds the flow as a flat state machine driven by the worker's signals and by sig_DoDownload. In
 * B1 each reported unit is put through four guards, and the first that holds picks the next state;
 * entering B3 or B4 posts a request to the worker. From then on the machine just waits for the
 * worker's answers, so nothing here blocks. States that offer a write lead through B3 back to B1,
 * where the rewritten unit is judged afresh.
 */
#include "sm_b.h"

#include "desiredproduct.h"
#include "guardedtransition.h"
#include "sm_a.h"

#include <QDebug>

#include <cstdio>

SM_B::SM_B(SM_A *worker, const ProductInfo &desiredProduct, const QString &desiredRevision, bool desiredValid)
    : QStateMachine(nullptr)
    , m_worker(worker)
    , m_desiredProduct(desiredProduct)
    , m_desiredRevision(desiredRevision)
    , m_desiredValid(desiredValid)
{
    m_worker->setDesiredProduct(desiredProduct, desiredValid);

    // addState makes the machine the owner of the state, so none is deleted by hand.
    const auto makeState = [this](const char *name) {
        auto *state = new QState;
        state->setObjectName(QString::fromLatin1(name));
        addState(state);
        return state;
    };
    B1 = makeState("B1: No (DFU-SE) dev. conn.");
    B2 = makeState("B2: Conn. to (DFU-SE) dev. with diff. FW rev.");
    B3 = makeState("B3: Upgrading FW");
    B4 = makeState("B4: Uploading and verifying FW");
    B6 = makeState("B6: FW in dev. matches");
    B7 = makeState("B7: FW in dev. differs");
    B8 = makeState("B8: Invalid (DFU-SE) dev. conn.");
    B9 = makeState("B9: Conn. to (DFU-SE) dev. with Empty OTP.");
    setInitialState(B1);

    // The order of the calls below matters: the machine takes the first transition whose guard
    // holds. The signature leaves out "const" and "&" because SIGNAL() matches the normalized
    // form.
    const auto addGuarded = [this](QState *target, GuardedTransition::Guard guard) {
        auto *transition = new GuardedTransition(m_worker, SIGNAL(sig_DevConn(DeviceInfo)), std::move(guard));
        transition->setTargetState(target);
        B1->addTransition(transition);
    };
    // Tested first, so a blank unit lands here whatever its type and revision say. This guard also
    // runs for every report, which refreshes m_reported before B1 is left.
    addGuarded(B9, [this](const QList<QVariant> &arguments) { return reported(arguments).otp_info.blank; });
    // A unit that is neither blank nor valid fails here, and unless its type is accepted below it
    // leaves the machine in B1. With m_desiredValid false, each valid unit that is not blank ends
    // in B8.
    addGuarded(B8, [this](const QList<QVariant> &arguments) {
        const DeviceInfo &unit = reported(arguments);
        return unit.valid && !device_has_valid_type(unit);
    });
    addGuarded(B2, [this](const QList<QVariant> &arguments) {
        const DeviceInfo &unit = reported(arguments);
        return device_has_valid_type(unit) && unit.fw_revision != m_desiredRevision;
    });
    // For a valid unit of the desired product and revision the guards of B8, B2 and B4 all call
    // device_has_valid_type, so one report prints three guard lines.
    addGuarded(B4, [this](const QList<QVariant> &arguments) {
        const DeviceInfo &unit = reported(arguments);
        return device_has_valid_type(unit) && unit.fw_revision == m_desiredRevision;
    });

    // The end of a write is no transition: B3 waits for sig_NoDevConn, and the next sig_DevConn is
    // judged from B1. B4 has no sig_NoDevConn either, so it relies on the worker answering each
    // verification, as differing if the unit has gone.
    B2->addTransition(this, &SM_B::sig_DoDownload, B3);
    B2->addTransition(m_worker, &SM_A::sig_NoDevConn, B1);
    B3->addTransition(m_worker, &SM_A::sig_NoDevConn, B1);
    B4->addTransition(m_worker, &SM_A::sig_FwUploadedMatches, B6);
    B4->addTransition(m_worker, &SM_A::sig_FwUploadedDiffers, B7);
    B6->addTransition(m_worker, &SM_A::sig_NoDevConn, B1);
    B7->addTransition(this, &SM_B::sig_DoDownload, B3);
    B7->addTransition(m_worker, &SM_A::sig_NoDevConn, B1);
    B8->addTransition(m_worker, &SM_A::sig_NoDevConn, B1);
    B9->addTransition(this, &SM_B::sig_DoDownload, B3);
    B9->addTransition(m_worker, &SM_A::sig_NoDevConn, B1);

    connect(B1, &QState::entered, [this] {
        emit sig_UpgradeImpossible();
        deviceInfo = DeviceInfo();
    });
    // Exit handlers run before the target's entry handlers, so deviceInfo is filled before B2, for
    // instance, emits sig_UpgradePossible.
    connect(B1, &QState::exited, [this] {
        deviceInfo = m_reported;
        qInfo().noquote() << "Device connected with:\n" << deviceInfoText(deviceInfo);
        // The record first, so that whatever follows sig_DeviceConnected finds the
        // window already speaking of this unit.
        emit sig_UnitIdentified(deviceInfo);
        emit sig_DeviceConnected();
    });
    connect(B2, &QState::entered, [this] {
        emit sig_UpgradePossible();
        emit sig_DifferingRevision();
    });
    connect(B3, &QState::entered, [this] { m_worker->setRequest(DownloadRequest); });
    connect(B4, &QState::entered, [this] {
        emit sig_UploadingVerifying();
        m_worker->setRequest(VerifyRequest);
    });
    connect(B6, &QState::entered, [this] { emit sig_FwMatches(); });
    connect(B7, &QState::entered, [this] {
        emit sig_UpgradePossible();
        emit sig_FwDiffers();
    });
    connect(B8, &QState::entered, [this] { emit sig_InvalidProduct(); });
    connect(B9, &QState::entered, [this] {
        emit sig_UpgradeImpossible();
        emit sig_DifferingRevision();
    });
}

SM_B::~SM_B() = default;

// Keeps a copy because the exited signal of B1 carries no arguments. The reference points to
// m_reported and shows the new record after the next call; a report without arguments counts as a
// default DeviceInfo.
const DeviceInfo &SM_B::reported(const QList<QVariant> &arguments)
{
    m_reported = arguments.isEmpty() ? DeviceInfo() : arguments.first().value<DeviceInfo>();
    return m_reported;
}

bool SM_B::device_has_valid_type(const DeviceInfo &unit) const
{
    // Written straight to standard output, outside the log.
    std::printf("device_has_valid_type(%i): valid %i, device_type: %i\n", int(m_desiredProduct.type),
                int(unit.valid), int(unit.device_type));
    // Without the flush, a line sent to a pipe or file could sit in the buffer long after the
    // judgement.
    std::fflush(stdout);
    return isDesiredProduct(unit, m_desiredProduct, m_desiredValid);
}

// Has an effect in B2, B7 and B9; elsewhere no transition takes the signal, so a second call
// during B3 does not post a second download.
void SM_B::do_download()
{
    emit sig_DoDownload();
}

void SM_B::addDebugConnections()
{
    qInfo() << "SM_B: Add connections to show emitted signals";
    // The inner lambda keeps the bare pointer, so name must outlive the connection, as the string
    // literals below do.
    const auto trace = [](const char *name) {
        return [name] { qDebug() << QStringLiteral("SM_B: /sig_%1").arg(QLatin1String(name)); };
    };
    connect(this, &SM_B::sig_UpgradeImpossible, trace("UpgradeImpossible"));
    connect(this, &SM_B::sig_UpgradePossible, trace("UpgradePossible"));
    connect(this, &SM_B::sig_DifferingRevision, trace("DifferingRevision"));
    connect(this, &SM_B::sig_DoDownload, trace("DoDownload"));
    connect(this, &SM_B::sig_UploadingVerifying, trace("UploadingVerifying"));
    connect(this, &SM_B::sig_FwMatches, trace("FwMatches"));
    connect(this, &SM_B::sig_FwDiffers, trace("FwDiffers"));
    connect(this, &SM_B::sig_DeviceConnected, trace("DeviceConnected"));
    connect(this, &SM_B::sig_InvalidProduct, trace("InvalidProduct"));
    // Slots run in the order they were connected, and the constructor's came first: the trace
    // shows sig_UpgradePossible and sig_DifferingRevision before the "entered" line of B2.
    for (QState *state : { B1, B2, B3, B4, B6, B7, B8, B9 }) {
        connect(state, &QState::entered,
                [state] { qDebug() << QStringLiteral("SM_B: entered %1").arg(state->objectName()); });
    }
}
