// launcher-fileholder [FILE]: stays running until its standard input ends, holding FILE open
// meanwhile as another program would: on Windows without delete or write sharing, so the
// file can be neither replaced nor moved. Prints "ready" once it holds it. Tests copy this
// program into a game folder to stand for a running program there, or point it at a file.

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

int main(int argc, char *argv[])
{
#ifdef _WIN32
    HANDLE held = INVALID_HANDLE_VALUE;
    if (argc > 1) {
        const int size = MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, nullptr, 0);
        wchar_t *path = new wchar_t[size_t(size)];
        MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, path, size);
        held = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        delete[] path;
        if (held == INVALID_HANDLE_VALUE) {
            std::fprintf(stderr, "cannot open %s (%lu)\n", argv[1], GetLastError());
            return 1;
        }
    }
#else
    int held = -1;
    if (argc > 1 && (held = open(argv[1], O_RDONLY)) < 0) {
        std::perror(argv[1]);
        return 1;
    }
#endif
    std::puts("ready");
    std::fflush(stdout);
    while (std::getchar() != EOF) { }
#ifdef _WIN32
    if (held != INVALID_HANDLE_VALUE)
        CloseHandle(held);
#else
    if (held >= 0)
        close(held);
#endif
    return 0;
}
