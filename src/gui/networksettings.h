/*
 * Declares the settings page that serves both the global settings and a single account. The
 * account passed to the constructor fixes which of the two it edits for its whole life. The save
 * and check slots take no arguments and read the widgets, so signals with different parameters can
 * all be connected to them.
 */
#pragma once

#include "accountfwd.h"

#include <QWidget>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QSpinBox;

namespace TLN {

/// Proxy and bandwidth limits, either the global ones of the settings file or, with an account,
/// that account's own with the extra choice "Use global settings". Every change is written at once.
class NetworkSettings : public QWidget
{
    Q_OBJECT
public:
    explicit NetworkSettings(const AccountPtr &account = {}, QWidget *parent = nullptr);

    QSize sizeHint() const override;

public Q_SLOTS:
    void saveProxySettings();
    void saveBWLimitSettings();
    void checkEmptyProxyHost();
    void checkAccountLocalhost();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void buildForm();
    void readProxySettings();
    void readBandwidthSettings();

    // Null on the page for the global settings; each read and save branches on it.
    AccountPtr _account;

    // The widgets are created in buildForm and owned by their Qt parents, so the pointers are
    // never deleted here.
    QGroupBox *_proxyGroupBox = nullptr;
    QButtonGroup *_proxyButtonGroup = nullptr;
    QRadioButton *_globalProxy = nullptr;
    QRadioButton *_noProxy = nullptr;
    QRadioButton *_systemProxy = nullptr;
    QRadioButton *_manualProxy = nullptr;
    QWidget *_manualSettings = nullptr;
    QComboBox *_typeComboBox = nullptr;
    QLineEdit *_hostLineEdit = nullptr;
    QSpinBox *_portSpinBox = nullptr;
    QCheckBox *_authRequired = nullptr;
    QWidget *_authWidgets = nullptr;
    QLineEdit *_userLineEdit = nullptr;
    QLineEdit *_passwordLineEdit = nullptr;
    QLabel *_labelLocalhost = nullptr;

    // Widgets of one transfer direction, so that download and upload share the same code. Copies
    // refer to the same widgets.
    struct LimitGroup
    {
        QGroupBox *box = nullptr;
        QRadioButton *global = nullptr;
        QRadioButton *none = nullptr;
        QRadioButton *automatic = nullptr;
        QRadioButton *manual = nullptr;
        QSpinBox *spinBox = nullptr;
        QLabel *unitLabel = nullptr;
    };
    LimitGroup _download;
    LimitGroup _upload;
    LimitGroup buildLimitGroup(const QString &kind, const QString &title, int minimum, int value);
    int limitSettingOf(const LimitGroup &group) const;
    void showLimitSetting(const LimitGroup &group, bool useGlobal, int setting, int limit);
};

} // namespace TLN
