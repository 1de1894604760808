#pragma once

// Answers a message box the code under test shows modally; for widget tests (offscreen).

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <functional>
#include <memory>

namespace TLN::Test {

/// Runs `check` on the message box named `name` as soon as it shows, then presses `button`.
inline void answerBox(const QString &name, const QString &button, std::function<void(QMessageBox *)> check = {})
{
    auto attempt = std::make_shared<std::function<void()>>();
    *attempt = [=] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto box = qobject_cast<QMessageBox *>(widget);
            if (box && box->objectName() == name && box->isVisible()) {
                if (check)
                    check(box);
                for (QAbstractButton *candidate : box->buttons()) {
                    if (candidate->text().remove(QLatin1Char('&')) == button) {
                        candidate->click();
                        return;
                    }
                }
                box->reject();
                return;
            }
        }
        QTimer::singleShot(10, *attempt);
    };
    QTimer::singleShot(0, *attempt);
}

} // namespace TLN::Test
