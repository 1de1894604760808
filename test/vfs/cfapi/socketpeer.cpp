// Another program of the same user on a local socket: connects to the path given, sends
// "cancelled", reads whatever comes until the other side closes, and prints the byte count.
#include <QCoreApplication>
#include <QLocalSocket>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    QLocalSocket socket;
    socket.connectToServer(QString::fromLocal8Bit(argv[1]));
    if (!socket.waitForConnected(10000))
        return 1;
    socket.write("cancelled");
    socket.waitForBytesWritten(10000);
    qint64 received = 0;
    while (socket.state() == QLocalSocket::ConnectedState && socket.waitForReadyRead(10000))
        received += socket.readAll().size();
    received += socket.readAll().size();
    std::printf("%lld\n", static_cast<long long>(received));
    return 0;
}
