/* Stands in, under Wine, for what setup and uninstall must tell apart from the
 * program they close:
 *
 *   standin_running hold STOP     holds the program's running mutex and never
 *                                 answers its close event: a copy that does not end;
 *   standin_running window STOP   shows a top-level window titled like the program's
 *                                 main window, of Explorer's window class: an
 *                                 Explorer window on a folder of that name.
 *
 * Each ends when the file STOP exists, or (the window) when its window is closed;
 * the exit code then says how: 0 for STOP, 3 for a closed window.
 */
#include <stdio.h>
#include <windows.h>

static const wchar_t title[] = L"Vantora Firmware Upgrade Tool";

static int stopAsked(const char *stop)
{
    return GetFileAttributesA(stop) != INVALID_FILE_ATTRIBUTES;
}

static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_DESTROY) {
        PostQuitMessage(3);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

static int showWindow(const char *stop)
{
    WNDCLASSW windowClass = { 0 };
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = GetModuleHandleW(NULL);
    windowClass.lpszClassName = L"CabinetWClass";
    windowClass.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    if (!RegisterClassW(&windowClass))
        return 5;
    HWND window = CreateWindowW(L"CabinetWClass", title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50, 400, 300,
                                NULL, NULL, windowClass.hInstance, NULL);
    if (!window)
        return 5;
    printf("window shown\n");
    fflush(stdout);
    SetTimer(window, 1, 100, NULL);
    MSG message;
    while (GetMessageW(&message, NULL, 0, 0) > 0) {
        if (message.message == WM_TIMER && stopAsked(stop))
            return 0;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return (int)message.wParam;
}

static int holdMutex(const char *stop)
{
    HANDLE mutex = CreateMutexW(NULL, TRUE, L"Local\\VantoraFirmwareUpgradeTool.Running");
    if (!mutex || GetLastError() == ERROR_ALREADY_EXISTS)
        return 5;
    printf("holding\n");
    fflush(stdout);
    while (!stopAsked(stop))
        Sleep(100);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "hold") == 0)
        return holdMutex(argv[2]);
    if (argc == 3 && strcmp(argv[1], "window") == 0)
        return showWindow(argv[2]);
    fprintf(stderr, "usage: standin_running hold|window STOP\n");
    return 2;
}
