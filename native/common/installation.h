// The fixed names of an installation, shared by the setup and the
// uninstaller: what the launcher is called in the install directory, what
// the setup puts beside it, and where the registration lives.
#pragma once

// The launcher's executable, and the name older releases gave it.
constexpr wchar_t launcherFileName[] = L"Tarnwick Launcher.exe";
constexpr wchar_t oldLauncherFileName[] = L"TarnwickLauncher.exe";

constexpr wchar_t setupFileName[] = L"TarnwickSetup.exe";
constexpr wchar_t uninstallerFileName[] = L"Uninstall.exe";

// Under HKEY_CURRENT_USER: the per-user uninstall entry, whose
// "InstallLocation" also tells a later setup where the launcher lives, and
// the "tarnwick" URL protocol.
constexpr wchar_t uninstallKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TarnwickLauncher";
constexpr wchar_t protocolKey[] = L"Software\\Classes\\tarnwick";

// The setup's generation: what "version" prints and the registration keeps
// as "SetupVersion".
constexpr char setupGeneration[] = "3";

// The desktop shortcut, and the Start-menu folder that holds the other one
// under the same name.
constexpr wchar_t shortcutFileName[] = L"Tarnwick Launcher.lnk";
constexpr wchar_t menuFolderName[] = L"Tarnwick Launcher";
