/*
 * Sends a local file to the server as a single request and turns the reply into the item's result.
 * doStartUpload() opens a device over the file and hands it to a PUTFileJob, whose finished signal
 * leads to putFinished(). In between, the upload stands in the propagator's _activeJobList, which
 * it joins before the request starts and leaves as soon as the answer is in.
 */
#pragma once

// An upload that sends the whole file with one PUT, for tests of what all upload protocols share:
// it adds nothing of its own beyond the request.

#include "checkeduploaddevice.h"
#include "propagateupload.h"
#include "propagatorreply.h"
#include "uploadprotocolhelpers.h"

#include <QLoggingCategory>
#include <QNetworkReply>

namespace TLN::Test {

inline const QLoggingCategory &lcSinglePutUpload()
{
    // A static local in an inline function: built on first use and shared by all files that
    // include this header.
    static const QLoggingCategory category("corvath.sync.propagator.upload");
    return category;
}

class SinglePutUpload : public PropagateUploadFileCommon
{
public:
    using PropagateUploadFileCommon::PropagateUploadFileCommon;

    void doStartUpload() override
    {
        auto p = propagator();

        QString deviceError;
        auto device = openUploadDevice(0, _fileToUpload._size, true, &deviceError);
        // Nothing is registered yet at this point, so a failed open needs no undoing.
        if (!device) {
            done(SyncFileItem::NormalError, deviceError);
            return;
        }
        // The job takes ownership of the device below, so the progress connection needs this plain
        // pointer.
        UploadDevice *devicePtr = device.get();

        QMap<QByteArray, QByteArray> requestHeaders = headers();
        if (!_transmissionChecksumHeader.isEmpty())
            requestHeaders[QByteArrayLiteral("PL-Checksum")] = _transmissionChecksumHeader;

        auto job = new PUTFileJob(
            p->account(), p->fullRemotePath(_fileToUpload._file), std::move(device), requestHeaders, 0, this);
        addNetworkJob(job);
        connect(job, &PUTFileJob::finishedSignal, this, [this, job] { putFinished(job); });
        connect(job, &PUTFileJob::uploadProgress, devicePtr, &UploadDevice::slotJobUploadProgress);
        connect(job, &PUTFileJob::uploadProgress, this,
            [this](qint64 sent, qint64) { propagator()->reportProgress(*_item, sent); });
        stretchTimeoutForSize(job, _fileToUpload._size);
        p->_activeJobList.append(this);
        job->start();
    }

    void abort(PropagatorJob::AbortType abortType) override
    {
        abortRunningJobs(abortType, [](AbstractNetworkJob *) { return true; });
    }

private:
    void putFinished(PUTFileJob *job)
    {
        // Comes before the early return, so that a finished or aborted upload does not stay in the
        // list.
        propagator()->_activeJobList.removeOne(this);
        if (_finished || _aborting)
            return;

        QNetworkReply *reply = job->reply();
        // Done ahead of the error check, so failed items get these details too.
        UploadProtocol::takeReplyDetails(*_item, job);

        if (reply->error() != QNetworkReply::NoError) {
            // The failure may well come from the change itself (a file cut short mid-send).
            if (failIfContentChanged(false) || failIfLocalFileChanged())
                return;
            commonErrorHandling(job);
            return;
        }

        // Once a poll has started, this reply's ETag and file ID are not read and finalize() is
        // not called here.
        if (startPollIfAccepted(reply))
            return;

        UploadProtocol::takeFileId(*_item, reply->rawHeader("PL-FileId"), lcSinglePutUpload());
        UploadProtocol::takeRemotePermissions(*_item, reply->rawHeader("PL-Perm"));
        _item->_etag = getEtagFromReply(reply);
        finalize();
    }
};

} // namespace TLN::Test
