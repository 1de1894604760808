/*
 * Uploads several files in a single POST, each file becoming one part of a multipart body.
 * readParts() reads the devices into memory and builds the parts; start() calls it if the owner
 * has not done so, then sends the body and forwards the upload progress. Once the reply is in,
 * finished() emits finishedSignal(). An owner that needs to know which files were left out must
 * call readParts() before start(), which drops that list.
 */
#include "putmultifilejob.h"

#include "account.h"
#include "checkeduploaddevice.h"

#include <QHttpPart>
#include <QLoggingCategory>
#include <QNetworkReply>

namespace TLN {

Q_LOGGING_CATEGORY(lcPutMultiFileJob, "corvath.sync.networkjob.put.multi", QtInfoMsg)

PutMultiFileJob::PutMultiFileJob(
    AccountPtr account, const QUrl &url, std::vector<SingleUploadFileData> devices, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _body(QHttpMultiPart::RelatedType)
    , _devices(std::move(devices))
    , _url(url)
{
    for (auto &oneDevice : _devices) {
        if (oneDevice._device)
            oneDevice._device->setParent(this);
    }
}

PutMultiFileJob::~PutMultiFileJob()
{
    // The devices are children of the job; the owning pointers must not delete them a second time.
    for (auto &oneDevice : _devices)
        (void)oneDevice._device.release();
}

bool PutMultiFileJob::isSafeHeaderValue(const QByteArray &value)
{
    // A NUL byte is refused as well; an empty value passes.
    return !value.contains('\r') && !value.contains('\n') && !value.contains('\0');
}

QList<qsizetype> PutMultiFileJob::readParts()
{
    QList<qsizetype> refused;
    // A second call returns an empty list even if the first one refused files, so the first result
    // has to be kept. Without this check start() would append every part again.
    if (_partsRead)
        return refused;
    _partsRead = true;
    // The indexes count the devices as given to the constructor: if the second of three files
    // changed, the result holds 1 and the body carries parts for 0 and 2. A null device gets no
    // part and is not listed as refused.
    for (qsizetype i = 0; i < qsizetype(_devices.size()); ++i) {
        auto &oneDevice = _devices[size_t(i)];
        UploadDevice *device = oneDevice._device.get();
        if (!device)
            continue;
        // The whole file is read in one go below, so the choke and the bandwidth limit are lifted
        // first.
        device->setChoked(false);
        device->setBandwidthLimited(false);

        QHttpPart part;
        if (device->size() != 0)
            part.setBody(device->readAll());
        else
            part.setBody(QByteArray());
        if (device->isOpen())
            device->close();
        if (const auto *checked = qobject_cast<CheckedUploadDevice *>(device); checked && checked->refusedChangedContent()) {
            // What was read is not the version announced for the file: the server must not get it.
            qCWarning(lcPutMultiFileJob) << "Leaving out a file that changed while it was read";
            refused.append(i);
            continue;
        }

        // A refused value drops only its header; the file's part still goes out with the remaining
        // ones.
        for (auto it = oneDevice._headers.cbegin(); it != oneDevice._headers.cend(); ++it) {
            if (!isSafeHeaderValue(it.value())) {
                qCWarning(lcPutMultiFileJob) << "Not sending a part header with a line break:" << it.key();
                continue;
            }
            part.setRawHeader(it.key(), it.value());
        }
        _body.append(part);
    }
    return refused;
}

void PutMultiFileJob::start()
{
    readParts();
    QNetworkRequest req;
    req.setPriority(QNetworkRequest::LowPriority);
    // The network layer reads the body while it sends, so the body is a member of the job and must
    // outlive the request.
    sendRequest("POST", _url, req, &_body);

    QNetworkReply *r = reply();
    const QByteArray requestId = r ? r->request().rawHeader("X-Request-ID") : QByteArray();
    if (r && r->error() != QNetworkReply::NoError)
        qCWarning(lcPutMultiFileJob) << " Network error: " << r->errorString();

    if (r) {
        connect(r, &QNetworkReply::uploadProgress, this, &PutMultiFileJob::uploadProgress);
        connect(r, &QNetworkReply::uploadProgress, this, [requestId](qint64 sent, qint64 total) {
            qCDebug(lcPutMultiFileJob) << requestId << "upload progress" << sent << total;
        });
    }
    connect(this, &AbstractNetworkJob::networkActivity, account().data(), &Account::propagatorNetworkActivity);
    // msSinceStart() counts from here, so the time spent reading the files is not included.
    _requestTimer.start();
    AbstractNetworkJob::start();
}

bool PutMultiFileJob::finished()
{
    qCInfo(lcPutMultiFileJob) << "POST of" << reply()->request().url().toDisplayString(QUrl::RemoveUserInfo) << path()
                              << "FINISHED WITH STATUS" << replyStatusString()
                              << reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute)
                              << reply()->attribute(QNetworkRequest::HttpReasonPhraseAttribute);
    // readParts() already closed the devices it read; this catches those still open.
    for (auto &oneDevice : _devices) {
        UploadDevice *device = oneDevice._device.get();
        if (!device || !device->isOpen())
            continue;
        if (!device->errorString().isEmpty())
            qCWarning(lcPutMultiFileJob) << "oneDevice has error:" << device->errorString();
        device->close();
    }
    Q_EMIT finishedSignal();
    return true;
}

QString PutMultiFileJob::errorString() const
{
    return _errorString.isEmpty() ? AbstractNetworkJob::errorString() : _errorString;
}

} // namespace TLN
