// Prints the text on the desktop's clipboard, for checks of what the program put there from
// another process (on a real display; offscreen every program has a clipboard of its own).
//
//   tln-clipboard

#include <QClipboard>
#include <QGuiApplication>
#include <QTextStream>

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QTextStream(stdout) << QGuiApplication::clipboard()->text();
    return 0;
}
