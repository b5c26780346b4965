#pragma once

// The whole run: notes the parent, waits out the grace, ends the parent, swaps
// the files and starts the program, as the command line asks.
void RunRelauncher();
