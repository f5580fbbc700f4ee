// Removes a Tarnwick Launcher installation.
#include <windows.h>

int wmain() { return 1; }
