/*
 * Hands the command line to process_main and returns its result as the exit code.
 */
#include "app.hpp"

int main(int argc, char** argv) { return nimbolane::app::process_main(argc, argv); }
