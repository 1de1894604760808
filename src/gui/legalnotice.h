#pragma once

#include <QDialog>

class QLabel;

namespace TLN {

/// The legal notice: copyright and licence lines of the branding and the build details.
class LegalNotice : public QDialog
{
    Q_OBJECT
public:
    explicit LegalNotice(QWidget *parent = nullptr);

protected:
    void changeEvent(QEvent *event) override;

private:
    void customizeStyle();
    QLabel *_notice = nullptr;
};

} // namespace TLN
