#pragma once

#include "deviceinfo.h"

#include <QList>
#include <QState>
#include <QStateMachine>
#include <QString>
#include <QVariant>

class SM_A;

// The upgrade flow: turns what the device worker reports into the states the user
// sees, judges each newly connected unit against the embedded firmware, and posts
// the worker's download and verify requests. Lives on the GUI thread.
class SM_B : public QStateMachine
{
    Q_OBJECT

public:
    // desiredProduct is the product word of the embedded firmware; desiredValid tells
    // whether its information block could be read, without which no unit counts as
    // the desired product. The worker is told the same desired product, so both
    // judge a unit alike; construct this before the worker thread starts.
    SM_B(SM_A *worker, const ProductInfo &desiredProduct, const QString &desiredRevision, bool desiredValid);
    ~SM_B() override;

    void addDebugConnections();

    // Prints the guard line on standard output and tells whether `unit` is of the
    // desired product (type and variant bytes; the line shows the types).
    bool device_has_valid_type(const DeviceInfo &unit) const;

    QState *B1 = nullptr;
    QState *B2 = nullptr;
    QState *B3 = nullptr;
    QState *B4 = nullptr;
    QState *B6 = nullptr;
    QState *B7 = nullptr;
    QState *B8 = nullptr;
    QState *B9 = nullptr;

    // The unit last connected, as it was identified; default while none is.
    DeviceInfo deviceInfo;

public slots:
    void do_download();

signals:
    void sig_UpgradeImpossible();
    void sig_UpgradePossible();
    void sig_DifferingRevision();
    void sig_DoDownload();
    void sig_UploadingVerifying();
    void sig_FwMatches();
    void sig_FwDiffers();
    void sig_DeviceConnected();
    void sig_InvalidProduct();
    // Emitted just before sig_DeviceConnected: the unit as the flow judges it from now on.
    void sig_UnitIdentified(const DeviceInfo &unit);

private:
    // The record carried by the sig_DevConn now being judged; every guard judges it
    // and the exit from B1 keeps it.
    const DeviceInfo &reported(const QList<QVariant> &arguments);

    SM_A *m_worker = nullptr;
    ProductInfo m_desiredProduct;
    QString m_desiredRevision;
    bool m_desiredValid = false;
    DeviceInfo m_reported;
};
