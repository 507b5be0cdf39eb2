#include "workdir.h"

#include "platform.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

QTemporaryDir workDir(QDir::tempPath() + QStringLiteral("/upgrade_XXXXXX"));

const QString dfuUtilExeName
    = currentPlatform() == Platform::Windows ? QStringLiteral("dfu-util.exe") : QStringLiteral("dfu-util");
const QString firmwareDfuName = QStringLiteral("firmware.dfu");
const QString firmwareBinName = QStringLiteral("firmware.bin");
const QString uploadedFwName = QStringLiteral("uploaded_FW.bin");
const QString uploadedFwInfoName = QStringLiteral("uploaded_FW_info.bin");
const QString uploadedOtpName = QStringLiteral("uploaded_OTP.bin");

QMap<FileId, QString> fileNames = {
    { DfuUtilExe, dfuUtilExeName }, { FirmwareDfu, firmwareDfuName },       { FirmwareBin, firmwareBinName },
    { UploadedFw, uploadedFwName }, { UploadedFwInfo, uploadedFwInfoName }, { UploadedOtp, uploadedOtpName },
};

QString workFilePath(FileId id)
{
    return workDir.path() + QLatin1Char('/') + fileNames.value(id);
}

bool extractResources(const QList<FileId> &ids, bool strict)
{
    return extractResourcesTo(workDir, ids, strict);
}

bool extractResourcesTo(const QTemporaryDir &dir, const QList<FileId> &ids, bool strict)
{
    if (!dir.isValid()) {
        qInfo() << "Failed to create temporary directory:" << dir.errorString();
        return false;
    }
    bool ok = true;
    for (FileId id : ids) {
        const QString name = fileNames[id]; // an unknown id keeps an empty entry, as the copy then fails
        const QString source = QStringLiteral(":resources/") + name;
        const QString target = dir.path() + QLatin1Char('/') + name;
        if (QFile::copy(source, target)) {
            qDebug() << "Extracted " << name;
        } else {
            qInfo() << "Failed to extract " << name;
            ok = false;
        }
    }
    return strict ? ok : true;
}

QString toolPath()
{
    return QStringLiteral("%1/%2").arg(workDir.path(), dfuUtilExeName);
}

bool makeExecutable(const QString &path)
{
    QFile file(path);
    if (!file.exists()) {
        qWarning() << "Failed to mark file (doesn't exist) as executable:" << path;
        return false;
    }
    qDebug() << "Changing file permissions to make it executable:" << path;
    // The *User flags describe what this process may do (as root: everything), not the
    // file's mode, so only the owner, group and other bits are carried over.
    const QFileDevice::Permissions modeBits = file.permissions()
        & (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
           | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
           | QFileDevice::WriteOther | QFileDevice::ExeOther);
    return file.setPermissions(modeBits | QFileDevice::ExeUser | QFileDevice::ExeGroup
                               | QFileDevice::ExeOther);
}

bool removeStaleFile(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return true;
    if (info.isFile() || info.isSymLink())
        QFile::remove(path);
    const QFileInfo after(path);
    return !after.exists() && !after.isSymLink();
}
