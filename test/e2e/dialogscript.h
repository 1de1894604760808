#pragma once

// Answers the modal input dialogs and message boxes the code under test shows, one after another,
// in the order given (offscreen widget tests).

#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QObject>
#include <QTimer>

#include <optional>

namespace TLN::Test {

class DialogScript : public QObject
{
public:
    /// `answers`: the texts to enter, in order; nullopt cancels. Message boxes are confirmed.
    explicit DialogScript(const QString &dialogName, QList<std::optional<QString>> answers)
        : _dialogName(dialogName)
        , _answers(std::move(answers))
    {
        connect(&_timer, &QTimer::timeout, this, &DialogScript::poll);
        _timer.start(5);
    }

    /// The text each dialog held when it showed, in order.
    QStringList prefilled;
    /// What each dialog said above its field, in order.
    QStringList labels;
    /// The titles and texts of the message boxes confirmed.
    QStringList boxes;
    int shown() const { return int(prefilled.size()); }

private:
    void poll()
    {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (!widget->isVisible())
                continue;
            if (auto box = qobject_cast<QMessageBox *>(widget)) {
                boxes << box->windowTitle() + QLatin1Char('|') + box->text();
                box->accept();
                return;
            }
            auto dialog = qobject_cast<QInputDialog *>(widget);
            if (!dialog || dialog->objectName() != _dialogName)
                continue;
            prefilled << dialog->textValue();
            labels << dialog->labelText();
            const std::optional<QString> answer = _answers.isEmpty() ? std::nullopt : _answers.takeFirst();
            if (!answer) {
                dialog->reject();
                return;
            }
            dialog->setTextValue(*answer);
            dialog->accept();
            return;
        }
    }

    QString _dialogName;
    QList<std::optional<QString>> _answers;
    QTimer _timer;
};

} // namespace TLN::Test
