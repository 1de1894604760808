#include "consolepassword.h"

#include <QByteArray>

#include <cstdio>
#include <iostream>
#include <string>

#include <termios.h>
#include <unistd.h>

namespace TLN {

namespace {

/// Switches the terminal's echo off for its lifetime and puts back the mode it found.
class EchoOffGuard
{
public:
    EchoOffGuard()
    {
        if (::tcgetattr(STDIN_FILENO, &_saved) != 0)
            return; // no terminal: nothing to switch
        termios noEcho = _saved;
        noEcho.c_lflag &= ~tcflag_t(ECHO);
        _active = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &noEcho) == 0;
    }
    ~EchoOffGuard()
    {
        if (_active)
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &_saved);
    }
    EchoOffGuard(const EchoOffGuard &) = delete;
    EchoOffGuard &operator=(const EchoOffGuard &) = delete;

private:
    termios _saved {};
    bool _active = false;
};

QString readLine()
{
    std::string line;
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return QString::fromUtf8(line.data(), qsizetype(line.size()));
}

void writeOut(const QByteArray &text)
{
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fflush(stdout);
}

} // namespace

QString promptLine(const QString &text)
{
    writeOut(text.toLocal8Bit());
    return readLine();
}

QString promptPassword(const QString &user)
{
    EchoOffGuard guard;
    writeOut(QByteArrayLiteral("Password for account with username ") + user.toLocal8Bit() + QByteArrayLiteral(": "));
    return readLine();
}

} // namespace TLN
