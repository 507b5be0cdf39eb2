/* A stand-in for Windows' pnputil.exe, for testing setup under Wine (which cannot
 * install drivers). Each call appends its arguments, one line, to
 * pnputil-calls.txt beside this program. "/add-driver INF ..." publishes the INF
 * as Windows does, as the first free %WINDIR%\INF\oemN.inf (or the one already
 * holding the same text), and prints its published name; "/delete-driver oemN.inf
 * ..." removes it again. STANDIN_PNPUTIL_EXIT, when set and not 0, makes
 * "/add-driver" end with that exit code, publishing nothing, except for 259 and
 * 3010 (added, no device to bind; installed, restart wanted), which publish the
 * package as 0 does.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static long fileText(const char *path, char **text)
{
    FILE *file = fopen(path, "rb");
    if (!file)
        return -1;
    fseek(file, 0, SEEK_END);
    long size = ftell(file);
    fseek(file, 0, SEEK_SET);
    *text = malloc(size + 1);
    if (fread(*text, 1, size, file) != (size_t)size)
        size = -1;
    fclose(file);
    return size;
}

static int addDriver(const char *inf)
{
    const char *code = getenv("STANDIN_PNPUTIL_EXIT");
    const int exitCode = code ? atoi(code) : 0;
    if (exitCode != 0 && exitCode != 259 && exitCode != 3010) {
        printf("Adding driver package:  %s\nFailed to add driver package.\n", inf);
        return atoi(code);
    }
    char *text = NULL;
    long size = fileText(inf, &text);
    if (size < 0) {
        printf("Failed to add driver package: The system cannot find the file specified.\n");
        return 2;
    }
    char windows[MAX_PATH];
    GetWindowsDirectoryA(windows, sizeof windows);
    char published[MAX_PATH + 32];
    for (int n = 0;; n++) {
        snprintf(published, sizeof published, "%s\\INF\\oem%d.inf", windows, n);
        char *existing = NULL;
        long existingSize = fileText(published, &existing);
        if (existingSize < 0)
            break;
        int same = existingSize == size && memcmp(existing, text, size) == 0;
        free(existing);
        if (same)
            break;
    }
    FILE *out = fopen(published, "wb");
    if (!out || fwrite(text, 1, size, out) != (size_t)size)
        return 5;
    fclose(out);
    printf("Adding driver package:  %s\nDriver package added successfully.\nPublished Name:         %s\n",
           inf, strrchr(published, '\\') + 1);
    if (exitCode == 3010)
        printf("System reboot is needed to complete install operations!\n");
    return exitCode;
}

static int deleteDriver(const char *name)
{
    char windows[MAX_PATH];
    GetWindowsDirectoryA(windows, sizeof windows);
    char published[MAX_PATH + 32];
    snprintf(published, sizeof published, "%s\\INF\\%s", windows, name);
    if (!DeleteFileA(published)) {
        printf("Failed to delete driver package: The system cannot find the file specified.\n");
        return 2;
    }
    printf("Driver package deleted successfully.\n");
    return 0;
}

int main(int argc, char **argv)
{
    char log[MAX_PATH + 32];
    DWORD length = GetModuleFileNameA(NULL, log, MAX_PATH);
    while (length > 0 && log[length - 1] != '\\')
        length--;
    strcpy(log + length, "pnputil-calls.txt");
    FILE *calls = fopen(log, "a");
    if (calls) {
        for (int i = 1; i < argc; i++)
            fprintf(calls, "%s%s", i > 1 ? " " : "", argv[i]);
        fprintf(calls, "\n");
        fclose(calls);
    }
    if (argc >= 3 && strcmp(argv[1], "/add-driver") == 0)
        return addDriver(argv[2]);
    if (argc >= 3 && strcmp(argv[1], "/delete-driver") == 0)
        return deleteDriver(argv[2]);
    printf("Unknown command.\n");
    return 87;
}
