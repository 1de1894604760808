// tolvane-cloudfilter: holds other programs' opens of placeholders until their content is here.
// The program starts it when it is not running; it then runs on its own until the user's runtime
// folder goes (the session ends) or it gets SIGTERM.

#include "platform/cloudfilterservice.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    TLN::Platform::CloudFilter::Service service;
    QString error;
    if (!service.open(&error)) {
        fprintf(stderr, "tolvane-cloudfilter: %s\n", qPrintable(error));
        return 1;
    }
    return service.run();
}
