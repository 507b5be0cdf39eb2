#pragma once

#include <QPointer>

class MainWindow;
class SM_A;
class SM_B;

// The long-lived objects of the program, created by the start-up sequence on the
// GUI thread. The window is never deleted; the two machines are deleted at shutdown.
extern QPointer<MainWindow> mainWindow;
extern SM_A *sm_A;
extern SM_B *sm_B;
