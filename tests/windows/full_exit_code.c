/* Runs the program given with its arguments, waits for it, and prints its exit code
 * whole ("exit code N"): a Linux shell that runs a Windows program through wine
 * sees only its low 8 bits (3010 arrives as 194). Ends with 0 once it has printed,
 * 1 when the program could not be started.
 *
 *   full_exit_code PROGRAM [ARGUMENT...]
 */
#include <stdio.h>
#include <string.h>
#include <windows.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: full_exit_code PROGRAM [ARGUMENT...]\n");
        return 1;
    }
    char line[32768] = "";
    size_t used = 0;
    for (int i = 1; i < argc; i++) {
        /* Quoted where a blank would split it; nothing here holds a quote. */
        const int quote = strchr(argv[i], ' ') != NULL || argv[i][0] == '\0';
        const int written = snprintf(line + used, sizeof line - used, "%s%s%s%s", i > 1 ? " " : "",
                                     quote ? "\"" : "", argv[i], quote ? "\"" : "");
        if (written < 0 || (size_t)written >= sizeof line - used) {
            fprintf(stderr, "full_exit_code: command line too long\n");
            return 1;
        }
        used += (size_t)written;
    }
    STARTUPINFOA startup = { sizeof startup };
    PROCESS_INFORMATION process;
    if (!CreateProcessA(NULL, line, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
        fprintf(stderr, "full_exit_code: cannot start %s (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    printf("exit code %lu\n", code);
    return 0;
}
