/*
 * Turns the JSON document that describes an end-to-end encrypted folder into a list of entries and
 * back. Setup finds the document's version, obtains the metadata key (from the document itself, or
 * from the top-level folder for a nested 2.0 one) and fills _files; setupComplete then follows
 * from the event loop, after failures too. encryptedMetadata() writes the list in the format the
 * server supports. Reading and writing have separate keys, so a document can be opened with the
 * old key and written under a new one. Adding entries and writing are refused until
 * _isMetadataValid is set.
 */
#include "foldermetadata.h"
#include "encryptedfoldermetadatahandler.h"

#include "account.h"
#include "capabilities.h"
#include "checksums.h"
#include "clientsideencryption.h"
#include "clientsideencryptiontokenselector.h"
#include "encryptionhelper.h"
#include "syncfileitem.h"
#include "utility.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace TLN {

Q_LOGGING_CATEGORY(lcCseMetadata, "corvath.sync.clientsideencryption.metadata", QtInfoMsg)

namespace {
const auto directoryMimeType = QByteArrayLiteral("httpd/unix-directory");
constexpr int metadataKeySize = 16;

QByteArray normalizedMimeType(const QString &mimetype)
{
    const QByteArray result = mimetype.toLocal8Bit();
    return result == "inode/directory" ? directoryMimeType : result;
}

// One decimal in every case, so the number 2 and the text "2.0" lead to the same version.
QString versionText(double version)
{
    return QString::number(version, 'f', 1);
}

/// A document's update counter; one without a counter that reads as a whole unsigned number
/// counts as 0, which the check against the counters seen before still holds back.
quint64 counterOf(const QJsonValue &value)
{
    if (value.isDouble()) {
        const double number = value.toDouble();
        // 7 gives 7, while 7.5 and -1 give 0. The upper bound is 2^64: converting a double that
        // large to quint64 would be undefined behaviour.
        if (number >= 0 && number == std::floor(number) && number < 18446744073709551616.0)
            return quint64(number);
        return 0;
    }
    bool ok = false;
    const quint64 number = value.toString().toULongLong(&ok);
    return ok ? number : 0;
}
} // namespace

// The path "/" is what makes the FolderMetadata constructor treat a folder as the top-level one.
// The keys stay empty, as such a folder reads them from its own document or creates them.
RootEncryptedFolderInfo::RootEncryptedFolderInfo()
    : path(QStringLiteral("/"))
{
}

RootEncryptedFolderInfo::RootEncryptedFolderInfo(const QString &path, const QByteArray &keyForEncryption,
    const QByteArray &keyForDecryption, const QSet<QByteArray> &keyChecksums, quint64 counter)
    : path(path)
    , keyForEncryption(keyForEncryption)
    , keyForDecryption(keyForDecryption)
    , keyChecksums(keyChecksums)
    , counter(counter)
{
}

RootEncryptedFolderInfo RootEncryptedFolderInfo::makeDefault()
{
    return {};
}

// Tells the top-level folder from those nested in it, with or without a leading slash: "/Secret"
// with "Secret" gives "/", "Secret/a" with "Secret" gives "Secret".
QString RootEncryptedFolderInfo::createRootPath(const QString &currentPath, const QString &topLevelPath)
{
    const auto withoutLeadingSlash = [](const QString &path) {
        return path.startsWith(QLatin1Char('/')) ? path.mid(1) : path;
    };
    return withoutLeadingSlash(currentPath) == withoutLeadingSlash(topLevelPath) ? QStringLiteral("/") : topLevelPath;
}

// With any of the three missing, the constructor fetches the top-level document for a nested
// folder whose path is known.
bool RootEncryptedFolderInfo::keysSet() const
{
    return !keyForEncryption.isEmpty() && !keyForDecryption.isEmpty() && !keyChecksums.isEmpty();
}

// Folders read from a 2.0 document have names but no type, so an empty type must count as a
// folder: encryptedMetadataLatest() sorts entries by this answer and would otherwise write them
// among the files.
bool FolderMetadata::EncryptedFile::isDirectory() const
{
    return mimetype.isEmpty() || mimetype == "inode/directory" || mimetype == directoryMimeType;
}

// A path of "/" means a top-level folder. A nested one is set up at once when it came with all
// keys or with an empty path; otherwise it waits for the top-level document. Callers have to wait
// for setupComplete before they use the object.
FolderMetadata::FolderMetadata(AccountPtr account, const QString &remoteFolderRoot, const QByteArray &metadata,
    const RootEncryptedFolderInfo &rootEncryptedFolderInfo, const QByteArray &signature, QObject *parent)
    : QObject(parent)
    , _account(std::move(account))
    , _remoteFolderRoot(Utility::noLeadingSlashPath(Utility::noTrailingSlashPath(remoteFolderRoot)))
    , _initialMetadata(metadata)
    , _isRootEncryptedFolder(rootEncryptedFolderInfo.path == QStringLiteral("/"))
    , _metadataKeyForEncryption(rootEncryptedFolderInfo.keyForEncryption)
    , _metadataKeyForDecryption(rootEncryptedFolderInfo.keyForDecryption)
    , _keyChecksums(rootEncryptedFolderInfo.keyChecksums)
    , _initialSignature(signature)
{
    // Has to come first: the slot for the fetched top-level document and initMetadata() both
    // choose by the version found here.
    setupVersionFromExistingMetadata(_initialMetadata);
    // The reply is the compact JSON text its fetcher was given; all it holds is encrypted.
    qCInfo(lcCseMetadata) << _initialMetadata;
    if (!_isRootEncryptedFolder && !rootEncryptedFolderInfo.keysSet() && !rootEncryptedFolderInfo.path.isEmpty()) {
        // A nested document is read and written with the keys of its top-level folder.
        startFetchRootE2eeFolderMetadata(rootEncryptedFolderInfo.path);
        return;
    }
    initMetadata();
}

// Asks for the top-level folder's document to borrow its keys. makeDefault() carries the path "/",
// which marks the document asked for as a top-level one. The handler is a member because the
// answer arrives after this method has returned.
void FolderMetadata::startFetchRootE2eeFolderMetadata(const QString &path)
{
    _encryptedFolderMetadataHandler = std::make_unique<EncryptedFolderMetadataHandler>(_account,
        Utility::trailingSlashPath(_remoteFolderRoot) + path, _remoteFolderRoot, nullptr, QStringLiteral("/"));
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::fetchFinished, this,
        &FolderMetadata::slotRootE2eeFolderMetadataReceived);
    _encryptedFolderMetadataHandler->fetchMetadata(
        RootEncryptedFolderInfo::makeDefault(), EncryptedFolderMetadataHandler::FetchMode::AllowEmptyMetadata);
}

// Setup goes on whatever the answer was, since initMetadata() is what leads to setupComplete;
// listeners would wait for ever if a failed fetch returned early. Without usable keys the members
// keep what the constructor was given.
void FolderMetadata::slotRootE2eeFolderMetadataReceived(int statusCode, const QString &message)
{
    if (statusCode != 200) {
        qCDebug(lcCseMetadata) << "Could not fetch root folder metadata" << statusCode << message;
        reportE2eeError();
    }
    const auto rootMetadata = _encryptedFolderMetadataHandler->folderMetadata();
    if (statusCode == 200 && rootMetadata && rootMetadata->isValid()
        && rootMetadata->existingMetadataVersion() == Version2_0) {
        // The key for writing is taken whatever version this document has: a nested 1.x document
        // is opened with the key it carries itself, but written under the top-level folder's key.
        // setupExistingMetadataLegacy() keeps that key when it is already set.
        _metadataKeyForEncryption = rootMetadata->metadataKeyForEncryption();
        if (_existingMetadataVersion == Version2_0) {
            _metadataKeyForDecryption = rootMetadata->metadataKeyForDecryption();
            _metadataKeyForEncryption = rootMetadata->metadataKeyForEncryption();
            _keyChecksums = rootMetadata->keyChecksums();
        }
    }
    initMetadata();
}

FolderMetadata::FolderMetadata(AccountPtr account, const QString &remoteFolderRoot, FolderType folderType)
    : _account(std::move(account))
    , _remoteFolderRoot(Utility::noLeadingSlashPath(Utility::noTrailingSlashPath(remoteFolderRoot)))
    , _isRootEncryptedFolder(folderType == FolderType::Root)
{
    qCInfo(lcCseMetadata) << "Setting up an Empty Metadata";
    initEmptyMetadata();
}

// Defined here because the unique_ptr to the handler needs the handler's complete type when it is
// destroyed.
FolderMetadata::~FolderMetadata() = default;

double FolderMetadata::apiVersion() const
{
    return _account->capabilities().clientSideEncryptionVersion();
}

// Callers compare the results with < and >, so the enumerators have to stay in ascending order of
// version.
FolderMetadata::MetadataVersion FolderMetadata::latestSupportedMetadataVersion(double apiVersion)
{
    switch (EncryptionStatusEnums::fromEndToEndEncryptionApiVersion(apiVersion)) {
    case EncryptionStatusEnums::ItemEncryptionStatus::EncryptedMigratedV2_0:
        return Version2_0;
    case EncryptionStatusEnums::ItemEncryptionStatus::EncryptedMigratedV1_2:
        return Version1_2;
    case EncryptionStatusEnums::ItemEncryptionStatus::Encrypted:
        return Version1;
    case EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted:
        break;
    }
    return VersionUndefined;
}

FolderMetadata::MetadataVersion FolderMetadata::latestSupportedMetadataVersion() const
{
    return latestSupportedMetadataVersion(apiVersion());
}

EncryptionStatusEnums::ItemEncryptionStatus FolderMetadata::encryptionStatusOf(MetadataVersion version)
{
    using Status = EncryptionStatusEnums::ItemEncryptionStatus;
    switch (version) {
    case Version1:
        return Status::Encrypted;
    case Version1_2:
        return Status::EncryptedMigratedV1_2;
    case Version2_0:
        return Status::EncryptedMigratedV2_0;
    case VersionUndefined:
        break;
    }
    return Status::NotEncrypted;
}

EncryptionStatusEnums::ItemEncryptionStatus FolderMetadata::existingMetadataEncryptionStatus() const
{
    return encryptionStatusOf(_existingMetadataVersion);
}

// Changes when encryptedMetadata() has produced a document; a write that gives up earlier leaves
// the former value.
EncryptionStatusEnums::ItemEncryptionStatus FolderMetadata::encryptedMetadataEncryptionStatus() const
{
    return encryptionStatusOf(_encryptedMetadataVersion);
}

bool FolderMetadata::encryptedMetadataNeedUpdate() const
{
    return latestSupportedMetadataVersion() > _existingMetadataVersion;
}

void FolderMetadata::reportE2eeError() const
{
    _account->reportClientStatus(ClientStatusReportingStatus::E2EeError_GeneralError);
}

// Unwraps the server's reply: ocs, then data, then meta-data, whose value is a string that holds a
// JSON document of its own, hence the second parse. A missing level or broken JSON yields an empty
// document, in which no version is found.
QJsonDocument FolderMetadata::documentOf(const QByteArray &reply) const
{
    const QJsonObject data = QJsonDocument::fromJson(reply).object().value(QStringLiteral("ocs")).toObject()
        .value(QStringLiteral("data")).toObject();
    return QJsonDocument::fromJson(data.value(QStringLiteral("meta-data")).toString().toLocal8Bit());
}

void FolderMetadata::setupVersionFromExistingMetadata(const QByteArray &metadata)
{
    const QJsonDocument document = documentOf(metadata);
    const QJsonObject inner = document.object().value(QStringLiteral("metadata")).toObject();
    QString version;
    // 1.x documents keep the version inside "metadata", 2.0 documents beside it, as the two write
    // methods do. The inner one wins when both are there.
    if (inner.contains(QStringLiteral("version"))) {
        const QJsonValue value = inner.value(QStringLiteral("version"));
        if (value.isString())
            version = value.toString();
        else if (value.isDouble())
            version = versionText(value.toDouble());
    } else if (document.object().contains(QStringLiteral("version"))) {
        const QJsonValue value = document.object().value(QStringLiteral("version"));
        if (value.isString())
            version = value.toString();
        else if (value.isDouble())
            version = versionText(value.toDouble());
    }
    // Text does not go through versionText(), so a bare "2" has to be listed too. With any other
    // version the member keeps its value, and setupExistingMetadata() refuses an undefined one.
    if (version == QStringLiteral("1.2"))
        _existingMetadataVersion = Version1_2;
    else if (version == QStringLiteral("2.0") || version == QStringLiteral("2"))
        _existingMetadataVersion = Version2_0;
    else if (version == QStringLiteral("1.0") || version == QStringLiteral("1.1"))
        _existingMetadataVersion = Version1;
}

// Ends in setupComplete on each path, also when the document could not be read. Listeners
// therefore have to ask whether the metadata is valid; the signal by itself does not say so.
void FolderMetadata::initMetadata()
{
    if (_initialMetadata.isEmpty()) {
        qCInfo(lcCseMetadata) << "Setting up empty metadata";
        initEmptyMetadata();
        return;
    }
    qCInfo(lcCseMetadata) << "Setting up existing metadata";
    setupExistingMetadata(_initialMetadata);
    if (_metadataKeyForEncryption.isEmpty() || _metadataKeyForDecryption.isEmpty())
        qCWarning(lcCseMetadata) << "Failed to setup FolderMetadata. Could not parse/create metadataKey!";
    emitSetupComplete();
}

void FolderMetadata::initEmptyMetadata()
{
    if (latestSupportedMetadataVersion() < Version2_0) {
        initEmptyMetadataLegacy();
        return;
    }
    qCDebug(lcCseMetadata) << "Setting up empty metadata v2";
    // A top-level folder needs its first user, the account's own, because its document carries the
    // key encrypted for each user. A nested folder has no user list and gets no key here.
    if (_isRootEncryptedFolder) {
        ClientSideEncryption *e2e = _account->e2e();
        const auto type = e2e->useTokenBasedEncryption() ? HardwareCertificate : SoftwareCorvathCertificate;
        if (!addUser(_account->davUser(), e2e->getCertificate(), type)) {
            qCDebug(lcCseMetadata) << "Empty metadata setup failed. Could not add first user.";
            reportE2eeError();
            emitSetupComplete();
            return;
        }
        // addUser() has just generated the key for writing, so the copy has to come after it.
        _metadataKeyForDecryption = _metadataKeyForEncryption;
    }
    _isMetadataValid = true;
    emitSetupComplete();
}

void FolderMetadata::initEmptyMetadataLegacy()
{
    qCDebug(lcCseMetadata) << "Settint up legacy empty metadata";
    _metadataKeyForEncryption = EncryptionHelper::generateRandom(metadataKeySize);
    _metadataKeyForDecryption = _metadataKeyForEncryption;
    _isMetadataValid = true;
    emitSetupComplete();
}

// Emitted from the event loop, since setup can end inside the constructor, before anyone can have
// connected to the signal. With `this` as context the timer is dropped if the object is destroyed
// first.
void FolderMetadata::emitSetupComplete()
{
    QTimer::singleShot(0, this, [this] { Q_EMIT setupComplete(); });
}

// Works through a 2.0 document in the order its parts depend on: users, signature, key, dropped
// files, cipher text, checksums, entries. A step that fails returns early; _isMetadataValid is set
// on the last line, so a half-read document can be neither added to nor written.
void FolderMetadata::setupExistingMetadata(const QByteArray &metadata)
{
    if (_existingMetadataVersion == VersionUndefined) {
        qCDebug(lcCseMetadata) << "Could not setup metadata. Incorrect version" << _existingMetadataVersion;
        reportE2eeError();
        return;
    }
    if (_existingMetadataVersion < Version2_0) {
        setupExistingMetadataLegacy(metadata);
        return;
    }
    const auto fail = [this](const char *message) {
        qCDebug(lcCseMetadata) << message;
        reportE2eeError();
    };
    qCDebug(lcCseMetadata) << "Got existing metadata:" << QJsonDocument::fromJson(metadata).toJson(QJsonDocument::Compact);
    qCDebug(lcCseMetadata) << "Setting up latest metadata version" << _existingMetadataVersion;
    const QJsonDocument document = documentOf(metadata);
    const QJsonObject root = document.object();

    const QJsonArray users = root.value(QStringLiteral("users")).toArray();
    // One comparison covers two errors: a top-level document without users (true == true) and a
    // nested one with users (false == false).
    if (_isRootEncryptedFolder == users.isEmpty())
        return fail("Could not decrypt metadata key. Users array is invalid!");
    if (_isRootEncryptedFolder)
        qCDebug(lcCseMetadata) << "users: " << QJsonDocument(users).toJson(QJsonDocument::Compact);
    for (const QJsonValue &value : users) {
        const QJsonObject user = value.toObject();
        FolderUser folderUser { user.value(QStringLiteral("userId")).toString(),
            user.value(QStringLiteral("certificate")).toString().toUtf8(),
            user.value(QStringLiteral("encryptedMetadataKey")).toString().toUtf8() };
        _folderUsers.insert(folderUser.userId, folderUser);
    }

    if (_isRootEncryptedFolder && !_initialSignature.isEmpty()) {
        QList<QByteArray> certificates;
        for (const FolderUser &user : std::as_const(_folderUsers))
            certificates << user.certificatePem;
        // The signature covers the Base64 of the stripped compact JSON, not the text as received.
        // encryptedMetadataLatest() signs the same form; the two have to change together.
        const QByteArray signedText = prepareMetadataForSignature(document);
        if (!_account->e2e()->verifySignatureCryptographicMessageSyntax(
                QByteArray::fromBase64(_initialSignature), signedText.toBase64(), certificates)) {
            _failedCheck = true;
            return fail("Could not parse encrypred folder metadata. Failed to verify signature!");
        }
    }
    if (_initialSignature.isEmpty())
        return fail("Signature is empty");

    // A nested document has no users, so the lookup finds nothing and the keys from the
    // constructor or the fetched top-level document stay in place.
    const auto currentUser = _folderUsers.constFind(_account->davUser());
    if (currentUser != _folderUsers.constEnd()) {
        const QSslCertificate certificate(currentUser->certificatePem, QSsl::Pem);
        // Kept as a member because parseFileDropPart() selects the private key with it; the
        // dropped files can therefore not be read before this point.
        _certificateSha256Fingerprint = sha256FingerprintOf(certificate);
        const QByteArray key = QByteArray::fromBase64(
            decryptDataWithPrivateKey(currentUser->encryptedMetadataKey, _certificateSha256Fingerprint));
        _metadataKeyForEncryption = key;
        _metadataKeyForDecryption = key;
    }

    if (!parseFileDropPart(document)) {
        qCDebug(lcCseMetadata) << "Could not parse filedrop part";
        return;
    }
    if (_metadataKeyForEncryption.isEmpty() || _metadataKeyForDecryption.isEmpty())
        return fail("Could not setup metadata key!");

    const QJsonObject encrypted = root.value(QStringLiteral("metadata")).toObject();
    _metadataNonce = QByteArray::fromBase64(encrypted.value(QStringLiteral("nonce")).toString().toLocal8Bit());
    const QString cipherText = encrypted.value(QStringLiteral("ciphertext")).toString();
    // The field holds "block|nonce", both in Base64; "AAAA|BBBB" is cut to "AAAA". fromBase64()
    // skips characters it does not know, so without the cut the nonce would be decoded as part of
    // the block.
    const QByteArray block = QByteArray::fromBase64(cipherText.section(QLatin1Char('|'), 0, 0).toLocal8Bit());
    const QByteArray plain = EncryptionHelper::decryptThenUnGzipData(_metadataKeyForDecryption, block, _metadataNonce);
    if (plain.isEmpty()) {
        _failedCheck = true;
        return fail("Could not decrypt cipher text!");
    }

    const QJsonObject inner = QJsonDocument::fromJson(plain).object();
    const QJsonArray checksums = inner.value(QStringLiteral("keyChecksums")).toArray();
    // A list in the document replaces the one handed in. The writer puts it into top-level
    // documents, so a nested one is tested against the checksums of its top-level folder.
    if (!checksums.isEmpty()) {
        _keyChecksums.clear();
        for (const QJsonValue &checksum : checksums) {
            if (!checksum.toString().isEmpty())
                _keyChecksums.insert(checksum.toString().toUtf8());
        }
    }
    // Runs after the list above has been taken over, since that list is what the key is looked up
    // in.
    if (!verifyMetadataKey(_metadataKeyForDecryption))
        return fail("Could not verify metadataKey!");

    _counter = counterOf(inner.value(QStringLiteral("counter")));

    const QJsonObject files = inner.value(QStringLiteral("files")).toObject();
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        const EncryptedFile file = parseEncryptedFileFromJson(it.key(), it.value());
        if (!file.plainFilename.isEmpty())
            _files.append(file);
    }
    const QJsonObject folders = inner.value(QStringLiteral("folders")).toObject();
    for (auto it = folders.constBegin(); it != folders.constEnd(); ++it) {
        // A folder entry is just a pair of names. Key, type, vector and tag stay empty, and the
        // empty type is what marks it as a folder.
        if (!it.value().toString().isEmpty())
            _files.append(EncryptedFile { {}, {}, {}, {}, it.key(), it.value().toString() });
    }
    // _files was filled directly, without addEncryptedFile(), so the index has to be dropped here.
    _encryptedNameIndex.clear();
    _isMetadataValid = true;
}

// Serves the "files" part and the decrypted dropped files alike. An entry without a plain name
// comes back empty, which callers recognise by the empty plainFilename.
FolderMetadata::EncryptedFile FolderMetadata::parseEncryptedFileFromJson(
    const QString &encryptedFilename, const QJsonValue &value) const
{
    const QJsonObject object = value.toObject();
    const QString plainName = object.value(QStringLiteral("filename")).toString();
    if (plainName.isEmpty()) {
        qCWarning(lcCseMetadata) << "skipping encrypted file" << encryptedFilename << "metadata has an empty file name";
        return {};
    }
    const auto decoded = [&object](const char *name) {
        return QByteArray::fromBase64(object.value(QLatin1String(name)).toString().toLocal8Bit());
    };
    EncryptedFile file;
    file.encryptedFilename = encryptedFilename;
    file.authenticationTag = decoded("authenticationTag");
    file.initializationVector = decoded("initializationVector");
    // Two names are read for the same value; convertFileToJsonObject() writes it as "nonce".
    if (file.initializationVector.isEmpty())
        file.initializationVector = decoded("nonce");
    file.plainFilename = plainName;
    file.encryptionKey = decoded("key");
    file.mimetype = normalizedMimeType(object.value(QStringLiteral("mimetype")).toString());
    return file;
}

QJsonObject FolderMetadata::convertFileToJsonObject(const EncryptedFile &file) const
{
    return QJsonObject {
        { QStringLiteral("key"), QString::fromLatin1(file.encryptionKey.toBase64()) },
        { QStringLiteral("filename"), file.plainFilename },
        { QStringLiteral("mimetype"), QString::fromUtf8(file.mimetype) },
        { QStringLiteral("nonce"), QString::fromLatin1(file.initializationVector.toBase64()) },
        { QStringLiteral("authenticationTag"), QString::fromLatin1(file.authenticationTag.toBase64()) },
    };
}

// Builds the text that is signed and verified. Dropped files and their per-user keys are taken
// out, so the signature still matches when they are added or removed. QJsonObject sorts its
// members and the output is compact, so equal content gives equal bytes however the document was
// laid out.
QByteArray FolderMetadata::prepareMetadataForSignature(const QJsonDocument &document)
{
    QJsonObject object = document.object();
    object.remove(QStringLiteral("filedrop"));
    if (object.contains(QStringLiteral("users"))) {
        QJsonArray users;
        for (const QJsonValue &value : object.value(QStringLiteral("users")).toArray()) {
            QJsonObject user = value.toObject();
            user.remove(QStringLiteral("encryptedFiledropKey"));
            users.append(user);
        }
        object.insert(QStringLiteral("users"), users);
    }
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

bool FolderMetadata::verifyMetadataKey(const QByteArray &key) const
{
    if (_existingMetadataVersion < Version2_0)
        return true;
    if (key.size() < metadataKeySize)
        return false;
    // The first 16 bytes are hashed. A key from createNewMetadataKeyForEncryption() has just that
    // length, so its checksum over the whole key matches.
    return _keyChecksums.isEmpty() || _keyChecksums.contains(calcSha256(key.left(metadataKeySize)));
}

void FolderMetadata::createNewMetadataKeyForEncryption()
{
    // A nested folder uses the key of its top-level folder and must not make one of its own.
    if (!_isRootEncryptedFolder)
        return;
    // Just the key for writing changes: what has been read stays under the old one. The new
    // checksum joins those of earlier keys, which remain in the list.
    _metadataKeyForEncryption = EncryptionHelper::generateRandom(metadataKeySize);
    if (!_metadataKeyForEncryption.isEmpty())
        _keyChecksums.insert(calcSha256(_metadataKeyForEncryption));
}

bool FolderMetadata::addUser(const QString &userId, const QSslCertificate &certificate, CertificateType certificateType)
{
    if (!_isRootEncryptedFolder) {
        qCWarning(lcCseMetadata) << "Could not add a folder user to a non top level folder.";
        return false;
    }
    const CertificateInformation information(certificateType, {}, QSslCertificate(certificate));
    if (userId.isEmpty() || certificate.isNull() || !information.canEncrypt()) {
        qCWarning(lcCseMetadata) << "Could not add a folder user. Invalid userId or certificate." << userId
                                 << (certificate.isNull() ? "user certificate is invalid" : "user certificate is valid")
                                 << (information.canEncrypt() ? "certificate of share receiver user can encrypt"
                                                              : "certificate of share receiver user cannot encrypt");
        return false;
    }
    // The key is replaced before the table is touched, so that the new user and, through
    // updateUsersEncryptedMetadataKey(), the existing ones are given the same new key. An id
    // already in the table gets the new certificate.
    createNewMetadataKeyForEncryption();
    _folderUsers.insert(userId,
        FolderUser { userId, certificate.toPem(), encryptDataWithPublicKey(_metadataKeyForEncryption, information) });
    updateUsersEncryptedMetadataKey();
    return true;
}

bool FolderMetadata::removeUser(const QString &userId)
{
    if (!_isRootEncryptedFolder) {
        qCWarning(lcCseMetadata) << "Could not add remove folder user from a non top level folder.";
        return false;
    }
    if (userId.isEmpty()) {
        qCDebug(lcCseMetadata) << "Could not remove a folder user. Invalid userId.";
        return false;
    }
    // The removed user may still know the old key, so a new one is made and encrypted for those
    // who stay. An id that is not in the table also leads to a new key and returns true.
    createNewMetadataKeyForEncryption();
    _folderUsers.remove(userId);
    updateUsersEncryptedMetadataKey();
    return true;
}

void FolderMetadata::updateUsersEncryptedMetadataKey()
{
    if (!_isRootEncryptedFolder) {
        qCWarning(lcCseMetadata) << "Could not update folder users in a non top level folder.";
        return;
    }
    if (_metadataKeyForEncryption.isEmpty()) {
        qCWarning(lcCseMetadata) << "Could not update folder users with empty metadataKey!";
        return;
    }
    for (FolderUser &user : _folderUsers) {
        QSslCertificate certificate(user.certificatePem, QSsl::Pem);
        const CertificateInformation information(SoftwareCorvathCertificate, {}, std::move(certificate));
        const QByteArray encryptedKey = encryptDataWithPublicKey(_metadataKeyForEncryption, information);
        if (encryptedKey.isEmpty()) {
            qCWarning(lcCseMetadata) << "Could not update folder users with empty encryptedMetadataKey!";
            continue;
        }
        user.encryptedMetadataKey = encryptedKey;
    }
}

// The result goes into the document as text without further encoding. A failure is reported here
// and gives an empty array.
QByteArray FolderMetadata::encryptDataWithPublicKey(
    const QByteArray &data, const CertificateInformation &certificate) const
{
    ClientSideEncryption *e2e = _account->e2e();
    const auto encrypted = EncryptionHelper::encryptStringAsymmetric(certificate, e2e->paddingMode(), *e2e, data);
    if (!encrypted) {
        qCWarning(lcCseMetadata) << "fail to encryptDataWithPublicKey";
        reportE2eeError();
        return {};
    }
    return *encrypted;
}

// Returns the plain text still in Base64: callers decode once for a 2.0 key, which was encrypted
// raw, and twice for a 1.x key, which was encrypted as Base64 text. An empty result means a
// failure that has already been reported.
QByteArray FolderMetadata::decryptDataWithPrivateKey(const QByteArray &data, const QByteArray &certificateFingerprint) const
{
    ClientSideEncryption *e2e = _account->e2e();
    // A key held in software has no fingerprint (the account's is empty then, and so is the one
    // a 1.x document is read with): it is the account's own. Searching for the empty
    // fingerprint would find no certificate, and no such document of the account would open.
    const CertificateInformation certificate = certificateFingerprint.isEmpty()
        ? e2e->getCertificateInformation()
        : e2e->getCertificateInformationByFingerprint(certificateFingerprint);
    const auto decrypted = EncryptionHelper::decryptStringAsymmetric(certificate, e2e->paddingMode(), *e2e, data);
    if (!decrypted || decrypted->isEmpty()) {
        qCDebug(lcCseMetadata) << "ERROR. Could not decrypt the metadata key";
        reportE2eeError();
        return {};
    }
    return *decrypted;
}

// Collects the dropped files meant for the current user and leaves them encrypted until
// moveFromFileDropToFiles() is called. A document without that part gives true. One bad entry
// gives false, which ends the whole setup.
bool FolderMetadata::parseFileDropPart(const QJsonDocument &document)
{
    const QJsonObject fileDrop = document.object().value(QStringLiteral("filedrop")).toObject();
    const QString currentUser = _account->davUser();
    for (auto it = fileDrop.constBegin(); it != fileDrop.constEnd(); ++it) {
        const QJsonObject entry = it.value().toObject();
        FileDropEntry dropped;
        dropped.encryptedFilename = it.key();
        // Left in Base64, unlike nonce and tag; moveFromFileDropToFiles() decodes it.
        dropped.cipherText = entry.value(QStringLiteral("ciphertext")).toString().toLocal8Bit();
        dropped.nonce = QByteArray::fromBase64(entry.value(QStringLiteral("nonce")).toString().toLocal8Bit());
        dropped.authenticationTag =
            QByteArray::fromBase64(entry.value(QStringLiteral("authenticationTag")).toString().toLocal8Bit());
        bool forCurrentUser = false;
        for (const QJsonValue &value : entry.value(QStringLiteral("users")).toArray()) {
            const QJsonObject user = value.toObject();
            if (user.value(QStringLiteral("userId")).toString() != currentUser)
                continue;
            forCurrentUser = true;
            dropped.userId = currentUser;
            // The drop key travels like a user's metadata key: RSA ciphertext of the raw key, Base64.
            dropped.decryptedFiledropKey = QByteArray::fromBase64(decryptDataWithPrivateKey(
                user.value(QStringLiteral("encryptedFiledropKey")).toString().toLocal8Bit(),
                _certificateSha256Fingerprint));
            if (dropped.userId.isEmpty() || dropped.decryptedFiledropKey.isEmpty()) {
                qCDebug(lcCseMetadata) << "Could not parse filedrop data. encryptedFiledropKey decryption failed";
                reportE2eeError();
                return false;
            }
            break;
        }
        // This test covers entries for other users too, although those are not kept.
        if (dropped.cipherText.isEmpty() || dropped.nonce.isEmpty() || dropped.authenticationTag.isEmpty()) {
            qCDebug(lcCseMetadata) << "Could not parse filedrop data. fileDropEntry is invalid for userId"
                                   << dropped.userId;
            reportE2eeError();
            return false;
        }
        if (forCurrentUser)
            _fileDropEntries.append(dropped);
    }
    return true;
}

// False means either that nothing was waiting or that an entry failed, which is then reported. The
// waiting list is emptied after the last entry has succeeded; a repeated call does not double
// entries already moved, as addEncryptedFile() replaces by plain name.
bool FolderMetadata::moveFromFileDropToFiles()
{
    if (_fileDropEntries.isEmpty())
        return false;
    for (const FileDropEntry &entry : std::as_const(_fileDropEntries)) {
        const QByteArray plain = EncryptionHelper::decryptThenUnGzipData(
            entry.decryptedFiledropKey, QByteArray::fromBase64(entry.cipherText), entry.nonce);
        if (plain.isEmpty()) {
            qCDebug(lcCseMetadata) << "Could not decrypt filedrop metadata.";
            reportE2eeError();
            return false;
        }
        const EncryptedFile file =
            parseEncryptedFileFromJson(entry.encryptedFilename, QJsonDocument::fromJson(plain).object());
        if (file.plainFilename.isEmpty()) {
            qCDebug(lcCseMetadata) << "Could parse filedrop metadata. Encrypted file" << entry.encryptedFilename
                                   << "metadata is invalid";
            reportE2eeError();
            return false;
        }
        // An empty type would make isDirectory() true, and the file would be written as a folder,
        // without its key.
        if (file.mimetype.isEmpty()) {
            qCDebug(lcCseMetadata) << "Could parse filedrop metadata. mimetype is empty for file"
                                   << entry.encryptedFilename;
            reportE2eeError();
            return false;
        }
        addEncryptedFile(file);
    }
    // Both forms go: the parsed entries and the raw object, which the write methods would
    // otherwise put into the next document.
    _fileDropEntries.clear();
    _fileDrop = {};
    return true;
}

void FolderMetadata::addEncryptedFile(const EncryptedFile &file)
{
    if (!_isMetadataValid) {
        qCCritical(lcCseMetadata) << "Could not add encrypted file to non-initialized metadata!";
        return;
    }
    // Makes adding double as updating: the entry of the same plain name goes first, and the new
    // one is placed at the end.
    removeEncryptedFile(file);
    _files.append(file);
    _encryptedNameIndex.clear();
}

void FolderMetadata::addEncryptedFiles(const QList<EncryptedFile> &files)
{
    if (!_isMetadataValid) {
        qCCritical(lcCseMetadata) << "Could not add encrypted files to non-initialized metadata!";
        return;
    }
    // Gives the result of adding one by one, but in one pass over _files instead of a search and
    // an erase for each file.
    QSet<QString> names;
    names.reserve(files.size());
    for (const EncryptedFile &file : files)
        names.insert(file.plainFilename);
    if (names.size() != files.size()) {
        // A name twice among them: the second replaces the first, as one by one.
        for (const EncryptedFile &file : files)
            addEncryptedFile(file);
        return;
    }
    // Each name loses its first entry, as addEncryptedFile() does, then all are appended in order.
    QList<EncryptedFile> kept;
    kept.reserve(_files.size() + files.size());
    // remove() returns true the first time a name is met, so just the first entry of that name is
    // dropped: [a, b, a] with a new a becomes [b, a, a].
    for (const EncryptedFile &entry : std::as_const(_files)) {
        if (!names.remove(entry.plainFilename))
            kept.append(entry);
    }
    kept.append(files);
    _files = std::move(kept);
    _encryptedNameIndex.clear();
}

// The plain name alone decides; the other fields of `file` are ignored.
void FolderMetadata::removeEncryptedFile(const EncryptedFile &file)
{
    const auto found = std::find_if(_files.begin(), _files.end(),
        [&file](const EncryptedFile &entry) { return entry.plainFilename == file.plainFilename; });
    if (found != _files.end())
        _files.erase(found);
    _encryptedNameIndex.clear();
}

void FolderMetadata::removeAllEncryptedFiles()
{
    _files.clear();
    _encryptedNameIndex.clear();
}

// Builds the index on the first lookup after a change. Changes to _files clear it, because it
// holds positions and an erase shifts them. The pointer returned is valid until _files changes.
// The method is const but may fill the index, so calls from two threads must not overlap.
const FolderMetadata::EncryptedFile *FolderMetadata::fileByEncryptedName(const QString &encryptedFilename) const
{
    if (_encryptedNameIndex.isEmpty() && !_files.isEmpty()) {
        _encryptedNameIndex.reserve(_files.size());
        // Filled from the end: an insert replaces, so of two entries of one name the first stays.
        for (qsizetype i = _files.size() - 1; i >= 0; --i)
            _encryptedNameIndex.insert(_files.at(i).encryptedFilename, i);
    }
    const auto found = _encryptedNameIndex.constFind(encryptedFilename);
    return found == _encryptedNameIndex.cend() ? nullptr : &_files.at(*found);
}

QByteArray FolderMetadata::encryptedMetadata()
{
    if (!_isMetadataValid) {
        qCCritical(lcCseMetadata) << "Could not encrypt non-initialized metadata!";
        return {};
    }
    // The server's version decides, not the version that was read: this is where a 1.2 document
    // becomes a 2.0 one. An empty result means that no document was produced.
    return latestSupportedMetadataVersion() == Version2_0 ? encryptedMetadataLatest() : encryptedMetadataLegacy();
}

QByteArray FolderMetadata::encryptedMetadataLatest()
{
    qCDebug(lcCseMetadata) << "Encrypting metadata for latest version" << latestSupportedMetadataVersion();
    if (_isRootEncryptedFolder && _folderUsers.isEmpty() && _existingMetadataVersion < Version2_0)
        createNewMetadataKeyForEncryption();
    if (_metadataKeyForEncryption.isEmpty()) {
        qCDebug(lcCseMetadata) << "Encrypting metadata failed! Empty metadata key!";
        return {};
    }
    QJsonObject files;
    QJsonObject folders;
    // 2.0 keeps folders apart, as pairs of names; what isDirectory() calls a folder loses its
    // other fields here.
    for (const EncryptedFile &file : std::as_const(_files)) {
        if (file.isDirectory())
            folders.insert(file.encryptedFilename, file.plainFilename);
        else
            files.insert(file.encryptedFilename, convertFileToJsonObject(file));
    }
    QJsonArray checksums;
    if (_isRootEncryptedFolder) {
        for (const QByteArray &checksum : std::as_const(_keyChecksums))
            checksums.append(QString::fromUtf8(checksum));
    }
    QJsonObject inner { { QStringLiteral("counter"), double(newCounter()) }, { QStringLiteral("files"), files },
        { QStringLiteral("folders"), folders } };
    if (_isRootEncryptedFolder && checksums.isEmpty()) {
        qCDebug(lcCseMetadata) << "Empty keyChecksums while shouldn't be empty!";
        return {};
    }
    if (!checksums.isEmpty())
        inner.insert(QStringLiteral("keyChecksums"), checksums);

    // Made anew for each write, since one key can serve many writes.
    const QByteArray nonce = EncryptionHelper::generateRandom(metadataKeySize);
    QByteArray tag;
    const QByteArray block = EncryptionHelper::gzipThenEncryptData(
        _metadataKeyForEncryption, QJsonDocument(inner).toJson(QJsonDocument::Compact), nonce, tag);
    if (block.isEmpty()) {
        qCDebug(lcCseMetadata) << "Encrypting metadata failed! Could not encrypt the entries.";
        return {};
    }
    // The nonce is stored twice, after the bar and in a field of its own; setupExistingMetadata()
    // cuts the first off and uses the second.
    const QJsonObject encrypted {
        { QStringLiteral("ciphertext"), QString::fromLatin1(block.toBase64() + '|' + nonce.toBase64()) },
        { QStringLiteral("nonce"), QString::fromLatin1(nonce.toBase64()) },
        { QStringLiteral("authenticationTag"), QString::fromLatin1(tag.toBase64()) },
    };
    QJsonObject document { { QStringLiteral("metadata"), encrypted },
        { QStringLiteral("version"), versionText(apiVersion()) } };
    if (_isRootEncryptedFolder) {
        if (_folderUsers.isEmpty()) {
            qCCritical(lcCseMetadata) << "Empty folderUsers while shouldn't be empty!";
            return {};
        }
        QJsonArray users;
        for (const FolderUser &user : std::as_const(_folderUsers)) {
            users.append(QJsonObject { { QStringLiteral("userId"), user.userId },
                { QStringLiteral("certificate"), QString::fromUtf8(user.certificatePem) },
                { QStringLiteral("encryptedMetadataKey"), QString::fromUtf8(user.encryptedMetadataKey) } });
        }
        document.insert(QStringLiteral("users"), users);
    }
    if (!_fileDrop.isEmpty())
        document.insert(QStringLiteral("filedrop"), _fileDrop);

    const QJsonDocument result(document);
    // Signing has to follow the insertion of the users, which the signature covers. The dropped
    // files inserted just above are stripped again for it.
    const QByteArray signature = _account->e2e()->generateSignatureCryptographicMessageSyntax(
        prepareMetadataForSignature(result).toBase64());
    if (signature.isEmpty()) {
        qCDebug(lcCseMetadata) << "Encrypting metadata failed! Could not sign the document.";
        return {};
    }
    // The signature is not part of the document; it is kept here in Base64, the form in which the
    // constructor expects it back. The version is set after the last step that can fail.
    _metadataSignature = signature.toBase64();
    _encryptedMetadataVersion = Version2_0;
    return result.toJson(QJsonDocument::Indented);
}

// Binds the encrypted key to the folder's entries: SHA-256, in hex, over the mnemonic without
// spaces, the sorted encrypted names and the key. With the mnemonic "one two", the names b and a
// and the key K, the input is "onetwoabK".
QByteArray FolderMetadata::computeMetadataKeyChecksum(const QByteArray &encryptedKey) const
{
    QString mnemonic = _account->e2e()->getMnemonic();
    mnemonic.remove(QLatin1Char(' '));
    QStringList names;
    for (const EncryptedFile &file : _files)
        names << file.encryptedFilename;
    // Replacing an entry moves it to the end of _files, so without sorting the same set of names
    // could give another checksum.
    std::sort(names.begin(), names.end());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(mnemonic.toUtf8());
    for (const QString &name : std::as_const(names))
        hash.addData(name.toUtf8());
    hash.addData(encryptedKey);
    return hash.result().toHex();
}

// Reads a 1.x document, in which each file's description is encrypted on its own, unlike the
// single block of 2.0. The keys are set before the entries are read and stay set if a later step
// fails; _isMetadataValid tells whether setup succeeded.
void FolderMetadata::setupExistingMetadataLegacy(const QByteArray &metadata)
{
    const auto fail = [this](const char *message) {
        qCDebug(lcCseMetadata) << message;
        reportE2eeError();
    };
    qCDebug(lcCseMetadata) << "Setting up legacy existing metadata version" << _existingMetadataVersion << metadata;
    const QJsonObject root = documentOf(metadata).object();
    const QJsonObject meta = root.value(QStringLiteral("metadata")).toObject();
    // The document brings its own key, so one handed in must not be taken for it if the decryption
    // below fails.
    _metadataKeyForDecryption.clear();

    ClientSideEncryption *e2e = _account->e2e();
    // Two layers of Base64: one from decryptDataWithPrivateKey(), one because
    // encryptedMetadataLegacy() encrypts the Base64 text of the key and not its bytes.
    const auto decryptKey = [this, e2e](const QString &encryptedKey) {
        const QByteArray decrypted = decryptDataWithPrivateKey(encryptedKey.toLocal8Bit(), e2e->certificateSha256Fingerprint());
        return decrypted.isEmpty() ? QByteArray() : QByteArray::fromBase64(QByteArray::fromBase64(decrypted));
    };
    const QString metadataKey = meta.value(QStringLiteral("metadataKey")).toString();
    if (!metadataKey.isEmpty())
        _metadataKeyForDecryption = decryptKey(metadataKey);
    if (_metadataKeyForDecryption.isEmpty() && _existingMetadataVersion == Version1) {
        qCDebug(lcCseMetadata) << "Migrating from" << _existingMetadataVersion << "to"
                               << latestSupportedMetadataVersion();
        const QJsonObject keys = meta.value(QStringLiteral("metadataKeys")).toObject();
        if (keys.isEmpty())
            return fail("Could not migrate. No metadata keys found!");
        // QJsonObject keeps its members sorted as text, so the last is the newest key.
        _metadataKeyForDecryption = decryptKey(keys.value(keys.keys().last()).toString());
    }
    if (_metadataKeyForDecryption.isEmpty())
        return fail("Could not setup existing metadata with missing metadataKeys!");
    // A key for writing that is already there, such as the top-level folder's, has to win, or the
    // nested document would be written under its old key.
    if (_metadataKeyForEncryption.isEmpty())
        _metadataKeyForEncryption = _metadataKeyForDecryption;

    // Kept as raw JSON and not opened here, so that the write methods can pass it on unchanged.
    _fileDrop = root.value(QStringLiteral("filedrop")).toObject();
    const QJsonObject files = root.value(QStringLiteral("files")).toObject();
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        const QJsonObject entry = it.value().toObject();
        EncryptedFile file;
        file.authenticationTag =
            QByteArray::fromBase64(entry.value(QStringLiteral("authenticationTag")).toString().toLocal8Bit());
        file.initializationVector =
            QByteArray::fromBase64(entry.value(QStringLiteral("initializationVector")).toString().toLocal8Bit());
        file.encryptedFilename = it.key();
        // Name, type and key of a file are inside "encrypted"; tag and vector lie beside it in the
        // clear. If the decryption gives nothing, the object is empty and the entry is skipped for
        // its missing name.
        const QJsonObject inner = QJsonDocument::fromJson(EncryptionHelper::decryptStringSymmetric(
            _metadataKeyForDecryption, entry.value(QStringLiteral("encrypted")).toString().toLocal8Bit())).object();
        file.plainFilename = inner.value(QStringLiteral("filename")).toString();
        if (file.plainFilename.isEmpty()) {
            qCWarning(lcCseMetadata) << "skipping encrypted file" << file.encryptedFilename
                                     << "metadata has an empty file name";
            continue;
        }
        file.encryptionKey = QByteArray::fromBase64(inner.value(QStringLiteral("key")).toString().toLocal8Bit());
        file.mimetype = normalizedMimeType(inner.value(QStringLiteral("mimetype")).toString());
        // The plain name stays out of the log: the encrypted one stands for the entry.
        qCDebug(lcCseMetadata) << "encrypted file" << file.encryptedFilename;
        _files.append(file);
    }
    _encryptedNameIndex.clear();

    // Has to follow the loop, since the checksum covers the encrypted names in _files. The key
    // goes in as the text stored in the document, not decrypted.
    const QByteArray checksum = computeMetadataKeyChecksum(metadataKey.toUtf8());
    const QByteArray stored = meta.value(QStringLiteral("checksum")).toString().toUtf8();
    if (checksum != stored && _existingMetadataVersion != Version1) {
        qCInfo(lcCseMetadata) << "checksum comparison failed" << "server value" << stored << "client value" << checksum;
        return fail("Failed to validate checksum for legacy metadata!");
    }
    _isMetadataValid = true;
}

QByteArray FolderMetadata::encryptedMetadataLegacy()
{
    qCDebug(lcCseMetadata) << "Generating metadata";
    if (_metadataKeyForEncryption.isEmpty()) {
        qCDebug(lcCseMetadata) << "Metadata generation failed! Empty metadata key!";
        reportE2eeError();
        return {};
    }
    ClientSideEncryption *e2e = _account->e2e();
    // Encrypted as Base64 text, the form that decryptKey in setupExistingMetadataLegacy() undoes.
    // A failure has been reported by the call itself.
    const QByteArray encryptedKey =
        encryptDataWithPublicKey(_metadataKeyForEncryption.toBase64(), e2e->getCertificateInformation());
    if (encryptedKey.isEmpty())
        return {};
    // The version is written as a number, where 2.0 has text; setupVersionFromExistingMetadata()
    // accepts both. The checksum takes the same key text that is stored beside it, or the
    // comparison on reading would fail.
    const QJsonObject meta { { QStringLiteral("version"), apiVersion() },
        { QStringLiteral("metadataKey"), QString::fromLatin1(encryptedKey) },
        { QStringLiteral("checksum"), QString::fromLatin1(computeMetadataKeyChecksum(encryptedKey)) } };
    QJsonObject files;
    // Folders are written among the files, as this layout has no list of their own for them; the
    // type inside tells them apart.
    for (const EncryptedFile &file : std::as_const(_files)) {
        const QJsonObject inner { { QStringLiteral("key"), QString::fromLatin1(file.encryptionKey.toBase64()) },
            { QStringLiteral("filename"), file.plainFilename },
            { QStringLiteral("mimetype"), QString::fromUtf8(file.mimetype) } };
        const QByteArray encrypted = EncryptionHelper::encryptStringSymmetric(
            _metadataKeyForEncryption, QJsonDocument(inner).toJson(QJsonDocument::Compact));
        if (encrypted.isEmpty()) {
            qCDebug(lcCseMetadata) << "Metadata generation failed!";
            reportE2eeError();
        }
        files.insert(file.encryptedFilename,
            QJsonObject { { QStringLiteral("encrypted"), QString::fromLatin1(encrypted) },
                { QStringLiteral("initializationVector"), QString::fromLatin1(file.initializationVector.toBase64()) },
                { QStringLiteral("authenticationTag"), QString::fromLatin1(file.authenticationTag.toBase64()) } });
    }
    QJsonObject document { { QStringLiteral("metadata"), meta } };
    // An empty part is left out; the reader takes a missing one for an empty object.
    if (!files.isEmpty())
        document.insert(QStringLiteral("files"), files);
    if (!_fileDrop.isEmpty())
        document.insert(QStringLiteral("filedrop"), _fileDrop);
    _encryptedMetadataVersion = latestSupportedMetadataVersion();
    return QJsonDocument(document).toJson(QJsonDocument::Indented);
}

} // namespace TLN
