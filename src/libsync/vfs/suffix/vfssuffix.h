#pragma once

#include "vfs.h"

namespace TLN {

/// Virtual files without any help from the operating system: a file that is only on the server
/// is a one-byte placeholder named after it with the suffix ".tolvane", carrying the server's
/// modification time. Pin states and availability live in the folder's journal.
///
/// The object keeps no state between calls: everything is on disk or in the journal.
class VfsSuffix : public Vfs
{
    Q_OBJECT

public:
    explicit VfsSuffix(QObject *parent = nullptr);
    ~VfsSuffix() override;

    /// The suffix of every placeholder name.
    static QString suffix();

    Mode mode() const override;
    QString fileSuffix() const override;
    void stop() override;
    void unregisterFolder() override;
    bool socketApiPinStateActionsShown() const override { return true; }
    bool isHydrating() const override;

    Result<void, QString> updateMetadata(
        const QString &filePath, qint64 modtime, qint64 size, const QByteArray &fileId) override;
    Result<ConvertToPlaceholderResult, QString> updatePlaceholderMarkInSync(
        const QString &filePath, const QByteArray &fileId) override;
    bool isPlaceHolderInSync(const QString &filePath) const override;
    Result<void, QString> createPlaceholder(const SyncFileItem &item) override;
    Result<void, QString> dehydratePlaceholder(const SyncFileItem &item) override;
    bool needsMetadataUpdate(const SyncFileItem &item) override;
    Result<ConvertToPlaceholderResult, QString> convertToPlaceholder(const QString &filename, const SyncFileItem &item,
        const QString &replacesFile, UpdateMetadataTypes updateType) override;
    bool isDehydratedPlaceholder(const QString &filePath) override;
    bool statTypeVirtualFile(lowsync_file_stat_s *stat, void *statData) override;

    bool setPinState(const QString &folderPath, PinState state) override;
    Optional<PinState> pinState(const QString &folderPath) override;
    Result<VfsItemAvailability, AvailabilityError> availability(
        const QString &folderPath, AvailabilityRecursivity recursivity) override;

public Q_SLOTS:
    void fileStatusChanged(const QString &systemFileName, TLN::SyncFileStatus fileStatus) override;

protected:
    void startImpl(const VfsSetupParams &params) override;

private:
    /// Sets the modification time of a placeholder; an error text when that fails.
    Result<void, QString> setPlaceholderModTime(const QString &filePath, qint64 modtime);
};

} // namespace TLN
