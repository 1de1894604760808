// A netrc file a user keeps logins in.
#include "fuzzsupport.h"
#include "netrcparser.h"

using namespace TLN;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Fuzz::initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Must stay alive while the parser reads: its path names an open descriptor of this process,
    // which the destructor closes.
    const Fuzz::MemoryFile file(Fuzz::bytes(data, size));
    NetrcParser parser(file.path());
    parser.parse();
    (void)parser.loginFor(QStringLiteral("cloud.example.org"));
    (void)parser.loginFor(QString());
    return 0;
}
