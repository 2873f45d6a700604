// The plain loop an operator would write instead of the opened-file search, as the benchmark's
// floor: every /proc/<pid>/fd/<n> read with readlink and its target stat'ed, nothing else (no
// matching, no report, no exe path).
//
//   opened_file_loop [PROC_ROOT]
//
// Prints the number of descriptors that name an absolute path and the wall and CPU time taken.
#include <dirent.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace {

double Seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string root = argc > 1 ? argv[1] : "/proc";
    const double wall0 = Seconds(CLOCK_MONOTONIC);
    const double cpu0 = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    long paths = 0;
    long regular = 0;
    DIR* proc = opendir(root.c_str());
    if (proc == nullptr) return 1;
    while (const dirent* entry = readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        const std::string fdDir = root + "/" + entry->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (fds == nullptr) continue;
        while (const dirent* fd = readdir(fds)) {
            if (fd->d_name[0] == '.') continue;
            char target[PATH_MAX + 1];
            const ssize_t n = readlinkat(dirfd(fds), fd->d_name, target, PATH_MAX);
            if (n <= 0 || target[0] != '/') continue;
            target[n] = '\0';
            ++paths;
            struct stat st {};
            if (stat(target, &st) == 0 && S_ISREG(st.st_mode)) ++regular;
        }
        closedir(fds);
    }
    closedir(proc);
    std::printf("loop wall %.3f s, cpu %.3f s, paths %ld, regular %ld\n", Seconds(CLOCK_MONOTONIC) - wall0,
                Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0, paths, regular);
    return 0;
}
