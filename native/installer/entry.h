// The entry point of the setup: the two query words, start-up and the run
// modes, and the outermost failure boundary.
#pragma once

#include <functional>
#include <string>

// Evaluates the host-architecture rule for three fixed reference hosts and
// raises Failure 5 naming the first contract that does not hold.
void archContract();

// Whole-process entry logic behind wmain, with the arguments wmain received.
int setupMain(int argc, wchar_t** argv);

// The outermost failure boundary around a run: returns the run's code, or
// the code of what it raised (5 for anything but a Failure). A failure is
// shown with show(text) (the user message of its code, or the generic text)
// unless the run had set silentTakesEffect before it raised.
int failureBoundary(const std::function<int(bool& silentTakesEffect)>& run,
                    const std::function<void(const std::string& text)>& show);
