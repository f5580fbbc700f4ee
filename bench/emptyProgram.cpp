// The start-up floor: a Windows program of the setup's kind (static, GUI
// subsystem, wide entry point) that does nothing at all.
int wmain() {
    return 0;
}
