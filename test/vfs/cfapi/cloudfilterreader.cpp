// Another program reading a file: it takes SIGINT with a handler of its own (as an editor or a
// shell does), opens the file given and reads it whole. It prints "read <bytes> <sum>" or
// "error: <the errno's text>" and, after a signal, "interrupted".
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t interrupted = 0;

void onSignal(int)
{
    interrupted = 1;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2)
        return 2;
    struct sigaction action
    {
    };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::printf("error: %s\n%s", std::strerror(errno), interrupted ? "interrupted\n" : "");
        return 3;
    }
    unsigned long long total = 0, sum = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0) {
            std::printf("error: %s\n", std::strerror(errno));
            return 4;
        }
        if (n == 0)
            break;
        for (ssize_t i = 0; i < n; ++i)
            sum = sum * 31 + static_cast<unsigned char>(buffer[i]);
        total += static_cast<unsigned long long>(n);
    }
    ::close(fd);
    std::printf("read %llu %llu\n", total, sum);
    return 0;
}
