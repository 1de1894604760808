#pragma once

#include "checkserverjob.h"

#include <QWizardPage>

class QComboBox;
class QLabel;
class QProgressIndicator;
class QLineEdit;

class QHBoxLayout;

namespace TLN {

class PostfixLineEdit;

class AddCertificateDialog;
class PellionWizard;


/// The page where the user types the server address; the controller checks it.
class PellionSetupPage : public QWizardPage
{
    Q_OBJECT
public:
    explicit PellionSetupPage(PellionWizard *wizard);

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

    PellionWizard *_wizard;
    QLabel *_topLabel = nullptr;
    QLabel *_logoLabel = nullptr;
    QLabel *_hintLabel = nullptr;
    QLabel *_bottomLabel = nullptr;
    QHBoxLayout *_progressLayout = nullptr;
    bool _forceLoginFlow = false;
    PostfixLineEdit *_leUrl;
    QComboBox *_comboBox;
    QLabel *_errorLabel;
    QProgressIndicator *_progressIndicator;
    AddCertificateDialog *_addCertDial;
    bool _authTypeKnown = false;
    bool _checking = false;
    DetermineAuthTypeJob::AuthType _authType = DetermineAuthTypeJob::Basic;
};

} // namespace TLN
