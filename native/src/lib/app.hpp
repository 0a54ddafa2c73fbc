#pragma once
// The program's life: start-up, second starts, deep links, the end.

namespace velmar {

// The process entry; answers the exit code.
int app_main(int argc, char** argv);

}  // namespace velmar
