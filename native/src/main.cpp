/*
 * Process entry point: hands argc and argv to velmar::app_main and returns its exit code.
 */
#include "app/host/app.hpp"

int main(int argc, char** argv) {
  return velmar::app_main(argc, argv);
}
