#include <windows.h>

#include <cstdlib>

#include "records_support.h"

namespace recordstest {

void KillThisProcess() {
    TerminateProcess(GetCurrentProcess(), 9);
    std::abort();  // not reached: the process ends inside the call
}

}  // namespace recordstest
