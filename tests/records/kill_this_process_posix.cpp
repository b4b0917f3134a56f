#include <signal.h>

#include <cstdlib>

#include "records_support.h"

namespace recordstest {

void KillThisProcess() {
    raise(SIGKILL);
    std::abort();  // not reached: SIGKILL cannot be caught
}

}  // namespace recordstest
