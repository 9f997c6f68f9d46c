#include "passwordprompt.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

QByteArray readPasswordFromTerminal(const QString &prompt)
{
    // The terminal itself, not standard input: the password never comes from a pipe by
    // accident, and a run without a terminal fails instead of waiting.
    const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0)
        return {};
    const QByteArray promptBytes = prompt.toLocal8Bit();
    if (::write(terminal, promptBytes.constData(), size_t(promptBytes.size())) < 0) {
        ::close(terminal);
        return {};
    }
    termios saved{};
    const bool haveModes = ::tcgetattr(terminal, &saved) == 0;
    if (haveModes) {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(terminal, TCSAFLUSH, &quiet);
    }
    QByteArray password;
    password.reserve(1024); // no reallocation leaves a stray copy behind
    char c = 0;
    while (password.size() < 1024 && ::read(terminal, &c, 1) == 1 && c != '\n')
        password.append(c);
    c = 0;
    if (haveModes)
        ::tcsetattr(terminal, TCSAFLUSH, &saved);
    ::close(terminal);
    if (password.endsWith('\r'))
        password.chop(1);
    return password;
}
