#pragma once

#include <QLineEdit>

namespace TLN {

/// The server address field: paints a fixed postfix (a branded domain, say) after what the user
/// types. The postfix is never part of the visible text; fullText() adds it.
class PostfixLineEdit : public QLineEdit
{
    Q_OBJECT
public:
    explicit PostfixLineEdit(QWidget *parent = nullptr);

    /// Stores the postfix and widens the right margin so that typing never runs under it.
    void setPostfix(const QString &postfix);
    QString postfix() const { return _postfix; }
    /// The visible text followed by the postfix.
    QString fullText() const;
    /// Shows `text` less a trailing postfix (only when it ends with exactly that).
    void setFullText(const QString &text);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _postfix;
};

} // namespace TLN
