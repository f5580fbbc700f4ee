// The entry point of the setup: the two query words, start-up and the run
// modes, and the outermost failure boundary.
#pragma once

// Evaluates the host-architecture rule for three fixed reference hosts and
// raises Failure 5 naming the first contract that does not hold.
void archContract();

// Whole-process entry logic behind wmain, with the arguments wmain received.
int setupMain(int argc, wchar_t** argv);
