/*
 * Hands the process arguments to app::Main and returns its exit status.
 */
#include "app/app.h"

int main(int argc, char** argv) { return zorvane::app::Main(argc, argv); }
