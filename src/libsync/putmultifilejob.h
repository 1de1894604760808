#pragma once

#include "abstractnetworkjob.h"
#include "propagateupload.h"
#include "tolvanesynclib.h"

#include <QElapsedTimer>
#include <QHttpMultiPart>
#include <QMap>
#include <QUrl>

#include <chrono>
#include <memory>
#include <vector>

namespace TLN {

/// One file of a multi-file PUT: the device that reads it and the headers of its part.
struct SingleUploadFileData
{
    std::unique_ptr<UploadDevice> _device;
    QMap<QByteArray, QByteArray> _headers;
};

/// One POST that carries several files as the parts of a "multipart/related" body. The server
/// answers with one JSON object holding an answer per file; the owner reads it from the reply.
class TLN_SYNC_EXPORT PutMultiFileJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    PutMultiFileJob(AccountPtr account, const QUrl &url, std::vector<SingleUploadFileData> devices, QObject *parent);
    ~PutMultiFileJob() override;

    void start() override;
    QString errorString() const override;

    /// Reads every file into its part before anything is sent (start() does it otherwise). A file
    /// whose device refused its content as changed gets no part; the indexes of those files.
    QList<qsizetype> readParts();

    [[nodiscard]] std::chrono::milliseconds msSinceStart() const
    {
        return std::chrono::milliseconds(_requestTimer.elapsed());
    }

    /// Whether a header value can go into a part as it is: line breaks would end the header and
    /// let the rest of the value pose as headers or data of its own.
    static bool isSafeHeaderValue(const QByteArray &value);

Q_SIGNALS:
    void finishedSignal();
    void uploadProgress(qint64 sent, qint64 total);

protected:
    bool finished() override;

private:
    QHttpMultiPart _body;
    std::vector<SingleUploadFileData> _devices;
    QString _errorString;
    QUrl _url;
    QElapsedTimer _requestTimer;
    bool _partsRead = false;
};

} // namespace TLN
