// A small client of the program's local sockets, standing in for the file manager's extensions
// in tests, scripts and benchmarks.
//
//   tln-socketcli [--server PATH] [--lines N] [--until PREFIX] [--idle MS] LINE...
//       sends each LINE (a line feed is added) and prints every line that comes back; stops
//       after N lines, after a line that starts with PREFIX, after MS milliseconds without data
//       (default 3000), or when the program closes the connection.
//   tln-socketcli --server PATH --json MESSAGE
//       sends one JSON message as it stands and prints the single reply.

#include "platform/localsocket.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QTextStream>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption serverOption(QStringLiteral("server"), QStringLiteral("Socket path."), QStringLiteral("path"));
    const QCommandLineOption linesOption(QStringLiteral("lines"), QStringLiteral("Stop after N lines."), QStringLiteral("n"));
    const QCommandLineOption untilOption(QStringLiteral("until"), QStringLiteral("Stop after a line with this prefix."), QStringLiteral("prefix"));
    const QCommandLineOption idleOption(QStringLiteral("idle"), QStringLiteral("Stop after this many ms without data."), QStringLiteral("ms"), QStringLiteral("3000"));
    const QCommandLineOption jsonOption(QStringLiteral("json"), QStringLiteral("Send one JSON message."), QStringLiteral("message"));
    parser.addOptions({ serverOption, linesOption, untilOption, idleOption, jsonOption });
    parser.addPositionalArgument(QStringLiteral("line"), QStringLiteral("Lines to send."), QStringLiteral("[line...]"));
    parser.process(app);

    const QString server = parser.isSet(serverOption) ? parser.value(serverOption)
                                                      : TLN::Platform::localSocketPath(QStringLiteral("tolvane-")
                                                          + qEnvironmentVariable(qEnvironmentVariableIsSet("USERNAME") ? "USERNAME" : "USER"));
    QLocalSocket socket;
    socket.connectToServer(server);
    if (!socket.waitForConnected(5000)) {
        QTextStream(stderr) << "cannot connect to " << server << ": " << socket.errorString() << '\n';
        return 2;
    }
    QTextStream out(stdout);
    const int idle = parser.value(idleOption).toInt();

    if (parser.isSet(jsonOption)) {
        socket.write(parser.value(jsonOption).toUtf8());
        socket.flush();
        QByteArray reply;
        while (socket.state() == QLocalSocket::ConnectedState && socket.waitForReadyRead(idle))
            reply += socket.readAll();
        reply += socket.readAll();
        out << QString::fromUtf8(reply) << '\n';
        return 0;
    }

    for (const QString &line : parser.positionalArguments())
        socket.write(line.toUtf8() + '\n');
    socket.flush();

    const int maxLines = parser.isSet(linesOption) ? parser.value(linesOption).toInt() : -1;
    const QString until = parser.value(untilOption);
    int count = 0;
    while (true) {
        while (socket.canReadLine()) {
            const QString line = QString::fromUtf8(socket.readLine()).chopped(1);
            out << line << '\n';
            out.flush();
            ++count;
            if ((maxLines >= 0 && count >= maxLines) || (!until.isEmpty() && line.startsWith(until)))
                return 0;
        }
        if (socket.state() != QLocalSocket::ConnectedState || !socket.waitForReadyRead(idle))
            break;
    }
    const QByteArray rest = socket.readAll();
    if (!rest.isEmpty())
        out << QString::fromUtf8(rest) << '\n';
    return 0;
}
