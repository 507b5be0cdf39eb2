#pragma once

#include <QPushButton>

// The push button that starts the upgrade. Its caption, place and enabled state
// are set by the main window.
class InstallButton : public QPushButton
{
    Q_OBJECT

public:
    explicit InstallButton(QWidget *parent = nullptr);
    ~InstallButton() override;
};
