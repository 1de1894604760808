// The status reply of an upload the server finishes on its own, as the poll job reads it.
#include "account.h"
#include "fuzzsupport.h"
#include "propagateupload.h"
#include "syncfileitem.h"

#include <QBuffer>
#include <QNetworkReply>

using namespace TLN;

namespace {

/// A finished 200 reply with the given body, as if read off the wire.
class CannedReply : public QNetworkReply
{
public:
    explicit CannedReply(const QByteArray &body)
    {
        _body.setData(body);
        _body.open(QIODevice::ReadOnly);
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, 200);
        setError(NoError, QString());
        open(QIODevice::ReadOnly);
        setFinished(true);
    }
    void abort() override { }
    qint64 bytesAvailable() const override { return _body.bytesAvailable() + QNetworkReply::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override { return _body.read(data, maxSize); }

private:
    QBuffer _body;
};

/// Hands the reply straight to the job's own reading of it.
class PollProbe : public PollJob
{
public:
    using PollJob::PollJob;
    bool read() { return finished(); }
};

AccountPtr *account = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Fuzz::initialize();
    account = new AccountPtr(Account::create());
    (*account)->setUrl(QUrl(QStringLiteral("http://127.0.0.1:1/")));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    auto item = SyncFileItemPtr::create();
    item->_file = QStringLiteral("docs/report.pdf");
    item->_etag = QByteArray("\"old\"");
    PollProbe job(*account, QStringLiteral("/ocs/v2.php/apps/files/api/v1/upload/poll/1"), item, nullptr,
        QStringLiteral("/nonexistent/"));
    auto *reply = new CannedReply(Fuzz::bytes(data, size));
    reply->setParent(&job);
    job.setReply(reply);
    job.read();
    return 0;
}
