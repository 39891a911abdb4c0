/*
 * Prints a notice to stderr and returns 1 at once.
 */
#include "app/pending.h"

#include <fmt/format.h>

namespace sw::app {

int runUI() {
    fmt::print(stderr, "Окно программы в этой сборке ещё не готово.\n");
    return 1;
}

}  // namespace sw::app
