// What services ask of the interface, answered by the application: the
// window and tray that give way to an installer, the executable file dialog.
#pragma once

// Sets the services' hooks to the application's window, tray and dialogs.
void wireServicesToInterface();
