#pragma once

#include <QtGlobal>

// What the upgrade flow asks of the device worker; the values are fixed.
enum WorkerRequest : qint32 {
    NoRequest = 0,
    DownloadRequest = 1,
    VerifyRequest = 2,
};
