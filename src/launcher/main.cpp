/*
 * Process entry point: the result of run_launcher becomes the exit status.
 */
#include "launcher/launcher_run.h"

int main() {
  return qz::run_launcher();
}
