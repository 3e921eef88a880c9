/* Runs a command as its own child and writes the child's exit status and peak resident memory
 * (KiB) to the file named first: "STATUS PEAK_KIB". A process spawned straight from a large one
 * is charged that one's memory at its exec; spawned from this small one, only its own counts. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    pid_t pid = fork();
    if (pid < 0) return 2;
    if (pid == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) return 2;
    FILE *report = fopen(argv[1], "w");
    if (report == NULL) return 2;
    fprintf(report, "%d %ld\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss);
    return fclose(report) == 0 ? 0 : 2;
}
