#pragma once

#include "checkserverjob.h"
#include "ui_pellionsetuppage.h"

#include <QWizardPage>

class QProgressIndicator;

namespace TLN {

class AddCertificateDialog;
class PellionWizard;


/// The page where the user types the server address; the controller checks it.
class PellionSetupPage : public QWizardPage
{
    Q_OBJECT
public:
    explicit PellionSetupPage(QWidget *parent);

    void setAuthType(TLN::DetermineAuthTypeJob::AuthType type);
    void setServerUrl(const QString &url);
    QString url() const;
    /// The text of the address with a trailing "index.php" and the WebDAV path cut off.
    static QString cleanedUrl(const QString &text, const QString &davPath);

    void initializePage() override;
    bool validatePage() override;
    bool isComplete() const override;
    int nextId() const override;

Q_SIGNALS:
    void determineAuthType(const QString &url);

public Q_SLOTS:
    void setErrorString(const QString &err, bool retryHTTPonly);
    void startSpinner();
    void stopSpinner();
    void slotCertificateAccepted();
    void slotStyleChanged();

protected Q_SLOTS:
    void slotUrlChanged(const QString &url);
    void slotUrlEditFinished();
    void setupCustomization();

private:
    void customizeStyle();
    void makeNextTheDefaultButton();

    ::Ui::PellionSetupPage _ui;
    bool _authTypeKnown = false;
    bool _checking = false;
    DetermineAuthTypeJob::AuthType _authType = DetermineAuthTypeJob::Basic;
    QProgressIndicator *_progressIndicator;
    PellionWizard *_wizard;
    AddCertificateDialog *_addCertDial = nullptr;
    bool _forceLoginFlow = false;
};

} // namespace TLN
