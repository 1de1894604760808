#include "netrcparser.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QStringList>

namespace TLN {

Q_LOGGING_CATEGORY(lcNetrc, "corvath.cmd.netrc", QtInfoMsg)

namespace {
const QString defaultKeyword = QStringLiteral("default");
const QString machineKeyword = QStringLiteral("machine");
const QString loginKeyword = QStringLiteral("login");
const QString passwordKeyword = QStringLiteral("password");
} // namespace

NetrcParser::NetrcParser(const QString &file)
    : _netrcLocation(file.isEmpty() ? QDir::homePath() + QStringLiteral("/.netrc") : file)
{ }

void NetrcParser::commitEntry(const QString &machine, const LoginPair &pair, bool isDefault)
{
    if (isDefault)
        _default = pair;
    else if (!machine.isEmpty() && !pair.first.isEmpty())
        _entries.insert(machine, pair);
}

bool NetrcParser::parse()
{
    _errorString.clear();
    QFile netrc(_netrcLocation);
    if (!netrc.open(QIODevice::ReadOnly)) {
        _errorString = netrc.errorString();
        qCDebug(lcNetrc) << "Cannot open" << _netrcLocation << _errorString;
        return false;
    }
    const QByteArray bytes = netrc.readAll();
    if (netrc.error() != QFileDevice::NoError) {
        _errorString = netrc.errorString();
        qCDebug(lcNetrc) << "Cannot read" << _netrcLocation << _errorString;
        return false;
    }
    const QString content = QString::fromUtf8(bytes);
    if (content.isEmpty())
        return false;

    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    const QStringList tokens = content.split(whiteSpace, Qt::SkipEmptyParts);

    QString machine;
    LoginPair pair;
    bool isDefault = false;
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        const QString &key = tokens.at(i);
        if (key == defaultKeyword) {
            commitEntry(machine, pair, isDefault);
            machine.clear();
            pair = {};
            isDefault = true;
            continue;
        }
        if (i + 1 >= tokens.size()) {
            qCDebug(lcNetrc) << "error fetching value for" << key;
            break;
        }
        const QString &value = tokens.at(++i);
        if (key == machineKeyword) {
            commitEntry(machine, pair, isDefault);
            pair = {};
            isDefault = false;
            machine = value;
        } else if (key == loginKeyword) {
            pair.first = value;
        } else if (key == passwordKeyword) {
            pair.second = value;
        }
        // Any other keyword ("account", "macdef", ...) only consumes its value.
    }
    commitEntry(machine, pair, isDefault);

    return !_entries.isEmpty() || _default != LoginPair();
}

NetrcParser::LoginPair NetrcParser::loginFor(const QString &host) const
{
    const auto it = _entries.constFind(host);
    return it != _entries.cend() ? *it : _default;
}

} // namespace TLN
