#pragma once

#include <QByteArray>
#include <QStringList>

// The program draws no OpenGL, yet Qt's xcb platform loads its GLX integration,
// and with it the system's whole GL stack (the software rasteriser, LLVM), into
// every widgets program: some 40 MiB of mappings and 11 MiB of memory that every
// child process start has to copy and throw away again. These choose the xcb
// platform's "none" integration instead, unless the user has chosen one.

// Whether the GL integration should be switched off: the platform Qt will pick
// (the -platform argument, else QT_QPA_PLATFORM, else Qt's default, xcb) is xcb
// and the user has not set QT_XCB_GL_INTEGRATION.
bool shouldLeaveOutGlIntegration(const QStringList &arguments, bool glIntegrationSet,
                                 const QByteArray &platformVariable);

// Call before the QApplication is made, with main()'s arguments: sets
// QT_XCB_GL_INTEGRATION=none where shouldLeaveOutGlIntegration() says so, and
// returns whether it did. The setting stays for the life of the process: Qt reads
// it whenever it first wants to know about OpenGL, which may be long after start-up
// (the tools this program starts do not look at it).
bool leaveOutGlIntegration(int argc, char **argv);

// Qt's regular expressions compile to machine code by default: some 200 KiB of the
// compiler paged in, to match a few short tool outputs a second. Call before the
// first expression is used: sets QT_ENABLE_REGEXP_JIT=0 unless the user has set it,
// and returns whether it did.
bool leaveOutRegexJit();
