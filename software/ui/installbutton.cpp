/*
 * Sets up an enabled, raised push button at least 30 pixels high.
 */
#include "installbutton.h"

InstallButton::InstallButton(QWidget *parent)
    : QPushButton(parent)
{
    setFlat(false);
    setEnabled(true);
    setMinimumHeight(30);
    setObjectName(QStringLiteral("GUI_8"));
}

InstallButton::~InstallButton() = default;
