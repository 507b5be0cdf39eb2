/* The physical floor of a poll: the same listing the program runs while no unit is
 * connected ("<tool> -d 0483 -l"), started with posix_spawn from a process that
 * does nothing else, its output read through a pipe, then a 500 ms pause; for ever.
 *   bench_poll_floor <tool> [pause ms] */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: bench_poll_floor <tool> [pause ms]\n");
        return 2;
    }
    const long pauseMs = argc > 2 ? atol(argv[2]) : 500;
    const struct timespec pause = { pauseMs / 1000, (pauseMs % 1000) * 1000000L };
    char *toolArgv[] = { argv[1], "-d", "0483", "-l", NULL };
    for (;;) {
        int ends[2];
        if (pipe(ends) != 0)
            return 1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
        posix_spawn_file_actions_addclose(&actions, ends[0]);
        posix_spawn_file_actions_addclose(&actions, ends[1]);
        pid_t child = 0;
        const int spawned = posix_spawn(&child, argv[1], &actions, NULL, toolArgv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(ends[1]);
        char buffer[4096];
        while (read(ends[0], buffer, sizeof buffer) > 0) { }
        close(ends[0]);
        if (spawned == 0)
            waitpid(child, NULL, 0);
        nanosleep(&pause, NULL);
    }
}
