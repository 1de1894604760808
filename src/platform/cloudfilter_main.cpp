// tolvane-cloudfilter: holds other programs' opens of placeholders until their content is here.
// The program starts it when it is not running; it then runs on its own until the user's runtime
// folder goes (the session ends) or it gets SIGTERM.

#include "platform/cloudfilterprotocol.h"
#include "platform/cloudfilterservice.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // A provider that started this filter in place of one that stopped hands over its group.
    int group = -1;
    if (argc == 3 && std::strcmp(argv[1], TLN::Platform::CloudFilter::GroupOption) == 0)
        group = std::atoi(argv[2]);
    TLN::Platform::CloudFilter::Service service;
    QString error;
    if (!service.open(&error, group)) {
        fprintf(stderr, "tolvane-cloudfilter: %s\n", qPrintable(error));
        return 1;
    }
    return service.run();
}
