// Processes that hold files open, for the opened-file search's benchmark: PROCS children, each
// holding FILES regular files of its own (created under DIR) open until this program ends.
//
//   opened_file_holders PROCS FILES DIR READY_FILE
//
// READY_FILE is written once every child holds its files. The children leave when this program
// does, however it ends: each one waits for the end of a pipe whose writing end only this program
// holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: opened_file_holders PROCS FILES DIR READY_FILE\n");
        return 64;
    }
    const int procs = std::atoi(argv[1]);
    const int files = std::atoi(argv[2]);
    const std::string dir = argv[3];
    int control[2];
    int ready[2];
    if (procs <= 0 || files <= 0 || pipe(control) != 0 || pipe(ready) != 0) return 64;
    for (int p = 0; p < procs; ++p) {
        const pid_t child = fork();
        if (child < 0) return 1;
        if (child > 0) continue;
        close(control[1]);
        close(ready[0]);
        for (int f = 0; f < files; ++f) {
            const std::string path = dir + "/held-" + std::to_string(p) + "-" + std::to_string(f);
            if (open(path.c_str(), O_RDWR | O_CREAT, 0644) < 0) _exit(1);
        }
        const char byte = 1;
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        close(ready[1]);
        char sink;
        while (read(control[0], &sink, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(control[0]);
    close(ready[1]);
    int count = 0;
    char byte;
    while (count < procs) {
        const ssize_t n = read(ready[0], &byte, 1);
        if (n == 1) {
            ++count;
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    if (count != procs) return 1;
    FILE* marker = std::fopen(argv[4], "w");
    if (marker == nullptr) return 1;
    std::fprintf(marker, "%d\n", static_cast<int>(getpid()));
    std::fclose(marker);
    // Until killed; the children then read the end of the control pipe and leave.
    for (;;) pause();
}
